#include "bus/call_registry.h"

#include "pt/thread.h"

void CallRegistry::registerCallThread(uint32_t requestId, pthread_t handle)
{
    if (requestId == 0)
        return;
    std::lock_guard<std::mutex> guard(lock);
    auto& slot = handoffs[handle];
    if (!slot)
        slot = std::make_unique<HandoffSlot>();
}

void CallRegistry::unregisterCallThread(uint32_t requestId, pthread_t handle)
{
    if (requestId == 0)
        return;
    std::lock_guard<std::mutex> guard(lock);
    handoffs.erase(handle);
}

void CallRegistry::cancel(uint32_t requestId)
{
    std::lock_guard<std::mutex> guard(lock);
    cancelledRequests.insert(requestId);
}

void CallRegistry::uncancel(uint32_t requestId)
{
    std::lock_guard<std::mutex> guard(lock);
    cancelledRequests.erase(requestId);
}

HandoffSlot* CallRegistry::replySlot(uint32_t requestId)
{
    std::lock_guard<std::mutex> guard(lock);
    if (cancelledRequests.count(requestId) != 0)
        return nullptr;
    for (auto& entry : handoffs)
        if (pt::iscurrent(entry.first))
            return entry.second.get();
    return nullptr;
}

void CallRegistry::setInFlight(HandoffSlot* slot, void* data)
{
    std::lock_guard<std::mutex> guard(lock);
    slot->data = data;
}

void CallRegistry::reopenSlots(void* data)
{
    if (data == nullptr)
        return;
    std::lock_guard<std::mutex> guard(lock);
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
    std::lock_guard<std::mutex> guard(lock);
    ++liveCalls;
}

bool CallRegistry::enterPlugin(uint32_t pluginId)
{
    std::lock_guard<std::mutex> guard(lock);
    if (!callsOpen)
        return false;
    ++callsInside[pluginId];
    return true;
}

void CallRegistry::setCallsOpen(bool open)
{
    std::lock_guard<std::mutex> guard(lock);
    callsOpen = open;
}

void CallRegistry::leftPlugin(uint32_t pluginId)
{
    std::lock_guard<std::mutex> guard(lock);
    auto it = callsInside.find(pluginId);
    if (it != callsInside.end() && --it->second == 0)
        callsInside.erase(it);
    changed.notify_all();
}

void CallRegistry::callEnded()
{
    // Notified under the lock: once it is released, this thread never
    // touches the registry again, so a waiter may destroy it.
    std::lock_guard<std::mutex> guard(lock);
    --liveCalls;
    changed.notify_all();
}

bool CallRegistry::waitUntilLeft(uint32_t pluginId, Clock::time_point deadline)
{
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_until(guard, deadline,
        [&] { return callsInside.count(pluginId) == 0; });
}

bool CallRegistry::waitUntilNoCalls(Clock::time_point deadline)
{
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_until(guard, deadline, [&] { return liveCalls == 0; });
}

bool CallRegistry::hasLiveCalls()
{
    std::lock_guard<std::mutex> guard(lock);
    return liveCalls != 0;
}
