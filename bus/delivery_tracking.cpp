#include "bus/delivery_tracking.h"

#include <algorithm>
#include <new>
#include <utility>

void DeliveryTracking::prepareOffer(size_t count)
{
    if (count <= prepared)
        return;
    pt::lock_guard guard(deliveriesLock);
    prepareLocked(count);
}

void DeliveryTracking::prepareLocked(size_t count)
{
    // What this offer needs.
    prepared = 0;
    if (!roomFor(1))
        deliveries.reserve(deliveries.size() + 2);
    releasedDuringOffer.reserve(count);
    if (settleRecord.empty()) {
        if (spares.empty()) {
            settleRecord = newRecord();
        } else {
            settleRecord = std::move(spares.back());
            spares.pop_back();
        }
    }
    settleRecord.mapped().holders.reserve(count);
    prepared = count;
    // One more of each, so that an offer somebody keeps leaves the next one
    // prepared even when memory has just run out.
    try {
        if (!roomFor(2))
            deliveries.reserve(deliveries.size() + 3);
        if (spares.empty()) {
            spares.reserve(maxSpares);
            spares.push_back(newRecord());
        }
        spares.back().mapped().holders.reserve(count);
    } catch (const std::bad_alloc&) {
    }
}

DeliveryTracking::Records::node_type DeliveryTracking::newRecord()
{
    // Only the table makes nodes: one under a key that no payload has (null
    // payloads are not tracked), taken out again at once.
    return deliveries.extract(deliveries.try_emplace(nullptr).first);
}

bool DeliveryTracking::roomFor(size_t records) const
{
    // Strictly below the load limit: at the limit itself an insert rehashes.
    return static_cast<double>(deliveries.size() + records)
        < static_cast<double>(deliveries.bucket_count()) * deliveries.max_load_factor();
}

void DeliveryTracking::beginOffer(void* data, const uint32_t* holders, size_t count,
                                  uint64_t bytes)
{
    offerData = data;
    offerBytes = bytes;
    offerHolders = holders;
    offerCount = count;
    if (data != nullptr)
        offerState.store(Open, std::memory_order_release);
}

bool DeliveryTracking::settleOffer(const uint32_t* kept, size_t keptCount)
{
    if (offerData == nullptr)
        return false;
    // The usual case: nobody kept it and no Release looked at it.
    uint32_t open = Open;
    if (keptCount == 0
        && offerState.compare_exchange_strong(open, Idle, std::memory_order_acq_rel)) {
        offerData = nullptr;
        return true;
    }

    pt::lock_guard guard(deliveriesLock);
    Holders& record = settleRecord.mapped().holders;  // empty, with room for `prepared`
    for (size_t i = 0; i < keptCount; ++i) {
        const uint32_t holder = kept[i];
        if (std::find(releasedDuringOffer.begin(), releasedDuringOffer.end(), holder)
            != releasedDuringOffer.end())
            continue;
        record.push_back(holder);
        ++holds;
    }
    releasedDuringOffer.clear();
    void* const data = offerData;
    offerData = nullptr;
    offerState.store(Idle, std::memory_order_release);
    if (record.empty())
        return true;

    settleRecord.mapped().bytes = offerBytes;
    heldBytes += offerBytes;
    settleRecord.key() = data;
    deliveries.insert(std::move(settleRecord));  // room made by prepareOffer
    // The next offer's record, made while the lock is held anyway; without
    // memory, prepareOffer tries again.
    try {
        prepareLocked(offerCount);
    } catch (const std::bad_alloc&) {
    }
    return false;
}

bool DeliveryTracking::offeredTo(void* data, uint32_t holder)
{
    // Marked Seen before anything else of the offer is read: the dispatch
    // thread then settles it under this lock, so it stays as it is.
    uint32_t state = offerState.load(std::memory_order_acquire);
    if (state == Open
        && offerState.compare_exchange_strong(state, Seen, std::memory_order_acq_rel))
        state = Seen;
    if (state != Seen || offerData != data)
        return false;
    return std::find(offerHolders, offerHolders + offerCount, holder)
        != offerHolders + offerCount;
}

bool DeliveryTracking::dropHolder(void* data, uint32_t holder, bool* released)
{
    if (data == nullptr)
        return false;
    pt::lock_guard guard(deliveriesLock);
    if (offeredTo(data, holder)) {
        // The core still holds it; the holder keeps nothing at settleOffer.
        if (std::find(releasedDuringOffer.begin(), releasedDuringOffer.end(), holder)
            == releasedDuringOffer.end()) {
            releasedDuringOffer.push_back(holder);  // room made by prepareOffer
            if (released != nullptr)
                *released = true;
        }
        return false;
    }
    const auto entry = deliveries.find(data);
    if (entry == deliveries.end())
        return false;
    Holders& record = entry->second.holders;
    const auto it = std::find(record.begin(), record.end(), holder);
    if (it == record.end())
        return false;
    --holds;
    if (released != nullptr)
        *released = true;
    *it = record.back();
    record.pop_back();
    if (!record.empty())
        return false;
    heldBytes -= entry->second.bytes;
    retire(entry);
    return true;
}

void DeliveryTracking::retire(Records::iterator entry)
{
    // Room for the spares is reserved once, so keeping one never allocates;
    // without that room, or with enough spares, the node goes.
    if (spares.capacity() < maxSpares) {
        try {
            spares.reserve(maxSpares);
        } catch (const std::bad_alloc&) {
        }
    }
    if (spares.size() >= maxSpares || spares.size() == spares.capacity()) {
        deliveries.erase(entry);
        return;
    }
    Records::node_type node = deliveries.extract(entry);
    node.mapped().holders.clear();
    spares.push_back(std::move(node));
}

std::vector<void*> DeliveryTracking::takeAll()
{
    pt::lock_guard guard(deliveriesLock);
    std::vector<void*> payloads;
    payloads.reserve(deliveries.size());
    for (const auto& entry : deliveries)
        payloads.push_back(entry.first);
    deliveries.clear();
    holds = 0;
    heldBytes = 0;
    return payloads;
}

size_t DeliveryTracking::holdCount()
{
    pt::lock_guard guard(deliveriesLock);
    return holds;
}

DeliveryTracking::Figures DeliveryTracking::figures()
{
    pt::lock_guard guard(deliveriesLock);
    Figures f;
    f.holds = holds;
    f.bytes = heldBytes;
    return f;
}

void DeliveryTracking::heldBy(const uint32_t* ids, size_t count, uint64_t* held, uint64_t* bytes)
{
    std::fill(held, held + count, 0);
    std::fill(bytes, bytes + count, 0);
    pt::lock_guard guard(deliveriesLock);
    for (const auto& entry : deliveries) {
        for (const uint32_t holder : entry.second.holders) {
            const uint32_t* at = std::find(ids, ids + count, holder);
            if (at == ids + count)
                continue;
            ++held[at - ids];
            bytes[at - ids] += entry.second.bytes;
        }
    }
}
