#include "bus/message_queue.h"

#include <new>

MessageQueue::MessageQueue()
{
    messages.reserve(minRoom);
}

void MessageQueue::open()
{
    pt::lock_guard guard(queueLock);
    isOpen = true;
}

void MessageQueue::close()
{
    pt::lock_guard guard(queueLock);
    isOpen = false;
}

std::vector<BusMessage> MessageQueue::takeAll()
{
    std::vector<BusMessage> left;
    pt::lock_guard guard(queueLock);
    left.swap(messages);
    backlog.cleared();
    return left;
}

MessageQueue::Pushed MessageQueue::push(const BusMessage& message)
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

size_t MessageQueue::queuedMessages()
{
    pt::lock_guard guard(queueLock);
    return backlog.queuedMessages();
}

bool MessageQueue::take(std::vector<BusMessage>& batch)
{
    pt::lock_guard guard(queueLock);
    batch.swap(messages);
    waiting.store(false, std::memory_order_relaxed);
    if (!batch.empty())
        return true;
    // Idle again: the queue keeps the smaller room of the two, and the
    // consumer gives back what a burst grew, outside the lock.
    if (messages.capacity() > batch.capacity())
        batch.swap(messages);
    return false;
}

bool MessageQueue::dispatched(size_t count, uint64_t bytes)
{
    pt::lock_guard guard(queueLock);
    return backlog.taken(count, bytes);
}
