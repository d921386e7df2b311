/*
 * Keeps the call registry's books under one lock: a hand-off slot for each registered call thread,
 * a map from each payload in flight to its slot, the cancelled request IDs, and counts of live
 * calls and of calls inside each plugin. A reply gets its thread's slot from replySlot and records
 * its payload with setInFlight. Later, retirePayload reopens that slot before the payload is
 * freed. waitUntilLeft and waitUntilNoCalls wait on one condition variable until leftPlugin or
 * callEnded lowers a count, or the deadline comes.
 */
#include "bus/call_registry.h"

#include <cstdlib>

#include <new>

void CallRegistry::registerCallThread(uint32_t requestId, pthread_t handle)
{
    // ID 0 registers nothing, so replySlot finds no slot for this thread and its replies are
    // refused.
    if (requestId == 0)
        return;
    pt::lock_guard guard(lock);
    // A thread that is already registered keeps its existing slot.
    if (handoffs.count(handle) != 0)
        return;
    // The slot is made before the entry, so that no entry is ever without
    // one.
    auto slot = std::make_unique<HandoffSlot>();
    handoffs.emplace(handle, std::move(slot));
}

void CallRegistry::unregisterCallThread(uint32_t requestId, pthread_t handle)
{
    if (requestId == 0)
        return;
    pt::lock_guard guard(lock);
    auto it = handoffs.find(handle);
    if (it == handoffs.end())
        return;
    // The payload still in flight is dropped from the map here, because once the slot is destroyed
    // a later retire of that address would otherwise post a freed gate.
    if (it->second->data != nullptr) {
        inFlight.erase(it->second->data);
        inFlightCount.store(inFlight.size(), std::memory_order_release);
    }
    handoffs.erase(it);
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
    if (cancelledRequests.contains(requestId))
        return nullptr;
    // pthread_t is an integer on Linux, so the calling thread is looked up
    // directly rather than compared with every registered thread.
    auto it = handoffs.find(pthread_self());
    return it != handoffs.end() ? it->second.get() : nullptr;
}

bool CallRegistry::setInFlight(HandoffSlot* slot, void* data)
{
    pt::lock_guard guard(lock);
    try {
        // operator[] may allocate a node; if it fails, the slot's data stays null and the count is
        // unchanged.
        inFlight[data] = slot;
    } catch (const std::bad_alloc&) {
        return false;
    }
    // The count is stored under the lock, so reopenSlots can read it without the lock and skip the
    // usual case where nothing is in flight.
    inFlightCount.store(inFlight.size(), std::memory_order_release);
    slot->data = data;
    return true;
}

void CallRegistry::reopenSlots(void* data)
{
    // This is the fast path: when no payload is recorded anywhere, retiring takes no lock.
    if (data == nullptr || inFlightCount.load(std::memory_order_acquire) == 0)
        return;
    pt::lock_guard guard(lock);
    auto it = inFlight.find(data);
    if (it == inFlight.end())
        return;
    HandoffSlot& slot = *it->second;
    inFlight.erase(it);
    inFlightCount.store(inFlight.size(), std::memory_order_release);
    // The slot is emptied before its gate is posted, so the thread waking to hand off its next
    // reply finds no payload in flight.
    slot.data = nullptr;
    slot.gate.post();
}

void CallRegistry::callStarted()
{
    pt::lock_guard guard(lock);
    if (++liveCalls > peakCalls)
        peakCalls = liveCalls;
}

CallRegistry::Figures CallRegistry::figures()
{
    pt::lock_guard guard(lock);
    Figures f;
    f.live = static_cast<size_t>(liveCalls);
    f.peak = static_cast<size_t>(peakCalls);
    return f;
}

bool CallRegistry::enterPlugin(uint32_t pluginId)
{
    pt::lock_guard guard(lock);
    if (!callsOpen)
        return false;
    // operator[] starts a plugin not seen before at 0, so its first call makes the count 1.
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
    // The entry is erased when it reaches zero, so waitUntilLeft only has to test whether the
    // plugin is present.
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

void retirePayload(CallRegistry& calls, void* data)
{
    if (data == nullptr)
        return;
    // The gate is reopened before the free: after free, the allocator may give the same address to
    // another thread's reply, and the stale map entry would then match it.
    calls.reopenSlots(data);
    std::free(data);
}
