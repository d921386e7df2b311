#include "bus/call_registry.h"

#include "pt/thread.h"

void CallRegistry::registerCallThread(uint32_t requestId, pthread_t handle)
{
    if (requestId == 0)
        return;
    pt::lock_guard guard(lock);
    auto& slot = handoffs[handle];
    if (!slot)
        slot = std::make_unique<HandoffSlot>();
}

void CallRegistry::unregisterCallThread(uint32_t requestId, pthread_t handle)
{
    if (requestId == 0)
        return;
    pt::lock_guard guard(lock);
    handoffs.erase(handle);
}

void CallRegistry::cancel(uint32_t requestId)
{
    pt::lock_guard guard(lock);
    cancelledRequests.insert(requestId);
}

void CallRegistry::uncancel(uint32_t requestId)
{
    pt::lock_guard guard(lock);
    cancelledRequests.erase(requestId);
}

HandoffSlot* CallRegistry::replySlot(uint32_t requestId)
{
    pt::lock_guard guard(lock);
    if (cancelledRequests.count(requestId) != 0)
        return nullptr;
    for (auto& entry : handoffs)
        if (pt::iscurrent(entry.first))
            return entry.second.get();
    return nullptr;
}

void CallRegistry::setInFlight(HandoffSlot* slot, void* data)
{
    pt::lock_guard guard(lock);
    slot->data = data;
}

void CallRegistry::reopenSlots(void* data)
{
    if (data == nullptr)
        return;
    pt::lock_guard guard(lock);
    for (auto& entry : handoffs) {
        HandoffSlot& slot = *entry.second;
        if (slot.data == data) {
            slot.data = nullptr;
            slot.gate.post();
        }
    }
}

void CallRegistry::callStarted()
{
    pt::lock_guard guard(lock);
    ++liveCalls;
}

bool CallRegistry::enterPlugin(uint32_t pluginId)
{
    pt::lock_guard guard(lock);
    if (!callsOpen)
        return false;
    ++callsInside[pluginId];
    return true;
}

void CallRegistry::setCallsOpen(bool open)
{
    pt::lock_guard guard(lock);
    callsOpen = open;
}

void CallRegistry::leftPlugin(uint32_t pluginId)
{
    pt::lock_guard guard(lock);
    auto it = callsInside.find(pluginId);
    if (it != callsInside.end() && --it->second == 0)
        callsInside.erase(it);
    changed.notify_all();
}

void CallRegistry::callEnded()
{
    // Notified under the lock: once it is released, this thread never
    // touches the registry again, so a waiter may destroy it.
    pt::lock_guard guard(lock);
    --liveCalls;
    changed.notify_all();
}

bool CallRegistry::waitUntilLeft(uint32_t pluginId, Clock::time_point deadline)
{
    pt::unique_lock guard(lock);
    while (callsInside.count(pluginId) != 0)
        if (!guard.wait_until(changed, deadline))
            return callsInside.count(pluginId) == 0;
    return true;
}

bool CallRegistry::waitUntilNoCalls(Clock::time_point deadline)
{
    pt::unique_lock guard(lock);
    while (liveCalls != 0)
        if (!guard.wait_until(changed, deadline))
            return liveCalls == 0;
    return true;
}

bool CallRegistry::hasLiveCalls()
{
    pt::lock_guard guard(lock);
    return liveCalls != 0;
}
