// ThrottlingDecision: when memory throttling turns on and off, as a pure
// state machine over the allocator samples. It only says what to do; the
// MemoryThrottling applies it (the bus flag, the notices).
//
//   Normal    over-limit sample   -> throttling; turns on (tell, state 1 at
//                                    now); throttleSince = now; Throttled
//   Normal    under-limit sample  -> not throttling
//   Throttled over-limit sample   -> throttling; throttleSince = now
//   Throttled under-limit sample  -> not throttling; when now - throttleSince
//                                    > 59 it turns off (tell, state 0 at
//                                    throttleSince) and goes back to Normal
//
// So the flag follows every sample at once, while the plugins hear of a
// release only after 60 seconds without an over-limit sample. A clock set
// back while throttled postpones the release until the difference exceeds
// 59 again.
//
// Owned and used by one thread (the scheduler's).
#pragma once

#include <cstdint>

struct ThrottlingStep {
    enum Change { None, TurnedOn, TurnedOff };

    bool throttling;    // the flag from now on: the sample was over the limit
    Change change;      // what the plugins are told
    int32_t stateTime;  // Time of the memory state document of a change
};

class ThrottlingDecision {
public:
    // One sample: `over` when the allocated bytes exceed the limit, taken at
    // `now` (seconds since the epoch).
    ThrottlingStep update(bool over, int32_t now);

    bool throttled() const { return active; }
    // 0 while Normal; otherwise the time of the latest over-limit sample.
    int32_t throttleSince() const { return active ? since : 0; }

private:
    bool active = false;  // Throttled
    int32_t since = 0;
};
