// DeliveryTracking: who still holds each payload that the bus handed out.
//
// One entry per hold, keyed by payload address; the holder is a plugin ID,
// or ORV_CORE_ID for the dispatch thread's own hold while it offers a
// message around. `deliveriesLock` guards the table and nothing else; it is
// taken alone and only for the table operation. Any thread may call.
//
// The table never frees anything itself: when dropHolder reports that the
// last hold is gone, the caller retires the payload.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "pt/mutex.h"

class DeliveryTracking {
public:
    // Records one hold; nothing for a null payload.
    void addHolder(void* data, uint32_t holder) EXCLUDES(deliveriesLock);

    // Removes every hold of `data` by `holder`. True only when this removed
    // at least one hold and no hold of anybody remains: the caller must then
    // retire the payload. A drop that removes nothing (a Release sent twice,
    // by a plugin that never held the payload, or for one still queued)
    // returns false, so no buffer is freed twice or while in use.
    bool dropHolder(void* data, uint32_t holder) EXCLUDES(deliveriesLock);

    // Empties the table and returns each payload that was still held once.
    std::vector<void*> takeAll() EXCLUDES(deliveriesLock);

    // Number of holds recorded: what plugins still keep, for diagnostics.
    size_t holdCount() EXCLUDES(deliveriesLock);

private:
    pt::mutex deliveriesLock;
    std::multimap<void*, uint32_t> deliveries GUARDED_BY(deliveriesLock);
};
