// DeliveryTracking: who still holds each payload that the bus handed out.
//
// One record per payload, keyed by its address, listing its holders with a
// count each (a pair may hold several times); a holder is a plugin ID, or
// ORV_CORE_ID for the dispatch thread's own hold while it offers a message
// around. `deliveriesLock` guards the records and nothing else; it is taken
// alone and only for one table operation. Any thread may call. The dispatch
// thread takes the holds for one message in one locked step (addHolders)
// and gives back the ones nobody kept in another (dropHolders).
//
// The table never frees anything itself: when a drop reports that the last
// hold is gone, the caller retires the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pt/mutex.h"

class DeliveryTracking {
public:
    // Records one hold; nothing for a null payload. Throws std::bad_alloc,
    // with nothing recorded, when there is no memory for the record.
    void addHolder(void* data, uint32_t holder) EXCLUDES(deliveriesLock);
    // Records one hold for each of `count` holders, in one locked step; all
    // or (std::bad_alloc) nothing. `different`: the caller has found with
    // allDifferent that no ID is named twice (a list it reuses).
    void addHolders(void* data, const uint32_t* holders, size_t count, bool different = false)
        EXCLUDES(deliveriesLock);
    // No ID named twice in `holders`.
    static bool allDifferent(const uint32_t* holders, size_t count);

    // Removes every hold of `data` by `holder`. True only when this removed
    // at least one hold and no hold of anybody remains: the caller must then
    // retire the payload. A drop that removes nothing (a Release sent twice,
    // by a plugin that never held the payload, or for one still queued)
    // returns false, so no buffer is freed twice or while in use.
    bool dropHolder(void* data, uint32_t holder) EXCLUDES(deliveriesLock);
    // The same for each of `count` holders, in one locked step: true when
    // these drops removed at least one hold and none remains.
    bool dropHolders(void* data, const uint32_t* holders, size_t count)
        EXCLUDES(deliveriesLock);

    // Empties the table and returns each payload that was still held once.
    std::vector<void*> takeAll() EXCLUDES(deliveriesLock);

    // Number of holds recorded (a pair that holds twice counts twice): what
    // plugins still keep, for diagnostics.
    size_t holdCount() EXCLUDES(deliveriesLock);

private:
    // holder -> number of its holds; a handful of entries, so a vector.
    using Holders = std::vector<std::pair<uint32_t, uint32_t>>;

    void addLocked(void* data, const uint32_t* holders, size_t count, bool different)
        REQUIRES(deliveriesLock);
    bool dropLocked(void* data, const uint32_t* holders, size_t count)
        REQUIRES(deliveriesLock);

    using Records = std::unordered_map<void*, Holders>;

    // A record for `data`, made from a spare one when there is one.
    std::pair<Records::iterator, bool> recordFor(void* data) REQUIRES(deliveriesLock);
    // Removes a record, keeping its node and its holder list's room as a
    // spare: a payload that comes and goes allocates nothing.
    void retire(Records::iterator entry) REQUIRES(deliveriesLock);

    pt::mutex deliveriesLock;
    Records deliveries GUARDED_BY(deliveriesLock);
    size_t holds GUARDED_BY(deliveriesLock) = 0;
    static constexpr size_t maxSpares = 64;
    std::vector<Records::node_type> spares GUARDED_BY(deliveriesLock);
};
