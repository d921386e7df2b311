/*
 * Parses the status plugin's key = value file line by line into a StatusConfig, rejecting
 * malformed lines, repeated keys and unknown keys. It then runs the checks that span keys and
 * reads the password from its own file. Every failure goes through one message builder that
 * prefixes the path and lineNo, so each check after the loop first points lineNo at the line to
 * blame. On failure, config may already hold values parsed from earlier lines.
 */
#include "status_config.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

namespace {

// Strips spaces, tabs and carriage returns at both ends, so files with CRLF line endings parse;
// text that is all blanks gives an empty string.
std::string trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return "";
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

bool parseInt(const std::string& text, int low, int high, int& out)
{
    // Only plain digits are accepted, at most six of them, so std::stoi cannot throw or overflow;
    // signs, spaces and hex are refused.
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int value = std::stoi(text);
    if (value < low || value > high)
        return false;
    out = value;
    return true;
}

}  // namespace

bool readStatusConfig(const std::string& path, StatusConfig& config, std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        // Only a file that does not exist counts as the defaults; any other open failure is an
        // error.
        if (errno == ENOENT)
            return true;  // the defaults
        error = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    std::map<std::string, int> seen;  // key -> line
    std::string line;
    int lineNo = 0;
    auto fail = [&](const std::string& reason) {
        error = path + ":" + std::to_string(lineNo) + ": " + reason;
        return false;
    };
    int listenLine = 0, passwordLine = 0;
    std::string passwordFile;
    while (std::getline(in, line)) {
        ++lineNo;
        const std::string text = trim(line);
        if (text.empty() || text[0] == '#')
            continue;
        const size_t equals = text.find('=');
        if (equals == std::string::npos)
            return fail("expected 'key = value'");
        const std::string key = trim(text.substr(0, equals));
        const std::string value = trim(text.substr(equals + 1));
        auto [at, fresh] = seen.emplace(key, lineNo);
        if (!fresh)
            return fail("'" + key + "' given twice (first on line " + std::to_string(at->second) + ")");
        if (key == "listen") {
            const size_t colon = value.rfind(':');
            in_addr parsed{};
            if (colon == std::string::npos
                || inet_pton(AF_INET, value.substr(0, colon).c_str(), &parsed) != 1
                || !parseInt(value.substr(colon + 1), 1, 65535, config.port))
                return fail("listen must be an IPv4 address and a port, as 127.0.0.1:8780");
            config.address = value.substr(0, colon);
            listenLine = lineNo;
        } else if (key == "user") {
            if (value.empty() || value.find(':') != std::string::npos)
                return fail("user must be a name without ':'");
            config.user = value;
        } else if (key == "password_file") {
            if (value.empty())
                return fail("password_file names no file");
            passwordFile = value;
            passwordLine = lineNo;
        } else if (key == "max_connections") {
            if (!parseInt(value, 1, 256, config.maxConnections))
                return fail("max_connections must be 1 to 256");
        } else {
            return fail("unknown key '" + key + "'");
        }
    }
    if (in.bad()) {
        error = path + ": cannot read: " + std::strerror(errno);
        return false;
    }
    // Checks across keys, told at the line that made them fail.
    if (config.user.empty() != passwordFile.empty()) {
        // With only password_file set, the error is reported at that line; with only user set, at
        // the user line.
        lineNo = config.user.empty() ? passwordLine : seen["user"];
        return fail("user and password_file go together");
    }
    if (!passwordFile.empty()) {
        std::ifstream pw(passwordFile);
        lineNo = passwordLine;
        if (!pw)
            return fail("cannot read password_file '" + passwordFile + "': " + std::strerror(errno));
        std::getline(pw, config.password);
        config.password = trim(config.password);
        if (config.password.empty())
            return fail("password_file '" + passwordFile + "' has no password on its first line");
    }
    // This check runs last, so it sees the final address and credentials whatever order the keys
    // came in.
    if (!config.loopback() && config.user.empty()) {
        lineNo = listenLine;
        return fail("listen on " + config.listen()
                    + " reaches beyond this machine: set user and password_file, or listen on 127.0.0.1");
    }
    return true;
}
