/*
 * Keeps per-plugin counters in a fixed table of rows + 1 slots, found by hashing the ID plus one;
 * add claims a slot on first use, read only looks one up, and refused maps a post result to its
 * count.
 */
#include "bus/plugin_counters.h"

PluginCounters::PluginCounters() : slots(new Slot[rows + 1])
{
    for (size_t i = 0; i <= rows; ++i)
        for (auto& count : slots[i].counts)
            count.store(0, std::memory_order_relaxed);
}

PluginCounters::Slot* PluginCounters::find(uint32_t id, bool claim) const
{
    // The ID is shifted by one so that 0 marks a free slot; for example, ID 7 is stored as key 8.
    const uint32_t key = id + 1;
    if (key == 0)
        return claim ? &slots[rows] : nullptr;
    // Open addressing with linear probing; a key once stored never moves.
    size_t at = (key * 2654435761u) % rows;
    for (size_t probe = 0; probe < rows; ++probe, at = (at + 1) % rows) {
        Slot& slot = slots[at];
        uint32_t seen = slot.key.load(std::memory_order_acquire);
        if (seen == key)
            return &slot;
        if (seen != 0)
            continue;
        if (!claim)
            return nullptr;
        // On failure the exchange loads the key now in the slot into seen, which the next line
        // checks.
        if (slot.key.compare_exchange_strong(seen, key, std::memory_order_acq_rel))
            return &slot;
        if (seen == key)
            return &slot;  // another thread claimed it for the same ID
    }
    // Every row was probed and each is held by another ID: the shared overflow row is used.
    return claim ? &slots[rows] : nullptr;
}

void PluginCounters::add(uint32_t id, Count what, uint64_t n)
{
    find(id, true)->counts[what].fetch_add(n, std::memory_order_relaxed);
}

void PluginCounters::refused(uint32_t id, int32_t result)
{
    Count what;
    switch (result) {
    case PostReplyRefused: what = RefusedReply; break;
    case PostBusStopped: what = RefusedStopped; break;
    case PostNoStream: what = RefusedNoStream; break;
    case PostStreamOverrun: what = RefusedOverrun; break;
    case PostThrottled: what = RefusedThrottled; break;
    case PostNoMemory: what = RefusedNoMemory; break;
    // Results that are not refusals are not counted.
    default: return;
    }
    add(id, what);
}

PluginCounters::Row PluginCounters::read(uint32_t id) const
{
    Row row;
    const Slot* slot = find(id, false);
    if (slot == nullptr)
        return row;
    for (size_t i = 0; i < Counts; ++i)
        row.counts[i] = slot->counts[i].load(std::memory_order_relaxed);
    return row;
}
