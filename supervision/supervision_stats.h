// SupervisionStats: what the scheduler thread has seen, for the core's
// statistics: whether throttling is enabled and in force (and since when),
// the last heap sample against the limit, and the clock jumps it told.
//
// The scheduler thread writes (relaxed atomic stores, a few a second); any
// thread reads. Owned by the Core, which outlives every scheduler thread;
// each scheduler thread starts it afresh.
#pragma once

#include <atomic>
#include <cstdint>

class SupervisionStats {
public:
    struct Figures {
        bool enabled = false;
        bool throttling = false;
        int64_t throttlingSince = 0;  // seconds since the epoch; 0 when off
        uint64_t heapBytes = 0;
        int64_t heapSampledAt = 0;
        uint64_t heapLimit = 0;
        uint64_t clockJumps = 0;
    };

    // ---- the scheduler thread ----
    void started(bool enabledNow, uint64_t limit)
    {
        enabled.store(enabledNow, std::memory_order_relaxed);
        heapLimit.store(limit, std::memory_order_relaxed);
        since.store(0, std::memory_order_relaxed);
        heapBytes.store(0, std::memory_order_relaxed);
        sampledAt.store(0, std::memory_order_relaxed);
        jumps.store(0, std::memory_order_relaxed);
    }
    // The setting read again (SIGHUP).
    void enabledNow(bool on) { enabled.store(on, std::memory_order_relaxed); }
    void sampled(uint64_t bytes, int64_t at)
    {
        heapBytes.store(bytes, std::memory_order_relaxed);
        sampledAt.store(at, std::memory_order_relaxed);
    }
    // Throttling is in force from `at` on (0: it is not).
    void throttlingFrom(int64_t at) { since.store(at, std::memory_order_relaxed); }
    void clockJumped() { jumps.store(jumps.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }

    // ---- any thread ----
    Figures read() const
    {
        Figures f;
        f.enabled = enabled.load(std::memory_order_relaxed);
        f.throttlingSince = since.load(std::memory_order_relaxed);
        f.throttling = f.throttlingSince != 0;
        f.heapBytes = heapBytes.load(std::memory_order_relaxed);
        f.heapSampledAt = sampledAt.load(std::memory_order_relaxed);
        f.heapLimit = heapLimit.load(std::memory_order_relaxed);
        f.clockJumps = jumps.load(std::memory_order_relaxed);
        return f;
    }

private:
    std::atomic<bool> enabled{false};
    std::atomic<int64_t> since{0};
    std::atomic<uint64_t> heapBytes{0};
    std::atomic<int64_t> sampledAt{0};
    std::atomic<uint64_t> heapLimit{0};
    std::atomic<uint64_t> jumps{0};
};
