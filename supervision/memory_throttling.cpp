/*
 * Turns each memory sample into the bus's throttling flag and plugin notices. update asks the
 * ThrottlingDecision for a step and sets the flag; on a change it posts a text and then a state
 * document. release resets the decision and clears the flag.
 */
#include "supervision/memory_throttling.h"

#include <new>

#include "supervision/memory_documents.h"

void postMemoryState(Notices& notices, const Bus& bus, int64_t time)
{
    try {
        // The state document reads the flag from the bus, so the flag must already be set, as
        // update does before posting.
        notices.postDocument(memoryStateDocument(bus.isThrottling(), time), MemoryStateFlags);
    } catch (const std::bad_alloc&) {
        warnNoticeDropped();
    }
}

MemoryThrottling::MemoryThrottling(Bus& bus, Notices& notices) : bus(bus), notices(notices)
{
    bus.setThrottling(false);
}

void MemoryThrottling::update(bool over, ClockReading now)
{
    const ThrottlingStep step = state.update(over, now);
    bus.setThrottling(step.throttling);
    switch (step.change) {
    case ThrottlingStep::TurnedOn:
        notices.postText("available system memory is low, throttling video");
        postState(step.stateTime);
        break;
    case ThrottlingStep::TurnedOff:
        notices.postText("available system memory ok, not throttling video");
        postState(step.stateTime);
        break;
    case ThrottlingStep::None:
        break;
    }
}

void MemoryThrottling::release(int64_t now)
{
    // Read before the reset, which would lose whether throttling was on.
    const bool wasOn = state.throttled();
    state = ThrottlingDecision();
    bus.setThrottling(false);
    if (wasOn) {
        notices.postText("available system memory ok, not throttling video");
        postState(now);
    }
}

void MemoryThrottling::postState(int64_t time)
{
    postMemoryState(notices, bus, time);
}
