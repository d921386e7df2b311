// DispatchWatch: which plugin the dispatch thread is calling, so that a
// Write or notice IOCTL that does not return is told to the operator (once
// per stall) and the stop can tell a stuck dispatch thread from a long
// drain.
//
// The dispatch thread marks each call (plugin, entry, a call counter) with
// a few relaxed stores and no clock: it pays nothing measurable per
// delivery. Watchers (the scheduler's passes, the stopping main thread)
// time a call themselves: a call still in progress with the same counter
// as at an earlier look has lasted at least since that look. A stall is
// therefore seen up to one look late. Watchers take `lock`; the dispatch
// thread never does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "pt/mutex.h"

class DispatchWatch {
public:
    using Clock = std::chrono::steady_clock;
    enum Entry : uint32_t { Write = 1, Ioctl = 2 };

    struct Stall {
        bool stalled = false;
        size_t index = 0;          // of the plugin in the table
        Entry entry = Write;
        int seconds = 0;
        bool firstReport = false;  // not reported before (report claims it)
    };

    // Dispatch thread, around each call into a plugin.
    void enter(size_t index, Entry entry)
    {
        what.store(entry, std::memory_order_relaxed);
        calling.store(static_cast<std::ptrdiff_t>(index), std::memory_order_relaxed);
        // Only this thread writes the counter: no read-modify-write needed.
        serial.store(serial.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    void leave() { calling.store(-1, std::memory_order_release); }

    // Watchers: the call in progress if it has lasted at least `bound` (as
    // far as the looks so far can tell). When `report` is set, the first
    // watcher to see a given stall gets firstReport true, the others false.
    Stall check(Clock::duration bound, bool report = false) EXCLUDES(lock)
    {
        Stall stall;
        const size_t call = serial.load(std::memory_order_acquire);
        const std::ptrdiff_t index = calling.load(std::memory_order_acquire);
        const Entry entry = static_cast<Entry>(what.load(std::memory_order_relaxed));
        pt::lock_guard guard(lock);
        const Clock::time_point now = Clock::now();
        if (index < 0 || call != seenCall) {
            // No call, or a new one since the last look: its time starts now.
            seenCall = call;
            seenSince = now;
            return stall;
        }
        const Clock::duration lasted = now - seenSince;
        if (lasted < bound)
            return stall;
        stall.stalled = true;
        stall.index = static_cast<size_t>(index);
        stall.entry = entry;
        stall.seconds = static_cast<int>(
            std::chrono::duration_cast<std::chrono::seconds>(lasted).count());
        if (report && reportedCall != call) {
            reportedCall = call;
            stall.firstReport = true;
        }
        return stall;
    }
    // The plugin the dispatch thread is calling, -1 when none.
    std::ptrdiff_t callingIndex() const { return calling.load(std::memory_order_acquire); }

private:
    // Word-sized: a 64-bit atomic on a 32-bit build goes through the x87
    // unit and costs more than the call it marks. A look could take a new
    // call for the old one only if a multiple of 2^32 calls came between
    // two looks.
    std::atomic<std::ptrdiff_t> calling{-1};
    std::atomic<uint32_t> what{Write};
    std::atomic<size_t> serial{0};  // calls made so far

    pt::mutex lock;
    size_t seenCall GUARDED_BY(lock) = ~size_t(0);  // the call of the last look
    Clock::time_point seenSince GUARDED_BY(lock){};     // when that look first saw it
    size_t reportedCall GUARDED_BY(lock) = ~size_t(0);
};
