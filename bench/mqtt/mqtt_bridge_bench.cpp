// make bench-mqtt: 64 KiB video frames from a source on one server to a
// sink on another through a local mosquitto and the bridge, beside the
// broker's raw throughput for the same messages (a libmosquitto client
// pair with the bridge's QoS and window); then what exporting costs the
// local bus of the exporting server.
//
// Throughput: the source floods the bus (as fast as it takes frames) and
// the bridge's queue holds them all, so the figure is the bridge's own.
// The exporting server's heap is first grown to what the queue will hold,
// as on a server that has run for a while (the raw pair, too, publishes
// from memory it has touched); the figure with a cold heap, where the
// kernel's first touch of every page the flood lands in is paid on the
// same two cores, is printed beside it.
//
// Local bus: a camera paced at a realistic rate (800 frames/s: 32 cameras
// at 25 frames/s, 52 MB/s) runs on the exporting server while a local
// probe floods 64 KiB frames of another codec to a local sink; the probe's
// rate with the bridge exporting the camera to the other server, against
// the same run without the bridge, interleaved, median of the repetitions.
// Everything (both servers, the broker) shares this machine's cores.
//
//   mqtt_bridge_bench [frames [repetitions]]   (default 10000 and 7)
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <mosquitto.h>

#include "orvenvelope.h"
#include "support/child_process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kQos = 1;
constexpr size_t kWindow = 64;                 // the bridge's messages in flight
constexpr size_t kFrame = 65536;
constexpr size_t kMessage = kFrame + ORV_ENVELOPE_HEAD_SIZE;
constexpr int kWaitMs = 120000;

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "mqtt_bridge_bench: %s\n", what.c_str());
    std::exit(1);
}

int freePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0
        || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
        fail("no free port");
    close(fd);
    return ntohs(a.sin_port);
}

bool listening(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

struct Temp {
    fs::path path;
    Temp()
    {
        std::string p = (fs::temp_directory_path() / "orvbench.XXXXXX").string();
        if (mkdtemp(&p[0]) == nullptr)
            fail("mkdtemp");
        path = p;
    }
    ~Temp() { fs::remove_all(path); }
};

// ---- the raw figure: a libmosquitto client pair -----------------------------

struct Receiver {
    std::mutex lock;
    std::condition_variable changed;
    size_t got = 0;
    bool subscribed = false;
    Clock::time_point first, last;
};

struct Sender {
    std::mutex lock;
    std::condition_variable changed;
    size_t inflight = 0;
    bool connected = false;
};

double rawSeconds(int port, size_t count)
{
    Receiver rx;
    Sender tx;
    mosquitto* sub = mosquitto_new("bench-raw-sub", true, &rx);
    mosquitto* pub = mosquitto_new("bench-raw-pub", true, &tx);
    mosquitto_subscribe_callback_set(sub, [](mosquitto*, void* p, int, int, const int*) {
        auto* r = static_cast<Receiver*>(p);
        std::lock_guard<std::mutex> lk(r->lock);
        r->subscribed = true;
        r->changed.notify_all();
    });
    mosquitto_message_callback_set(sub, [](mosquitto*, void* p, const mosquitto_message*) {
        auto* r = static_cast<Receiver*>(p);
        std::lock_guard<std::mutex> lk(r->lock);
        r->last = Clock::now();
        if (r->got++ == 0)
            r->first = r->last;
        r->changed.notify_all();
    });
    mosquitto_connect_callback_set(pub, [](mosquitto*, void* p, int rc) {
        auto* s = static_cast<Sender*>(p);
        std::lock_guard<std::mutex> lk(s->lock);
        s->connected = rc == 0;
        s->changed.notify_all();
    });
    mosquitto_publish_callback_set(pub, [](mosquitto*, void* p, int) {
        auto* s = static_cast<Sender*>(p);
        std::lock_guard<std::mutex> lk(s->lock);
        --s->inflight;
        s->changed.notify_all();
    });
    if (mosquitto_connect(sub, "127.0.0.1", port, 10) != MOSQ_ERR_SUCCESS
        || mosquitto_loop_start(sub) != MOSQ_ERR_SUCCESS
        || mosquitto_subscribe(sub, nullptr, "bench/raw", kQos) != MOSQ_ERR_SUCCESS
        || mosquitto_connect(pub, "127.0.0.1", port, 10) != MOSQ_ERR_SUCCESS
        || mosquitto_loop_start(pub) != MOSQ_ERR_SUCCESS)
        fail("raw client pair cannot connect");
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    {
        std::unique_lock<std::mutex> lk(rx.lock);
        if (!rx.changed.wait_until(lk, deadline, [&] { return rx.subscribed; }))
            fail("raw subscriber not subscribed");
    }
    {
        std::unique_lock<std::mutex> lk(tx.lock);
        if (!tx.changed.wait_until(lk, deadline, [&] { return tx.connected; }))
            fail("raw publisher not connected");
    }
    std::vector<uint8_t> message(kMessage, 0x5A);
    for (size_t i = 0; i < count; ++i) {
        {
            std::unique_lock<std::mutex> lk(tx.lock);
            if (!tx.changed.wait_until(lk, deadline, [&] { return tx.inflight < kWindow; }))
                fail("raw publisher stalled");
            ++tx.inflight;
        }
        if (mosquitto_publish(pub, nullptr, "bench/raw", static_cast<int>(message.size()), message.data(),
                              kQos, false) != MOSQ_ERR_SUCCESS)
            fail("raw publish failed");
    }
    double seconds = 0;
    {
        std::unique_lock<std::mutex> lk(rx.lock);
        if (!rx.changed.wait_until(lk, deadline, [&] { return rx.got >= count; }))
            fail("raw subscriber got " + std::to_string(rx.got) + " of " + std::to_string(count));
        seconds = std::chrono::duration<double>(rx.last - rx.first).count();
    }
    mosquitto_disconnect(pub);
    mosquitto_disconnect(sub);
    mosquitto_loop_stop(pub, false);
    mosquitto_loop_stop(sub, false);
    mosquitto_destroy(pub);
    mosquitto_destroy(sub);
    return seconds;
}

// ---- servers ---------------------------------------------------------------

struct Server {
    Temp temp;
    ChildProcess child;

    Server(const std::vector<std::string>& plugins, const std::string& config)
    {
        const fs::path build = ORV_BUILD_DIR;
        fs::create_directories(temp.path / "plugins");
        fs::copy_file(build / "orvserver", temp.path / "orvserver");
        for (const std::string& p : plugins) {
            const fs::path from = p == "mqtt-bridge.so" ? build / "plugins" / p : build / "bench" / "mqtt" / p;
            fs::copy_file(from, temp.path / "plugins" / p);
        }
        if (!config.empty())
            std::ofstream(temp.path / "plugins" / "mqtt-bridge.conf") << config;
    }
    // `env`: the bench plugins' settings (BENCH_FRAMES=... and the like).
    void start(const std::vector<std::string>& env)
    {
        ChildProcess::Options o;
        o.program = (temp.path / "orvserver").string();
        o.argv = {o.program, "--debug"};
        o.env = env;
        if (!child.start(o) || !child.waitForOutput("press any key", kWaitMs))
            fail("server did not start: " + child.out() + child.err());
    }
    void stop()
    {
        if (!child.write("x") || !child.wait(kWaitMs))
            fail("server did not stop: " + child.out() + child.err());
    }
    void waitFor(const std::string& text)
    {
        if (!child.waitForOutput(text, kWaitMs))
            fail("no '" + text + "' from a server:\n" + child.out() + child.err());
    }
};

// The last "bench-sink:" line's frames and first-to-last milliseconds.
std::pair<long, double> sinkFigures(const std::string& out)
{
    std::pair<long, double> last{0, 0};
    std::regex line(R"(bench-sink: (\d+) frames, \d+ bytes, first to last ([\d.]+) ms)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
        last = {std::stol((*it)[1]), std::stod((*it)[2])};
    return last;
}

long counterOf(const std::string& out, const std::string& name)
{
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("\"" + name + "\":(\\d+)")))
        return -1;
    return std::stol(m[1]);
}

