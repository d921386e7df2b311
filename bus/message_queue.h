// MessageQueue: the bus's messages posted and not yet dispatched, in
// arrival order, with the trigger that wakes the dispatch thread and the
// backlog's numbers.
//
// Posting threads push; the dispatch thread (the Dispatcher) is the only
// consumer: it swaps the whole queue out for its empty batch, so both sides
// keep their room and neither allocates once it has grown. The main thread
// opens the queue at start, closes it at stop and discards what is left.
//
// `queueLock` guards the queue, its open flag and the backlog; it is taken
// alone, only for a push or a swap, and never while a plugin runs. The
// trigger is posted after the lock is released; it lives as long as the
// queue, so a late post never touches a freed one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "bus/backlog_monitor.h"
#include "orvplugin.h"
#include "pt/mutex.h"
#include "pt/trigger.h"

class MessageQueue {
public:
    MessageQueue();
    // Whatever is still queued must have been discarded (takeAll).
    ~MessageQueue() = default;
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // ---- main thread ----
    // Pushes are queued from open until close; once closed, every message
    // accepted before is still in the queue or in the consumer's batch.
    void open() EXCLUDES(queueLock);
    void close() EXCLUDES(queueLock);
    // Empties the queue and hands over what it held, undelivered.
    std::vector<BusMessage> takeAll() EXCLUDES(queueLock);

    // ---- any thread ----
    enum Outcome { Queued, Closed, NoMemory };
    struct Pushed {
        Outcome outcome = Closed;
        // A backlog warning is due, with the numbers to tell.
        bool warn = false;
        size_t messages = 0;
        uint64_t bytes = 0;
    };
    // Appends a copy of `message` (its payload is the caller's to give;
    // the queue only carries the pointer) and, when the queue was empty,
    // wakes the dispatch thread.
    Pushed push(const BusMessage& message) EXCLUDES(queueLock);
    // Messages waiting for the dispatch thread, those in its batch included.
    size_t queuedMessages() EXCLUDES(queueLock);
    // The queue's figures now, and its totals.
    struct Figures {
        size_t depth = 0;
        BacklogMonitor::Totals totals;
    };
    Figures figures() EXCLUDES(queueLock);

    // ---- the dispatch thread ----
    // Swaps the queue for `batch`, which must be empty. False when nothing
    // was queued: then the queue keeps the smaller room of the two.
    bool take(std::vector<BusMessage>& batch) EXCLUDES(queueLock);
    // `count` messages with `bytes` of payload taken before are dispatched.
    // True when that ended a backlog that was warned about.
    bool dispatched(size_t count, uint64_t bytes) EXCLUDES(queueLock);
    // Set by the push that finds the queue empty, cleared by take: what the
    // dispatch thread looks at before it sleeps.
    bool messagesWaiting() const { return waiting.load(std::memory_order_acquire); }
    // Sleeps until a push found the queue empty (or wake) since the last
    // wait; returns at once if one did.
    void waitForPost() { trigger.wait(); }
    // Ends a waitForPost in progress, or the next one.
    void wake() { trigger.post(); }
    // Whether a wake is pending for the dispatch thread, taking it as a
    // wait would (for tests of who wakes it).
    bool takeWake() { return trigger.trywait(); }

    // Both sides have room for at least this many messages, so that a push
    // allocates only in a burst.
    static constexpr size_t minRoom = 256;

private:
    // Posters write these members on every post and the dispatch thread
    // reads its own on every delivery: the group starts a cache line of its
    // own.
    static constexpr size_t cacheLine = 64;

    alignas(cacheLine) pt::mutex queueLock;
    std::vector<BusMessage> messages GUARDED_BY(queueLock);
    bool isOpen GUARDED_BY(queueLock) = false;
    std::atomic<bool> waiting{false};
    BacklogMonitor backlog GUARDED_BY(queueLock);
    // Auto-reset: posted when a push finds the queue empty (the dispatch
    // thread takes until it is empty, so it is awake for the others).
    alignas(cacheLine) pt::trigger trigger{true, false};
};

// Always inline: it is most of a post, and a call of its own (with the
// result handed back through memory) costs a posting thread about a tenth
// more instructions on the 32-bit build.
[[gnu::always_inline]] inline MessageQueue::Pushed MessageQueue::push(const BusMessage& message)
{
    Pushed pushed;
    bool wasEmpty = false;
    {
        pt::lock_guard guard(queueLock);
        if (!isOpen)
            return pushed;
        try {
            wasEmpty = messages.empty();
            messages.push_back(message);
        } catch (const std::bad_alloc&) {
            pushed.outcome = NoMemory;
            return pushed;
        }
        pushed.outcome = Queued;
        if (wasEmpty)
            waiting.store(true, std::memory_order_release);
        pushed.warn = backlog.queued(message.dataSize);
        pushed.messages = backlog.queuedMessages();
        pushed.bytes = backlog.queuedBytes();
    }
    // After the lock is released, so that the woken dispatch thread does
    // not block on it at once. A queue that was not empty has been seen by
    // the dispatch thread, which takes until it finds the queue empty.
    if (wasEmpty)
        trigger.post();
    return pushed;
}
