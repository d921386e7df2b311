/*
 * Fills an OrvStats from whichever sources are given: the process figures always, the supervision
 * figures when a SupervisionStats is set, and the bus figures when a Bus is set. Plugin rows come
 * only when the bus statistics carry a dispatch; row i joins the set's record i with entry i of
 * the bus's delivered, counted, heldNow and heldBytes arrays, so those arrays must be indexed like
 * the set. At most ORV_STATS_MAX_PLUGINS rows are written, while pluginsLoaded counts the whole
 * set.
 */
#include "core/statistics.h"

#include <cstring>
#include <ctime>

#include "bus/file_names.h"
#include "core/process_figures.h"

namespace {

// The name as log texts show it, in UTF-8, cut to fit at a character's
// start.
void copyName(const wxString& name, char (&out)[ORV_STATS_NAME_SIZE])
{
    const wxString shown = shownFileName(name);
    const wxScopedCharBuffer utf8 = shown.utf8_str();
    // When the name does not fit, the cut steps back over UTF-8 continuation bytes (10xxxxxx):
    // with an 8-byte out and a two-byte character in bytes 6 and 7, length goes from 7 to 6 and
    // bytes 0 to 5 are kept.
    size_t length = std::strlen(utf8.data());
    if (length >= sizeof out) {
        length = sizeof out - 1;
        while (length > 0 && (static_cast<unsigned char>(utf8.data()[length]) & 0xC0) == 0x80)
            --length;
    }
    std::memcpy(out, utf8.data(), length);
    out[length] = '\0';
}

void composePlugin(const PluginRecord& record, const DispatchStats::Figures& delivered,
                   const PluginCounters::Row& counted, uint64_t heldNow, uint64_t heldBytes,
                   OrvPluginStats& out)
{
    copyName(record.fileName, out.file);
    out.id = record.info.id;
    out.openResult = record.openResult;
    out.writes = delivered.writes;
    out.notices = delivered.notices;
    out.retained = delivered.retained;
    // writeTimeCount is the sum of the buckets: buckets holding 3, 5 and 0 give 8.
    uint64_t timed = 0;
    for (size_t i = 0; i < writeTimeBuckets; ++i) {
        out.writeBuckets[i] = delivered.writeBuckets[i];
        timed += delivered.writeBuckets[i];
    }
    out.writeTimeCount = timed;
    out.writeTimeNs = delivered.writeTimeNs;
    out.readsStarted = counted.counts[PluginCounters::ReadsStarted];
    out.readsFinished = counted.counts[PluginCounters::ReadsFinished];
    out.readsRefused = counted.counts[PluginCounters::ReadsRefused];
    out.heldNow = heldNow;
    out.heldBytes = heldBytes;
    out.releases = counted.counts[PluginCounters::Releases];
    out.postsAccepted = delivered.accepted;
    out.bytesPosted = delivered.bytes;
    // Refusal counters are read from RefusedReply onward, so they must stay consecutive and in the
    // order of postsRefused.
    for (size_t i = 0; i < ORV_STATS_REFUSALS; ++i)
        out.postsRefused[i] = counted.counts[PluginCounters::RefusedReply + i];
}

}  // namespace

void composeStatistics(const StatisticsSources& sources, OrvStats& out)
{
    // The header is saved across the memset, which clears everything else; any section whose
    // source is null stays zero.
    const CallHeader header = out.header;
    std::memset(&out, 0, sizeof out);
    out.header = header;

    OrvProcessStats& process = out.process;
    process.now = static_cast<int64_t>(std::time(nullptr));
    process.startedAt = sources.startedAt;
    // Uptime stays zero until a start time is recorded.
    if (sources.startedAt != 0)
        process.uptimeMs = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - sources.startedSteady).count());
    const ProcessFigures kernel = readProcessFigures();
    process.rssBytes = kernel.rssBytes;
    process.threads = kernel.threads;

    if (sources.supervision != nullptr) {
        const SupervisionStats::Figures s = sources.supervision->read();
        OrvSupervisionStats& supervision = out.supervision;
        supervision.throttlingEnabled = s.enabled ? 1 : 0;
        supervision.throttling = s.throttling ? 1 : 0;
        supervision.throttlingSince = s.throttlingSince;
        supervision.heapBytes = s.heapBytes;
        supervision.heapSampledAt = s.heapSampledAt;
        supervision.heapLimit = s.heapLimit;
        supervision.clockJumps = s.clockJumps;
    }

    if (sources.bus == nullptr)
        return;
    const BusStatistics b = sources.bus->statistics();
    OrvBusStats& bus = out.bus;
    bus.queueDepth = b.queue.depth;
    bus.queuePeak = b.queue.totals.peak;
    bus.posted = b.queue.totals.posted;
    bus.postedBytes = b.queue.totals.postedBytes;
    bus.delivered = b.queue.totals.delivered;
    bus.backlogWarnings = b.queue.totals.warnings;
    bus.holds = b.holds.holds;
    bus.heldBytes = b.holds.bytes;
    bus.callThreads = b.calls.live;
    bus.callThreadsPeak = b.calls.peak;
    bus.streamsOpen = b.streams.open;
    bus.framesNoKey = b.streams.noKey;
    bus.framesOverrun = b.streams.overrun;
    bus.framesThrottled = b.streams.throttled;

    if (!b.dispatch)
        return;
    const PluginSet& set = *b.dispatch->plugins();
    out.pluginsLoaded = static_cast<uint32_t>(set.size());
    // The row count is capped: a set of 20 against a cap of 16 writes 16 rows and still reports 20
    // loaded.
    const size_t shown = set.size() < ORV_STATS_MAX_PLUGINS ? set.size() : ORV_STATS_MAX_PLUGINS;
    for (size_t i = 0; i < shown; ++i)
        composePlugin(set[i], b.delivered[i], b.counted[i], b.heldNow[i], b.heldBytes[i],
                      out.plugins[i]);
    out.pluginCount = static_cast<uint32_t>(shown);
}
