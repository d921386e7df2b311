// The MQTT bridge's parts on their own: its configuration file, the drop
// policy of its outgoing queue, the import table and its limits, the
// envelope, the status topics and the link errors.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <mosquitto.h>

#include "bridge_config.h"
#include "link_errors.h"
#include "orvenvelope.h"
#include "orvplugin.h"
#include "outgoing_queue.h"
#include "receipt_log.h"
#include "source_map.h"
#include "status_topics.h"
#include "support/temp_dir.h"

namespace {

// A scratch config file in a temp dir of its own; read() rewrites the file on each call, so one
// ConfigFile serves a whole table of cases.
struct ConfigFile {
    TempDir temp{"orvmqttconf"};
    std::string path = (temp.path() / "mqtt-bridge.conf").string();

    // Returns "" on success, otherwise the reader's error text; "host-1" is the host name that the
    // node defaults to, as the empty-file read below checks.
    std::string read(const std::string& text, BridgeConfig& config)
    {
        // The temporary ofstream is flushed and closed at the end of this statement, before
        // readBridgeConfig opens the file.
        std::ofstream(path) << text;
        std::string error;
        return readBridgeConfig(path, "host-1", config, error) ? "" : error;
    }
};

}  // namespace

TEST(MqttBridgeConfig, EveryKeyIsRead)
{
    ConfigFile file;
    const std::string password = (file.temp.path() / "pw").string();
    // Only the first line is expected as the password; mode 0600 keeps the file from drawing the
    // readable-by-others warning.
    std::ofstream(password) << "s3cret\nignored\n";
    chmod(password.c_str(), 0600);
    BridgeConfig c;
    // Comments, blank lines, leading spaces and spaces around '=' must all be accepted.
    ASSERT_EQ("", file.read("# comment\n\n  host = broker.local \nport=8883\nuser = u\n"
                            "password_file = " + password + "\nnode = site-a\nprefix = acme/orv\n"
                            "qos = 2\nid = 0x000A0002\nexport = 0 0x02000001\nexport = 0 0x02000002\n"
                            "export = 8 7\nimport = orv/+/bus/#\nimport = x/y\n"
                            "import_ids = 0x70000000-0x70000003\nmax_queue_messages = 5\n"
                            "max_queue_bytes = 2048\nmax_message_bytes = 4096\nkeepalive = 30\n"
                            "counters_every = 2\nimport_nodes = site-b  site-c\nimport_ids_per_node = 3\n"
                            "import_rate = 50\nimport_name_bytes = 20\nimport_memory = 65536\n"
                            "import_idle = 60\n", c));
    EXPECT_EQ("broker.local", c.host);
    EXPECT_EQ(8883, c.port);
    EXPECT_EQ("s3cret", c.password);
    EXPECT_EQ("site-a", c.node);
    // The client ID is expected to be "orvserver-" followed by the node.
    EXPECT_EQ("orvserver-site-a", c.clientId);
    EXPECT_EQ("acme/orv", c.prefix);
    EXPECT_EQ(2, c.qos);
    EXPECT_EQ(0x000A0002u, c.id);
    // Two export lines for class 0 combine their masks: 0x02000001 | 0x02000002 gives 0x02000003.
    EXPECT_EQ(0x02000003u, c.exportMasks[0]);
    // "export = 8 7" turns class 8 on; class 1, never named, stays off.
    EXPECT_TRUE(c.exportClass[8]);
    EXPECT_FALSE(c.exportClass[1]);
    EXPECT_EQ((std::vector<std::string>{"orv/+/bus/#", "x/y"}), c.imports);
    EXPECT_EQ(0x70000000u, c.importFirst);
    EXPECT_EQ(0x70000003u, c.importLast);
    EXPECT_EQ(5u, c.maxQueueMessages);
    EXPECT_EQ(2048u, c.maxQueueBytes);
    EXPECT_EQ(4096u, c.maxMessageBytes);
    EXPECT_EQ(30, c.keepalive);
    EXPECT_EQ(2, c.countersEvery);
    // import_nodes is split on runs of spaces into a set, so the double space yields no empty
    // name.
    EXPECT_EQ((std::set<std::string>{"site-b", "site-c"}), c.importLimits.nodes);
    EXPECT_EQ(3u, c.importLimits.idsPerNode);
    EXPECT_EQ(50u, c.importLimits.ratePerNode);
    EXPECT_EQ(20u, c.importLimits.maxNameBytes);
    EXPECT_EQ(65536u, c.importLimits.maxBytes);
    EXPECT_EQ(60, c.importLimits.idle.count());
    // The one warning comes from node site-a not being user u.
    EXPECT_EQ(1u, c.warnings.size());  // node differs from user

    // Reading an empty file into the same BridgeConfig must set node back to the host name and
    // clear the warnings, so the reader cannot keep what the previous read left there.
    ASSERT_EQ("", file.read("", c));
    EXPECT_EQ("host-1", c.node);  // the host name by default
    EXPECT_TRUE(c.warnings.empty());
}

