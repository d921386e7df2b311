// CallRegistry: what the bus knows about plugin call threads.
//
// Guards, under its one `lock` (taken alone, never held while a plugin
// runs, never around another lock):
//  - cancelledRequests: request IDs whose replies are refused;
//  - handoffs: one HandoffSlot per call thread serving a request, through
//    which the thread has at most one reply payload in flight;
//  - the count of call threads alive and, per plugin ID, of calls that are
//    still inside that plugin, so that stop never releases a library under
//    a running call and never frees what a live call thread can touch.
// Any thread may call any operation.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "pt/semaphore.h"

struct HandoffSlot {
    pt::semaphore gate{1};  // one reply payload in flight at a time
    void* data = nullptr;   // that payload, null when none; under `lock`
};

class CallRegistry {
public:
    using Clock = std::chrono::steady_clock;

    // A call thread that serves a request registers itself (requestId 0:
    // nothing is registered, and its replies are refused).
    void registerCallThread(uint32_t requestId, pthread_t handle);
    void unregisterCallThread(uint32_t requestId, pthread_t handle);

    void cancel(uint32_t requestId);
    void uncancel(uint32_t requestId);

    // For a reply with this requestId posted on the calling thread: the
    // calling thread's slot, or null when the reply is refused (cancelled,
    // or not a registered call thread). The slot stays valid while the
    // calling thread is registered, i.e. for the rest of its call.
    HandoffSlot* replySlot(uint32_t requestId);
    // Records the payload that the slot's thread now has in flight.
    void setInFlight(HandoffSlot* slot, void* data);
    // Every slot whose payload is `data` is emptied and its gate posted once.
    void reopenSlots(void* data);

    // Call accounting: callStarted on the creating thread; enterPlugin just
    // before the call (false once calls are closed: the call is skipped, so
    // no plugin is entered after the stop has begun to close plugins);
    // leftPlugin when the entry point has returned; callEnded as the call
    // thread's last touch of the core.
    void callStarted();
    bool enterPlugin(uint32_t pluginId);
    void leftPlugin(uint32_t pluginId);
    void callEnded();
    // Waits until no call is inside the plugin; false when the deadline came.
    bool waitUntilLeft(uint32_t pluginId, Clock::time_point deadline);
    // Waits until no call thread is alive; false when the deadline came.
    bool waitUntilNoCalls(Clock::time_point deadline);
    bool hasLiveCalls();
    // Opened by the core's start, closed by its stop before any Close.
    void setCallsOpen(bool open);

private:
    std::mutex lock;
    std::condition_variable changed;
    std::set<uint32_t> cancelledRequests;
    std::map<pthread_t, std::unique_ptr<HandoffSlot>> handoffs;
    std::map<uint32_t, int> callsInside;  // plugin ID -> calls inside it
    int liveCalls = 0;
    bool callsOpen = false;
};
