/*
 * Turns one statistics snapshot into two texts. One is the Prometheus text format, built family by
 * family through the Family helper; the other is a JSON document built with small field writers.
 * Both append to one reserved string in a fixed order and read nothing but the snapshot; the JSON
 * also takes its quantiles from histogramQuantile. Label values and JSON strings are escaped here,
 * so a plugin file name with quotes, backslashes or control bytes keeps both outputs parseable.
 */
#include "renderings.h"

#include <cinttypes>
#include <cstdio>

#include "percentile.h"

namespace {

// One metric family: its HELP and TYPE lines, then its samples.
class Family {
public:
    // The HELP and TYPE lines are written as soon as the family is made, so every sample written
    // through it follows them. It keeps a reference to out and the name pointer, so it must not
    // outlive either. A temporary Family followed by one .sample() call writes a complete
    // one-sample family in a single statement.
    Family(std::string& out, const char* name, const char* type, const char* help)
        : out(out), name(name)
    {
        out += "# HELP ";
        out += name;
        out += ' ';
        out += help;
        out += "\n# TYPE ";
        out += name;
        out += ' ';
        out += type;
        out += '\n';
    }
    // `labels`: already rendered, without braces; may be empty.
    void sample(const std::string& labels, uint64_t value, const char* suffix = "")
    {
        char number[32];
        // PRIu64 matches uint64_t whatever its underlying type, and 32 bytes hold the 20 digits of
        // its largest value.
        std::snprintf(number, sizeof number, "%" PRIu64, value);
        line(labels, number, suffix);
    }
    void sample(const std::string& labels, int64_t value)
    {
        char number[32];
        // This overload is chosen for int64_t values; PRId64 prints a minus sign for negative
        // ones.
        std::snprintf(number, sizeof number, "%" PRId64, value);
        line(labels, number, "");
    }
    void sample(const std::string& labels, double value, const char* suffix = "")
    {
        char number[40];
        // %.9g keeps at most nine significant digits and switches to exponent form for large or
        // tiny values (0.0000012 prints as 1.2e-06), which the text format accepts.
        std::snprintf(number, sizeof number, "%.9g", value);
        line(labels, number, suffix);
    }

private:
    void line(const std::string& labels, const char* value, const char* suffix)
    {
        // A line is the name, an optional suffix such as _bucket, optional {labels}, a space and
        // the value, for example orvserver_plugin_write_seconds_count{plugin="x"} 12.
        out += name;
        out += suffix;
        if (!labels.empty()) {
            out += '{';
            out += labels;
            out += '}';
        }
        out += ' ';
        out += value;
        out += '\n';
    }
    std::string& out;
    const char* name;
};

// Backslash and double quote get a backslash in front, and a newline becomes the two characters
// backslash and n, as label values in the text format require; every other byte passes unchanged.
std::string labelValue(const char* text)
{
    std::string escaped;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == '\\' || *c == '"')
            escaped += '\\';
        if (*c == '\n') {
            escaped += "\\n";
            continue;
        }
        escaped += *c;
    }
    return escaped;
}

std::string pluginLabel(const OrvPluginStats& p)
{
    return "plugin=\"" + labelValue(p.file) + "\"";
}

// These names are indexed by refusal slot r, in the order of postsRefused, and become the result
// label of orvserver_plugin_posts_total. The JSON keys these slots by orvStatsRefusalResult(r)
// instead.
const char* const refusalNames[ORV_STATS_REFUSALS] = {
    "reply_refused", "bus_stopped", "no_stream", "stream_overrun", "throttled", "no_memory"};

}  // namespace

