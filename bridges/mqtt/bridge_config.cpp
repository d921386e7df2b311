#include "bridge_config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <sys/stat.h>

#include <mosquitto.h>

#include "orvenvelope.h"
#include "orvplugin.h"

namespace {

// Strips spaces, tabs and carriage returns at both ends, so CRLF files parse the same; a line of
// blanks only gives the empty string. E.g. "  port = 1883\r" becomes "port = 1883".
std::string trim(const std::string& s)
{
    const char* blanks = " \t\r";
    const size_t first = s.find_first_not_of(blanks);
    if (first == std::string::npos)
        return "";
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// A whole unsigned number, decimal or 0x-hexadecimal, at most `max`.
bool number(const std::string& text, unsigned long long max, unsigned long long& value)
{
    // strtoull itself would accept a leading sign, so signs are refused here and only plain digits
    // or 0x forms count.
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    errno = 0;
    char* end = nullptr;
    // Base 0 reads a 0x prefix as hexadecimal and a leading 0 as octal, so "010" is 8.
    value = std::strtoull(text.c_str(), &end, 0);
    // Valid only when something was parsed, the whole text was consumed and no overflow set errno:
    // "12abc" fails on *end, a 25-digit number on ERANGE, and "3" fails when max is 2.
    return errno == 0 && end != text.c_str() && *end == 0 && value <= max;
}

// Tries to open the file; on failure the reason is strerror(errno) after the failed open.
bool readable(const std::string& path, std::string& reason)
{
    std::ifstream in(path);
    if (in)
        return true;
    reason = std::strerror(errno);
    return false;
}

// A topic level of ours: no separator, no wildcard, not empty.
bool plainLevel(const std::string& s)
{
    // Used for node, each import_nodes name, and to decide whether the user name may stand in as
    // the node.
    return !s.empty() && s.find_first_of("/+#") == std::string::npos;
}

}  // namespace

bool readBridgeConfig(const std::string& path, const std::string& hostName,
                      BridgeConfig& config, std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        error = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    // Resets to the BridgeConfig defaults so keys absent from the file keep their initial values
    // even if `config` held earlier settings.
    config = BridgeConfig{};
    std::map<std::string, int> seen;  // single-valued key -> line
    std::string passwordFile;
    // Lines of keys checked after the loop, so those errors can point at them; each stays 0 when
    // its key is absent.
    int passwordLine = 0, caLine = 0, importIdsLine = 0, perNodeLine = 0;
    std::string line;
    int lineNo = 0;
    // fail() formats with the current lineNo; the checks after the loop set lineNo first so the
    // message names the responsible key's line.
    auto fail = [&](const std::string& reason) {
        error = path + ":" + std::to_string(lineNo) + ": " + reason;
        return false;
    };

    while (std::getline(in, line)) {
        ++lineNo;
        const std::string text = trim(line);
        if (text.empty() || text[0] == '#')
            continue;
        // Splits at the first '=', so a value may itself contain '='.
        const size_t eq = text.find('=');
        if (eq == std::string::npos)
            return fail("expected 'key = value'");
        const std::string key = trim(text.substr(0, eq));
        const std::string value = trim(text.substr(eq + 1));
        // An empty value is an error for every key: a setting can be left out but not given blank.
        if (value.empty())
            return fail("'" + key + "' has no value");
        // Only export and import may repeat; any other key seen before fails, naming the line
        // where it first appeared.
        if (key != "export" && key != "import") {
            auto [at, fresh] = seen.emplace(key, lineNo);
            if (!fresh)
                return fail("'" + key + "' given twice (first on line " + std::to_string(at->second) + ")");
        }
        unsigned long long n = 0;
        std::string reason;

        if (key == "host") {
            config.host = value;
        } else if (key == "port") {
            if (!number(value, 65535, n) || n == 0)
                return fail("port must be a number from 1 to 65535");
            config.port = static_cast<int>(n);
        } else if (key == "ca_file") {
            config.caFile = value;
            caLine = lineNo;
        } else if (key == "user") {
            config.user = value;
        } else if (key == "password_file") {
            passwordFile = value;
            passwordLine = lineNo;
        } else if (key == "client_id") {
            // MQTT strings carry a 16-bit length, so a longer client ID could not be sent.
            if (value.size() > 65535)
                return fail("client_id is too long");
            config.clientId = value;
        } else if (key == "node") {
            if (!plainLevel(value))
                return fail("node must be one topic level: no '/', '+' or '#'");
            config.node = value;
        } else if (key == "prefix") {
            // Unlike node, a prefix may span several levels ("a/b") but has no empty level: no
            // leading or trailing '/' and no "//".
            if (value.find_first_of("+#") != std::string::npos || value.front() == '/'
                || value.back() == '/' || value.find("//") != std::string::npos)
                return fail("prefix must be a topic without wildcards or empty levels");
            config.prefix = value;
        } else if (key == "qos") {
            if (!number(value, 2, n))
                return fail("qos must be 0, 1 or 2");
            config.qos = static_cast<int>(n);
        } else if (key == "id") {
            // Zero and ORV_CORE_ID are refused.
            if (!number(value, 0xFFFFFFFFull, n) || n == 0 || n == ORV_CORE_ID)
                return fail("id must be a plugin ID: nonzero, 32 bits, not 0x80000000");
            config.id = static_cast<uint32_t>(n);
        } else if (key == "keepalive") {
            if (!number(value, 65535, n) || n < 5)
                return fail("keepalive must be 5 to 65535 seconds");
            config.keepalive = static_cast<int>(n);
        } else if (key == "counters_every") {
            if (!number(value, 3600, n) || n == 0)
                return fail("counters_every must be 1 to 3600 seconds");
            config.countersEvery = static_cast<int>(n);
        } else if (key == "export") {
            std::istringstream words(value);
            std::string k, mask, extra;
            unsigned long long m = 0;
            // Exactly two words, a class index below ORV_CLASS_COUNT and a 32-bit mask; a third
            // word fails.
            if (!(words >> k >> mask) || (words >> extra) || !number(k, ORV_CLASS_COUNT - 1, n)
                || !number(mask, 0xFFFFFFFFull, m))
                return fail("export must be a class index 0 to 8 and a 32-bit mask, e.g. 'export = 0 0x02FFFFFF'");
            // Lines for the same class OR together: "export = 0 0x1" then "export = 0 0x2" give
            // class 0 the mask 0x3, and the class is marked configured even with mask 0.
            config.exportMasks[n] |= static_cast<uint32_t>(m);
            config.exportClass[n] = true;
        } else if (key == "import") {
            // Checked with libmosquitto's own filter rules.
            if (mosquitto_sub_topic_check(value.c_str()) != MOSQ_ERR_SUCCESS)
                return fail("import is not a valid topic filter: '" + value + "'");
            config.imports.push_back(value);
        } else if (key == "import_ids") {
            const size_t dash = value.find('-');
            unsigned long long lo = 0, hi = 0;
            // Splits at the first '-' and trims both halves; since number() refuses signs, a
            // second dash makes the range fail. FIRST may equal LAST, giving a single ID.
            if (dash == std::string::npos || !number(trim(value.substr(0, dash)), 0xFFFFFFFFull, lo)
                || !number(trim(value.substr(dash + 1)), 0xFFFFFFFFull, hi) || lo > hi)
                return fail("import_ids must be a range FIRST-LAST of plugin IDs, e.g. 0x7F000000-0x7F00FFFF");
            config.importFirst = static_cast<uint32_t>(lo);
            config.importLast = static_cast<uint32_t>(hi);
            importIdsLine = lineNo;
        } else if (key == "import_nodes") {
            std::istringstream words(value);
            std::string name;
            // Names go into a set, so a name listed twice counts once; several import_nodes words
            // on one line all add.
            while (words >> name) {
                if (!plainLevel(name))
                    return fail("import_nodes must be node names separated by spaces: no '/', '+' or '#'");
                config.importLimits.nodes.insert(name);
            }
        } else if (key == "import_ids_per_node") {
            // Only the 32-bit bound is checked here; the bound by the size of import_ids is
            // checked after the loop, since import_ids may come on a later line.
            if (!number(value, 0xFFFFFFFFull, n) || n == 0)
                return fail("import_ids_per_node must be a number from 1 to the size of import_ids");
            config.importLimits.idsPerNode = n;
            perNodeLine = lineNo;
        } else if (key == "import_rate") {
            if (!number(value, 1000000, n) || n == 0)
                return fail("import_rate must be 1 to 1000000 messages a second");
            config.importLimits.ratePerNode = static_cast<uint32_t>(n);
        } else if (key == "import_name_bytes") {
            if (!number(value, 65535, n) || n == 0)
                return fail("import_name_bytes must be 1 to 65535");
            config.importLimits.maxNameBytes = n;
        } else if (key == "import_memory") {
            if (!number(value, 0x7FFFFFFFull, n) || n < 4096)
                return fail("import_memory must be 4096 to 2147483647 bytes");
            config.importLimits.maxBytes = n;
        } else if (key == "import_idle") {
            if (!number(value, 604800, n) || n == 0)
                return fail("import_idle must be 1 to 604800 seconds");
            config.importLimits.idle = std::chrono::seconds(n);
        } else if (key == "max_queue_messages") {
            if (!number(value, 1000000, n) || n == 0)
                return fail("max_queue_messages must be 1 to 1000000");
            config.maxQueueMessages = n;
        } else if (key == "max_queue_bytes") {
            if (!number(value, 0x7FFFFFFFull, n) || n < 1024)
                return fail("max_queue_bytes must be 1024 to 2147483647");
            config.maxQueueBytes = n;
        } else if (key == "max_message_bytes") {
            // A message must at least hold the envelope head.
            if (!number(value, 0x0FFFFFFFull, n) || n < ORV_ENVELOPE_HEAD_SIZE)
                return fail("max_message_bytes must be 180 to 268435455");
            config.maxMessageBytes = n;
        } else {
            return fail("unknown key '" + key + "'");
        }
    }
    // bad() marks a read failure; reaching end of file only sets eof and fail, which is the normal
    // end of the loop.
    if (in.bad()) {
        error = path + ": cannot read: " + std::strerror(errno);
        return false;
    }

    // Checks across keys, reported at the line that made them fail.
    // A node speaks for itself: on a broker that gives each node a user of
    // its own name, the node is the user.
    if (config.node.empty())
        config.node = plainLevel(config.user) ? config.user : hostName;
    // Only the host-name fallback can fail here: a configured node was checked when read, and the
    // user is taken only when it is a plain level.
    if (!plainLevel(config.node)) {
        error = path + ": the host name '" + config.node + "' cannot be the node: set 'node'";
        return false;
    }
    // Recorded as a warning; the configuration is still accepted.
    if (!config.user.empty() && config.node != config.user)
        config.warnings.push_back("node '" + config.node + "' is not the broker user '" + config.user +
                                  "': a broker that lets each user publish under its own name only will refuse the exports");
    // E.g. node "alpha" gives client ID "orvserver-alpha".
    if (config.clientId.empty())
        config.clientId = "orvserver-" + config.node;
    // Refuses a range holding 0, ORV_CORE_ID or the bridge's own id; checked after the loop
    // because id and import_ids may come in either order. importFirst == 0 means the range holds
    // 0, since first <= last.
    if (config.importFirst == 0 || (config.importFirst <= ORV_CORE_ID && ORV_CORE_ID <= config.importLast)
        || (config.importFirst <= config.id && config.id <= config.importLast)) {
        lineNo = importIdsLine;
        return fail("import_ids must not hold 0, 0x80000000 or the bridge's own id");
    }
    // The size is computed in 64 bits so the +1 cannot wrap; e.g. 0x7F000000-0x7F0000FF holds 256
    // IDs, so import_ids_per_node may be 1 to 256.
    if (config.importLimits.idsPerNode > static_cast<uint64_t>(config.importLast) - config.importFirst + 1) {
        lineNo = perNodeLine;
        return fail("import_ids_per_node must be a number from 1 to the size of import_ids");
    }
    // `line` is reused as the buffer for the reason.
    if (caLine && !readable(config.caFile, line)) {
        lineNo = caLine;
        return fail("cannot read ca_file '" + config.caFile + "': " + line);
    }
    if (passwordLine) {
        std::ifstream pw(passwordFile);
        if (!pw) {
            lineNo = passwordLine;
            return fail("cannot read password_file '" + passwordFile + "': " + std::strerror(errno));
        }
        struct stat st;
        // A failed stat skips the warning; group- or other-read bits produce it.
        if (stat(passwordFile.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0)
            config.warnings.push_back("password_file '" + passwordFile +
                                      "' is readable by others: chmod 600 it");
        // Only the first line is the password, with a CRLF's '\r' dropped; an empty file gives an
        // empty password.
        std::getline(pw, config.password);
        if (!config.password.empty() && config.password.back() == '\r')
            config.password.pop_back();
        // Checked after the file is read, so an unreadable file is reported before a missing user.
        if (config.user.empty()) {
            lineNo = passwordLine;
            return fail("password_file needs user");
        }
    }
    return true;
}
