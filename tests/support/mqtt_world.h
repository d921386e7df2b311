// Helpers for process tests of the MQTT bridge: a real mosquitto broker on
// a free loopback port, orvserver installations with the bridge and a
// configuration of the test's choosing, and the broker's command-line
// clients. Every wait is bounded; every process is killed (SIGKILL) when
// its owner goes.
#pragma once

#include <filesystem>
#include <memory>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

// mosquitto on 127.0.0.1 with a temporary configuration: anonymous access,
// or the `settings` given, which apply to its one listener ("{dir}" in
// them stands for folder(), where the files they name may be put).
class MqttBroker {
public:
    explicit MqttBroker(const std::string& settings = "allow_anonymous true\n");
    // Starts the broker (on the same port again after stop()); true once
    // it listens.
    bool start();
    // Kills the broker (SIGKILL) and reaps it.
    void stop();
    // Sends `sig` to the broker: SIGSTOP freezes it, SIGCONT thaws it,
    // SIGHUP makes it read its password and ACL files again.
    void signal(int sig);
    const std::filesystem::path& folder() const { return temp.path(); }
    int port() const { return listenPort; }
    // Its output so far, for failure messages.
    std::string log() const;

private:
    TempDir temp;
    int listenPort;
    std::unique_ptr<ChildProcess> process;
};

// An orvserver of one build (its folder: the program, plugins/,
// fixtures/) installed in a temporary folder with the plugins a test names
// and mqtt-bridge.conf beside them. Runs in the foreground (--debug).
class BridgeServer {
public:
    // `build` is the build folder; ORV_BUILD_DIR for this build.
    BridgeServer(const std::string& label, const std::filesystem::path& build);
    // Copies plugins/<name> (or fixtures/<name> when `fixture`) of the build.
    void addPlugin(const std::string& name, bool fixture = false);
    void writeConfig(const std::string& text);
    bool start();
    // Presses the key and waits for the end; true on exit status 0.
    bool stop();
    // Kills it (SIGKILL).
    void kill();
    ChildProcess& process() { return *child; }
    // The program's end and output, for failure messages.
    std::string report() const;

private:
    TempDir temp;
    std::filesystem::path build;
    std::unique_ptr<ChildProcess> child;
};

// A mosquitto_sub or mosquitto_pub child against the broker.
ChildProcess::Options mqttClient(const std::string& program, const MqttBroker& broker,
                                 std::vector<std::string> args);
// Writes a mosquitto password file of `users` (name, password).
bool writePasswordFile(const std::filesystem::path& file,
                       const std::vector<std::pair<std::string, std::string>>& users);

// Publishes the bytes of `file` to `topic` with QoS 1; true when the
// broker took it.
bool publishFile(const MqttBroker& broker, const std::string& topic, const std::string& file);

// Publishes every (topic, payload) pair in order with QoS 1 from one client
// (user and password when `user` is not empty); true once the broker
// acknowledged them all. A broker that refuses a publish by its rules
// still acknowledges it (MQTT 3.1.1): watch a subscriber to tell.
bool publishAll(const MqttBroker& broker, const std::vector<std::pair<std::string, std::string>>& messages,
                const std::string& user = "", const std::string& password = "");
// An envelope of a key video frame from `source` with `payload`.
std::string keyFrameEnvelope(uint32_t source, const std::string& payload);

// The frames a frame_log fixture printed for `source`: their lines from
// '#' on ("#12 size 48000 key 1 sum 0x..."), in order.
std::vector<std::string> framesOf(const std::string& output, unsigned source);
// The JSON counters the bridge printed at Close, or "".
std::string countersOf(const std::string& output);
// A number of the counters JSON ("exported", "queue_nonkey", ...), or -1.
long long counter(const std::string& json, const std::string& name);