double rate(long frames, double ms)
{
    return frames > 1 && ms > 0 ? (frames - 1) / (ms / 1000.0) : 0;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string range(const std::vector<double>& v)
{
    const auto [low, high] = std::minmax_element(v.begin(), v.end());
    char text[64];
    std::snprintf(text, sizeof text, "%.0f-%.0f", v.empty() ? 0 : *low, v.empty() ? 0 : *high);
    return text;
}

// The importing server: a sink behind the bridge, subscribed to node a's
// bus.
struct Recorder : Server {
    explicit Recorder(const std::string& common)
        : Server({"bench_sink.so", "mqtt-bridge.so"},
                 common + "node = b\nimport = orv/a/bus/#\n"
                          // The flood is the measure here, not an attack.
                          "import_rate = 1000000\n")
    {
        start({});
        waitFor("mqtt-bridge: importing");
    }
    // What the sink has once its count stands still for a second.
    std::pair<long, double> settled()
    {
        long got = -1;
        for (auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs); Clock::now() < deadline;) {
            child.waitForOutput("\x01", 1000);
            const long now = sinkFigures(child.out()).first;
            if (now == got)
                break;
            got = now;
        }
        return sinkFigures(child.out());
    }
};

// Frames/s from a flooding source on one server to the sink on another,
// with the exporting server's heap grown first (`warm`) or not; `exporter`
// gets the exporting server's output.
double bridgedRate(const std::string& common, size_t frames, bool warm, long* received, std::string* exporter)
{
    Recorder second(common);
    Server first({"bench_source.so", "mqtt-bridge.so"}, common + "node = a\nexport = 0 0x02FFFFFF\n");
    first.start({"BENCH_FRAMES=" + std::to_string(frames),
                 "BENCH_WARM_FRAMES=" + std::to_string(warm ? frames : 0)});
    first.waitFor("bench-source: ");
    first.stop();
    const auto [got, ms] = second.settled();
    second.stop();
    *received = got;
    *exporter = first.child.out();
    return rate(got, ms);
}

