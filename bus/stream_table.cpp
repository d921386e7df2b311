#include "bus/stream_table.h"

size_t StreamTable::home(uint32_t source) const
{
    // Fibonacci hashing: camera IDs are often consecutive, and the high bits
    // of the product spread them over the whole table.
    const uint32_t mixed = source * 0x9E3779B1u;
    return size_t((uint64_t(mixed) * slots.size()) >> 32);
}

uint32_t* StreamTable::find(uint32_t source)
{
    if (slots.empty())
        return nullptr;
    const size_t mask = slots.size() - 1;
    for (size_t i = home(source);; i = (i + 1) & mask) {
        Slot& slot = slots[i];
        if (slot.source == source)
            return &slot.counter;
        if (slot.source == 0)
            return nullptr;
    }
}

uint32_t& StreamTable::open(uint32_t source)
{
    if (uint32_t* counter = find(source)) {
        *counter = 0;
        return *counter;
    }
    if (2 * (used + 1) > slots.size())
        grow();
    const size_t mask = slots.size() - 1;
    size_t i = home(source);
    while (slots[i].source != 0)
        i = (i + 1) & mask;
    slots[i] = {source, 0};
    ++used;
    return slots[i].counter;
}

void StreamTable::close(uint32_t source)
{
    if (slots.empty())
        return;
    const size_t mask = slots.size() - 1;
    size_t hole = home(source);
    while (slots[hole].source != source) {
        if (slots[hole].source == 0)
            return;
        hole = (hole + 1) & mask;
    }
    // Backward shift: every later entry of the run whose home does not lie
    // cyclically in (hole, at] moves into the hole, so that no lookup
    // stops early at a free slot it should have passed.
    for (size_t at = (hole + 1) & mask; slots[at].source != 0; at = (at + 1) & mask) {
        const size_t want = home(slots[at].source);
        const bool stays = hole <= at ? (hole < want && want <= at) : (hole < want || want <= at);
        if (stays)
            continue;
        slots[hole] = slots[at];
        hole = at;
    }
    slots[hole] = {0, 0};
    --used;
}

void StreamTable::grow()
{
    std::vector<Slot> larger(slots.empty() ? 16 : 2 * slots.size(), Slot{0, 0});  // may throw
    larger.swap(slots);
    const size_t mask = slots.size() - 1;
    for (const Slot& entry : larger) {
        if (entry.source == 0)
            continue;
        size_t i = home(entry.source);
        while (slots[i].source != 0)
            i = (i + 1) & mask;
        slots[i] = entry;
    }
}
