/*
 * Measures, for every CPU this process may run on, how long a thread pinned there is kept from
 * running. One thread per CPU pins itself and spins on the monotonic clock, counting any gap
 * between reads over 100 us as lost time. Each thread writes only its own slot in `results` and
 * `pinned`, and the main thread reads them after joining all threads.
 */
#include "machine_stalls.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cstdint>
#include <thread>

namespace {

int64_t monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The thread reads the clock as fast as it can: every gap between two
// reads beyond 100 us is time it was not running.
void spinOn(CpuStalls& result, double seconds)
{
    constexpr int64_t gapNs = 100000;
    const int64_t start = monotonicNs();
    const int64_t end = start + int64_t(seconds * 1e9);
    int64_t last = start;
    int64_t lost = 0;
    int64_t longest = 0;
    while (last < end) {
        const int64_t now = monotonicNs();
        const int64_t gap = now - last;
        if (gap > gapNs) {
            ++result.gapsOver100us;
            lost += gap;
        }
        if (gap > longest)
            longest = gap;
        last = now;
    }
    // The share is taken over `last - start`, which can overrun `seconds` by the final gap; three
    // 2 ms gaps in a 1 s run give 0.006.
    result.lostShare = double(lost) / double(last - start);
    result.longestMs = double(longest) / 1e6;
}

}  // namespace

std::vector<CpuStalls> measureMachineStalls(double seconds)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return {};
    std::vector<CpuStalls> results;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            results.emplace_back();
            results.back().cpu = cpu;
        }
    std::vector<std::thread> spinners;
    // Kept as char rather than bool, because vector<bool> packs bits and concurrent writes to
    // different elements would race.
    std::vector<char> pinned(results.size(), 0);
    for (size_t i = 0; i < results.size(); ++i) {
        spinners.emplace_back([&, i] {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(results[i].cpu, &one);
            pinned[i] = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
            if (pinned[i])
                spinOn(results[i], seconds);
        });
    }
    for (std::thread& spinner : spinners)
        spinner.join();
    std::vector<CpuStalls> measured;
    // CPUs whose pinning failed are dropped, so the result may be shorter than the allowed set.
    for (size_t i = 0; i < results.size(); ++i)
        if (pinned[i])
            measured.push_back(results[i]);
    return measured;
}
