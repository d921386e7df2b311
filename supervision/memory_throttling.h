// MemoryThrottling: applies the throttling decision. It sets the bus's
// throttling flag after every sample (while it is set the bus refuses gated
// video frames with result 5) and tells the plugins when throttling turns
// on or off: a text notice, then a memory state document.
//
//   on   "available system memory is low, throttling video", state 1 at now
//   off  "available system memory ok, not throttling video", state 0 at the
//        time of the last over-limit sample
//
// One per scheduler thread, used by that thread only: each core start
// begins in Normal with the flag cleared.
#pragma once

#include <cstdint>

#include "bus/bus.h"
#include "supervision/notices.h"
#include "supervision/throttling_decision.h"

class MemoryThrottling {
public:
    // Clears the bus's flag: throttling starts off.
    MemoryThrottling(Bus& bus, Notices& notices);

    // One allocator sample taken at `now`.
    void update(bool over, ClockReading now);
    // Throttling switched off by the setting at `now` (the wall clock's
    // seconds): the flag is cleared and, when it was on, the plugins are
    // told as when memory recovers (state 0 at now). Sampling may start
    // again later, from Normal.
    void release(int64_t now);
    // Posts the memory state document: the bus's flag and `time`, the wall
    // clock's seconds.
    void postState(int64_t time);

    const ThrottlingDecision& decision() const { return state; }

private:
    Bus& bus;
    Notices& notices;
    ThrottlingDecision state;
};

// The memory state document of `bus`'s flag at `time`, posted with
// MemoryStateFlags through `notices`. Any thread.
void postMemoryState(Notices& notices, const Bus& bus, int64_t time);
