// Request flood: one poster sends bus requests as fast as it can for a
// while to reader plugins whose Read sleeps, through a real Core. Each
// request starts one call thread per reader. Prints one line of figures:
// requests/s, Reads served of those due, and the peaks of the process's
// thread count and memory. Exits 0 when every accepted request was served
// by every reader; a process the flood takes down ends as it ends (bus_bench
// runs this program as a child and reports that).
//
//   build/x86_64/bench/request_flood [Read ms] [seconds] [readers]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <wx/init.h>

#include "bench_board.h"
#include "core/core.h"
#include "core/core_callback.h"
#include "plugin_folder.h"
#include "process_peaks.h"

extern "C" __attribute__((visibility("default"))) BenchBoard orvBenchBoard;
BenchBoard orvBenchBoard;

namespace {

// Static, so that the folder is removed also when the flood ends the
// process through exit() from a call thread.
PluginFolder folder;

int usage()
{
    std::fprintf(stderr, "usage: request_flood [Read ms (0..60000)] [seconds (0.1..60)] [readers (1..%d)]\n",
                 BENCH_MAX_PLUGINS);
    return 2;
}

uint32_t load(const uint32_t& counter)
{
    return __atomic_load_n(&counter, __ATOMIC_ACQUIRE);
}

}  // namespace

int main(int argc, char** argv)
{
    const long delayMs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100;
    const double seconds = argc > 2 ? std::strtod(argv[2], nullptr) : 2.0;
    const long readers = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 16;
    if (argc > 4 || delayMs < 0 || delayMs > 60000 || !(seconds >= 0.1 && seconds <= 60)
        || readers < 1 || readers > BENCH_MAX_PLUGINS)
        return usage();

    wxInitializer framework;
    if (!framework.IsOk()) {
        std::fprintf(stderr, "request_flood: the framework did not initialise\n");
        return 1;
    }
    std::string error;
    if (!folder.create(programFolder() + "/reader.so", int(readers), error)) {
        std::fprintf(stderr, "request_flood: %s\n", error.c_str());
        return 1;
    }
    orvBenchBoard.readDelayMs = uint32_t(delayMs);

    ProcessPeaks peaks;
    peaks.start();
    auto core = std::make_unique<Core>(wxFileName(folder.exePath()));
    if (!core->start() || load(orvBenchBoard.claimed) != uint32_t(readers)) {
        std::fprintf(stderr, "request_flood: %u of %ld readers loaded\n",
                     load(orvBenchBoard.claimed), readers);
        core->stop();
        return 1;
    }

    std::vector<uint8_t> payload(64, 0x5A);
    BusMessage request;
    std::memset(&request, 0, sizeof request);
    request.header = {uint32_t(sizeof(BusMessage)), 1};
    request.source = 0;  // a request
    request.flags = BENCH_CLASS;
    request.type = BENCH_REQUEST_TYPE;
    request.data = payload.data();
    request.dataSize = uint32_t(payload.size());

    using Clock = std::chrono::steady_clock;
    const Clock::time_point begin = Clock::now();
    const Clock::time_point end = begin + std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(seconds));
    uint64_t accepted = 0;
    uint64_t refused = 0;
    int32_t lastRefusal = 0;
    uint32_t requestId = 0;
    while (Clock::now() < end) {
        if (++requestId == 0)
            requestId = 1;
        request.requestId = requestId;
        PostResult result{{uint32_t(sizeof(PostResult)), 1}, 0};
        const int32_t rc = CoreCallback(&request, &result);
        if (rc == 0 && result.result == PostAccepted) {
            ++accepted;
        } else {
            ++refused;
            lastRefusal = rc != 0 ? rc : result.result;
        }
    }
    const double posting = std::chrono::duration<double>(Clock::now() - begin).count();

    // Every accepted request is due once at every reader; bounded wait.
    const uint64_t due = accepted * uint64_t(readers);
    const Clock::time_point drainBound = Clock::now() + std::chrono::seconds(120);
    while (load(orvBenchBoard.readsServed) < due && Clock::now() < drainBound)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double drained = std::chrono::duration<double>(Clock::now() - begin).count();
    const uint64_t served = load(orvBenchBoard.readsServed);
    const uint32_t faults = load(orvBenchBoard.readFaults);

    core->stop();
    peaks.stop();

    std::printf("request_flood: readers=%ld read_ms=%ld seconds=%.2f requests=%llu requests_per_s=%.0f "
                "refused=%llu reads_served=%llu reads_due=%llu read_faults=%u drained_s=%.2f "
                "peak_threads=%d peak_rss_kib=%llu peak_vmsize_kib=%llu\n",
                readers, delayMs, posting, (unsigned long long)accepted, double(accepted) / posting,
                (unsigned long long)refused, (unsigned long long)served, (unsigned long long)due,
                faults, drained, peaks.threads(), (unsigned long long)peaks.rssKib(),
                (unsigned long long)peaks.vmSizeKib());
    if (refused != 0)
        std::fprintf(stderr, "request_flood: %llu requests refused (last result %d)\n",
                     (unsigned long long)refused, int(lastRefusal));
    std::fflush(stdout);
    std::fflush(stderr);

    const bool sound = refused == 0 && served == due && faults == 0;
    if (core->hasLiveCallThreads()) {
        // A core whose call threads are alive must not be destroyed.
        std::fprintf(stderr, "request_flood: call threads still alive at the end\n");
        std::fflush(stderr);
        folder.remove();
        std::_Exit(1);
    }
    core.reset();
    return sound ? 0 : 1;
}
