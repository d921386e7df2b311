// DeliveryTracking: who still holds each payload that the bus handed out.
//
// Two places keep holds:
//  - the offer: the one message the dispatch thread is offering around.
//    Its holders (ORV_CORE_ID for the dispatch thread's own hold, then each
//    receiver) all hold it from beginOffer to settleOffer, without a record
//    of their own; the dispatch thread alone writes it, and it takes no
//    lock unless a Release comes for it or a receiver keeps it;
//  - the records: one per payload that receivers kept past its offer, keyed
//    by its address, listing its holders. A (payload, holder) pair holds at
//    most once: plugin IDs are unique (the core's own among them) and a
//    payload is offered once.
// `deliveriesLock` guards the records and the Releases seen during an
// offer, and nothing else; it is taken alone and only for one operation.
//
// The table never frees anything itself: when a drop reports that the last
// hold is gone, the caller retires the payload.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "pt/mutex.h"

class DeliveryTracking {
public:
    // ---- dispatch thread, one offer at a time ----
    // Makes sure that settling an offer to `count` holders cannot fail for
    // want of memory. Usually finds it so without a lock. Throws
    // std::bad_alloc: the message cannot be offered safely.
    void prepareOffer(size_t count) EXCLUDES(deliveriesLock);
    // `holders` (the core's first) hold `data` from now until settleOffer,
    // which must come next; the list must not change until then. A null
    // payload is not tracked.
    // `bytes`: the payload's size, for the figures.
    void beginOffer(void* data, const uint32_t* holders, size_t count, uint64_t bytes = 0);
    // Ends the offer. `kept` lists the holders that answered retain, each
    // once; a holder that released the payload during the offer keeps
    // nothing all the same. True when nobody keeps
    // it: the caller must then retire the payload.
    bool settleOffer(const uint32_t* kept, size_t keptCount) EXCLUDES(deliveriesLock);

    // ---- any thread ----
    // A Release: removes the hold of `data` by `holder`. True only when
    // this removed at least one hold and no hold of anybody remains: the
    // caller must then retire the payload. A drop that removes nothing (a
    // Release sent twice, by a plugin that never held the payload, or for
    // one still queued) returns false, so no buffer is freed twice or while
    // in use; so does one for the payload on offer, which the core still
    // holds.
    // `released` (if given) is set when the drop removed a hold.
    bool dropHolder(void* data, uint32_t holder, bool* released = nullptr)
        EXCLUDES(deliveriesLock);

    // Empties the records and returns each payload that was still held
    // once. The payload on offer, if any, stays with the dispatch thread.
    std::vector<void*> takeAll() EXCLUDES(deliveriesLock);

    // Number of holds recorded: what plugins keep past the offer, for
    // diagnostics.
    size_t holdCount() EXCLUDES(deliveriesLock);

    // The holds kept past their offer now, and the bytes of the payloads
    // kept.
    struct Figures {
        size_t holds = 0;
        uint64_t bytes = 0;
    };
    Figures figures() EXCLUDES(deliveriesLock);
    // For each of `count` holder IDs, the payloads it keeps and their
    // bytes. Walks every record under the lock: for a look now and then.
    void heldBy(const uint32_t* ids, size_t count, uint64_t* held, uint64_t* bytes)
        EXCLUDES(deliveriesLock);

private:
    // The holders of one payload; a handful, so a vector.
    using Holders = std::vector<uint32_t>;
    struct Record {
        Holders holders;
        uint64_t bytes = 0;  // the payload's size
    };
    using Records = std::unordered_map<void*, Record>;

    // The offer's state word. A Release moves Open to Seen before it reads
    // the offer, so the dispatch thread settles an offer that a Release has
    // looked at under the lock, and one that none has with a single
    // compare-and-swap.
    enum OfferState : uint32_t { Idle = 0, Open = 1, Seen = 2 };

    // Whether the payload on offer is `data` and `holder` one of its
    // holders; marks the offer Seen first.
    bool offeredTo(void* data, uint32_t holder) REQUIRES(deliveriesLock);
    // What prepareOffer promises, made under the lock: a record to settle
    // into, room in the buckets for it and for the Releases of `count`;
    // then, if memory allows, the same once more for the next offer.
    void prepareLocked(size_t count) REQUIRES(deliveriesLock);
    Records::node_type newRecord() REQUIRES(deliveriesLock);
    // Inserting this many more records cannot grow the buckets (which
    // allocates).
    bool roomFor(size_t records) const REQUIRES(deliveriesLock);
    // Removes a record, keeping its node and its holder list's room as a
    // spare: a payload that comes and goes allocates nothing.
    void retire(Records::iterator entry) REQUIRES(deliveriesLock);

    pt::mutex deliveriesLock;
    Records deliveries GUARDED_BY(deliveriesLock);
    size_t holds GUARDED_BY(deliveriesLock) = 0;
    uint64_t heldBytes GUARDED_BY(deliveriesLock) = 0;
    static constexpr size_t maxSpares = 64;
    std::vector<Records::node_type> spares GUARDED_BY(deliveriesLock);

    // The offer. Written by the dispatch thread before it opens the offer,
    // read by a Release only once it has marked the offer Seen.
    std::atomic<uint32_t> offerState{Idle};
    void* offerData = nullptr;
    const uint32_t* offerHolders = nullptr;
    size_t offerCount = 0;
    uint64_t offerBytes = 0;
    // Holders that released the payload on offer, each once.
    std::vector<uint32_t> releasedDuringOffer GUARDED_BY(deliveriesLock);
    // The record an offer settles into, with room for `prepared` holders;
    // dispatch thread only (under the lock, as the records are).
    Records::node_type settleRecord GUARDED_BY(deliveriesLock);
    size_t prepared = 0;  // dispatch thread: 0 when prepareOffer must lock
};