std::string renderMetrics(const OrvStats& s)
{
    std::string out;
    // Sized up front from the plugin count, so the many small appends rarely reallocate.
    out.reserve(8192 + s.pluginCount * 4096);
    Family(out, "orvserver_uptime_seconds", "gauge", "Seconds since the core started.")
        .sample("", static_cast<double>(s.process.uptimeMs) / 1000.0);
    Family(out, "orvserver_resident_memory_bytes", "gauge", "Resident set size of the process.")
        .sample("", s.process.rssBytes);
    Family(out, "orvserver_threads", "gauge", "Threads of the process.").sample("", s.process.threads);

    Family(out, "orvserver_queue_depth", "gauge", "Messages waiting for the dispatch thread.")
        .sample("", s.bus.queueDepth);
    Family(out, "orvserver_queue_peak", "gauge", "The most messages queued at once since the start.")
        .sample("", s.bus.queuePeak);
    Family(out, "orvserver_messages_posted_total", "counter", "Messages queued on the bus.")
        .sample("", s.bus.posted);
    Family(out, "orvserver_posted_bytes_total", "counter", "Payload bytes of the messages queued.")
        .sample("", s.bus.postedBytes);
    Family(out, "orvserver_messages_delivered_total", "counter",
           "Messages the dispatch thread has offered to every receiver.")
        .sample("", s.bus.delivered);
    Family(out, "orvserver_backlog_warnings_total", "counter", "Bus backlog warnings logged.")
        .sample("", s.bus.backlogWarnings);
    Family(out, "orvserver_held_payloads", "gauge", "Holds on payloads kept by receivers.")
        .sample("", s.bus.holds);
    Family(out, "orvserver_held_bytes", "gauge", "Bytes of the payloads kept by receivers.")
        .sample("", s.bus.heldBytes);
    Family(out, "orvserver_call_threads", "gauge", "Plugin call threads alive.")
        .sample("", s.bus.callThreads);
    Family(out, "orvserver_call_threads_peak", "gauge", "The most call threads alive at once.")
        .sample("", s.bus.callThreadsPeak);
    Family(out, "orvserver_streams_open", "gauge", "Video sources whose stream is open.")
        .sample("", s.bus.streamsOpen);
    {
        // A named Family in its own block puts several samples under one HELP and TYPE; the
        // block's end closes the family before the next one starts.
        Family f(out, "orvserver_frames_refused_total", "counter", "Video frames the stream gate refused.");
        f.sample("reason=\"no_key_frame\"", s.bus.framesNoKey);
        f.sample("reason=\"overrun\"", s.bus.framesOverrun);
        f.sample("reason=\"throttled\"", s.bus.framesThrottled);
    }

    // The booleans are widened to uint64_t so they print as 0 or 1. Without the cast, a bool would
    // match the uint64_t, int64_t and double overloads equally.
    Family(out, "orvserver_throttling_enabled", "gauge", "1 unless core.xml switched throttling off.")
        .sample("", uint64_t(s.supervision.throttlingEnabled));
    Family(out, "orvserver_throttling", "gauge", "1 while video frames are throttled.")
        .sample("", uint64_t(s.supervision.throttling));
    Family(out, "orvserver_throttling_since_seconds", "gauge",
           "Seconds since the epoch throttling began; 0 when off.")
        .sample("", s.supervision.throttlingSince);
    Family(out, "orvserver_heap_bytes", "gauge", "The last heap sample.")
        .sample("", s.supervision.heapBytes);
    Family(out, "orvserver_heap_limit_bytes", "gauge", "Heap size over which video is throttled.")
        .sample("", s.supervision.heapLimit);
    Family(out, "orvserver_clock_jumps_total", "counter", "Wall clock jumps the core told.")
        .sample("", s.supervision.clockJumps);

    const OrvPluginStats* plugins = s.plugins;
    const uint32_t n = s.pluginCount;
    {
        Family f(out, "orvserver_plugin_info", "gauge", "One per plugin: its ID and Open result.");
        for (uint32_t i = 0; i < n; ++i) {
            char extra[64];
            // Adds the ID as eight upper-case hex digits and the Open result in decimal to the
            // plugin label; an ID of 42 gives id="0x0000002A". 64 bytes hold the longest such
            // text, and the sample value is always 1.
            std::snprintf(extra, sizeof extra, ",id=\"0x%08" PRIX32 "\",open_result=\"%" PRId32 "\"",
                          plugins[i].id, plugins[i].openResult);
            f.sample(pluginLabel(plugins[i]) + extra, uint64_t(1));
        }
    }
    // Writes one family with one sample per plugin, taken from the uint64_t member that the
    // pointer-to-member names, so the simple per-plugin counters and gauges share one loop.
    auto perPlugin = [&](const char* name, const char* type, const char* help,
                         uint64_t OrvPluginStats::*field) {
        Family f(out, name, type, help);
        for (uint32_t i = 0; i < n; ++i)
            f.sample(pluginLabel(plugins[i]), plugins[i].*field);
    };
    perPlugin("orvserver_plugin_writes_total", "counter", "Write deliveries.", &OrvPluginStats::writes);
    perPlugin("orvserver_plugin_notices_total", "counter", "IOCTL notices delivered.",
              &OrvPluginStats::notices);
    perPlugin("orvserver_plugin_retained_total", "counter", "Deliveries answered with retain.",
              &OrvPluginStats::retained);
    {
        Family f(out, "orvserver_plugin_write_seconds", "histogram",
                 "Time in Write (sampled; each timed Write counts for the messages it stands for).");
        for (uint32_t i = 0; i < n; ++i) {
            const OrvPluginStats& p = plugins[i];
            const std::string label = pluginLabel(p);
            uint64_t cumulative = 0;
            // The counts are cumulative, as the histogram type needs: each le line counts the
            // Writes in its own bucket and all buckets below it. The loop stops one short of the
            // last bucket, which has no bound and is counted only under +Inf. For example, buckets
            // {2, 3, 0, ..., 1} print le values 2, 5, 5, ..., then +Inf 6.
            for (unsigned b = 0; b + 1 < ORV_STATS_WRITE_BUCKETS; ++b) {
                cumulative += p.writeBuckets[b];
                char le[40];
                // The bound is held in nanoseconds and printed in seconds.
                std::snprintf(le, sizeof le, ",le=\"%.9g\"",
                              static_cast<double>(orvStatsWriteBound(b)) / 1e9);
                f.sample(label + le, cumulative, "_bucket");
            }
            cumulative += p.writeBuckets[ORV_STATS_WRITE_BUCKETS - 1];
            f.sample(label + ",le=\"+Inf\"", cumulative, "_bucket");
            // _count reuses the +Inf total, so the two always agree; _sum is the total Write time
            // converted to seconds.
            f.sample(label, static_cast<double>(p.writeTimeNs) / 1e9, "_sum");
            f.sample(label, cumulative, "_count");
        }
    }
    {
        Family f(out, "orvserver_plugin_reads_total", "counter", "Read calls by what became of them.");
        for (uint32_t i = 0; i < n; ++i) {
            const std::string label = pluginLabel(plugins[i]);
            f.sample(label + ",state=\"started\"", plugins[i].readsStarted);
            f.sample(label + ",state=\"finished\"", plugins[i].readsFinished);
            f.sample(label + ",state=\"refused\"", plugins[i].readsRefused);
        }
    }
    perPlugin("orvserver_plugin_held_payloads", "gauge", "Payloads the plugin keeps.",
              &OrvPluginStats::heldNow);
    perPlugin("orvserver_plugin_held_bytes", "gauge", "Bytes of the payloads the plugin keeps.",
              &OrvPluginStats::heldBytes);
    perPlugin("orvserver_plugin_releases_total", "counter", "Releases that freed a hold.",
              &OrvPluginStats::releases);
    {
        Family f(out, "orvserver_plugin_posts_total", "counter", "Ordinary posts by their result.");
        for (uint32_t i = 0; i < n; ++i) {
            const std::string label = pluginLabel(plugins[i]);
            f.sample(label + ",result=\"accepted\"", plugins[i].postsAccepted);
            // Every refusal slot gets a series, even at zero, so the same set of series appears on
            // every scrape.
            for (unsigned r = 0; r < ORV_STATS_REFUSALS; ++r)
                f.sample(label + ",result=\"" + refusalNames[r] + "\"", plugins[i].postsRefused[r]);
        }
    }
    perPlugin("orvserver_plugin_posted_bytes_total", "counter", "Payload bytes of accepted posts.",
              &OrvPluginStats::bytesPosted);
    return out;
}

