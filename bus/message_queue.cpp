/*
 * Implements the queue's locked parts: each call takes queueLock once, and the dispatch and main
 * threads empty the queue by swapping vectors, so the backlog numbers are reset or lowered under
 * the same lock.
 */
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
    // The backlog forgets what was taken undelivered.
    backlog.cleared();
    return left;
}

size_t MessageQueue::queuedMessages()
{
    pt::lock_guard guard(queueLock);
    return backlog.queuedMessages();
}

MessageQueue::Figures MessageQueue::figures()
{
    pt::lock_guard guard(queueLock);
    Figures f;
    f.depth = backlog.queuedMessages();
    f.totals = backlog.totals();
    return f;
}

bool MessageQueue::take(std::vector<BusMessage>& batch)
{
    pt::lock_guard guard(queueLock);
    batch.swap(messages);
    // Cleared under the lock together with the swap: a later push finds the queue empty, sets the
    // flag again and posts the trigger.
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
