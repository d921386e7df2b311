// Dispatcher: the bus's one dispatch thread, whole: its start, its loop
// (wait for posts, take the queue, offer each message in arrival order to
// every plugin of the run's set through IOCTL or Write), the watch on the
// plugin call in progress, and its stop.
//
// Threads:
//  - the main thread starts and stops it;
//  - the dispatch thread runs the loop; it is the queue's only consumer and
//    makes every Write and notice IOCTL call;
//  - any thread may ask the watch (stalledCall, reportStalled,
//    callingPlugin) and whether the thread was given up on.
//
// Every message the queue accepted before it was closed is delivered: the
// loop reads the stop request before each drain, never after, so the drain
// that follows a stop it has seen takes everything queued before the close.
// A plugin call that does not return within the stop's bound is given up
// on: the thread then calls no plugin and delivers nothing more, and stays
// with its own state (and the run's plugin set) until it comes back.
//
// Locks: the dispatch thread takes the queue's lock for a swap and the
// holds' lock inside DeliveryTracking, never while a plugin runs; watchers
// take the watch's own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <wx/string.h>

#include "bus/call_registry.h"
#include "bus/delivery_tracking.h"
#include "bus/dispatch_stats.h"
#include "bus/dispatch_watch.h"
#include "bus/message_queue.h"
#include "bus/plugin_set.h"
#include "orvplugin.h"

class EventHandlerThread;

class Dispatcher {
public:
    using Clock = std::chrono::steady_clock;
    // The offer code of a Write delivery, beside the IOCTL notice codes.
    static constexpr uint32_t OfferWrite = 0x100;

    // Sees the loop from the dispatch thread: drained() is called each time
    // a drain has found the queue empty (tests use it to post from the
    // window between two drains).
    class LoopObserver {
    public:
        virtual void drained() = 0;

    protected:
        ~LoopObserver() = default;
    };

    // Everything is borrowed and must outlive the dispatcher.
    Dispatcher(MessageQueue& queue, DeliveryTracking& deliveries, CallRegistry& calls,
               LoopObserver* observer = nullptr);
    // Joins a thread that has finished. A thread still inside a plugin (it
    // was given up on) is left to the process's exit: a dispatcher whose
    // thread is live must not be destroyed.
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // ---- main thread ----
    // Starts the thread over `plugins`, which it reads until it ends. False
    // when no thread could be had (nothing runs), or while an earlier
    // thread is still live.
    bool start(SharedPluginSet plugins);
    enum class Outcome { Stopped, Abandoned };
    // Ends the thread once it has delivered what the queue holds; the queue
    // must be closed first. Waits as long as deliveries go on (saying every
    // 5 s how many messages are left), but a plugin call that lasts `bound`
    // is given up on: the warning names the plugin and the thread is left
    // behind (Abandoned). Nothing to do when not started; a thread given up
    // on before is Stopped once it has come back.
    Outcome stop(Clock::duration bound);

    // ---- any thread ----
    // The stop gave up on the thread.
    bool abandoned() const { return gaveUp.load(); }
    // A stop was requested since the start.
    bool stopRequested() const { return stopping.load(); }
    // The thread runs: started and not finished, a thread given up on
    // included until it comes back from its plugin. Main thread.
    bool live() const;
    // Given up on and not yet back from its plugin. Main thread.
    bool leftBehind() const { return abandoned() && live(); }

    // The Write or IOCTL call in progress if it has lasted `bound` or
    // more, with the plugin's file name.
    struct StalledCall {
        bool stalled = false;
        wxString plugin;
        const char* entry = "";
        int seconds = 0;
    };
    StalledCall stalledCall(Clock::duration bound);
    // The watchdog, from a thread that wakes regularly: logs "plugin %s has
    // not returned from Write for %d s" (or IOCTL) once per stall, after
    // `after`.
    void reportStalled(Clock::duration after = std::chrono::seconds(5));
    // The file name of the plugin the thread is calling; empty between
    // calls.
    wxString callingPlugin() const;
    // The per-plugin figures of the current (or last) run; null before the
    // first start.
    std::shared_ptr<const DispatchStats> statistics() const EXCLUDES(statsLock);

