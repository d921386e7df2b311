// PluginCounters: what the bus counts per plugin away from the dispatch
// thread: posts refused (by result), Releases that freed a hold, and Read
// calls started, finished and refused. Keyed by plugin ID, whoever the ID
// belongs to: a row is claimed for an ID the first time it is counted (a
// compare-and-swap on a free slot), and IDs beyond the table's room share
// one overflow row.
//
// Any thread counts, with relaxed atomic additions on the ID's own row:
// these are the rare paths (a refusal, a Release, a call thread's start
// and end), and threads of different plugins never write the same counter.
// Readers copy a row at a time; nothing is locked.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "orvstats.h"

class PluginCounters {
public:
    enum Count : size_t {
        // the refusals, in the order of orvstats.h's postsRefused[]
        RefusedReply, RefusedStopped, RefusedNoStream, RefusedOverrun, RefusedThrottled,
        RefusedNoMemory,
        Releases, ReadsStarted, ReadsFinished, ReadsRefused,
        Counts
    };
    static_assert(RefusedNoMemory + 1 == ORV_STATS_REFUSALS, "refusals in orvstats.h's order");

    // Room for this many IDs; the others share the overflow row.
    static constexpr size_t rows = 256;

    PluginCounters();
    PluginCounters(const PluginCounters&) = delete;
    PluginCounters& operator=(const PluginCounters&) = delete;

    // Any thread.
    void add(uint32_t id, Count what, uint64_t n = 1);
    // A post from `id` refused with `result` (one of the refusal codes).
    void refused(uint32_t id, int32_t result);

    struct Row {
        uint64_t counts[Counts] = {};
    };
    // The counts of `id` (zero when never counted).
    Row read(uint32_t id) const;

private:
    struct alignas(64) Slot {
        // id + 1; 0 while free (the ID 0xFFFFFFFF always overflows).
        std::atomic<uint32_t> key{0};
        std::atomic<uint64_t> counts[Counts];
    };
    Slot* find(uint32_t id, bool claim) const;

    std::unique_ptr<Slot[]> slots;  // rows, then the overflow row
};
