#include "bus/delivery_tracking.h"

#include <algorithm>
#include <new>

void DeliveryTracking::addHolder(void* data, uint32_t holder)
{
    addHolders(data, &holder, 1, true);
}

void DeliveryTracking::addHolders(void* data, const uint32_t* holders, size_t count,
                                   bool different)
{
    if (data == nullptr || count == 0)
        return;
    pt::lock_guard guard(deliveriesLock);
    addLocked(data, holders, count, different);
}

void DeliveryTracking::addLocked(void* data, const uint32_t* holders, size_t count,
                                 bool different)
{
    // All or nothing: room for every holder first, so that a failing
    // allocation leaves no partial record (which would free the payload too
    // early, or never).
    const auto [entry, added] = recordFor(data);
    Holders& record = entry->second;
    try {
        record.reserve(record.size() + count);
    } catch (...) {
        if (added)
            retire(entry);
        throw;
    }
    // A new record for holders all different is filled straight; otherwise
    // each holder is looked for, and a second hold of a pair counted.
    if (added && (different || allDifferent(holders, count))) {
        for (size_t i = 0; i < count; ++i)
            record.emplace_back(holders[i], 1);  // room reserved: no allocation
    } else {
        for (size_t i = 0; i < count; ++i) {
            const uint32_t holder = holders[i];
            auto it = std::find_if(record.begin(), record.end(),
                [&](const std::pair<uint32_t, uint32_t>& h) { return h.first == holder; });
            if (it != record.end())
                ++it->second;
            else
                record.emplace_back(holder, 1);
        }
    }
    holds += count;
}

bool DeliveryTracking::allDifferent(const uint32_t* holders, size_t count)
{
    // A filter of the IDs seen so far; only an ID it may have seen is
    // compared with the ones before it.
    uint32_t seen[8] = {};
    for (size_t i = 0; i < count; ++i) {
        const uint32_t hash = (holders[i] * 0x9E3779B9u) >> 24;
        uint32_t& word = seen[hash >> 5];
        const uint32_t bit = uint32_t(1) << (hash & 31);
        if ((word & bit) != 0 && std::find(holders, holders + i, holders[i]) != holders + i)
            return false;
        word |= bit;
    }
    return true;
}

bool DeliveryTracking::dropHolder(void* data, uint32_t holder)
{
    return dropHolders(data, &holder, 1);
}

bool DeliveryTracking::dropHolders(void* data, const uint32_t* holders, size_t count)
{
    if (data == nullptr || count == 0)
        return false;
    pt::lock_guard guard(deliveriesLock);
    return dropLocked(data, holders, count);
}

bool DeliveryTracking::dropLocked(void* data, const uint32_t* holders, size_t count)
{
    auto entry = deliveries.find(data);
    if (entry == deliveries.end())
        return false;
    Holders& record = entry->second;
    // The dispatch thread's usual case: nobody kept the message, so the
    // drop names every holder in the order they were added.
    if (count == record.size()) {
        size_t same = 0;
        while (same < count && record[same].first == holders[same])
            ++same;
        if (same == count) {
            for (const auto& h : record)
                holds -= h.second;
            retire(entry);
            return true;
        }
    }
    bool removed = false;
    for (size_t i = 0; i < count; ++i) {
        auto it = std::find_if(record.begin(), record.end(),
            [&](const std::pair<uint32_t, uint32_t>& h) { return h.first == holders[i]; });
        if (it == record.end())
            continue;
        holds -= it->second;
        *it = record.back();
        record.pop_back();
        removed = true;
    }
    if (!record.empty())
        return false;
    retire(entry);
    return removed;
}

std::pair<DeliveryTracking::Records::iterator, bool> DeliveryTracking::recordFor(void* data)
{
    const auto found = deliveries.find(data);
    if (found != deliveries.end())
        return {found, false};
    // A spare is used only where inserting cannot grow the buckets, which
    // allocates and might fail with the spare half given away.
    const bool roomInBuckets =
        deliveries.size() + 1 <= deliveries.bucket_count() * deliveries.max_load_factor();
    if (spares.empty() || !roomInBuckets)
        return deliveries.try_emplace(data);
    Records::node_type& spare = spares.back();
    spare.key() = data;
    const auto inserted = deliveries.insert(std::move(spare));
    spares.pop_back();
    return {inserted.position, true};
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
    node.mapped().clear();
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
    return payloads;
}

size_t DeliveryTracking::holdCount()
{
    pt::lock_guard guard(deliveriesLock);
    return holds;
}
