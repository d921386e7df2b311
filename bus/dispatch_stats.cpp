#include "bus/dispatch_stats.h"

#include <algorithm>
#include <thread>

DispatchStats::DispatchStats(SharedPluginSet plugins)
    : set(plugins ? std::move(plugins) : std::make_shared<const PluginSet>()),
      owned(set->size() + 1)
{
    ids.reserve(set->size());
    changedSlots.reserve(owned.size());
    for (const PluginRecord& record : *set)
        ids.push_back(record.info.id);
    const size_t count = owned.size() * words;
    published.reset(new std::atomic<uint64_t>[count]);
    for (size_t i = 0; i < count; ++i)
        published[i].store(0, std::memory_order_relaxed);
}

size_t DispatchStats::slotOf(uint32_t id) const
{
    // A handful of plugins: a scan, made only when the source changes.
    const auto it = std::find(ids.begin(), ids.end(), id);
    return static_cast<size_t>(it - ids.begin());
}

void DispatchStats::publish()
{
    // A seqlock: odd, the words, even again. Only this thread writes, so a
    // plain load of the counter suffices. Each word is stored with release
    // (a plain store on x86): a reader that sees a word of this
    // publication also sees the counter odd when it looks again. (No
    // fences: the thread sanitizer does not follow them.)
    const uint32_t s = sequence.load(std::memory_order_relaxed);
    sequence.store(s + 1, std::memory_order_relaxed);
    constexpr auto word = std::memory_order_release;
    for (const uint32_t slot : changedSlots) {
        Figures& f = owned[slot];
        f.listed = false;
        std::atomic<uint64_t>* out = &published[slot * words];
        out[0].store(f.writes, word);
        out[1].store(f.notices, word);
        out[2].store(f.retained, word);
        out[3].store(f.accepted, word);
        out[4].store(f.bytes, word);
        out[5].store(f.writeTimeNs, word);
        for (uint64_t changed = f.changedBuckets; changed != 0; changed &= changed - 1) {
            const size_t i = static_cast<size_t>(__builtin_ctzll(changed));
            out[plainWords + i].store(f.writeBuckets[i], word);
        }
        f.changedBuckets = 0;
    }
    changedSlots.clear();
    sequence.store(s + 2, std::memory_order_release);
}

std::vector<DispatchStats::Figures> DispatchStats::read() const
{
    std::vector<Figures> copy(owned.size());
    // Each word loaded with acquire (a plain load on x86), so that the
    // counter's second look comes after them.
    constexpr auto word = std::memory_order_acquire;
    for (;;) {
        const uint32_t before = sequence.load(std::memory_order_acquire);
        if (before % 2 == 0) {
            for (size_t slot = 0; slot < copy.size(); ++slot) {
                Figures& f = copy[slot];
                const std::atomic<uint64_t>* in = &published[slot * words];
                f.writes = in[0].load(word);
                f.notices = in[1].load(word);
                f.retained = in[2].load(word);
                f.accepted = in[3].load(word);
                f.bytes = in[4].load(word);
                f.writeTimeNs = in[5].load(word);
                for (size_t i = 0; i < writeTimeBuckets; ++i)
                    f.writeBuckets[i] = in[plainWords + i].load(word);
            }
            if (sequence.load(std::memory_order_relaxed) == before)
                return copy;
        }
        std::this_thread::yield();
    }
}
