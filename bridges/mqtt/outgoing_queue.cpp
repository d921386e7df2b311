/*
 * Implements the drop policy over a deque kept in arrival order, with running totals of bytes and
 * of non-key frames that push, pop and takeAll keep in step through removeAt.
 */
#include "outgoing_queue.h"

#include <algorithm>

Outgoing OutgoingQueue::removeAt(std::deque<Outgoing>::iterator at)
{
    Outgoing m = std::move(*at);
    items.erase(at);
    byteCount -= m.bytes();
    nonKeyCount -= m.nonKeyFrame ? 1 : 0;
    return m;
}

bool OutgoingQueue::push(Outgoing m, Dropped& dropped)
{
    if (m.bytes() > maxBytes) {
        dropped.emplace_back(std::move(m), Drop::TooLarge);
        return false;
    }
    // Each pass drops one message, so the loop ends once both bounds hold; a queued non-key frame
    // always goes before the incoming one or the oldest message, e.g. with maxMessages 3 and a
    // queue of key, non-key, key, pushing a key frame drops the middle one.
    while (items.size() + 1 > maxMessages || byteCount + m.bytes() > maxBytes) {
        if (nonKeyCount > 0) {
            auto at = std::find_if(items.begin(), items.end(),
                                   [](const Outgoing& o) { return o.nonKeyFrame; });
            dropped.emplace_back(removeAt(at), Drop::NonKeyFrame);
        } else if (m.nonKeyFrame) {
            dropped.emplace_back(std::move(m), Drop::NonKeyFrame);
            return false;
        } else {
            dropped.emplace_back(removeAt(items.begin()), Drop::Oldest);
        }
    }
    byteCount += m.bytes();
    nonKeyCount += m.nonKeyFrame ? 1 : 0;
    items.push_back(std::move(m));
    return true;
}

Outgoing OutgoingQueue::pop()
{
    return removeAt(items.begin());
}

std::vector<Outgoing> OutgoingQueue::takeAll()
{
    std::vector<Outgoing> all;
    while (!items.empty())
        all.push_back(pop());
    return all;
}
