/*
 * Gives process tests of the bridge a real mosquitto broker and an orvserver, each in its own
 * temporary folder and run as a ChildProcess. MqttBroker fixes its port in the constructor, so a
 * restarted broker listens where clients already point; start() counts it as up once a connection
 * to that port succeeds. BridgeServer copies orvserver and the named plugins into its folder and
 * counts as up once the key prompt is printed. The free functions drive mosquitto's command-line
 * tools or libmosquitto against a broker, and pick frames and counters out of orvserver's printed
 * output.
 */
#include "support/mqtt_world.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <stdexcept>

#include <mosquitto.h>

#include "orvenvelope.h"
#include "orvplugin.h"
#include "support/waiter.h"

namespace fs = std::filesystem;

namespace {

constexpr int timeoutMs = 20000;

// A loopback port that nothing listens on now.
int freePort()
{
    // Binding to port 0 makes the kernel choose an unused port. The socket is closed before
    // returning so that mosquitto can bind that number.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        throw std::runtime_error("bind failed");
    }
    close(fd);
    return ntohs(address.sin_port);
}

bool listening(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // A connect succeeds only once something accepts on the port.
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

void writeText(const fs::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

}  // namespace

// ---- MqttBroker -------------------------------------------------------------

MqttBroker::MqttBroker(const std::string& text) : temp("orvbroker"), listenPort(freePort())
{
    // Run as root, mosquitto reads its files after it became the user
    // mosquitto: let it into the folder.
    fs::permissions(temp.path(), fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read |
                                     fs::perms::group_exec, fs::perm_options::add);
    // Every "{dir}" is replaced by the folder path, so "password_file {dir}/pw" becomes
    // "password_file <folder>/pw".
    std::string settings = text;
    for (size_t at; (at = settings.find("{dir}")) != std::string::npos;)
        settings.replace(at, 5, temp.path().string());
    // The listener line comes before the test's settings so that they apply to it. Only errors and
    // warnings go to stderr, which log() returns.
    writeText(temp.path() / "mosquitto.conf",
              "per_listener_settings false\n"
              "persistence false\n"
              "listener " + std::to_string(listenPort) + " 127.0.0.1\n" + settings +
              "log_dest stderr\n"
              "log_type error\nlog_type warning\n");
}

bool MqttBroker::start()
{
    // A new ChildProcess is made on each start, while listenPort stays from the constructor, so a
    // start after stop() comes back on the same port.
    process = std::make_unique<ChildProcess>();
    ChildProcess::Options o;
    o.program = "/usr/sbin/mosquitto";
    o.argv = {o.program, "-c", (temp.path() / "mosquitto.conf").string()};
    if (!process->start(o))
        return false;
    // Up once it takes connections (its log goes to a pipe we read only
    // when waiting, so no line of it tells).
    return eventually([this] { return process->running() && listening(listenPort); }, timeoutMs);
}

void MqttBroker::stop()
{
    process.reset();
}

void MqttBroker::signal(int sig)
{
    if (process)
        ::kill(process->id(), sig);
}

std::string MqttBroker::log() const
{
    return process ? process->out() + process->err() : "";
}

// ---- BridgeServer -----------------------------------------------------------

BridgeServer::BridgeServer(const std::string& label, const fs::path& build)
    : temp(label.c_str()), build(build)
{
    fs::create_directories(temp.path() / "plugins");
    fs::copy_file(build / "orvserver", temp.path() / "orvserver");
}

void BridgeServer::addPlugin(const std::string& name, bool fixture)
{
    // Plugins and fixtures come from sibling folders of the build, and both land in the
    // installation's plugins/.
    fs::copy_file(build / (fixture ? "fixtures" : "plugins") / name, temp.path() / "plugins" / name);
}

void BridgeServer::writeConfig(const std::string& text)
{
    writeText(temp.path() / "plugins" / "mqtt-bridge.conf", text);
}

bool BridgeServer::start()
{
    child = std::make_unique<ChildProcess>();
    ChildProcess::Options o;
    o.program = (temp.path() / "orvserver").string();
    o.argv = {o.program, "--debug"};
    // The server counts as ready only once the prompt appears in its output within timeoutMs; a
    // failed start skips the wait.
    return child->start(o) && child->waitForOutput("press any key to stop the core", timeoutMs);
}

bool BridgeServer::stop()
{
    // Writing "x" is the key press that the prompt asks for. The checks short-circuit, so a failed
    // write or a timeout returns false before the exit code is read.
    return child->write("x") && child->wait(timeoutMs) && child->exitCode() == 0;
}

void BridgeServer::kill()
{
    // The destructor of a child that still runs sends SIGKILL.
    std::unique_ptr<ChildProcess> gone = std::move(child);
    // The fresh, unstarted ChildProcess keeps process() and report() usable after the kill.
    child = std::make_unique<ChildProcess>();
    gone.reset();
}

std::string BridgeServer::report() const
{
    if (!child)
        return "(not started)";
    return child->describe() + "\n--- stdout:\n" + child->out() + "--- stderr:\n" + child->err();
}

// ---- clients and output -----------------------------------------------------

ChildProcess::Options mqttClient(const std::string& program, const MqttBroker& broker,
                                 std::vector<std::string> args)
{
    ChildProcess::Options o;
    o.program = "/usr/bin/" + program;
    args.insert(args.begin(), {o.program, "-h", "127.0.0.1", "-p", std::to_string(broker.port())});
    o.argv = args;
    return o;
}

bool writePasswordFile(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& users)
{
    // The file is emptied first so that each mosquitto_passwd -b call adds one user to it. The
    // first call that fails stops the rest.
    writeText(file, "");
    for (const auto& [user, password] : users) {
        ChildProcess::Options o;
        o.program = "/usr/bin/mosquitto_passwd";
        o.argv = {o.program, "-b", file.string(), user, password};
        ChildRun run = runChild(o, "", timeoutMs);
        if (!run.exited || run.exitCode != 0)
            return false;
    }
    return true;
}

bool publishFile(const MqttBroker& broker, const std::string& topic, const std::string& file)
{
    ChildRun run = runChild(mqttClient("mosquitto_pub", broker, {"-q", "1", "-t", topic, "-f", file}),
                            "", timeoutMs);
    return run.exited && run.exitCode == 0;
}

bool publishAll(const MqttBroker& broker, const std::vector<std::pair<std::string, std::string>>& messages,
                const std::string& user, const std::string& password)
{
    // mosquitto_lib_init runs once per process, on the first call.
    static const int started = mosquitto_lib_init();
    (void)started;
    struct Acks {
        size_t count = 0;
    } acks;
    mosquitto* client = mosquitto_new(nullptr, true, &acks);
    if (client == nullptr)
        return false;
    // The publish callback runs once per acknowledged QoS 1 message and counts it through the
    // userdata pointer given to mosquitto_new.
    mosquitto_publish_callback_set(client, [](mosquitto*, void* self, int) { ++static_cast<Acks*>(self)->count; });
    bool ok = (user.empty() || mosquitto_username_pw_set(client, user.c_str(), password.c_str()) == MOSQ_ERR_SUCCESS)
        && mosquitto_connect(client, "127.0.0.1", broker.port(), 30) == MOSQ_ERR_SUCCESS;
    for (const auto& [topic, payload] : messages) {
        if (!ok)
            break;
        // With 500 messages, each publish is followed by pumping the socket while data waits and
        // fewer than 400 are acknowledged; what remains is left to the final loop.
        ok = mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                               false) == MOSQ_ERR_SUCCESS;
        // Keep the library's queue short: let it send as it goes.
        while (ok && acks.count + 100 < messages.size() && mosquitto_want_write(client))
            ok = mosquitto_loop(client, 0, 1) == MOSQ_ERR_SUCCESS;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Each mosquitto_loop waits at most 100 ms, so the deadline is checked often. The result is
    // true only when every message was acknowledged in time.
    while (ok && acks.count < messages.size() && std::chrono::steady_clock::now() < deadline)
        ok = mosquitto_loop(client, 100, 1) == MOSQ_ERR_SUCCESS;
    ok = ok && acks.count == messages.size();
    mosquitto_disconnect(client);
    mosquitto_destroy(client);
    return ok;
}

std::string keyFrameEnvelope(uint32_t source, const std::string& payload)
{
    OrvEnvelope e{};
    e.dataSize = static_cast<uint32_t>(payload.size());
    e.source = source;
    e.flags = 0x01;
    e.type = ORV_VIDEO_TYPE_BIT | 1;
    e.details[ORV_KEYFRAME_INDEX] = 1;
    // The head of ORV_ENVELOPE_HEAD_SIZE bytes is written into a zeroed string, and the payload,
    // whose length is dataSize, is appended.
    std::string wire(ORV_ENVELOPE_HEAD_SIZE, '\0');
    orv_envelope_write(&e, reinterpret_cast<uint8_t*>(&wire[0]));
    return wire + payload;
}

std::vector<std::string> framesOf(const std::string& output, unsigned source)
{
    char prefix[32];
    // Source 0x1A gives the prefix "frame 0x0000001A ". Each match yields its line from after the
    // prefix up to the newline; a last line without a newline is left out.
    std::snprintf(prefix, sizeof prefix, "frame 0x%08X ", source);
    std::vector<std::string> frames;
    size_t at = 0;
    while ((at = output.find(prefix, at)) != std::string::npos) {
        const size_t end = output.find('\n', at);
        if (end == std::string::npos)
            break;
        at += std::char_traits<char>::length(prefix);
        frames.push_back(output.substr(at, end - at));
    }
    return frames;
}

std::string countersOf(const std::string& output)
{
    std::smatch m;
    // The dot does not cross a line end, so the braces come from the first counters line.
    if (!std::regex_search(output, m, std::regex(R"(mqtt-bridge: counters (\{.*\})\n)")))
        return "";
    return m[1].str();
}

long long counter(const std::string& json, const std::string& name)
{
    std::smatch m;
    // The name goes into the pattern as given, and only digits right after the colon match; the
    // first occurrence wins.
    if (!std::regex_search(json, m, std::regex("\"" + name + "\":(\\d+)")))
        return -1;
    return std::stoll(m[1].str());
}
