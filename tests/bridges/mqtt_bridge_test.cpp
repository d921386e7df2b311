// The MQTT bridge between real servers: a real mosquitto broker on a free
// loopback port and real orvserver processes with the bridge plugin, the
// example camera and recorder, and the frame_log fixture, which prints a
// line with a checksum for every frame it gets.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "orvenvelope.h"
#include "orvplugin.h"
#include "support/mqtt_cut.h"
#include "support/mqtt_world.h"
#include "support/temp_dir.h"
#include "support/waiter.h"

namespace fs = std::filesystem;

namespace {

constexpr int timeoutMs = 20000;
constexpr unsigned cameraId = 0x00010002;
constexpr unsigned firstImportId = 0x7F000000;

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Export video frames of class bit 0x01, import every node's bus.
std::string bridgeConfig(const MqttBroker& broker, const std::string& node, const std::string& more = "")
{
    return "port = " + std::to_string(broker.port()) + "\nnode = " + node +
           "\nexport = 0 0x02FFFFFF\nimport = orv/+/bus/#\ncounters_every = 1\n" + more;
}

// Installs the bridge, `plugins` and the frame_log fixture in `server` with
// `config`, starts it and waits for the bridge's line that begins with
// `importing` (it has subscribed). Call under ASSERT_NO_FATAL_FAILURE.
void startImporter(BridgeServer& server, const std::string& config, const std::vector<std::string>& plugins = {},
                   const std::string& importing = "mqtt-bridge: importing")
{
    server.addPlugin("mqtt-bridge.so");
    for (const std::string& plugin : plugins)
        server.addPlugin(plugin);
    server.addPlugin("frame_log.so", true);
    server.writeConfig(config);
    ASSERT_TRUE(server.start()) << server.report();
    ASSERT_TRUE(server.process().waitForOutput(importing, timeoutMs)) << server.report();
}

// How an export ended: the counters of A's bridge and the frames A's bus
// carried, once both servers have stopped.
struct ExportEnd {
    std::string sent;
    std::vector<std::string> frames;
    long long exported = 0;
};

// Stops the exporting server A, then the importing B once B has imported
// as many frames as A's bridge exported, or A's last frame (those a killed
// broker lost never come). Call under ASSERT_NO_FATAL_FAILURE.
void stopExporterThenImporter(BridgeServer& a, BridgeServer& b, const std::function<size_t()>& imported,
                              ExportEnd& end)
{
    ASSERT_TRUE(a.stop()) << a.report();
    end.sent = countersOf(a.process().out());
    end.exported = counter(end.sent, "exported");
    end.frames = framesOf(a.process().out(), cameraId);
    ASSERT_FALSE(end.frames.empty()) << a.report();
    ASSERT_TRUE(b.process().waitUntil(
        [&] {
            return static_cast<long long>(imported()) >= end.exported
                || contains(b.process().out(), "frame 0x7F000000 " + end.frames.back() + "\n");
        },
        timeoutMs))
        << end.sent << "\n" << b.report();
    ASSERT_TRUE(b.stop()) << b.report();
}

// The frames A's bridge dropped, whatever the cause.
long long droppedOf(const std::string& sent)
{
    long long dropped = 0;
    for (const char* cause : {"queue_nonkey", "queue_oldest", "too_large", "link", "stop", "unacked"})
        dropped += counter(sent, cause);
    return dropped;
}

// The camera on the first server, the recorder on the second: every frame
// the first exports reaches the second, byte for byte, in order, under a
// mapped source ID, and nothing comes back.
void framesCrossServers(const fs::path& firstBuild, const fs::path& secondBuild)
{
    MqttBroker broker;
    ASSERT_TRUE(broker.start()) << broker.log();

    BridgeServer second("orvmqttb", secondBuild);
    ASSERT_NO_FATAL_FAILURE(startImporter(second, bridgeConfig(broker, "b"), {"recorder.so"}));

    BridgeServer first("orvmqtta", firstBuild);
    ASSERT_NO_FATAL_FAILURE(startImporter(first, bridgeConfig(broker, "a"), {"camera.so"}));

    ASSERT_TRUE(second.process().waitForOutput("frame 0x7F000000 #50 ", timeoutMs)) << second.report();
    ASSERT_TRUE(first.stop()) << first.report();
    const std::vector<std::string> sent = framesOf(first.process().out(), cameraId);
    const std::string sentCounters = countersOf(first.process().out());
    ASSERT_GE(sent.size(), 51u) << first.report();
    EXPECT_EQ(static_cast<long long>(sent.size()), counter(sentCounters, "exported")) << first.report();
    EXPECT_EQ(0, counter(sentCounters, "imported")) << first.report();
    EXPECT_TRUE(framesOf(first.process().out(), firstImportId).empty()) << first.report();

    ASSERT_TRUE(second.process().waitForOutput("frame 0x7F000000 " + sent.back() + "\n", timeoutMs))
        << second.report();
    ASSERT_TRUE(second.stop()) << second.report();
    const std::string& out = second.process().out();
    EXPECT_EQ(sent, framesOf(out, firstImportId));
    EXPECT_TRUE(contains(out, "mqtt-bridge: node a source 0x00010002 is local source 0x7F000000\n")) << out;
    EXPECT_TRUE(contains(out, "recorder: received " + std::to_string(sent.size()) + " frames, released " +
                                  std::to_string(sent.size()) + " "))
        << out;
    // Imported frames are not exported again.
    EXPECT_EQ(0, counter(countersOf(out), "exported")) << out;
    EXPECT_EQ(static_cast<long long>(sent.size()), counter(countersOf(out), "imported")) << out;
}

}  // namespace