// Double quote and backslash are escaped with a backslash. Every byte below 0x20 becomes a
// backslash-u escape with four lower-case hex digits; for example, a newline becomes backslash
// followed by u000a. Bytes from 0x20 up, non-ASCII included, are copied as they are.
std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

namespace {

// Each field writer formats "name":value into a 64-byte buffer and adds a trailing comma unless
// comma is false, which the last field of every object must pass. Names are not escaped, so they
// must be plain identifiers short enough for the buffer.
void field(std::string& out, const char* name, uint64_t value, bool comma = true)
{
    char text[64];
    std::snprintf(text, sizeof text, "\"%s\":%" PRIu64 "%s", name, value, comma ? "," : "");
    out += text;
}

void fieldSigned(std::string& out, const char* name, int64_t value, bool comma = true)
{
    char text[64];
    std::snprintf(text, sizeof text, "\"%s\":%" PRId64 "%s", name, value, comma ? "," : "");
    out += text;
}

// A negative value, which histogramQuantile returns for an empty histogram, becomes JSON null; any
// other value prints with %.9g.
void fieldSeconds(std::string& out, const char* name, double value, bool comma = true)
{
    char text[64];
    if (value < 0)
        std::snprintf(text, sizeof text, "\"%s\":null%s", name, comma ? "," : "");
    else
        std::snprintf(text, sizeof text, "\"%s\":%.9g%s", name, value, comma ? "," : "");
    out += text;
}

}  // namespace