// The node is the broker user unless set; a node that is not the user and
// a password file that others may read draw a warning each.
TEST(MqttBridgeConfig, TheNodeIsTheUserAndMistakesAreWarnedOf)
{
    ConfigFile file;
    const std::string password = (file.temp.path() / "pw").string();
    std::ofstream(password) << "pw\n";
    struct Case {
        std::string text;
        int mode;
        std::string node;
        // Warnings are compared by prefix only, through find() == 0.
        std::vector<std::string> warnings;  // the start of each
    };
    const std::vector<Case> cases = {
        {"user = site-a\n", 0600, "site-a", {}},
        {"user = site-a\npassword_file = " + password + "\n", 0600, "site-a", {}},
        {"user = site-a\npassword_file = " + password + "\n", 0640, "site-a",
         {"password_file '" + password + "' is readable by others"}},
        {"user = site-a\nnode = site-b\n", 0600, "site-b", {"node 'site-b' is not the broker user 'site-a'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The mode is set before each case; it matters only to the cases that name password_file,
        // and 0640 draws the warning.
        chmod(password.c_str(), c.mode);
        BridgeConfig config;
        ASSERT_EQ("", file.read(c.text, config));
        EXPECT_EQ(c.node, config.node);
        ASSERT_EQ(c.warnings.size(), config.warnings.size());
        for (size_t i = 0; i < c.warnings.size(); ++i)
            EXPECT_EQ(0u, config.warnings[i].find(c.warnings[i])) << config.warnings[i];
    }
}

TEST(MqttBridgeConfig, AFaultNamesTheLineAndTheReason)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"hots = 127.0.0.1\n", ":1: unknown key 'hots'"},
        {"# a comment\n\nport = 0\n", ":3: port must be a number from 1 to 65535"},
        {"port = 1883x\n", ":1: port must be a number from 1 to 65535"},
        {"port = 1\nport = 2\n", ":2: 'port' given twice (first on line 1)"},
        {"just words\n", ":1: expected 'key = value'"},
        {"node =\n", ":1: 'node' has no value"},
        {"node = a/b\n", ":1: node must be one topic level"},
        {"prefix = orv/#\n", ":1: prefix must be a topic without wildcards"},
        {"qos = 3\n", ":1: qos must be 0, 1 or 2"},
        {"id = 0x80000000\n", ":1: id must be a plugin ID"},
        {"export = 9 0x1\n", ":1: export must be a class index 0 to 8 and a 32-bit mask"},
        {"export = 0\n", ":1: export must be a class index 0 to 8 and a 32-bit mask"},
        {"import = orv/#/bus\n", ":1: import is not a valid topic filter: 'orv/#/bus'"},
        {"import_ids = 0x7FFFFFFF-0x80000000\n", ":1: import_ids must not hold 0, 0x80000000"},
        {"id = 0x7F000001\n\nimport_ids = 0x7F000000-0x7F000002\n", ":3: import_ids must not hold"},
        {"import_ids = 5-4\n", ":1: import_ids must be a range FIRST-LAST"},
        {"max_message_bytes = 179\n", ":1: max_message_bytes must be 180 to"},
        {"import_nodes = a b/c\n", ":1: import_nodes must be node names separated by spaces"},
        {"import_ids_per_node = 5\nimport_ids = 1-4\n", ":1: import_ids_per_node must be a number from 1 to the size"},
        {"import_rate = 0\n", ":1: import_rate must be 1 to 1000000"},
        {"import_name_bytes = 65536\n", ":1: import_name_bytes must be 1 to 65535"},
        {"import_memory = 4095\n", ":1: import_memory must be 4096 to"},
        {"import_idle = 0\n", ":1: import_idle must be 1 to 604800"},
        {"user = u\npassword_file = /nonexistent/pw\n", ":2: cannot read password_file '/nonexistent/pw': No such file or directory"},
        {"ca_file = /nonexistent/ca.pem\n", ":1: cannot read ca_file '/nonexistent/ca.pem'"},
    };
    ConfigFile file;
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        BridgeConfig c;
        const std::string error = file.read(text, c);
        // An expected text is a prefix: find() returns 0 only when the error begins with the path
        // and that text.
        EXPECT_EQ(0u, error.find(file.path + expected)) << error;
    }
    BridgeConfig c;
    std::string error;
    // A file that cannot be opened is reported with the path, "cannot open" and the system's
    // reason, without a line number.
    EXPECT_FALSE(readBridgeConfig(file.path + ".missing", "h", c, error));
    EXPECT_EQ(file.path + ".missing: cannot open: No such file or directory", error);
}

