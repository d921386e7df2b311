// Bus: the in-process message bus. Owns the message queue with its lock and
// trigger, the video-stream gate, the payload holds and the call registry;
// reads the plugin table that the plugin host fills.
//
// Threads:
//  - any thread posts (post, on behalf of CoreCallback);
//  - the dispatch thread (EventHandlerThread) is the queue's only consumer:
//    waitForMessages, then drain, which offers each message to every plugin
//    through IOCTL or Write;
//  - call threads (PluginThread) make Read and load-time IOCTL calls;
//  - the main thread opens the bus at start and closes it at stop.
//
// Locks, none held while a plugin runs:
//  - queueLock guards messageQueue and queueOpen, and is taken alone; the
//    trigger is posted after it is released (the trigger lives as long as
//    the bus, so a late post never touches a freed one);
//  - the stream gate, the holds and the call registry each have their own
//    lock, taken alone, except that the registry's lock is taken inside the
//    plugin table's (shared) when a request starts its calls, and a
//    hand-off gate is posted under the registry's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "bus/backlog_monitor.h"
#include "bus/call_registry.h"
#include "bus/delivery_tracking.h"
#include "bus/dispatch_watch.h"
#include "bus/held_requests.h"
#include "bus/message_poster.h"
#include "bus/plugin_table.h"
#include "bus/stream_gate.h"
#include "orvplugin.h"
#include "pt/mutex.h"
#include "pt/trigger.h"

class Bus final : public MessagePoster {
public:
    using Clock = CallRegistry::Clock;
    // The offer code of a Write delivery, beside the IOCTL notice codes.
    static constexpr uint32_t OfferWrite = 0x100;

    explicit Bus(PluginTable& plugins);
    // Frees what is still queued. A bus whose call threads are alive
    // (hasLiveCalls) must not be destroyed.
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // ---- main thread ----
    // Posts are queued, calls enter plugins; requests are held until
    // startHeldRequests, so that no Read reaches a plugin not yet open.
    void open() EXCLUDES(queueLock);
    // After the last Open: starts the held requests in posting order; from
    // now on requests start their calls at once.
    void startHeldRequests();
    // Posts are refused from now on (every message accepted before is still
    // delivered by the dispatch thread's last drain), requests start no
    // calls, and a call thread not yet inside its plugin never enters it.
    void close() EXCLUDES(queueLock);
    // Frees the payloads of messages still queued, undelivered.
    void discardQueue() EXCLUDES(queueLock);
    // Gives up on a dispatch thread stuck in a plugin: from now on it calls
    // no plugin and delivers nothing more.
    void abandonDispatch() { dispatchAbandoned.store(true); }
    // Once no call thread is alive (or the deadline came: then nothing),
    // frees every payload that plugins still hold.
    void releaseHeldPayloads(Clock::time_point deadline);

    // ---- any thread ----
    int32_t post(const BusMessage* message, PostResult* response) override;

    // Memory throttling: written by the supervision only, read by post.
    void setThrottling(bool on) { throttling.store(on, std::memory_order_relaxed); }
    bool isThrottling() const { return throttling.load(std::memory_order_relaxed); }

    // Holds on payloads that receivers still keep (retained and not yet
    // released), for diagnostics.
    size_t holdCount() { return deliveries.holdCount(); }
    // Messages waiting for the dispatch thread, the one it is delivering
    // included.
    size_t queuedMessages() EXCLUDES(queueLock);

    // The Write or IOCTL call in progress on the dispatch thread if it has
    // lasted `bound` or more, with the plugin's file name.
    struct StalledCall {
        bool stalled = false;
        wxString plugin;
        const char* entry = "";
        int seconds = 0;
    };
    StalledCall stalledDispatch(Clock::duration bound);
    // The watchdog, from a thread that wakes regularly: logs "plugin %s has
    // not returned from Write for %d s" (or IOCTL) once per stall, after
    // `after`.
    void reportStalledDispatch(Clock::duration after = std::chrono::seconds(5));

    // ---- dispatch thread ----
    // Returns once a post (or wake) came since the last wait; sleeps unless
    // one comes soon after a wait that was short.
    void waitForMessages();
    // Ends a waitForMessages in progress (stop).
    void wake() { queueTrigger.post(); }
    // Dispatches every queued message in arrival order until the queue is
    // empty.
    void drain() EXCLUDES(queueLock);