TEST(MqttBridge, FramesReachTheOtherServerByteForByteAndNothingComesBack)
{
    framesCrossServers(ORV_BUILD_DIR, ORV_BUILD_DIR);
}

// The 32-bit and the 64-bit server read each other's envelopes, both ways.
TEST(MqttBridge, I386AndX8664ServersShareOneBroker)
{
    const fs::path peer = ORV_PEER_BUILD_DIR;
    if (peer.empty())
        GTEST_SKIP() << "run by the x86_64 build, against the i386 build";
    ASSERT_TRUE(fs::exists(peer / "orvserver") && fs::exists(peer / "plugins" / "mqtt-bridge.so") &&
                fs::exists(peer / "fixtures" / "frame_log.so"))
        << peer << " is not built: make build-i386 (make test builds it)";
    {
        SCOPED_TRACE("i386 camera, x86-64 recorder");
        framesCrossServers(peer, ORV_BUILD_DIR);
    }
    {
        SCOPED_TRACE("x86-64 camera, i386 recorder");
        framesCrossServers(ORV_BUILD_DIR, peer);
    }
}

// What mosquitto_sub sees of a server: its retained module report, memory
// setting and memory state, counters, statistics, "1" on online while it runs and "0", through
// the broker's last will, once it is killed.
TEST(MqttBridge, StatusTopicsShowEachServersState)
{
    MqttBroker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    BridgeServer server("orvmqtts", ORV_BUILD_DIR);
    server.addPlugin("mqtt-bridge.so");
    server.addPlugin("recorder.so");
    server.writeConfig(bridgeConfig(broker, "a"));
    // From before the start: every statistics report, the first one too.
    ChildProcess early;
    ASSERT_TRUE(early.start(mqttClient("mosquitto_sub", broker, {"-v", "-t", "orv/a/status/stats"})))
        << early.error();
    ASSERT_TRUE(server.start()) << server.report();

    // Once the server has published them, a new subscriber gets them as
    // retained messages (the first column is the retain flag).
    ChildProcess live;
    ASSERT_TRUE(live.start(mqttClient("mosquitto_sub", broker, {"-v", "-t", "orv/a/#"}))) << live.error();
    ASSERT_TRUE(live.waitForOutput("orv/a/status/modules <?xml", timeoutMs)) << live.out() << server.report();
    ASSERT_TRUE(live.waitForOutput("orv/a/status/memory-setting <?xml", timeoutMs)) << live.out();
    ASSERT_TRUE(live.waitForOutput("orv/a/status/memory <?xml", timeoutMs)) << live.out();
    ChildProcess late;
    ASSERT_TRUE(late.start(mqttClient("mosquitto_sub", broker, {"-F", "%r %t %p", "-t", "orv/a/#"})))
        << late.error();
    for (const char* line :
         {"1 orv/a/online 1\n", "1 orv/a/status/modules <?xml ?><Tessra Delta=\"0\"><Modules>",
          "1 orv/a/status/memory-setting <?xml ?><Tessra Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=",
          "1 orv/a/status/memory <?xml ?><Tessra><Memory ID=\"-2147483648\" Throttling=\"0\" Time=",
          "orv/a/status/counters {\"exported\":0,\"imported\":0,",
          "orv/a/status/stats {\"version\":1,\"process\":{", "{\"file\":\"recorder.so\","})
        EXPECT_TRUE(late.waitForOutput(line, timeoutMs)) << line << "\n" << late.out();
    EXPECT_TRUE(contains(late.out(), "Filename=\"recorder.so\"")) << late.out();
    // None shows the server before its start is over, without its plugins.
    ASSERT_TRUE(early.waitForOutput("{\"file\":\"recorder.so\",", timeoutMs)) << early.out();
    EXPECT_FALSE(contains(early.out(), "\"pluginsLoaded\":0")) << early.out();

    server.kill();
    EXPECT_TRUE(late.waitForOutput("0 orv/a/online 0\n", timeoutMs)) << late.out() << broker.log();
}

