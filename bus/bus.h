// Bus: the in-process message bus. Owns the message queue, the video-stream
// gate, the payload holds, the call registry and the dispatcher that
// consumes the queue.
//
// Threads:
//  - any thread posts (post, on behalf of CoreCallback);
//  - the dispatch thread (see bus/dispatcher.h) is the queue's only
//    consumer and offers each message to every plugin through IOCTL or
//    Write;
//  - call threads (PluginThread) make Read and load-time IOCTL calls;
//  - the main thread opens the bus at start and closes it at stop.
//
// Locks, none held while a plugin runs: the queue, the stream gate, the
// holds and the call registry each have their own lock, taken alone, except
// that the registry's lock is taken inside the request readers' (shared)
// when a request starts its calls, and a hand-off gate is posted under the
// registry's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "bus/call_registry.h"
#include "bus/delivery_tracking.h"
#include "bus/dispatcher.h"
#include "bus/held_requests.h"
#include "bus/message_poster.h"
#include "bus/message_queue.h"
#include "bus/plugin_set.h"
#include "bus/request_readers.h"
#include "bus/stream_gate.h"
#include "orvplugin.h"

// The bus's figures at one look (see Bus::statistics).
struct BusStatistics {
    MessageQueue::Figures queue;
    StreamGate::Figures streams;
    DeliveryTracking::Figures holds;
    CallRegistry::Figures calls;
    // The dispatch thread's figures and the set they are of; null before
    // the first start. Per plugin of that set, in its order:
    std::shared_ptr<const DispatchStats> dispatch;
    std::vector<DispatchStats::Figures> delivered;  // one more: other sources
    std::vector<PluginCounters::Row> counted;
    std::vector<uint64_t> heldNow;
    std::vector<uint64_t> heldBytes;
};

class Bus final : public MessagePoster {
public:
    using Clock = CallRegistry::Clock;

    // `observer`: sees the dispatch loop (tests; see Dispatcher).
    explicit Bus(Dispatcher::LoopObserver* observer = nullptr);
    // Frees what is still queued. A bus whose call threads are alive
    // (hasLiveCalls) or whose dispatch thread is live must not be destroyed.
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // ---- main thread ----
    // Posts are queued, calls enter plugins; requests are held until
    // startHeldRequests, so that no Read reaches a plugin not yet open.
    void open();
    // After the last Open: requests reach `plugins` from now on, the held
    // ones first, in posting order.
    void startHeldRequests(SharedPluginSet plugins);
    // Posts are refused from now on (every message accepted before is still
    // delivered by the dispatch thread's last drain), requests start no
    // calls, and a call thread not yet inside its plugin never enters it.
    void close();
    // Frees the payloads of messages still queued, undelivered.
    void discardQueue();
    // Once no call thread is alive (or the deadline came: then nothing),
    // frees every payload that plugins still hold.
    void releaseHeldPayloads(Clock::time_point deadline);

    // The dispatch thread's owner.
    Dispatcher& dispatcher() { return dispatch; }

    // ---- any thread ----
    int32_t post(const BusMessage* message, PostResult* response) override;

    // Memory throttling: written by the supervision only, read by post.
    void setThrottling(bool on) { throttling.store(on, std::memory_order_relaxed); }
    bool isThrottling() const { return throttling.load(std::memory_order_relaxed); }

    // Holds on payloads that receivers still keep (retained and not yet
    // released), for diagnostics.
    size_t holdCount() { return deliveries.holdCount(); }
    // The figures of the bus now: each part copied under its own lock (or
    // from its last publication), one after the other; the bus goes on
    // meanwhile. Throws std::bad_alloc.
    BusStatistics statistics();
    // Messages waiting for the dispatch thread, the one it is delivering
    // included.
    size_t queuedMessages() { return queue.queuedMessages(); }
    // Whether a wake of the dispatch thread is pending, taking it (tests of
    // which posts wake it).
    bool takeDispatchWake() { return queue.takeWake(); }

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
    void postOrdinary(const BusMessage& message, PostResult* response);
    void startRequest(const BusMessage& message, PostResult* response);
    // Starts the Read calls of one request; false when one could not be.
    bool startReads(const BusMessage& request, bool* open);
    void warnBacklog(size_t messages, uint64_t bytes);

    // Posters write the queue on every post and the dispatch thread reads
    // its own state on every delivery: the parts each start a cache line of
    // their own (see also inside MessageQueue and Dispatcher).
    static constexpr size_t cacheLine = 64;

    MessageQueue queue;
    alignas(cacheLine) StreamGate streams;
    std::atomic<bool> throttling{false};
    alignas(cacheLine) DeliveryTracking deliveries;
    CallRegistry pluginThreads;
    HeldRequests heldRequests;
    RequestReaders readers;
    alignas(cacheLine) Dispatcher dispatch;
};