    // ---- call threads ----
    // The plugin's Read with a private copy of the payload on a thread of
    // its own. False when no call could be started.
    bool startReadCall(const PluginRecord& plugin, uint32_t dataSize,
                       const void* data, uint32_t requestId);
    // The plugin's load-time IOCTL (code 1) on a thread of its own. False
    // when no thread could be had: the call is skipped.
    bool startLoadIoctl(const PluginRecord& plugin);
    // Waits until no call is inside the plugin; false when the deadline came.
    bool waitUntilLeft(uint32_t pluginId, Clock::time_point deadline);
    bool hasLiveCalls() { return pluginThreads.hasLiveCalls(); }

private:
    void postOrdinary(const BusMessage& message, PostResult* response) EXCLUDES(queueLock);
    void startRequest(const BusMessage& message, PostResult* response);
    // Starts the Read calls of one request; false when one could not be.
    bool startReads(const BusMessage& request, bool* open);
    void warnBacklog(size_t messages, uint64_t bytes);
    void dispatch(const BusMessage& message);
    // Dispatch thread, idle: gives back the batch's room beyond keptQueueRoom.
    void trimBatch();
    // Frees a payload nobody holds any more, after reopening the hand-off
    // gates that wait on it.
    void retirePayload(void* data);

    // Posters write the queue's members on every post and the dispatch
    // thread reads its own ones on every delivery: each group starts a cache
    // line of its own, or every post would evict what dispatch is reading.
    static constexpr size_t cacheLine = 64;

    PluginTable& plugins;
    alignas(cacheLine) pt::mutex queueLock;
    // Posters append; the dispatch thread swaps the whole queue out for its
    // empty batch, so both keep their room and neither allocates once grown.
    std::vector<BusMessage> messageQueue GUARDED_BY(queueLock);
    bool queueOpen GUARDED_BY(queueLock) = false;  // posts are queued
    // Set by the post that finds the queue empty, cleared when dispatch takes
    // it: what the dispatch thread watches before it sleeps.
    std::atomic<bool> messagesWaiting{false};
    BacklogMonitor backlog GUARDED_BY(queueLock);
    // Auto-reset; posted when a post finds the queue empty (the dispatch
    // thread drains until it is empty, so it is awake for the others).
    alignas(cacheLine) pt::trigger queueTrigger{true, false};
    alignas(cacheLine) StreamGate streams;
    std::atomic<bool> throttling{false};
    alignas(cacheLine) DeliveryTracking deliveries;
    CallRegistry pluginThreads;
    HeldRequests heldRequests;
    alignas(cacheLine) DispatchWatch watch;
    std::atomic<bool> dispatchAbandoned{false};

    // The dispatch thread's last sleep ended within spinBound: posts come
    // fast enough that it looks for the next one for that long before it
    // sleeps again.
    bool lastWaitShort = false;
    static constexpr std::chrono::microseconds spinBound{20};

    // The dispatch thread's working lists, kept between messages so that a
    // dispatch allocates nothing once they have grown.
    struct Offer {
        // Built in place: a temporary copied in would be read back whole
        // right after two narrower stores, which stalls the dispatch loop.
        Offer(size_t at, uint32_t offered) : index(at), code(offered) {}
        size_t index;   // in the table
        uint32_t code;  // IoctlNotifyOthers, IoctlNotifyAll or OfferWrite
    };
    // The receivers of the last message dispatched, kept for the next one of
    // the same key within a drain, and their holder IDs (the core's first).
    struct RouteKey {
        uint32_t flags, type, source;
        bool operator==(const RouteKey& o) const
        {
            return flags == o.flags && type == o.type && source == o.source;
        }
    };
    RouteKey routeKey{0, 0, 0};
    bool routeKnown = false;
    std::vector<Offer> offers;
    std::vector<uint32_t> holders;
    std::vector<uint32_t> kept;  // the receivers that kept one message
    // The messages taken from the queue in one step, counted as queued
    // until dispatched.
    std::vector<BusMessage> drainBatch;
    // Both have room for at least minQueueRoom messages, so that a post
    // allocates only in a burst; room beyond keptQueueRoom is given back
    // once the burst has drained.
    static constexpr size_t minQueueRoom = 256;
    static constexpr size_t keptQueueRoom = 4096;
    // Dispatched messages leave the backlog's count this many at a time.
    static constexpr size_t accountEvery = 64;
};
