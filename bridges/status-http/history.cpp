/*
 * Keeps a bounded series of samples derived from successive statistics snapshots: add turns each
 * snapshot into rates against the previous one and a p99 Write time per plugin, and json
 * serialises the samples newer than a given time. A change of startedAt discards the series, and
 * the first snapshot of a run only primes previous.
 */
#include "history.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "percentile.h"
#include "renderings.h"

void History::add(const OrvStats& s)
{
    if (s.process.startedAt != startedAt) {
        // Another start of the core: its counters began again.
        samples.clear();
        previous.reset();
        startedAt = s.process.startedAt;
    }
    names.clear();
    for (uint32_t i = 0; i < s.pluginCount; ++i)
        names.push_back(s.plugins[i].file);

    Sample sample{};
    // Milliseconds since the epoch, from the core's monotonic uptime: one
    // sample a second never shares its time with the one before.
    sample.t = s.process.startedAt * 1000 + static_cast<int64_t>(s.process.uptimeMs);
    sample.depth = s.bus.queueDepth;
    sample.heldBytes = s.bus.heldBytes;
    sample.heap = s.supervision.heapBytes;
    sample.limit = s.supervision.heapLimit;
    sample.throttling = s.supervision.throttling;
    sample.clockJumps = s.supervision.clockJumps;
    sample.p99.assign(s.pluginCount, -1);
    // Rates are computed only with a previous snapshot and a strictly larger uptime; e.g. posted
    // rising by 500 over 2000 ms gives 250 a second.
    if (previous && s.process.uptimeMs > previousMs) {
        const double seconds = static_cast<double>(s.process.uptimeMs - previousMs) / 1000.0;
        sample.posted = static_cast<double>(s.bus.posted - previous->bus.posted) / seconds;
        sample.delivered = static_cast<double>(s.bus.delivered - previous->bus.delivered) / seconds;
        // Only plugins present at the same index in both snapshots get a p99; the rest keep -1,
        // which json prints as null.
        for (uint32_t i = 0; i < s.pluginCount && i < previous->pluginCount; ++i) {
            uint64_t delta[ORV_STATS_WRITE_BUCKETS];
            for (unsigned b = 0; b < ORV_STATS_WRITE_BUCKETS; ++b)
                delta[b] = s.plugins[i].writeBuckets[b] - previous->plugins[i].writeBuckets[b];
            sample.p99[i] = histogramQuantile(delta, 0.99);
        }
    }
    const bool first = !previous;
    if (first)
        previous = std::make_unique<OrvStats>();
    // memcpy copies the whole fixed-size OrvStats, plugin array included, into the one heap block
    // reused for every later snapshot.
    std::memcpy(previous.get(), &s, sizeof s);
    previousMs = s.process.uptimeMs;
    // The first look of a run has no rates yet: it only starts the next.
    if (first)
        return;
    samples.push_back(std::move(sample));
    // Oldest samples fall off first once more than keep are held.
    while (samples.size() > keep)
        samples.pop_front();
}

std::string History::json(int64_t since) const
{
    std::string out;
    out.reserve(256 + samples.size() * (96 + names.size() * 12));
    out += "{\"startedAt\":" + std::to_string(startedAt) + ",\"plugins\":[";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i != 0)
            out += ',';
        out += jsonString(names[i]);
    }
    out += "],\"samples\":[";
    bool first = true;
    for (const Sample& s : samples) {
        // Samples at or before since are skipped, so a caller passing the last t it has seen gets
        // only newer ones.
        if (s.t <= since)
            continue;
        char text[256];
        std::snprintf(text, sizeof text,
                      "%s[%" PRId64 ",%.6g,%.6g,%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64
                      ",%" PRIu64 ",%" PRIu64 ",[",
                      first ? "" : ",", s.t, s.posted, s.delivered, s.depth, s.heldBytes, s.heap,
                      s.limit, s.throttling, s.clockJumps);
        out += text;
        for (size_t i = 0; i < s.p99.size(); ++i) {
            if (s.p99[i] < 0)
                std::snprintf(text, sizeof text, "%snull", i == 0 ? "" : ",");
            else
                std::snprintf(text, sizeof text, "%s%.6g", i == 0 ? "" : ",", s.p99[i]);
            out += text;
        }
        out += "]]";
        first = false;
    }
    out += "]}";
    return out;
}
