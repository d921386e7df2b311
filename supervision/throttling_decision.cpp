/*
 * Moves the throttling state on by one sample: an over-limit sample turns it on and restarts the
 * wait, and an under-limit sample releases it once the wait is over.
 */
#include "supervision/throttling_decision.h"

namespace {

// Seconds without an over-limit sample after which throttling is released.
constexpr int64_t releaseAfter = 59;

}  // namespace

ThrottlingStep ThrottlingDecision::update(bool over, ClockReading now)
{
    if (over) {
        const bool turnsOn = !active;
        active = true;
        since = now;
        return {true, turnsOn ? ThrottlingStep::TurnedOn : ThrottlingStep::None, now.wall};
    }
    // Strictly more than 59 steady seconds: with since.steady at 100, a sample at 159 keeps
    // throttling and one at 160 releases it, stamped with the last over-limit wall time.
    if (active && now.steady - since.steady > releaseAfter) {
        active = false;
        return {false, ThrottlingStep::TurnedOff, since.wall};
    }
    return {false, ThrottlingStep::None, 0};
}
