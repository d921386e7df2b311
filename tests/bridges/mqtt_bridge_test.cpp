// The MQTT bridge between real servers: a real mosquitto broker on a free
// loopback port and real orvserver processes with the bridge plugin, the
// example camera and recorder, and the frame_log fixture, which prints a
// line with a checksum for every frame it gets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "orvenvelope.h"
#include "orvplugin.h"
#include "support/mqtt_world.h"
#include "support/temp_dir.h"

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

// The camera on the first server, the recorder on the second: every frame
// the first exports reaches the second, byte for byte, in order, under a
// mapped source ID, and nothing comes back.
void framesCrossServers(const fs::path& firstBuild, const fs::path& secondBuild)
{
    MqttBroker broker;
    ASSERT_TRUE(broker.start()) << broker.log();

    BridgeServer second("orvmqttb", secondBuild);
    second.addPlugin("mqtt-bridge.so");
    second.addPlugin("recorder.so");
    second.addPlugin("frame_log.so", true);
    second.writeConfig(bridgeConfig(broker, "b"));
    ASSERT_TRUE(second.start()) << second.report();
    ASSERT_TRUE(second.process().waitForOutput("mqtt-bridge: importing", timeoutMs)) << second.report();

    BridgeServer first("orvmqtta", firstBuild);
    first.addPlugin("mqtt-bridge.so");
    first.addPlugin("camera.so");
    first.addPlugin("frame_log.so", true);
    first.writeConfig(bridgeConfig(broker, "a"));
    ASSERT_TRUE(first.start()) << first.report();
    ASSERT_TRUE(first.process().waitForOutput("mqtt-bridge: importing", timeoutMs)) << first.report();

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
          "orv/a/status/stats {\"version\":1,\"process\":{"})
        EXPECT_TRUE(late.waitForOutput(line, timeoutMs)) << line << "\n" << late.out();
    EXPECT_TRUE(contains(late.out(), "Filename=\"recorder.so\"")) << late.out();
    EXPECT_TRUE(contains(late.out(), "{\"file\":\"recorder.so\",")) << late.out();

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
    server.addPlugin("mqtt-bridge.so");
    server.addPlugin("frame_log.so", true);
    server.writeConfig(bridgeConfig(broker, "b", "max_message_bytes = 1000\n"));
    ASSERT_TRUE(server.start()) << server.report();
    ASSERT_TRUE(server.process().waitForOutput("mqtt-bridge: importing", timeoutMs)) << server.report();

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