// The broker goes away while frames flow: the server goes on delivering
// locally, the full queue drops and counts, the bridge reconnects once the
// broker is back and the flow resumes.
TEST(MqttBridge, ABrokerThatGoesAwayStallsNothing)
{
    MqttBroker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    BridgeServer server("orvmqttd", ORV_BUILD_DIR);
    server.addPlugin("mqtt-bridge.so");
    server.addPlugin("camera.so");
    server.addPlugin("frame_log.so", true);
    server.writeConfig(bridgeConfig(broker, "a", "max_queue_messages = 10\n"));
    ASSERT_TRUE(server.start()) << server.report();
    ChildProcess& child = server.process();
    ASSERT_TRUE(child.waitForOutput("(connection 1)", timeoutMs)) << server.report();
    ASSERT_TRUE(child.waitForOutput("frame 0x00010002 #10 ", timeoutMs)) << server.report();

    broker.stop();
    const size_t seen = framesOf(child.out(), cameraId).size();
    // 40 frames more, over a queue of 10, while nobody takes them.
    const std::vector<std::string> before = framesOf(child.out(), cameraId);
    const unsigned next = static_cast<unsigned>(std::stoul(before.back().substr(1))) + 40;
    ASSERT_TRUE(child.waitForOutput("frame 0x00010002 #" + std::to_string(next) + " ", timeoutMs))
        << server.report();
    EXPECT_GT(framesOf(child.out(), cameraId).size(), seen);

    ASSERT_TRUE(broker.start()) << broker.log();
    ASSERT_TRUE(child.waitForOutput("(connection 2)", timeoutMs)) << server.report();
    ChildRun flow = runChild(mqttClient("mosquitto_sub", broker, {"-C", "5", "-F", "%t", "-t", "orv/a/bus/#"}),
                             "", timeoutMs);
    EXPECT_EQ(std::string(5, '.'), std::regex_replace(flow.out, std::regex("orv/a/bus/00010002/01000001\n"), "."))
        << flow.how << flow.out;

    ASSERT_TRUE(server.stop()) << server.report();
    const std::string& out = child.out();
    const std::string json = countersOf(out);
    EXPECT_EQ(1, counter(json, "reconnects")) << json;
    EXPECT_GT(counter(json, "queue_nonkey") + counter(json, "queue_oldest"), 0) << json;
    EXPECT_GT(counter(json, "exported"), 0) << json;
    // Locally nothing was lost: every frame the bus took reached frame_log.
    EXPECT_TRUE(contains(out, "camera: " + std::to_string(framesOf(out, cameraId).size()) + " frames accepted"))
        << out;
}

// No broker at all: Open and Close do not wait for it, frames flow locally,
// and what the bridge still held at the stop is let go of and counted.
TEST(MqttBridge, NoBrokerStallsNeitherTheBusNorTheStop)
{
    MqttBroker nobody;  // its port, never started
    BridgeServer server("orvmqttn", ORV_BUILD_DIR);
    server.addPlugin("mqtt-bridge.so");
    server.addPlugin("camera.so");
    server.addPlugin("frame_log.so", true);
    server.writeConfig(bridgeConfig(nobody, "a"));
    ASSERT_TRUE(server.start()) << server.report();
    ASSERT_TRUE(server.process().waitForOutput("frame 0x00010002 #10 ", timeoutMs)) << server.report();
    ASSERT_TRUE(server.stop()) << server.report();
    const std::string& out = server.process().out();
    const long long frames = static_cast<long long>(framesOf(out, cameraId).size());
    EXPECT_TRUE(contains(out, "camera: " + std::to_string(frames) + " frames accepted")) << out;
    EXPECT_EQ(frames, counter(countersOf(out), "stop")) << out;
    EXPECT_EQ(0, counter(countersOf(out), "exported")) << out;
    EXPECT_TRUE(contains(server.process().err(), "mqtt-bridge: broker 127.0.0.1:" + std::to_string(nobody.port())))
        << server.report();
}

// A reply on the bus is not exported: a bus takes a reply only from the call
// thread serving its request, so the importing bridge could never post it.
// It is counted as skipped; the ordinary message posted after it goes out.
TEST(MqttBridge, RepliesAreNotExported)
{
    MqttBroker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    // Subscribed once the retained probe comes back.
    ChildProcess live;
    ASSERT_TRUE(live.start(mqttClient("mosquitto_sub", broker, {"-F", "%t", "-t", "orv/a/#"}))) << live.error();
    ChildRun probe = runChild(mqttClient("mosquitto_pub", broker, {"-r", "-t", "orv/a/probe", "-m", "1"}), "",
                              timeoutMs);
    ASSERT_TRUE(probe.exited && probe.exitCode == 0) << probe.how << probe.err;
    ASSERT_TRUE(live.waitForOutput("orv/a/probe\n", timeoutMs)) << live.out();

    BridgeServer server("orvmqttr", ORV_BUILD_DIR);
    server.addPlugin("mqtt-bridge.so");
    server.addPlugin("request_reply.so", true);
    server.writeConfig(bridgeConfig(broker, "a"));
    ASSERT_TRUE(server.start()) << server.report();
    ASSERT_TRUE(server.process().waitForOutput("request_reply: reply 0 after 0\n", timeoutMs)) << server.report();
    // The broker carries the bridge's messages in order: once the later one
    // is here, the reply would have come before it.
    ASSERT_TRUE(live.waitForOutput("orv/a/bus/0001000A/00000053\n", timeoutMs)) << live.out() << server.report();
    ASSERT_TRUE(server.stop()) << server.report();

    EXPECT_FALSE(contains(live.out(), "orv/a/bus/0001000A/00000052")) << live.out();
    const std::string json = countersOf(server.process().out());
    EXPECT_EQ(1, counter(json, "exported")) << json;
    EXPECT_EQ(1, counter(json, "replies")) << json;
}

