#include "bus/delivery_tracking.h"

#include <algorithm>

void DeliveryTracking::addHolder(void* data, uint32_t holder)
{
    addHolders(data, &holder, 1);
}

void DeliveryTracking::addHolders(void* data, const uint32_t* holders, size_t count)
{
    if (data == nullptr || count == 0)
        return;
    pt::lock_guard guard(deliveriesLock);
    addLocked(data, holders, count);
}

void DeliveryTracking::addLocked(void* data, const uint32_t* holders, size_t count)
{
    // All or nothing: room for every holder first, so that a failing
    // allocation leaves no partial record (which would free the payload too
    // early, or never).
    const auto [entry, added] = deliveries.try_emplace(data);
    Holders& record = entry->second;
    try {
        record.reserve(record.size() + count);
    } catch (...) {
        if (added)
            deliveries.erase(entry);
        throw;
    }
    for (size_t i = 0; i < count; ++i) {
        auto it = std::find_if(record.begin(), record.end(),
            [&](const std::pair<uint32_t, uint32_t>& h) { return h.first == holders[i]; });
        if (it != record.end())
            ++it->second;
        else
            record.emplace_back(holders[i], 1);
        ++holds;
    }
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
            deliveries.erase(entry);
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
    deliveries.erase(entry);
    return removed;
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
