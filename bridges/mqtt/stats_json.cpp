/*
 * Builds the JSON by plain string appends: each field goes through put or putSigned with a
 * trailing comma, and close then turns the last comma of an object or array into its closing
 * bracket, or appends the bracket when there was none. Plugin file names are the only strings and
 * are escaped by quoted; plugins are capped at ORV_STATS_MAX_PLUGINS whatever pluginCount says.
 */
#include "stats_json.h"

#include <cinttypes>
#include <cstdio>

namespace {

// `"name":value,` for each pair; the caller closes the object.
void put(std::string& out, const char* name, uint64_t value)
{
    char text[64];
    // PRIu64 keeps the format right for uint64_t whatever size long has on the platform.
    std::snprintf(text, sizeof text, "\"%s\":%" PRIu64 ",", name, value);
    out += text;
}

void putSigned(std::string& out, const char* name, int64_t value)
{
    char text[64];
    std::snprintf(text, sizeof text, "\"%s\":%" PRId64 ",", name, value);
    out += text;
}

void close(std::string& out, char bracket)
{
    // An empty object leaves its opening brace as the last character, so the bracket is appended
    // and the object comes out as {} without losing its brace.
    if (!out.empty() && out.back() == ',')
        out.back() = bracket;
    else
        out += bracket;
}

std::string quoted(const char* text)
{
    std::string out = "\"";
    for (const char* c = text; *c != '\0'; ++c) {
        const unsigned char u = static_cast<unsigned char>(*c);
        if (*c == '"' || *c == '\\') {
            out += '\\';
            out += *c;
        } else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += *c;
        }
    }
    return out + "\"";
}

}  // namespace

std::string statsJson(const OrvStats& s)
{
    std::string out = "{\"version\":" + std::to_string(s.header.version) + ",\"process\":{";
    putSigned(out, "now", s.process.now);
    putSigned(out, "startedAt", s.process.startedAt);
    put(out, "uptimeMs", s.process.uptimeMs);
    put(out, "rssBytes", s.process.rssBytes);
    put(out, "threads", s.process.threads);
    close(out, '}');
    out += ",\"bus\":{";
    put(out, "queueDepth", s.bus.queueDepth);
    put(out, "queuePeak", s.bus.queuePeak);
    put(out, "posted", s.bus.posted);
    put(out, "postedBytes", s.bus.postedBytes);
    put(out, "delivered", s.bus.delivered);
    put(out, "backlogWarnings", s.bus.backlogWarnings);
    put(out, "holds", s.bus.holds);
    put(out, "heldBytes", s.bus.heldBytes);
    put(out, "callThreads", s.bus.callThreads);
    put(out, "callThreadsPeak", s.bus.callThreadsPeak);
    put(out, "streamsOpen", s.bus.streamsOpen);
    put(out, "framesNoKey", s.bus.framesNoKey);
    put(out, "framesOverrun", s.bus.framesOverrun);
    put(out, "framesThrottled", s.bus.framesThrottled);
    close(out, '}');
    out += ",\"supervision\":{";
    put(out, "throttlingEnabled", s.supervision.throttlingEnabled);
    put(out, "throttling", s.supervision.throttling);
    putSigned(out, "throttlingSince", s.supervision.throttlingSince);
    put(out, "heapBytes", s.supervision.heapBytes);
    putSigned(out, "heapSampledAt", s.supervision.heapSampledAt);
    put(out, "heapLimit", s.supervision.heapLimit);
    put(out, "clockJumps", s.supervision.clockJumps);
    close(out, '}');
    out += ",\"pluginsLoaded\":" + std::to_string(s.pluginsLoaded) + ",\"plugins\":[";
    for (uint32_t i = 0; i < s.pluginCount && i < ORV_STATS_MAX_PLUGINS; ++i) {
        const OrvPluginStats& p = s.plugins[i];
        out += "{\"file\":" + quoted(p.file) + ",";
        put(out, "id", p.id);
        putSigned(out, "openResult", p.openResult);
        put(out, "writes", p.writes);
        put(out, "notices", p.notices);
        put(out, "retained", p.retained);
        put(out, "writeTimeCount", p.writeTimeCount);
        put(out, "writeTimeNs", p.writeTimeNs);
        put(out, "readsStarted", p.readsStarted);
        put(out, "readsFinished", p.readsFinished);
        put(out, "readsRefused", p.readsRefused);
        put(out, "heldNow", p.heldNow);
        put(out, "heldBytes", p.heldBytes);
        put(out, "releases", p.releases);
        put(out, "postsAccepted", p.postsAccepted);
        put(out, "bytesPosted", p.bytesPosted);
        out += "\"postsRefused\":{";
        // Refusal counters are keyed by orvStatsRefusalResult(r) printed as a decimal, since JSON
        // keys must be strings.
        for (unsigned r = 0; r < ORV_STATS_REFUSALS; ++r) {
            char name[16];
            std::snprintf(name, sizeof name, "%d", orvStatsRefusalResult(r));
            put(out, name, p.postsRefused[r]);
        }
        close(out, '}');
        out += ",\"writeBuckets\":[";
        // Buckets form a plain array in index order, so index i matches the bound
        // orvStatsWriteBound(i).
        for (unsigned b = 0; b < ORV_STATS_WRITE_BUCKETS; ++b) {
            out += std::to_string(p.writeBuckets[b]);
            out += ',';
        }
        close(out, ']');
        // Each plugin object is followed by a comma that the close on the plugins array replaces
        // with its bracket, so an empty plugin list prints as [].
        out += "},";
    }
    close(out, ']');
    out += '}';
    return out;
}
