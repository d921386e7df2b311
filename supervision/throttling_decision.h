// ThrottlingDecision: when memory throttling turns on and off, as a pure
// state machine over the allocator samples. It only says what to do; the
// MemoryThrottling applies it (the bus flag, the notices).
//
//   Normal    over-limit sample   -> throttling; turns on (tell, state 1 at
//                                    now); throttleSince = now; Throttled
//   Normal    under-limit sample  -> not throttling
//   Throttled over-limit sample   -> throttling; throttleSince = now
//   Throttled under-limit sample  -> not throttling; when more than 59 s
//                                    have passed since throttleSince it
//                                    turns off (tell, state 0 at
//                                    throttleSince) and goes back to Normal
//
// So the flag follows every sample at once, while the plugins hear of a
// release only after 60 seconds without an over-limit sample. Those seconds
// are counted on the steady clock: setting the wall clock neither delays
// nor hastens a release. The documents' times are wall-clock seconds,
// written as the low 32 bits (see memoryStateDocument).
//
// Owned and used by one thread (the scheduler's).
#pragma once

#include <cstdint>

#include "supervision/seams.h"

struct ThrottlingStep {
    enum Change { None, TurnedOn, TurnedOff };

    bool throttling;    // the flag from now on: the sample was over the limit
    Change change;      // what the plugins are told
    int64_t stateTime;  // wall-clock time of the memory state document of a change
};

class ThrottlingDecision {
public:
    // One sample: `over` when the allocated bytes exceed the limit, taken at
    // `now`.
    ThrottlingStep update(bool over, ClockReading now);

    bool throttled() const { return active; }
    // 0 while Normal; otherwise the wall-clock time of the latest over-limit
    // sample.
    int64_t throttleSince() const { return active ? since.wall : 0; }

private:
    bool active = false;  // Throttled
    ClockReading since = {0, 0};
};
