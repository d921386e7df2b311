// OutgoingQueue: the bridge's bounded queue of bus messages waiting to be
// published, with its drop policy. Not thread-safe: the bridge guards it
// with its own lock (Write pushes on the dispatch thread, the publisher
// thread pops).
//
// Bounded by messages and by bytes (envelope head plus payload). When a
// message does not fit, room is made by dropping queued non-key video
// frames, oldest first; when none is left, a non-key frame that arrives is
// itself dropped, and any other message makes room by dropping the oldest
// messages. A message larger than the byte bound on its own is dropped.
// Every dropped message is handed back to the caller, who lets go of its
// payload and counts it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "orvenvelope.h"

struct Outgoing {
    void* data = nullptr;       // the bus's payload, kept with retain; null when none
    uint32_t dataSize = 0;
    uint8_t head[ORV_ENVELOPE_HEAD_SIZE] = {};
    std::string topic;
    bool nonKeyFrame = false;   // a gated video frame that is not a key frame

    size_t bytes() const { return ORV_ENVELOPE_HEAD_SIZE + static_cast<size_t>(dataSize); }
};

class OutgoingQueue {
public:
    enum class Drop { NonKeyFrame, Oldest, TooLarge };
    using Dropped = std::vector<std::pair<Outgoing, Drop>>;

    OutgoingQueue(size_t maxMessages, size_t maxBytes)
        : maxMessages(maxMessages), maxBytes(maxBytes) {}

    // Queues `m` by the policy above; whatever was dropped, `m` included,
    // is appended to `dropped`. True when `m` itself was queued.
    bool push(Outgoing m, Dropped& dropped);
    // The oldest message; the queue must not be empty.
    Outgoing pop();
    // Empties the queue, oldest first.
    std::vector<Outgoing> takeAll();

    bool empty() const { return items.empty(); }
    size_t size() const { return items.size(); }
    size_t bytes() const { return byteCount; }

private:
    Outgoing removeAt(std::deque<Outgoing>::iterator at);

    size_t maxMessages, maxBytes;
    std::deque<Outgoing> items;
    size_t byteCount = 0;
    size_t nonKeyCount = 0;
};