std::string renderStatusJson(const OrvStats& s)
{
    std::string out;
    out.reserve(4096 + s.pluginCount * 1024);
    out += "{\"version\":";
    out += std::to_string(s.header.version);
    out += ",\"process\":{";
    fieldSigned(out, "now", s.process.now);
    fieldSigned(out, "startedAt", s.process.startedAt);
    field(out, "uptimeMs", s.process.uptimeMs);
    field(out, "rssBytes", s.process.rssBytes);
    // This last field of the object passes false so no comma precedes the closing brace; adding a
    // field after it means moving the flag.
    field(out, "threads", s.process.threads, false);
    out += "},\"bus\":{";
    field(out, "queueDepth", s.bus.queueDepth);
    field(out, "queuePeak", s.bus.queuePeak);
    field(out, "posted", s.bus.posted);
    field(out, "postedBytes", s.bus.postedBytes);
    field(out, "delivered", s.bus.delivered);
    field(out, "backlogWarnings", s.bus.backlogWarnings);
    field(out, "holds", s.bus.holds);
    field(out, "heldBytes", s.bus.heldBytes);
    field(out, "callThreads", s.bus.callThreads);
    field(out, "callThreadsPeak", s.bus.callThreadsPeak);
    field(out, "streamsOpen", s.bus.streamsOpen);
    field(out, "framesNoKey", s.bus.framesNoKey);
    field(out, "framesOverrun", s.bus.framesOverrun);
    field(out, "framesThrottled", s.bus.framesThrottled, false);
    out += "},\"supervision\":{";
    field(out, "throttlingEnabled", s.supervision.throttlingEnabled);
    field(out, "throttling", s.supervision.throttling);
    fieldSigned(out, "throttlingSince", s.supervision.throttlingSince);
    field(out, "heapBytes", s.supervision.heapBytes);
    fieldSigned(out, "heapSampledAt", s.supervision.heapSampledAt);
    field(out, "heapLimit", s.supervision.heapLimit);
    field(out, "clockJumps", s.supervision.clockJumps, false);
    out += "},\"pluginsLoaded\":";
    out += std::to_string(s.pluginsLoaded);
    out += ",\"plugins\":[";
    for (uint32_t i = 0; i < s.pluginCount; ++i) {
        const OrvPluginStats& p = s.plugins[i];
        if (i != 0)
            out += ',';
        out += "{\"file\":";
        out += jsonString(p.file);
        out += ',';
        field(out, "id", p.id);
        fieldSigned(out, "openResult", p.openResult);
        field(out, "writes", p.writes);
        field(out, "notices", p.notices);
        field(out, "retained", p.retained);
        fieldSeconds(out, "writeP50Seconds", histogramQuantile(p.writeBuckets, 0.5));
        fieldSeconds(out, "writeP99Seconds", histogramQuantile(p.writeBuckets, 0.99));
        field(out, "writeTimeCount", p.writeTimeCount);
        field(out, "writeTimeNs", p.writeTimeNs);
        field(out, "readsStarted", p.readsStarted);
        field(out, "readsFinished", p.readsFinished);
        field(out, "readsRefused", p.readsRefused);
        field(out, "heldNow", p.heldNow);
        field(out, "heldBytes", p.heldBytes);
        field(out, "releases", p.releases);
        field(out, "postsAccepted", p.postsAccepted);
        field(out, "bytesPosted", p.bytesPosted);
        // The keys are orvStatsRefusalResult(r) written as quoted decimals, since JSON keys must
        // be strings. The first key has no leading comma, and the bytesPosted field before this
        // supplies the comma that separates them.
        out += "\"postsRefused\":{";
        for (unsigned r = 0; r < ORV_STATS_REFUSALS; ++r) {
            char text[48];
            std::snprintf(text, sizeof text, "%s\"%d\":%" PRIu64, r == 0 ? "" : ",",
                          orvStatsRefusalResult(r), p.postsRefused[r]);
            out += text;
        }
        out += "}}";
    }
    out += "]}";
    return out;
}