// Envelopes a test client publishes: the malformed, the unknown version and
// the oversized are dropped and counted, never posted; a good one is.
TEST(MqttBridge, BadEnvelopesAreDroppedAndCounted)
{
    MqttBroker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    BridgeServer server("orvmqttm", ORV_BUILD_DIR);
    ASSERT_NO_FATAL_FAILURE(startImporter(server, bridgeConfig(broker, "b", "max_message_bytes = 1000\n")));

    auto envelope = [](uint32_t source, uint32_t size, const std::string& payload) {
        OrvEnvelope e{};
        e.dataSize = size;
        e.source = source;
        e.flags = 0x01;
        e.type = ORV_VIDEO_TYPE_BIT | 1;
        e.details[ORV_KEYFRAME_INDEX] = 1;
        std::string wire(ORV_ENVELOPE_HEAD_SIZE, '\0');
        orv_envelope_write(&e, reinterpret_cast<uint8_t*>(&wire[0]));
        return wire + payload;
    };
    std::string version2 = envelope(5, 1, "v");
    version2[ORV_ENVELOPE_VERSION_AT] = 2;
    const std::vector<std::string> bad = {
        "not an envelope",
        envelope(5, 10, "too short"),
        envelope(0, 1, "r"),  // source 0 would be a bus request
        version2,
        envelope(5, 900, std::string(900, 'x')),  // 1080 bytes > 1000
    };
    TempDir temp("orvmqttenv");
    int i = 0;
    for (const std::string& wire : bad) {
        const std::string file = (temp.path() / std::to_string(i++)).string();
        std::ofstream(file, std::ios::binary) << wire;
        ASSERT_TRUE(publishFile(broker, "orv/x/bus/00000005/01000001", file));
    }
    // The last one is good: once it is posted, all were looked at.
    const std::string good = (temp.path() / "good").string();
    std::ofstream(good, std::ios::binary) << envelope(7, 4, "good");
    ASSERT_TRUE(publishFile(broker, "orv/x/bus/00000007/01000001", good));
    ASSERT_TRUE(server.process().waitForOutput("frame 0x7F000000 #0 size 4 key 1", timeoutMs)) << server.report();

    ASSERT_TRUE(server.stop()) << server.report();
    const std::string json = countersOf(server.process().out());
    EXPECT_EQ(3, counter(json, "malformed")) << json;
    EXPECT_EQ(1, counter(json, "unknown_version")) << json;
    EXPECT_EQ(1, counter(json, "oversized")) << json;
    EXPECT_EQ(1, counter(json, "imported")) << json;
    EXPECT_EQ(1u, framesOf(server.process().out(), firstImportId).size()) << server.report();
    EXPECT_TRUE(contains(server.process().out(), "node x source 0x00000007 is local source 0x7F000000"))
        << server.report();
}

// A missing or bad configuration: the file, line and reason on standard
// error, the bridge idle, the core running on and stopping cleanly.
TEST(MqttBridge, ABadConfigurationLeavesTheBridgeIdle)
{
    const std::vector<std::pair<const char*, std::string>> cases = {
        {nullptr, "/plugins/mqtt-bridge.conf: cannot open: No such file or directory; the bridge stays idle\n"},
        {"port = 1883\nhots = broker\n",
         "/plugins/mqtt-bridge.conf:2: unknown key 'hots'; the bridge stays idle\n"},
    };
    for (const auto& [config, expected] : cases) {
        SCOPED_TRACE(expected);
        BridgeServer server("orvmqttc", ORV_BUILD_DIR);
        server.addPlugin("mqtt-bridge.so");
        server.addPlugin("camera.so");
        if (config != nullptr)
            server.writeConfig(config);
        ASSERT_TRUE(server.start()) << server.report();
        ASSERT_TRUE(server.process().waitForOutput("camera: ID", timeoutMs)) << server.report();
        ASSERT_TRUE(server.stop()) << server.report();
        EXPECT_TRUE(contains(server.process().err(), expected)) << server.report();
        EXPECT_TRUE(contains(server.process().out(), "camera: ")) << server.report();
        EXPECT_FALSE(contains(server.process().out(), "mqtt-bridge:")) << server.report();
    }
}

