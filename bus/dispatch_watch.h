// DispatchWatch: which plugin the dispatch thread is calling, and since
// when, so that a Write or notice IOCTL that does not return is told to the
// operator (once per stall) and the stop can tell a stuck dispatch thread
// from a long drain. The dispatch thread writes it around every call; any
// thread reads it. Lock-free: a reader sees some recent call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

class DispatchWatch {
public:
    using Clock = std::chrono::steady_clock;
    enum Entry : uint32_t { Write = 1, Ioctl = 2 };

    struct Stall {
        bool stalled = false;
        size_t index = 0;       // of the plugin in the table
        Entry entry = Write;
        int seconds = 0;
        bool firstReport = false;  // not reported before (report claims it)
    };

    // Dispatch thread, around each call into a plugin.
    void enter(size_t index, Entry entry)
    {
        since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        calling.store(static_cast<int64_t>(index), std::memory_order_relaxed);
        what.store(entry, std::memory_order_relaxed);
        serial.fetch_add(1, std::memory_order_release);
    }
    void leave() { calling.store(-1, std::memory_order_release); }

    // Any thread: the call in progress if it has lasted at least `bound`.
    // When `report` is set, the first caller to see a given stall gets
    // firstReport true, the others false.
    Stall check(Clock::duration bound, bool report = false)
    {
        Stall stall;
        const uint64_t call = serial.load(std::memory_order_acquire);
        const int64_t index = calling.load(std::memory_order_acquire);
        if (index < 0)
            return stall;
        const Clock::duration lasted = Clock::now().time_since_epoch()
            - Clock::duration(since.load(std::memory_order_relaxed));
        if (lasted < bound || serial.load(std::memory_order_acquire) != call)
            return stall;
        stall.stalled = true;
        stall.index = static_cast<size_t>(index);
        stall.entry = static_cast<Entry>(what.load(std::memory_order_relaxed));
        stall.seconds = static_cast<int>(
            std::chrono::duration_cast<std::chrono::seconds>(lasted).count());
        if (report) {
            uint64_t seen = reported.load(std::memory_order_relaxed);
            stall.firstReport = seen != call && reported.compare_exchange_strong(seen, call);
        }
        return stall;
    }
    // True while the dispatch thread is inside a plugin.
    bool inCall() const { return calling.load(std::memory_order_acquire) >= 0; }
    // The plugin it is calling, -1 when none.
    int64_t callingIndex() const { return calling.load(std::memory_order_acquire); }

private:
    std::atomic<int64_t> calling{-1};
    std::atomic<int64_t> since{0};  // steady-clock ticks at the call's start
    std::atomic<uint32_t> what{Write};
    std::atomic<uint64_t> serial{0};    // calls made so far
    std::atomic<uint64_t> reported{0};  // serial of the last stall reported
};
