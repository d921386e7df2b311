#include "supervision/throttling_decision.h"

namespace {

// Seconds without an over-limit sample after which throttling is released.
constexpr int64_t releaseAfter = 59;

}  // namespace

ThrottlingStep ThrottlingDecision::update(bool over, int32_t now)
{
    if (over) {
        const bool turnsOn = !active;
        active = true;
        since = now;
        return {true, turnsOn ? ThrottlingStep::TurnedOn : ThrottlingStep::None, now};
    }
    // In 64 bits: a clock jump of any size cannot overflow the difference.
    if (active && int64_t(now) - int64_t(since) > releaseAfter) {
        active = false;
        return {false, ThrottlingStep::TurnedOff, since};
    }
    return {false, ThrottlingStep::None, 0};
}