constexpr size_t kProbeFrames = 500000;
constexpr int kCameraFps = 800;

// The local probe's frames/s on a server with the paced camera, with the
// bridge (`bridgeConfig`) or without it (empty); `exported` gets the
// bridge's count of frames exported.
double probeRate(const std::string& bridgeConfig, long* exported)
{
    std::vector<std::string> plugins = {"bench_camera.so", "bench_source.so", "bench_sink.so"};
    if (!bridgeConfig.empty())
        plugins.push_back("mqtt-bridge.so");
    Server s(plugins, bridgeConfig);
    // The probe starts once the camera runs and the bridge is connected.
    s.start({"BENCH_FRAMES=" + std::to_string(kProbeFrames), "BENCH_CODEC=2", "BENCH_DELAY_MS=500",
             "BENCH_SINK_CODEC=2", "BENCH_CAMERA_FPS=" + std::to_string(kCameraFps)});
    s.waitFor("bench-source: ");
    s.stop();
    *exported = counterOf(s.child.out(), "exported");
    const auto [got, ms] = sinkFigures(s.child.out());
    return rate(got, ms);
}

}  // namespace

int main(int argc, char** argv)
{
    const size_t frames = argc > 1 ? std::stoul(argv[1]) : 10000;
    const int repetitions = argc > 2 ? std::stoi(argv[2]) : 7;
    mosquitto_lib_init();
    Temp brokerDir;
    const int port = freePort();
    std::ofstream(brokerDir.path / "mosquitto.conf")
        << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
        << "log_dest none\nmax_queued_messages 100000\n";
    ChildProcess broker;
    ChildProcess::Options o;
    o.program = "/usr/sbin/mosquitto";
    o.argv = {o.program, "-c", (brokerDir.path / "mosquitto.conf").string()};
    if (!broker.start(o))
        fail("cannot start mosquitto");
    const auto until = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!listening(port)) {
        if (Clock::now() > until || !broker.running())
            fail("mosquitto does not listen");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string common = "port = " + std::to_string(port) + "\nqos = " + std::to_string(kQos) +
                               "\ncounters_every = 1\nmax_queue_bytes = 2147483647\nmax_queue_messages = " +
                               std::to_string(std::max(frames, kProbeFrames) + 100) + "\n";

    // Throughput: the raw pair and the bridge in turn.
    std::vector<double> raw, bridged, cold;
    long lost = 0, dropped = 0;
    for (int r = 0; r < repetitions; ++r) {
        raw.push_back(rate(static_cast<long>(frames), rawSeconds(port, frames) * 1000.0));
        for (bool warm : {true, false}) {
            long received = 0;
            std::string out;
            (warm ? bridged : cold).push_back(bridgedRate(common, frames, warm, &received, &out));
            lost += static_cast<long>(frames) - received;
            dropped += counterOf(out, "queue_nonkey") + counterOf(out, "queue_oldest") + counterOf(out, "stop");
        }
    }
    const double mb = kFrame / 1e6;
    const double r = median(raw), b = median(bridged), c = median(cold);
    std::printf("mqtt raw broker:  %zu messages of 64 KiB + 180 B, QoS %d: %.0f messages/s, %.1f MB/s "
                "(median of %d: %s)\n",
                frames, kQos, r, r * mb, repetitions, range(raw).c_str());
    std::printf("mqtt bridge:      %zu frames camera->broker->recorder: %.0f frames/s, %.1f MB/s, %.2fx raw "
                "(median of %d: %s); with a cold heap %.0f frames/s, %.2fx raw (%s); %ld frames lost, "
                "%ld dropped by the exporter\n",
                frames, b, b * mb, r > 0 ? b / r : 0, repetitions, range(bridged).c_str(), c,
                r > 0 ? c / r : 0, range(cold).c_str(), lost, dropped);
    std::fflush(stdout);

    // The camera (codec 1) is exported; the probe (codec 2) stays local.
    Recorder second(common);
    const std::string exporting = common + "node = a\nexport = 0 0x02000001\n";
    std::vector<double> alone, withBridge;
    long exported = 0;
    for (int i = 0; i < repetitions; ++i) {
        long none = 0, n = 0;
        alone.push_back(probeRate("", &none));
        withBridge.push_back(probeRate(exporting, &n));
        exported += n;
    }
    second.stop();
    const long imported = sinkFigures(second.child.out()).first;
    const double a = median(alone), w = median(withBridge);
    std::printf("mqtt local bus:   a local probe of %zu frames of 64 KiB beside a camera at %d frames/s "
                "on the exporting server: %.0f frames/s without the bridge (%s), %.0f with it exporting "
                "the camera (%s): %+.1f%%, median of %d; %ld camera frames exported, %ld received\n",
                kProbeFrames, kCameraFps, a, range(alone).c_str(), w, range(withBridge).c_str(),
                a > 0 ? (w / a - 1) * 100 : 0, repetitions, exported, imported);
    mosquitto_lib_cleanup();
    return 0;
}