// ---- the outgoing queue's drop policy ---------------------------------------

namespace {

// 'K' key frame, 'N' non-key frame, 'M' another message; the letter's
// position gives its data pointer, so the test sees which one went.
std::vector<Outgoing> messages(const std::string& kinds, uint32_t size = 0)
{
    // Static storage gives each message a distinct address that stays valid after return; the
    // pointers are only compared, never read, and kinds may hold at most 64 letters.
    static char slots[64];
    std::vector<Outgoing> all;
    for (size_t i = 0; i < kinds.size(); ++i) {
        Outgoing o;
        o.data = &slots[i];
        o.dataSize = size;
        o.nonKeyFrame = kinds[i] == 'N';
        all.push_back(o);
    }
    return all;
}

// Maps each pointer back to the letter of its position ('a' for the first) by matching data
// pointers; a pointer that matches none adds nothing.
std::string names(const std::vector<const Outgoing*>& list, const std::vector<Outgoing>& from)
{
    std::string text;
    for (const Outgoing* o : list)
        for (size_t i = 0; i < from.size(); ++i)
            if (o->data == from[i].data)
                text += static_cast<char>('a' + i);
    return text;
}

}  // namespace

TEST(MqttBridgeQueue, NonKeyFramesGoFirstThenTheOldest)
{
    struct Case {
        const char* what;
        std::string kinds;      // pushed in order, named a, b, c, ...
        size_t maxMessages;
        std::string queued;     // what is left, oldest first
        std::string dropped;    // in the order of dropping
    };
    // For example, "KNNK" with room for 3: a, b and c fit; when d arrives the oldest non-key
    // frame, b, goes, leaving acd. In "KMKN" no non-key frame is queued when d arrives, so d
    // itself is dropped. In "KMKMKM" with room for 2, each of c to f pushes out the oldest, so a
    // to d each go once.
    const Case cases[] = {
        {"room for all", "KNM", 3, "abc", ""},
        {"the oldest non-key frame makes room", "KNNK", 3, "acd", "b"},
        {"non-key frames before older messages", "MMNK", 3, "abd", "c"},
        {"no non-key frame queued: the arriving one goes", "KMKN", 3, "abc", "d"},
        {"no non-key frame at all: the oldest goes", "KMKM", 3, "bcd", "a"},
        {"each drop counted once", "KMKMKM", 2, "ef", "abcd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Outgoing> all = messages(c.kinds);
        // The byte bound of 1 MiB is far above these zero-size messages, so only the message count
        // acts.
        OutgoingQueue queue(c.maxMessages, 1u << 20);
        OutgoingQueue::Dropped dropped;
        for (const Outgoing& o : all)
            queue.push(o, dropped);
        std::vector<const Outgoing*> gone;
        // Each Dropped entry pairs the dropped message with its cause; the cases compare only its
        // data pointer.
        for (const auto& d : dropped)
            gone.push_back(&d.first);
        EXPECT_EQ(c.dropped, names(gone, all));
        for (const auto& d : dropped)
            EXPECT_EQ(d.first.nonKeyFrame ? OutgoingQueue::Drop::NonKeyFrame : OutgoingQueue::Drop::Oldest,
                      d.second);
        // What is left, oldest first; kept points into left, and names() matches by data pointer,
        // not by address.
        std::vector<Outgoing> left = queue.takeAll();
        std::vector<const Outgoing*> kept;
        for (const Outgoing& o : left)
            kept.push_back(&o);
        EXPECT_EQ(c.queued, names(kept, all));
    }
}

TEST(MqttBridgeQueue, BytesAreBoundedToo)
{
    // A queued message costs its payload plus the envelope head, so a bound of 3 * each holds
    // exactly three of these messages.
    const size_t each = ORV_ENVELOPE_HEAD_SIZE + 1000;
    std::vector<Outgoing> all = messages("KNNM", 1000);
    OutgoingQueue queue(100, 3 * each);
    OutgoingQueue::Dropped dropped;
    // push returns true even when it drops another message to make room; here the fourth push
    // drops b, the oldest non-key frame.
    for (const Outgoing& o : all)
        EXPECT_TRUE(queue.push(o, dropped));
    ASSERT_EQ(1u, dropped.size());
    EXPECT_EQ(all[1].data, dropped[0].first.data);
    EXPECT_EQ(3 * each, queue.bytes());

    // Larger than the whole bound: dropped as it comes, nothing else goes.
    Outgoing big = messages("K", 3 * 1000 + 3 * ORV_ENVELOPE_HEAD_SIZE)[0];
    dropped.clear();
    // push returns false, drops only the arriving message, as TooLarge, and leaves the three
    // queued messages in place.
    EXPECT_FALSE(queue.push(big, dropped));
    ASSERT_EQ(1u, dropped.size());
    EXPECT_EQ(OutgoingQueue::Drop::TooLarge, dropped[0].second);
    EXPECT_EQ(3u, queue.size());
}

// ---- source IDs for remote streams ------------------------------------------

namespace {

using Refusal = SourceMap::Refusal;
using Clock = SourceMap::Clock;

// A fixed base time: SourceMap takes the time as an argument, so at(ms) gives repeatable instants
// without sleeping.
const Clock::time_point t0 = Clock::now();

Clock::time_point at(int ms)
{
    return t0 + std::chrono::milliseconds(ms);
}

// Default limits changed by one captureless lambda, which converts to this function pointer.
ImportLimits limitsWith(void (*set)(ImportLimits&))
{
    ImportLimits l;
    set(l);
    return l;
}

}  // namespace

TEST(MqttBridgeSources, EachRemoteStreamGetsAnIdOfItsOwn)
{
    // The range 0x10 to 0x13 holds four IDs; 0x11 is reserved for a local plugin, so admit skips
    // it, and 0x20 lies outside the range, so reserving it fails.
    SourceMap map(0x10, 0x13, limitsWith([](ImportLimits& l) { l.idsPerNode = 4; }));
    EXPECT_TRUE(map.reserve(0x11));    // a local plugin's
    EXPECT_FALSE(map.reserve(0x20));
    SourceMap::Admission a = map.admit("a", 7, at(0));
    EXPECT_EQ(0x10u, a.id);
    EXPECT_TRUE(a.made);
    // Source 7 on node b is a stream of its own and gets the next free ID, 0x12, since 0x11 is
    // reserved.
    EXPECT_EQ(0x12u, map.admit("b", 7, at(0)).id);   // the same source on another node
    a = map.admit("a", 7, at(0));
    EXPECT_EQ(0x10u, a.id);
    EXPECT_FALSE(a.made);
    EXPECT_EQ(0x13u, map.admit("a", 8, at(0)).id);
    // 0x10, 0x12 and 0x13 are mapped and 0x11 is reserved, so no ID is left: id 0 and NoSourceId.
    a = map.admit("a", 9, at(0));                       // used up
    EXPECT_EQ(0u, a.id);
    EXPECT_EQ(Refusal::NoSourceId, a.refused);
}

// Each limit refuses with its own cause, and only what it bounds.
TEST(MqttBridgeSources, EachImportLimitRefusesWithItsCause)
{
    struct Step {
        const char* node;
        uint32_t source;
        int ms;
        uint32_t id;          // 0: refused
        Refusal refused;
    };
    struct Case {
        const char* what;
        ImportLimits limits;
        std::vector<Step> steps;
    };
    // With four IDs the default per-node cap is two, so a's third source is refused as NodeCap
    // while b still gets 0x12 and a's first source keeps 0x10. With rate 2 the burst at 0 ms
    // allows two admissions and refuses the third; b has a budget of its own; at 500 ms one more
    // is allowed and the next is refused.
    const Case cases[] = {
        {"import_nodes", limitsWith([](ImportLimits& l) { l.nodes = {"a", "c"}; }),
         {{"a", 1, 0, 0x10, Refusal::None}, {"b", 1, 0, 0, Refusal::NodeNotAllowed},
          {"c", 1, 0, 0x11, Refusal::None}}},
        {"import_name_bytes", limitsWith([](ImportLimits& l) { l.maxNameBytes = 3; }),
         {{"abc", 1, 0, 0x10, Refusal::None}, {"abcd", 1, 0, 0, Refusal::NameTooLong}}},
        {"half of the range by default", ImportLimits{},
         {{"a", 1, 0, 0x10, Refusal::None}, {"a", 2, 0, 0x11, Refusal::None}, {"a", 3, 0, 0, Refusal::NodeCap},
          {"b", 1, 0, 0x12, Refusal::None}, {"a", 1, 0, 0x10, Refusal::None}}},
        {"import_ids_per_node", limitsWith([](ImportLimits& l) { l.idsPerNode = 1; }),
         {{"a", 1, 0, 0x10, Refusal::None}, {"a", 2, 0, 0, Refusal::NodeCap}}},
        {"import_rate: one second's burst, then the rate",
         limitsWith([](ImportLimits& l) { l.ratePerNode = 2; }),
         {{"a", 1, 0, 0x10, Refusal::None}, {"a", 1, 0, 0x10, Refusal::None}, {"a", 1, 0, 0, Refusal::Rate},
          {"b", 1, 0, 0x11, Refusal::None}, {"a", 1, 500, 0x10, Refusal::None}, {"a", 1, 500, 0, Refusal::Rate}}},
        {"import_memory", limitsWith([](ImportLimits& l) {
             // The sum is chosen so that node "a" with one pair fits and nothing more: a second
             // pair for a and a new node b are both refused as Memory.
             l.maxBytes = SourceMap::kNodeCost + 1 + SourceMap::kPairCost;
         }),
         {{"a", 1, 0, 0x10, Refusal::None}, {"a", 2, 0, 0, Refusal::Memory}, {"b", 1, 0, 0, Refusal::Memory}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh map for each case, so one case's steps never affect another's.
        SourceMap map(0x10, 0x13, c.limits);
        for (const Step& s : c.steps) {
            SCOPED_TRACE(std::string(s.node) + " " + std::to_string(s.source) + " at " + std::to_string(s.ms));
            const SourceMap::Admission a = map.admit(s.node, s.source, at(s.ms));
            EXPECT_EQ(s.id, a.id);
            EXPECT_EQ(s.refused, a.refused);
        }
    }
}

// One node floods 3,000 sources into 1,024 IDs: it gets half of them, and
// another node's source is mapped at once.
TEST(MqttBridgeSources, AFloodingNodeLeavesIdsForOthers)
{
    // 0x7F000000 to 0x7F0003FF is 1024 IDs; the rate is raised so that only the default cap of
    // half the range, 512, bounds the flood.
    SourceMap map(0x7F000000, 0x7F0003FF, limitsWith([](ImportLimits& l) { l.ratePerNode = 1000000; }));
    size_t mapped = 0;
    for (uint32_t s = 1; s <= 3000; ++s)
        mapped += map.admit("flood", s, at(0)).id != 0;
    EXPECT_EQ(512u, mapped);
    const SourceMap::Admission a = map.admit("site-a", 0x00010002, at(0));
    // IDs go out in order, so the flood took 0x7F000000 to 0x7F0001FF and site-a gets the next
    // one.
    EXPECT_EQ(0x7F000200u, a.id);
    EXPECT_TRUE(a.made);
}

// Thousands of long node names: the table's cost stays within
// import_memory whatever comes, and all of it is given back once idle.
TEST(MqttBridgeSources, LongNamesCostBoundedMemory)
{
    // Names over 60000 bytes are allowed, but 1 MiB of memory holds at most 17 such names (1048576
    // / 60000 is about 17.5), so nearly all 20000 admissions must be refused as Memory.
    const ImportLimits limits = limitsWith([](ImportLimits& l) {
        l.maxNameBytes = 65535;
        l.maxBytes = 1u << 20;
    });
    SourceMap map(0x7F000000, 0x7F00FFFF, limits);
    size_t refused = 0;
    for (int i = 0; i < 20000; ++i) {
        // The leading number makes every name a distinct node.
        const std::string name = std::to_string(i) + std::string(60000, 'n');
        refused += map.admit(name, 1, at(0)).refused == Refusal::Memory;
        // Checked after every admission, not only at the end.
        ASSERT_LE(map.bytes(), limits.maxBytes);
    }
    EXPECT_GT(refused, 19900u);
    // Each node kept must be counted with at least the bytes of its name.
    EXPECT_GE(map.bytes(), map.nodes() * 60000);
    // One idle period after the only use, every node and pair is given back.
    map.expire(at(0) + limits.idle);
    EXPECT_EQ(0u, map.bytes());
    EXPECT_EQ(0u, map.nodes());
    EXPECT_NE(0u, map.admit("x", 1, at(0) + limits.idle).id);
}

// A source unused for import_idle gives its ID back, oldest first; a used
// one keeps it; an ID given back is handed out again once the range has
// none that was never used.
TEST(MqttBridgeSources, IdleSourcesGiveTheirIdsBack)
{
    // Two IDs and a 10 s idle limit; the per-node cap of 2 keeps the default half-range cap from
    // refusing anything.
    SourceMap map(0x10, 0x11, limitsWith([](ImportLimits& l) {
        l.idle = std::chrono::seconds(10);
        l.idsPerNode = 2;
    }));
    EXPECT_EQ(0x10u, map.admit("a", 1, at(0)).id);
    EXPECT_EQ(0x11u, map.admit("b", 1, at(0)).id);
    EXPECT_EQ(Refusal::NoSourceId, map.admit("c", 1, at(1000)).refused);
    // a is used again at 5 s, so its idle period restarts; at 10 s only b, last used at 0, has
    // been idle for 10 s.
    EXPECT_EQ(0x10u, map.admit("a", 1, at(5000)).id);
    // At 9999 ms nothing has been idle a full 10 s, so nothing is given back.
    EXPECT_TRUE(map.expire(at(9999)).empty());

    const std::vector<SourceMap::GivenBack> gone = map.expire(at(10000));
    ASSERT_EQ(1u, gone.size());
    EXPECT_EQ("b", gone[0].node);
    EXPECT_EQ(1u, gone[0].source);
    EXPECT_EQ(0x11u, gone[0].id);
    EXPECT_EQ(2u, map.nodes());  // "c", refused but seen at 1 s, stays until idle

    // c is admitted with the ID b gave back, since the range holds no ID that was never used.
    const SourceMap::Admission c = map.admit("c", 1, at(10000));
    EXPECT_EQ(0x11u, c.id);
    EXPECT_TRUE(c.made);
    EXPECT_EQ(2u, map.pairs());

    // At 20 s, a (last used at 5 s) and c (at 10 s) have both been idle for at least 10 s, so both
    // pairs go and with them their nodes.
    EXPECT_EQ(2u, map.expire(at(20000)).size());
    EXPECT_EQ(0u, map.pairs());
    EXPECT_EQ(0u, map.nodes());
    EXPECT_EQ(0u, map.bytes());
}

// ---- the envelope -----------------------------------------------------------

TEST(MqttBridgeEnvelope, FieldsTravelLittleEndianAndBadOnesAreRefused)
{
    // Value-initialized, so unset fields and details are zero and the memcmp below compares
    // defined bytes.
    OrvEnvelope e{};
    e.dataSize = 3;
    e.source = 0x00010002;
    e.requestId = 0x11223344;
    e.flags = 0x401;
    e.type = 0x01000001;
    e.details[0] = 9;
    e.details[ORV_KEYFRAME_INDEX] = 1;
    e.details[151] = 0xEE;
    // A zeroed head of ORV_ENVELOPE_HEAD_SIZE bytes filled by orv_envelope_write; the three
    // payload bytes appended after it match dataSize 3.
    std::string wire(ORV_ENVELOPE_HEAD_SIZE, '\0');
    orv_envelope_write(&e, reinterpret_cast<uint8_t*>(&wire[0]));
    wire += "abc";
    // Fixed byte strings with explicit lengths, since they hold NUL bytes; the head is checked
    // against them byte for byte.
    EXPECT_EQ(std::string("ORVE\x01\x00\xB4\x00\x03\x00\x00\x00\x02\x00\x01\x00", 16), wire.substr(0, 16));
    EXPECT_EQ(std::string("\x44\x33\x22\x11\x01\x04\x00\x00\x01\x00\x00\x01\x09", 13), wire.substr(16, 13));

    OrvEnvelope back{};
    ASSERT_EQ(OrvEnvelopeOk, orv_envelope_read(wire.data(), wire.size(), &back));
    // Compares from dataSize to the end of the struct, skipping whatever precedes it.
    EXPECT_EQ(0, std::memcmp(&e.dataSize, &back.dataSize, sizeof e - offsetof(OrvEnvelope, dataSize)));

    // A copy of the good message with bytes overwritten at one offset, so each case differs from a
    // valid message in one place.
    auto with = [&](size_t at, std::string bytes) {
        std::string w = wire;
        w.replace(at, bytes.size(), bytes);
        return w;
    };
    // The cases cut the message short, overwrite its first four bytes or the fields after them,
    // make the stated size disagree with the payload, or set a source or flags the reader refuses;
    // only the changed version yields UnknownVersion.
    const std::vector<std::pair<std::string, int>> cases = {
        {"", OrvEnvelopeMalformed},
        {"ORVE", OrvEnvelopeMalformed},
        {wire.substr(0, 100), OrvEnvelopeMalformed},
        {with(0, "XRVE"), OrvEnvelopeMalformed},
        {with(4, std::string("\x02\x00", 2)), OrvEnvelopeUnknownVersion},
        {with(6, std::string("\xB5\x00", 2)), OrvEnvelopeMalformed},
        {wire + "d", OrvEnvelopeMalformed},                                   // dataSize 3, 4 sent
        {wire.substr(0, wire.size() - 1), OrvEnvelopeMalformed},
        {with(12, std::string(4, '\0')), OrvEnvelopeMalformed},               // source 0: a request
        {with(21, std::string("\x02", 1)), OrvEnvelopeMalformed},             // flags 0x201
        {with(21, std::string("\x01", 1)), OrvEnvelopeMalformed},             // flags 0x101
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // The index identifies the failing case, since these byte strings print badly.
        SCOPED_TRACE(i);
        OrvEnvelope ignored{};
        EXPECT_EQ(cases[i].second, orv_envelope_read(cases[i].first.data(), cases[i].first.size(), &ignored));
    }
}

// ---- status topics ----------------------------------------------------------

TEST(MqttBridgeStatus, TheCoresDocumentsAndTextsAreToldApart)
{
    const std::string report =
        "<?xml ?><Tessra Delta=\"0\"><Modules><Module Name=\"Core\" Version=\"5.2.2.37121\" ID=\"-2147483648\">"
        "<Plugin Filename=\"orvserver\" Opened=\"1\" OpenCode=\"0\" ID=\"-2147483648\" />"
        "<Plugin Filename=\"camera.so\" Opened=\"1\" OpenCode=\"0\" LoadTime=\"0\" OpenTime=\"0\" ID=\"65538\" />"
        "<Plugin Filename=\"x.so\" Opened=\"1\" OpenCode=\"0\" LoadTime=\"0\" OpenTime=\"0\" ID=\"-1\" />"
        "</Module></Modules></Tessra>";
    const std::string setting = "<?xml ?><Tessra Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"1\" /></Tessra>";
    const std::string state = "<?xml ?><Tessra><Memory ID=\"-2147483648\" Throttling=\"0\" Time=\"1700000000\" /></Tessra>";
    // The module report and the memory setting get a topic each; the memory state, plain text and
    // a null buffer of size 0 get none.
    EXPECT_EQ("modules", statusOfNotice(report.data(), report.size()));
    EXPECT_EQ("memory-setting", statusOfNotice(setting.data(), setting.size()));
    EXPECT_EQ("", statusOfNotice(state.data(), state.size()));
    EXPECT_EQ("", statusOfNotice("hello", 5));
    EXPECT_EQ("", statusOfNotice(nullptr, 0));
    // IDs are read as unsigned, the module's first and then each plugin's in document order:
    // -2147483648 is 0x80000000 and -1 is 0xFFFFFFFF.
    EXPECT_EQ((std::vector<uint32_t>{0x80000000u, 0x80000000u, 0x00010002u, 0xFFFFFFFFu}),
              pluginIdsOfReport(report));

    const std::string clock = "system time changed by -3600 seconds";
    const std::string low = "available system memory is low, throttling video";
    // Only the core's messages get a topic: the same clock text from another source, or with 1 in
    // place of 64, yields none, and of the two texts only the clock change reads as "clock".
    EXPECT_EQ("memory", statusOfMessage(ORV_CORE_ID, 4, 0x1000010, state.data(), state.size()));
    EXPECT_EQ("clock", statusOfMessage(ORV_CORE_ID, 64, 0x1000002, clock.data(), clock.size()));
    EXPECT_EQ("notice", statusOfMessage(ORV_CORE_ID, 64, 0x1000002, low.data(), low.size()));
    EXPECT_EQ("", statusOfMessage(0x00010002, 64, 0x1000002, clock.data(), clock.size()));
    EXPECT_EQ("", statusOfMessage(ORV_CORE_ID, 1, 0x1000002, clock.data(), clock.size()));
}

// ---- link errors ------------------------------------------------------------

TEST(MqttBridgeLinkErrors, EachSaysWhatFailed)
{
    // An errno-carrying code gives the system's text, a lost connection adds it in parentheses,
    // and an unknown code gives its number; a log line with no TLS cause gives "".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {linkErrorText(MOSQ_ERR_ERRNO, ECONNREFUSED), "Connection refused"},
        {linkErrorText(MOSQ_ERR_ERRNO, EHOSTUNREACH), "No route to host"},
        {linkErrorText(MOSQ_ERR_KEEPALIVE, 0), "no answer within the keepalive: the broker is frozen or unreachable"},
        {linkErrorText(MOSQ_ERR_CONN_LOST, ECONNRESET), "the connection was lost (Connection reset by peer)"},
        {linkErrorText(MOSQ_ERR_NOMEM, 0), "Out of memory"},
        {linkErrorText(999, 0), "libmosquitto error 999"},
        {refusalText(5), "Connection Refused: not authorised (check user and password_file)"},
        {tlsCauseOfLog(nullptr, "Error: host name verification failed."),
         "TLS: host name mismatch: the broker's certificate is not for the configured host"},
        {tlsCauseOfLog(nullptr, "OpenSSL Error[0]: error:0A00010B:SSL routines::wrong version number"),
         "TLS protocol error: error:0A00010B:SSL routines::wrong version number"},
        {tlsCauseOfLog(nullptr, "Socket error on client x"), ""},
    };
    for (const auto& [said, expected] : cases)
        EXPECT_EQ(expected, said);
}

// The broker's receipts (PUBREC) are read from libmosquitto's debug lines,
// whatever the client ID holds; every other line reads as none.
TEST(MqttBridgeReceiptLog, OnlyAReceiptLineGivesItsMid)
{
    // The Mid must be 1 to 65535 and closed by a parenthesis; with two receipts on one line the
    // last counts; the client ID may hold spaces and parentheses but must not be empty.
    const std::vector<std::pair<const char*, int>> cases = {
        {"Client orv-a received PUBREC (Mid: 1)", 1},
        {"Client orv-a received PUBREC (Mid: 65535)", 65535},
        {"Client my id (x) received PUBREC (Mid: 417)", 417},
        {"Client a received PUBREC (Mid: 2) received PUBREC (Mid: 3)", 3},
        {"Client orv-a received PUBREC (Mid: 0)", 0},
        {"Client orv-a received PUBREC (Mid: 65536)", 0},
        {"Client orv-a received PUBREC (Mid: 123456)", 0},
        {"Client orv-a received PUBREC (Mid: )", 0},
        {"Client orv-a received PUBREC (Mid: 7", 0},
        {"Client orv-a received PUBREC (Mid: -7)", 0},
        {"Client orv-a received PUBCOMP (Mid: 7, RC:0)", 0},
        {"Client orv-a received PUBREL (Mid: 7)", 0},
        {"Client orv-a sending PUBREL (m7)", 0},
        {"Warning: Received PUBREC from orv-a for an unknown packet identifier 7.", 0},
        {"received PUBREC (Mid: 7)", 0},
        {"Client received PUBREC (Mid: 7)", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const auto& [line, mid] : cases)
        EXPECT_EQ(mid, receiptMidOfLog(line)) << (line != nullptr ? line : "(null)");
}
