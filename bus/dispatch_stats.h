// DispatchStats: what the dispatch thread counts per plugin of one run:
// Write deliveries, IOCTL notices, retains, the time in Write (a sampled
// histogram, see Dispatcher), and the ordinary posts it takes from the
// queue by their source (accepted, with their payload bytes).
//
// The dispatch thread counts in plain memory of its own (`own`), written by
// no other thread, and every few dozen messages, and before it sleeps for
// want of messages, publishes a copy under a sequence counter: it never
// waits for a reader, and a reader retries until it has copied one
// publication whole. Slot `size() - 1` counts the posts of sources that are
// no plugin of the run (the core's own among them).
//
// Made by the dispatcher's start for the run's set, shared (the set with
// it) with whoever reads it; the dispatch thread writes it until it ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "bus/plugin_set.h"
#include "bus/write_time.h"

class DispatchStats {
public:
    struct Figures {
        uint64_t writes = 0;
        uint64_t notices = 0;
        uint64_t retained = 0;
        uint64_t accepted = 0;
        uint64_t bytes = 0;
        uint64_t writeTimeNs = 0;
        uint64_t writeBuckets[writeTimeBuckets] = {};
        // The dispatch thread's own (not published): the Writes up to the
        // last timed one, the buckets counted into since the last
        // publication (bit i: writeBuckets[i]), which alone it copies, and
        // whether the slot is listed as changed (see changed()).
        uint64_t timedUpTo = 0;
        uint64_t changedBuckets = 0;
        bool listed = false;
    };
    static_assert(writeTimeBuckets <= 64, "a bit for each bucket");

    explicit DispatchStats(SharedPluginSet plugins);
    DispatchStats(const DispatchStats&) = delete;
    DispatchStats& operator=(const DispatchStats&) = delete;

    // The set these figures are of; slot i is its plugin i.
    const SharedPluginSet& plugins() const { return set; }
    size_t size() const { return owned.size(); }

    // ---- the dispatch thread ----
    Figures& own(size_t slot) { return owned[slot]; }
    // The slot of the plugin with this ID, or the last one.
    size_t slotOf(uint32_t id) const;
    // The slot's figures changed since the last publication: it is copied
    // at the next one. A run of hundreds of plugins of which a few take
    // messages publishes those few.
    void changed(Figures& figures)
    {
        if (figures.listed)
            return;
        figures.listed = true;
        changedSlots.push_back(static_cast<uint32_t>(&figures - owned.data()));
    }
    // Copies the counts, and the buckets that changed, of the slots listed
    // as changed, for the readers.
    void publish();

    // ---- any thread ----
    // Copies the last publication.
    std::vector<Figures> read() const;

private:
    static constexpr size_t plainWords = 6;  // the counters before the buckets
    static constexpr size_t words = plainWords + writeTimeBuckets;

    const SharedPluginSet set;
    std::vector<Figures> owned;
    std::vector<uint32_t> ids;  // in slot order
    // Listed once each: room for every slot is reserved at the start, so
    // listing one never allocates.
    std::vector<uint32_t> changedSlots;

    // Odd while a publication is being written.
    std::atomic<uint32_t> sequence{0};
    std::unique_ptr<std::atomic<uint64_t>[]> published;  // words per slot
};
