// ProcessPeaks: samples this process every 10 ms on a thread of its own and
// keeps the peaks of its thread count (entries of /proc/self/task) and of
// its resident and virtual size (VmRSS, VmSize of /proc/self/status).
// start() and stop() on one thread; the peaks are read after stop().
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

class ProcessPeaks {
public:
    ProcessPeaks() = default;
    ~ProcessPeaks() { stop(); }
    ProcessPeaks(const ProcessPeaks&) = delete;
    ProcessPeaks& operator=(const ProcessPeaks&) = delete;

    void start();
    void stop();

    int threads() const { return peakThreads; }
    uint64_t rssKib() const { return peakRssKib; }
    uint64_t vmSizeKib() const { return peakVmSizeKib; }

    // One sample, also usable without the sampling thread.
    void sample();

private:
    std::atomic<bool> stopping{false};
    std::thread sampler;
    int peakThreads = 0;
    uint64_t peakRssKib = 0;
    uint64_t peakVmSizeKib = 0;
};