// One node floods 3,000 made-up sources into 1,024 IDs, then thousands of
// nodes with names of 5,000 bytes come: the flooding node gets half of the
// IDs, another node's source is mapped at once, the import table stays
// within import_memory by the bridge's own accounting, and every refusal
// is counted by its cause.
TEST(MqttBridge, AFloodOfSourcesAndLongNamesIsBounded)
{
    // The broker queues the whole flood for B, however slow B is (by
    // default it drops past 1000 queued messages).
    MqttBroker broker("allow_anonymous true\nmax_queued_messages 0\n");
    ASSERT_TRUE(broker.start()) << broker.log();
    BridgeServer server("orvmqttf", ORV_BUILD_DIR);
    ASSERT_NO_FATAL_FAILURE(startImporter(server, bridgeConfig(broker, "b",
                                                               "import_ids = 0x7F000000-0x7F0003FF\n"
                                                               "import_rate = 1000000\n"
                                                               "import_name_bytes = 8192\n"
                                                               "import_memory = 1048576\n")));

    std::vector<std::pair<std::string, std::string>> flood;
    for (unsigned s = 1; s <= 3000; ++s) {
        char topic[64];
        std::snprintf(topic, sizeof topic, "orv/flood/bus/%08X/01000001", s);
        flood.emplace_back(topic, keyFrameEnvelope(s, "f"));
    }
    ASSERT_TRUE(publishAll(broker, flood));
    ASSERT_TRUE(publishAll(broker, {{"orv/site-a/bus/00010002/01000001", keyFrameEnvelope(cameraId, "site-a")}}));
    ASSERT_TRUE(server.process().waitForOutput("frame 0x7F000200 #0 size 6 key 1", timeoutMs)) << server.report();

    std::vector<std::pair<std::string, std::string>> names;
    for (int i = 0; i < 2000; ++i)
        names.emplace_back("orv/" + std::to_string(i) + std::string(5000, 'n') + "/bus/00000001/01000001",
                           keyFrameEnvelope(1, "n"));
    ASSERT_TRUE(publishAll(broker, names));
    // The last word, after the flood: once it is posted, all were looked at.
    ASSERT_TRUE(publishAll(broker, {{"orv/site-a/bus/00010003/01000001", keyFrameEnvelope(0x00010003, "last")}}));
    ASSERT_TRUE(server.process().waitForOutput(" #0 size 4 key 1", timeoutMs)) << server.report();

    ASSERT_TRUE(server.stop()) << server.report();
    const std::string json = countersOf(server.process().out());
    EXPECT_EQ(3000 - 512, counter(json, "node_cap")) << json;
    EXPECT_GT(counter(json, "import_memory"), 1000) << json;
    EXPECT_LE(counter(json, "bytes"), 1048576) << json;
    EXPECT_GT(counter(json, "nodes"), 100) << json;
    EXPECT_EQ(3000 + 1 + 2000 + 1,
              counter(json, "imported") + counter(json, "node_cap") + counter(json, "import_memory") +
                  counter(json, "no_source_id"))
        << json;
    // The refusals are logged at a bounded rate.
    const std::string& err = server.process().err();
    size_t lines = 0;
    for (size_t at = 0; (at = err.find("its message is dropped and counted", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_LE(lines, 40u) << err;
    EXPECT_TRUE(contains(err, "mqtt-bridge: node flood: holds import_ids_per_node source IDs (512) already;"))
        << err;
}

// A exports at QoS 2 while the broker is frozen until A's keepalive gives
// up on it, or killed and started again: every frame A's bridge took ends
// acknowledged (exported) or counted under a cause, and B imports exactly
// what A exported, each frame once. B keeps its link through the freeze (a
// long keepalive), and the restarted broker lets A in only once B has
// subscribed again, so that nothing is acknowledged to A that no importer
// could get.
//
// A frame the broker received (PUBREC) on one connection and completed
// (PUBCOMP) on a later one is counted unconfirmed, not exported: a broker
// killed, or one that dropped A's clean session with the link, before it
// read the release lost it, and completes the repeated release all the
// same; one that read the release passed it on. So B imports at least what
// A exported and at most that plus the unconfirmed; see "Nothing lost
// unseen" in docs/mqtt-bridge.md.
TEST(MqttBridge, NothingIsLostUnseenWhenTheBrokerFreezesOrDies)
{
    struct Fault {
        const char* name;
        bool freeze, kill;
    };
    for (const Fault& fault : {Fault{"frozen", true, false}, Fault{"killed", false, true}}) {
        SCOPED_TRACE(fault.name);
        constexpr int faultMs = 60000;  // a keepalive and a backoff or two
        MqttBroker broker("allow_anonymous false\npassword_file {dir}/pw\n");
        const fs::path pw = broker.folder() / "pw";
        ASSERT_TRUE(writePasswordFile(pw, {{"a", "pa"}, {"b", "pb"}}));
        for (const char* user : {"a", "b"}) {
            const fs::path file = broker.folder() / (std::string(user) + ".pw");
            std::ofstream(file) << "p" << user << "\n";
            fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        }
        ASSERT_TRUE(broker.start()) << broker.log();
        auto settings = [&](const char* user, const char* more) {
            return "port = " + std::to_string(broker.port()) + "\nuser = " + user + "\npassword_file = " +
                   (broker.folder() / (std::string(user) + ".pw")).string() + "\nqos = 2\ncounters_every = 1\n" +
                   more;
        };

        BridgeServer b("orvmqttlb", ORV_BUILD_DIR);
        ASSERT_NO_FATAL_FAILURE(startImporter(b, settings("b", "import = orv/+/bus/#\nkeepalive = 600\n"), {},
                                              "mqtt-bridge: importing orv/+/bus/# (connection 1)"));

        BridgeServer a("orvmqttla", ORV_BUILD_DIR);
        a.addPlugin("mqtt-bridge.so");
        a.addPlugin("camera.so");
        a.addPlugin("frame_log.so", true);
        a.writeConfig(settings("a", "export = 0 0x02FFFFFF\nkeepalive = 5\nmax_queue_messages = 50\n"));
        ASSERT_TRUE(a.start()) << a.report();
        auto imported = [&] { return framesOf(b.process().out(), firstImportId).size(); };
        auto flows = [&](size_t more) {
            const size_t target = imported() + more;
            return b.process().waitUntil([&] { return imported() >= target; }, faultMs);
        };
        ASSERT_TRUE(flows(10)) << b.report() << a.report();

        if (fault.freeze) {
            // Frozen: A's keepalive gives up on it, B's does not.
            broker.signal(SIGSTOP);
            const bool noticed = a.process().waitForError("no answer within the keepalive", faultMs);
            if (!fault.kill)
                broker.signal(SIGCONT);
            ASSERT_TRUE(noticed) << a.report();
        }
        if (fault.kill) {
            // Killed (frozen or not): back without A's user until B has
            // subscribed again.
            broker.stop();
            ASSERT_TRUE(writePasswordFile(pw, {{"b", "pb"}}));
            ASSERT_TRUE(broker.start()) << broker.log();
            ASSERT_TRUE(b.process().waitForOutput("mqtt-bridge: importing orv/+/bus/# (connection 2)", faultMs))
                << b.report();
            ASSERT_TRUE(writePasswordFile(pw, {{"a", "pa"}, {"b", "pb"}}));
            broker.signal(SIGHUP);
            ASSERT_TRUE(a.process().waitForOutput("(connection 2)", faultMs)) << a.report();
            EXPECT_TRUE(contains(a.process().err(), "refused the connection: Connection Refused: not authorised "
                                                    "(check user and password_file); trying again"))
                << a.report();
        } else {
            ASSERT_TRUE(a.process().waitForOutput("(connection 2)", faultMs)) << a.report();
        }
        ASSERT_TRUE(flows(10)) << b.report() << a.report();

        // A's last frame went out after any the killed broker lost.
        ExportEnd end;
        ASSERT_NO_FATAL_FAILURE(stopExporterThenImporter(a, b, imported, end));
        const std::string& sent = end.sent;
        const long long exported = end.exported;
        const std::string got = countersOf(b.process().out());

        // Every frame A's bus carried reached A's bridge too.
        const long long taken = static_cast<long long>(end.frames.size());
        const long long unconfirmed = counter(sent, "unconfirmed");
        EXPECT_EQ(taken, exported + unconfirmed + droppedOf(sent)) << sent;
        const std::vector<std::string> frames = framesOf(b.process().out(), firstImportId);
        const long long arrived = static_cast<long long>(frames.size());
        EXPECT_LE(exported, arrived) << sent << "\n" << got;
        EXPECT_LE(arrived, exported + unconfirmed) << sent << "\n" << got;
        EXPECT_EQ(static_cast<long long>(frames.size()), counter(got, "imported")) << got;
        // At QoS 2 nothing arrives twice.
        EXPECT_EQ(frames.size(), std::set<std::string>(frames.begin(), frames.end()).size()) << got;
        EXPECT_EQ(1, counter(sent, "reconnects")) << sent;
    }
}

// The link to A drops just after the broker received a frame (PUBREC) and
// before it read A's release (PUBREL): the clean-session broker drops the
// frame with the session, and completes A's release repeated on the next
// link (PUBCOMP) all the same. A counts that frame unconfirmed, not
// exported, and B imports exactly what A exported.
TEST(MqttBridge, AFrameReceivedOnALostLinkIsUnconfirmed)
{
    MqttBroker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    BridgeServer b("orvmqttcb", ORV_BUILD_DIR);
    ASSERT_NO_FATAL_FAILURE(startImporter(b, bridgeConfig(broker, "b", "qos = 2\n")));

    MqttCut cut(broker.port(), "/bus/");
    BridgeServer a("orvmqttca", ORV_BUILD_DIR);
    a.addPlugin("mqtt-bridge.so");
    a.addPlugin("camera.so");
    a.addPlugin("frame_log.so", true);
    a.writeConfig("port = " + std::to_string(cut.port()) +
                  "\nnode = a\nqos = 2\nexport = 0 0x02FFFFFF\ncounters_every = 1\n");
    ASSERT_TRUE(a.start()) << a.report();
    ASSERT_TRUE(eventually([&] { return cut.cut(); }, timeoutMs)) << a.report();
    ASSERT_TRUE(a.process().waitForOutput("(connection 2)", timeoutMs)) << a.report();
    auto imported = [&] { return framesOf(b.process().out(), firstImportId).size(); };
    const size_t target = imported() + 10;
    ASSERT_TRUE(b.process().waitUntil([&] { return imported() >= target; }, timeoutMs)) << b.report();

    ExportEnd end;
    ASSERT_NO_FATAL_FAILURE(stopExporterThenImporter(a, b, imported, end));
    const std::string& sent = end.sent;
    const long long exported = end.exported;

    EXPECT_EQ(1, counter(sent, "unconfirmed")) << sent;
    EXPECT_EQ(static_cast<long long>(end.frames.size()), exported + 1 + droppedOf(sent)) << sent;
    // The lost frame was the stream's first, a key frame: B's bus refuses
    // the frames that depend on it, up to the next key frame.
    const std::string got = countersOf(b.process().out());
    const std::vector<std::string> frames = framesOf(b.process().out(), firstImportId);
    EXPECT_EQ(static_cast<long long>(frames.size()), counter(got, "imported")) << got;
    EXPECT_EQ(exported, counter(got, "imported") + counter(got, "refused")) << sent << "\n" << got;
    EXPECT_EQ(frames.size(), std::set<std::string>(frames.begin(), frames.end()).size());
    EXPECT_EQ(1, counter(sent, "reconnects")) << sent;
}

// The shipped broker rules (docs/examples/mosquitto/orv.acl) with a user
// per node: site-a's credentials cannot publish under another node, a
// client without credentials publishes nothing, and B takes only the
// nodes of its import_nodes, counting the others.
TEST(MqttBridge, TheShippedBrokerRulesLetANodeSpeakOnlyForItself)
{
    // A copy in the broker's own folder: the broker may read only that one
    // (running as root it takes its own user, and the tree may be private).
    MqttBroker broker("allow_anonymous false\npassword_file {dir}/pw\nacl_file {dir}/orv.acl\n");
    fs::copy_file(ORV_SOURCE_DIR "/docs/examples/mosquitto/orv.acl", broker.folder() / "orv.acl");
    ASSERT_TRUE(writePasswordFile(broker.folder() / "pw",
                                  {{"site-a", "pa"}, {"site-b", "pb"}, {"site-c", "pc"}, {"monitor", "pm"}}));
    ASSERT_TRUE(broker.start()) << broker.log();
    ChildProcess monitor;
    ASSERT_TRUE(monitor.start(mqttClient("mosquitto_sub", broker,
                                         {"-u", "monitor", "-P", "pm", "-F", "%t %p", "-t", "orv/#"})))
        << monitor.error();

    const std::string pwFile = (broker.folder() / "site-b.pw").string();
    std::ofstream(pwFile) << "pb\n";
    fs::permissions(pwFile, fs::perms::owner_read | fs::perms::owner_write);
    BridgeServer b("orvmqttacl", ORV_BUILD_DIR);
    // node: the user, site-b.
    ASSERT_NO_FATAL_FAILURE(startImporter(b, "port = " + std::to_string(broker.port()) +
                                                 "\nuser = site-b\npassword_file = " + pwFile +
                                                 "\nimport = orv/+/bus/#\nimport_nodes = site-a\n"));
    ASSERT_TRUE(monitor.waitForOutput("orv/site-b/online 1\n", timeoutMs)) << monitor.out() << b.report();

    // Without credentials: refused at the door.
    ChildRun anonymous = runChild(mqttClient("mosquitto_pub", broker, {"-t", "orv/site-a/online", "-m", "0"}), "",
                                  timeoutMs);
    EXPECT_NE(0, anonymous.exitCode) << anonymous.how << anonymous.err;
    // site-a forges site-c's frame: the broker drops it; site-c's own
    // frame passes the broker and B refuses it; site-a's own is imported.
    ASSERT_TRUE(publishAll(broker, {{"orv/site-c/bus/00000005/01000001", keyFrameEnvelope(5, "forged")},
                                    {"orv/site-c/online", "1"}},
                           "site-a", "pa"));
    ASSERT_TRUE(publishAll(broker, {{"orv/site-c/bus/00000006/01000001", keyFrameEnvelope(6, "site-c")}}, "site-c",
                           "pc"));
    ASSERT_TRUE(publishAll(broker, {{"orv/site-a/bus/00000007/01000001", keyFrameEnvelope(7, "site-a")}}, "site-a",
                           "pa"));
    ASSERT_TRUE(b.process().waitForOutput("frame 0x7F000000 #0 size 6 key 1", timeoutMs)) << b.report();
    ASSERT_TRUE(monitor.waitForOutput("orv/site-a/bus/00000007/01000001 ", timeoutMs)) << monitor.out();
    ASSERT_TRUE(b.stop()) << b.report();

    EXPECT_FALSE(contains(monitor.out(), "orv/site-c/bus/00000005")) << monitor.out();
    EXPECT_FALSE(contains(monitor.out(), "orv/site-c/online")) << monitor.out();
    EXPECT_FALSE(contains(monitor.out(), "orv/site-a/online 0")) << monitor.out();
    const std::string json = countersOf(b.process().out());
    EXPECT_EQ(1, counter(json, "imported")) << json;
    EXPECT_EQ(1, counter(json, "node_not_allowed")) << json;
    EXPECT_TRUE(contains(b.process().err(), "mqtt-bridge: node site-c: not in import_nodes;")) << b.report();
    EXPECT_FALSE(contains(b.process().err(), "warning")) << b.report();
}

// A remote source that stays quiet for import_idle gives its local ID back,
// and says so.
TEST(MqttBridge, AnIdleRemoteSourceGivesItsIdBack)
{
    MqttBroker broker;
    ASSERT_TRUE(broker.start()) << broker.log();
    BridgeServer server("orvmqttidle", ORV_BUILD_DIR);
    ASSERT_NO_FATAL_FAILURE(startImporter(server, bridgeConfig(broker, "b", "import_idle = 1\n")));
    ASSERT_TRUE(publishAll(broker, {{"orv/x/bus/00000001/01000001", keyFrameEnvelope(1, "x")}}));
    ASSERT_TRUE(server.process().waitForOutput(
        "mqtt-bridge: node x source 0x00000001 idle for 1s: local source 0x7F000000 given back\n", timeoutMs))
        << server.report();
    ASSERT_TRUE(server.stop()) << server.report();
    const std::string json = countersOf(server.process().out());
    EXPECT_EQ(1, counter(json, "given_back")) << json;
    EXPECT_EQ(0, counter(json, "sources")) << json;
    EXPECT_EQ(0, counter(json, "nodes")) << json;
}

namespace {

bool openssl(const fs::path& folder, std::vector<std::string> args)
{
    ChildProcess::Options o;
    o.program = "/usr/bin/openssl";
    args.insert(args.begin(), o.program);
    o.argv = args;
    o.cwd = folder.string();
    ChildRun run = runChild(o, "", timeoutMs);
    return run.exited && run.exitCode == 0;
}

// A CA that signs a certificate "<name>.crt" (key "<name>.key") with the
// subjectAltName and validity given.
bool signedCertificate(const fs::path& folder, const std::string& name, const std::string& altName, int days)
{
    std::ofstream(folder / (name + ".ext")) << "subjectAltName=" << altName << "\n";
    return openssl(folder, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                            name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name}) &&
           openssl(folder, {"x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                            "-CAcreateserial", "-out", name + ".crt", "-days", std::to_string(days), "-extfile",
                            name + ".ext"});
}

bool selfSignedCa(const fs::path& folder, const std::string& name)
{
    return openssl(folder, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                            "-keyout", name + ".key", "-out", name + ".crt", "-subj", "/CN=" + name, "-days", "30"});
}

}  // namespace

// What went wrong with TLS is said in words an operator can act on, once
// per outage.
TEST(MqttBridge, TlsFailuresSayTheirCause)
{
    TempDir pki("orvmqttpki");
    fs::permissions(pki.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    ASSERT_TRUE(selfSignedCa(pki.path(), "ca") && selfSignedCa(pki.path(), "other"));
    ASSERT_TRUE(signedCertificate(pki.path(), "good", "IP:127.0.0.1", 30));
    ASSERT_TRUE(signedCertificate(pki.path(), "elsewhere", "DNS:elsewhere.example", 30));
    ASSERT_TRUE(signedCertificate(pki.path(), "expired", "IP:127.0.0.1", -1));
    for (const auto& entry : fs::directory_iterator(pki.path()))
        fs::permissions(entry.path(), fs::perms::others_read, fs::perm_options::add);

    struct Case {
        const char* certificate;  // the broker's; nullptr: no TLS
        const char* ca;           // the bridge's ca_file
        std::string said;         // on standard error; "" when it connects
    };
    const Case cases[] = {
        {"good", "ca", ""},
        {"good", "other", "TLS: unknown CA: ca_file did not sign the broker's certificate"},
        {"elsewhere", "ca", "TLS: host name mismatch"},
        {"expired", "ca", "TLS: the broker's certificate has expired"},
        {nullptr, "ca", "TLS protocol error: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.certificate != nullptr ? c.certificate : "no TLS");
        const std::string p = pki.path().string() + "/";
        MqttBroker broker(c.certificate == nullptr ? std::string("allow_anonymous true\n")
                                                   : "allow_anonymous true\ncafile " + p + "ca.crt\ncertfile " + p +
                                                         c.certificate + ".crt\nkeyfile " + p + c.certificate +
                                                         ".key\n");
        ASSERT_TRUE(broker.start()) << broker.log();
        BridgeServer server("orvmqtttls", ORV_BUILD_DIR);
        server.addPlugin("mqtt-bridge.so");
        server.writeConfig(bridgeConfig(broker, "a", "ca_file = " + p + c.ca + ".crt\n"));
        ASSERT_TRUE(server.start()) << server.report();
        if (c.said.empty()) {
            EXPECT_TRUE(server.process().waitForOutput("mqtt-bridge: connected to", timeoutMs)) << server.report();
        } else {
            const std::string line = "mqtt-bridge: broker 127.0.0.1:" + std::to_string(broker.port()) + ": " + c.said;
            EXPECT_TRUE(server.process().waitForError(line, timeoutMs)) << server.report() << broker.log();
        }
        ASSERT_TRUE(server.stop()) << server.report();
    }
}