    // ---- the dispatch thread ----
    // The loop, until a stop: wait, then drain.
    void run();

private:
    // Returns once a post (or wake) came since the last wait; sleeps unless
    // one comes soon after a wait that was short.
    void waitForMessages();
    // After a wait that ended at `now`: the next message is timed when none
    // was for a while.
    void timeNextIfDue(Clock::time_point now);
    // Dispatches every queued message in arrival order until the queue is
    // empty.
    void drain();
    // The batch's messages [from, to), dispatched: counted by source into
    // the figures and into what account() takes off the queue's count.
    void countPosts(size_t from, size_t to);
    void dispatch(const BusMessage& message);
    // Calls every receiver of the route; Timed: reads the clock around each
    // call and counts the Writes' times.
    template <bool Timed>
    void deliver(const PluginSet& table, const BusMessage& message);
    // The messages dispatched along the current route go into its
    // receivers' counts.
    void flushRoute();
    // Publishes the figures (the route's counts counted in), then takes the
    // messages dispatched since the last time out of the queue's count.
    void account();
    // Idle: gives back the batch's room beyond keptRoom.
    void trimBatch();
    // The plugin set the watchers name plugins from.
    const PluginSet* watchedSet() const { return watched.load(std::memory_order_acquire); }
    // The watched plugin's file name and entry point, for the stall's
    // report; "?" before a set is watched.
    wxString watchedName(size_t index) const;
    static const char* entryName(DispatchWatch::Entry entry);

    MessageQueue& queue;
    DeliveryTracking& deliveries;
    CallRegistry& calls;
    LoopObserver* const observer;

    // Main thread: the thread and the set it reads (kept as long as the
    // thread may come back into this object).
    std::unique_ptr<EventHandlerThread> thread;
    SharedPluginSet plugins;
    std::atomic<const PluginSet*> watched{nullptr};
    std::atomic<bool> stopping{false};
    std::atomic<bool> gaveUp{false};
    mutable pt::mutex statsLock;
    std::shared_ptr<DispatchStats> statsShared GUARDED_BY(statsLock);

    // ---- the dispatch thread's own state, from here on ----
    static constexpr size_t cacheLine = 64;
    alignas(cacheLine) DispatchWatch watch;

    // The last sleep ended within spinBound: posts come fast enough that
    // the thread looks for the next one for that long before it sleeps
    // again.
    bool lastWaitShort = false;
    static constexpr std::chrono::microseconds spinBound{20};

    // The working lists, kept between messages so that a dispatch allocates
    // nothing once they have grown.
    struct Offer {
        // Built in place: a temporary copied in would be read back whole
        // right after two narrower stores, which stalls the dispatch loop.
        Offer(size_t at, uint32_t offered) : index(at), code(offered) {}
        size_t index;   // in the set
        uint32_t code;  // IoctlNotifyOthers, IoctlNotifyAll or OfferWrite
    };
    // The receivers of the last message dispatched, kept for the next one
    // of the same key within a drain, and their holder IDs (the core's
    // first).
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
    std::vector<BusMessage> batch;
    // Room beyond this is given back once a burst has drained.
    static constexpr size_t keptRoom = 4096;
    // Dispatched messages leave the backlog's count, and the figures are
    // published, this many at a time and before the thread sleeps: not
    // after each short drain of a bus kept just ahead of its posters,
    // which would take the queue's lock once more a message.
    static constexpr size_t accountEvery = 64;
    size_t unaccounted = 0;
    uint64_t unaccountedBytes = 0;

    // Statistics (see DispatchStats): counted in its own slots as the
    // thread goes. A route's deliveries are counted once per message on the
    // route (routeMessages) and into the receivers' counts when the route
    // changes or the figures are published, so that a delivery itself
    // costs nothing. The posts' sources are counted per run of one source
    // (see countPosts), the slot of the last source remembered.
    DispatchStats* counting = nullptr;
    uint64_t routeMessages = 0;
    uint32_t lastSource = 0;
    DispatchStats::Figures* sourceFigures = nullptr;
    // The time in Write is sampled: the message that brings untilTimed to
    // 0 is timed, and the next count is chosen after each timed message so
    // that the clock reads cost about 1/costShare of what the calls took
    // (every message while the calls are slow); at least one a second is
    // timed when the thread waits for messages. A timed Write counts for
    // the plugin's Writes since its last timed one.
    uint32_t untilTimed = 1;
    uint32_t clockReadNs = 25;  // measured at start
    Clock::time_point lastTimed{};
    static constexpr uint32_t maxStride = 4096;
    static constexpr uint64_t costShare = 200;
    static constexpr Clock::duration timeAtLeastEvery = std::chrono::seconds(1);
};
