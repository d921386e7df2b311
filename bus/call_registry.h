// CallRegistry: what the bus knows about plugin call threads.
//
// Guards, under its one `lock` (never held while a plugin runs, never
// around another core lock; taken inside the request readers' lock when a
// request starts its calls, and around a hand-off gate's post):
//  - cancelledRequests: request IDs whose replies are refused (the most
//    recently cancelled 65,536);
//  - handoffs: one HandoffSlot per call thread serving a request, through
//    which the thread has at most one reply payload in flight;
//  - the count of call threads alive and, per plugin ID, of calls that are
//    still inside that plugin, so that stop never releases a library under
//    a running call and never frees what a live call thread can touch.
// Any thread may call any operation.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>

#include "bus/cancelled_requests.h"
#include "bus/plugin_counters.h"
#include "pt/mutex.h"
#include "pt/semaphore.h"

struct HandoffSlot {
    pt::semaphore gate{1};  // one reply payload in flight at a time
    void* data = nullptr;   // that payload, null when none; under the registry's lock
};

class CallRegistry {
public:
    using Clock = std::chrono::steady_clock;

    // A call thread that serves a request registers itself (requestId 0:
    // nothing is registered, and its replies are refused). Throws
    // std::bad_alloc, with nothing registered, when there is no memory.
    void registerCallThread(uint32_t requestId, pthread_t handle) EXCLUDES(lock);
    void unregisterCallThread(uint32_t requestId, pthread_t handle) EXCLUDES(lock);

    void cancel(uint32_t requestId) EXCLUDES(lock);
    void uncancel(uint32_t requestId) EXCLUDES(lock);

    // For a reply with this requestId posted on the calling thread: the
    // calling thread's slot, or null when the reply is refused (cancelled,
    // or not a registered call thread). The slot stays valid while the
    // calling thread is registered, i.e. for the rest of its call.
    HandoffSlot* replySlot(uint32_t requestId) EXCLUDES(lock);
    // Records the payload that the slot's thread now has in flight; false
    // (and nothing recorded) when there was no memory for the record.
    bool setInFlight(HandoffSlot* slot, void* data) EXCLUDES(lock);
    // The slot whose payload is `data` (if any) is emptied and its gate
    // posted once.
    void reopenSlots(void* data) EXCLUDES(lock);

    // Call accounting: callStarted on the creating thread; enterPlugin just
    // before the call (false once calls are closed: the call is skipped, so
    // no plugin is entered after the stop has begun to close plugins);
    // leftPlugin when the entry point has returned; callEnded as the call
    // thread's last touch of the core. enterPlugin throws std::bad_alloc,
    // with nothing counted, when there is no memory.
    void callStarted() EXCLUDES(lock);
    bool enterPlugin(uint32_t pluginId) EXCLUDES(lock);
    void leftPlugin(uint32_t pluginId) EXCLUDES(lock);
    void callEnded() EXCLUDES(lock);
    // Waits until no call is inside the plugin; false when the deadline came.
    bool waitUntilLeft(uint32_t pluginId, Clock::time_point deadline) EXCLUDES(lock);
    // Waits until no call thread is alive; false when the deadline came.
    bool waitUntilNoCalls(Clock::time_point deadline) EXCLUDES(lock);
    bool hasLiveCalls() EXCLUDES(lock);
    // Opened by the core's start, closed by its stop before any Close.
    void setCallsOpen(bool open) EXCLUDES(lock);

    // Call threads alive now, and the most alive at once so far.
    struct Figures {
        size_t live = 0;
        size_t peak = 0;
    };
    Figures figures() EXCLUDES(lock);
    // The per-plugin counts of the bus (Reads, refusals, Releases); not
    // under the lock, see PluginCounters.
    PluginCounters& counters() { return pluginCounters; }

private:
    pt::mutex lock;
    std::condition_variable changed;  // liveCalls or callsInside went down
    CancelledRequests cancelledRequests GUARDED_BY(lock);
    std::map<pthread_t, std::unique_ptr<HandoffSlot>> handoffs GUARDED_BY(lock);
    // payload -> the slot that has it in flight, so that retiring a payload
    // finds its slot without looking at every slot
    std::unordered_map<void*, HandoffSlot*> inFlight GUARDED_BY(lock);
    // inFlight's size, written under the lock, so that retiring one of the
    // many payloads that no slot waits on takes no lock. A payload is
    // recorded before it is queued, so whoever retires it sees it counted.
    std::atomic<size_t> inFlightCount{0};
    std::map<uint32_t, int> callsInside GUARDED_BY(lock);  // plugin ID -> calls inside it
    int liveCalls GUARDED_BY(lock) = 0;
    int peakCalls GUARDED_BY(lock) = 0;
    PluginCounters pluginCounters;
    bool callsOpen GUARDED_BY(lock) = false;
};

// Frees a payload that nobody holds any more (null: nothing), after
// reopening the hand-off gate that waits on it: once freed, the address may
// come back from the allocator as another thread's new reply payload. Any
// thread; takes the registry's lock only while a reply payload is in
// flight.
void retirePayload(CallRegistry& calls, void* data);
