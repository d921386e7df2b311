// The bus beside its peers. Runs the same workloads through orvserver's real
// Core (receiver plugins loaded by the real loader, posts through
// CoreCallback), a plain mutex bus and ZeroMQ over inproc, with the
// malloc + memcpy + free floor of the one payload copy, in interleaved
// repetitions; then a request flood in child processes (request_flood).
// Prints one table of orvserver's figures with their ratios to each peer
// (medians over the repetitions), the peers' own figures, and the flood.
//
//   build/x86_64/bench/bus_bench [--quick] [--reps N] [--no-flood]
//                                [--rows base|growth|all]
//                                [--payload BYTES] [--receivers N] [--posters N]
//
// The base rows cross every payload with 1 and 16 receivers and 1 and 2
// posters. The growth rows show how the cost of a delivery grows: 64
// receivers; 4 receivers among 196 plugins that match nothing, beside the
// same 4 alone; 1,000 video sources through the stream gate, beside one;
// posters that fill a fresh buffer for each message, beside the base rows'
// posters that reuse one.
//
// --quick (or ORV_BENCH_QUICK=1 in the environment) runs one repetition of
// a tenth of the messages and a short flood, for a smoke run. Exits
// non-zero when a run goes wrong (a refused post, a lost or damaged
// message); a flood child that dies is a figure, not a failure.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <wx/init.h>

#include "bench_run.h"
#include "machine_stalls.h"
#include "orv_bus.h"
#include "plain_bus.h"
#include "plugin_folder.h"
#include "support/child_process.h"
#ifdef ORV_BENCH_WITH_ZMQ
#include "zmq_bus.h"
#endif

// Gives the board shared by every bus a C name and default visibility, so its unmangled symbol is
// not hidden by the visibility settings. Each bus and the peer receivers constructed in main are
// handed this same object.
extern "C" __attribute__((visibility("default"))) BenchBoard orvBenchBoard;
BenchBoard orvBenchBoard;

namespace {

#ifndef ORV_BENCH_BUILD
// Used when the build defines no label of its own; the label appears in the table heading and in
// the closing summary line.
#define ORV_BENCH_BUILD "native"
#endif

// The base rows cross these five payloads with both receiver counts and both poster counts: 5 × 2
// × 2 = 20 rows. A payload of 0 gets no copy-floor run and shows "-" in the x copy column.
const uint32_t payloads[] = {0, 64, 4096, 65536, 1048576};
const int receiverCounts[] = {1, 16};
const int posterCounts[] = {1, 2};
// Upper bound only: main sets each row's pace to the lower of this and half the slowest bus's
// median throughput.
const double pacedRate = 10000;  // messages/s of the latency runs, at most
// One request_flood child per entry, in this order, with the value passed as its first argument.
const int floodReadMs[] = {0, 10, 100};
// Passed to each flood child as its fourth argument and quoted in the flood table's heading.
const int floodReaders = 16;

// Indexes systemNames, each Row's Figures and the buses array in main. The order also sets the
// turn rotation in runRows, so SystemCount must stay last.
enum System { Orv, Plain, Zmq, Floor, SystemCount };
const char* const systemNames[SystemCount] = {"orvserver", "plain bus", "ZeroMQ", "copy floor"};

// Defaults run every row and the flood with five repetitions. parseOptions drops reps to 1 under
// quick only while it still equals this default.
struct Options {
    bool quick = false;
    int reps = 5;
    bool flood = true;
    bool baseRows = true;
    bool growthRows = true;
    // Rows restricted to one payload, receiver or poster count; -1: all.
    long payload = -1;
    int receivers = -1;
    int posters = -1;
};

// Throughput runs fill rate and switches with one value per repetition. Paced runs only append to
// latencies. p50 and p99 stay NAN until main computes them after both phases; a system that never
// ran keeps NAN, and the tables print that as n/a.
struct Figures {
    std::vector<double> rate;        // messages/s, one per repetition
    std::vector<double> switches;    // context switches per message
    // Latencies in nanoseconds: every delivery of every repetition, then
    // their percentiles over the whole pool. A latency run is short, and a
    // core of a shared machine sometimes takes far longer to wake for all
    // of one run; pooled, such a run moves the median only a little.
    std::vector<int64_t> latencies;
    double p50 = NAN, p99 = NAN;
};

// Figures for all systems of one workload, indexed by System. pace stays 0 until main derives it
// from the throughput medians, before the latency phase starts.
struct Row {
    Workload workload;
    Figures of[SystemCount];
    double pace = 0;  // messages/s of its latency runs
};

// Flushes stdout first, so table text already printed comes out ahead of the message. The explicit
// flushes are needed because std::_Exit runs no atexit handlers and flushes no stdio buffers.
[[noreturn]] void fail(const std::string& what)
{
    std::fflush(stdout);
    std::fprintf(stderr, "bus_bench: %s\n", what.c_str());
    std::fflush(stderr);
    // Threads of a half-finished run may still be alive: no destructors.
    std::_Exit(1);
}

// Takes its argument by value, so sorting leaves the caller's vector in its original order. With
// an even count it averages the middle two: {1, 3, 5, 7} gives 4. An empty vector gives NAN.
double median(std::vector<double> values)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double percentile(std::vector<int64_t>& values, double p)
{
    if (values.empty())
        return NAN;
    const size_t k = std::min(values.size() - 1, size_t(p * double(values.size())));
    std::nth_element(values.begin(), values.begin() + long(k), values.end());
    return double(values[k]);
}

// The growth rows, beside the base rows' cross of payloads, receivers and
// posters.
std::vector<Workload> growthWorkloads()
{
    // Ten rows in all: four with 64 receivers, two with 4 receivers (without and with idle
    // plugins), two video rows, and two rows of 1 MiB fresh buffers. In each aggregate the first
    // three fields are payload, receivers and posters; the rest keep their defaults.
    std::vector<Workload> rows;
    for (uint32_t payload : {64u, 4096u})
        for (int posters : posterCounts)
            rows.push_back({payload, 64, posters});
    for (int idle : {0, 196}) {
        Workload w{64, 4, 1};
        w.idle = idle;
        rows.push_back(w);
    }
    for (uint32_t sources : {1u, 1000u}) {
        Workload w{4096, 1, 1};
        w.sources = sources;
        rows.push_back(w);
    }
    for (int receivers : receiverCounts) {
        Workload w{1048576, receivers, 2};
        w.fresh = true;
        rows.push_back(w);
    }
    return rows;
}

// What sets a row apart beyond payload, receivers and posters; "-": nothing.
std::string kindOf(const Workload& w)
{
    // Checks idle, then sources, then fresh, and names only the first one that is set. No row
    // built here sets more than one of them.
    if (w.idle != 0)
        return "+" + std::to_string(w.idle) + " idle plugins";
    if (w.sources != 0)
        return "video, " + std::to_string(w.sources) + " source" + (w.sources == 1 ? "" : "s");
    if (w.fresh)
        return "fresh buffers";
    return "-";
}

uint32_t throughputMessages(uint32_t payload, bool quick)
{
    // Fewer messages for bigger payloads keeps each run short. Quick mode takes a tenth, with a
    // floor of 150: the 1500 messages of a 1 MiB row become exactly 150, and 200000 become 20000.
    const uint32_t full = payload <= 64 ? 200000 : payload <= 4096 ? 100000 : payload <= 65536 ? 20000 : 1500;
    return quick ? std::max<uint32_t>(full / 10, 150) : full;
}

// In flight at most: 32 MiB of payload, between 32 and 4096 messages.
uint32_t windowFor(uint32_t payload)
{
    // A payload of 0 counts as 1 byte, so the division is defined and the result clamps to 4096.
    // Worked values: 64 B and 4 KiB both give 4096; 64 KiB gives 512; 1 MiB gives 32.
    const uint32_t byBytes = (32u << 20) / std::max<uint32_t>(payload, 1);
    return std::min<uint32_t>(4096, std::max<uint32_t>(32, byBytes));
}

std::string payloadLabel(uint32_t bytes)
{
    // Uses the largest unit that divides the size exactly. 1048576 gives "1 MiB" and 4096 gives "4
    // KiB", while 1536 stays "1536 B".
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0)
        return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " B";
}

// Output longer than the 64-byte buffer is cut off by snprintf rather than overrunning it.
std::string format(const char* pattern, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// Three significant digits and a k, M or G.
std::string human(double x)
{
    if (std::isnan(x))
        return "n/a";
    const char* unit = "";
    if (x >= 1e9) {
        x /= 1e9;
        unit = " G";
    } else if (x >= 1e6) {
        x /= 1e6;
        unit = " M";
    } else if (x >= 1e3) {
        x /= 1e3;
        unit = " k";
    }
    return format(x >= 100 ? "%.0f" : x >= 10 ? "%.1f" : "%.2f", x) + unit;
}

// Converts nanoseconds to microseconds with the same digit rule as human but adds no unit, because
// the column headers carry "us". For example, 1234 ns prints as "1.23".
std::string micros(double ns)
{
    if (std::isnan(ns))
        return "n/a";
    const double us = ns / 1000;
    return format(us >= 100 ? "%.0f" : us >= 10 ? "%.1f" : "%.2f", us);
}

// Returns n/a when either figure is NaN, for instance a system that never ran, and when the
// denominator is not positive, so no division by zero happens.
std::string ratio(double ours, double theirs)
{
    if (std::isnan(ours) || std::isnan(theirs) || theirs <= 0)
        return "n/a";
    return format("%.2f", ours / theirs);
}

std::string cell(const Row& row, System system, double (*pick)(const Figures&))
{
    return human(pick(row.of[system]));
}

// Rates and switch counts are medians over the repetitions. p50Of and p99Of only read the pooled
// percentiles that main stores after both phases.
double rateOf(const Figures& f) { return median(f.rate); }
double switchesOf(const Figures& f) { return median(f.switches); }
double p50Of(const Figures& f) { return f.p50; }
double p99Of(const Figures& f) { return f.p99; }

// The plugins a core runs with: the rows that share them run on one core.
struct Shape {
    int receivers;
    int idle;
    bool operator==(const Shape& o) const { return receivers == o.receivers && idle == o.idle; }
};

Shape shapeOf(const Workload& w)
{
    return {w.receivers, w.idle};
}

// Adds 1 to rep so the count printed is one-based. The temporary string behind the idle text lives
// until the end of the full expression, so its c_str stays valid for the whole fprintf call.
void progress(const char* phase, int rep, int reps, Shape shape)
{
    std::fprintf(stderr, "bus_bench: %s, repetition %d of %d, %d receiver%s%s\n", phase, rep + 1, reps,
                 shape.receivers, shape.receivers == 1 ? "" : "s",
                 shape.idle != 0 ? (" and " + std::to_string(shape.idle) + " idle plugins").c_str() : "");
    std::fflush(stderr);
}

// Any failed run ends the whole program through fail, with the row's description in the message.
// Throughput divides messages by seconds: 200000 messages in 0.5 s record 400000 msg/s. Paced runs
// only add their latencies and ignore seconds.
void record(Row& row, System system, const RunPlan& plan, RunResult& result, bool paced)
{
    if (!result.error.empty())
        fail(std::string(systemNames[system]) + ", " + payloadLabel(plan.workload.payload) + ", "
             + std::to_string(plan.workload.receivers) + " receivers, "
             + std::to_string(plan.workload.posters) + " posters, " + kindOf(plan.workload) + ": "
             + result.error);
    Figures& f = row.of[system];
    if (paced) {
        f.latencies.insert(f.latencies.end(), result.latencies.begin(), result.latencies.end());
    } else {
        f.rate.push_back(double(plan.messages) / result.seconds);
        f.switches.push_back(result.contextSwitches / double(plan.messages));
    }
}

// Every row of one core shape, each system once per row, in an order that
// turns with the repetition and the row so that no system always runs
// first or last.
void runRows(std::vector<Row>& rows, Shape shape, int rep, bool paced, const Options& options,
             BenchBus* buses[SystemCount])
{
    // Rows of other shapes wait for their own core; main calls this once per shape and repetition.
    for (size_t i = 0; i < rows.size(); ++i) {
        Row& row = rows[i];
        if (!(shapeOf(row.workload) == shape))
            continue;
        RunPlan plan;
        plan.workload = row.workload;
        plan.window = windowFor(row.workload.payload);
        if (paced) {
            // Pace times span, clamped between 250 (100 in quick mode) and 2500 messages. At 10000
            // msg/s and 0.08 s that is 800 messages with 80 of warm-up; a pace of 1000 msg/s gives
            // 80, which is raised to 250.
            plan.rate = row.pace;
            // Short runs, three times as many: the turns of the buses then
            // mix finely with whatever else the machine is doing.
            const double span = options.quick ? 0.03 : 0.08;  // seconds of pacing
            plan.messages = uint32_t(std::min(2500.0, std::max(options.quick ? 100.0 : 250.0, row.pace * span)));
            plan.warmup = plan.messages / 10;
        } else {
            plan.messages = throughputMessages(row.workload.payload, options.quick);
        }
        for (int k = 0; k < SystemCount; ++k) {
            // The starting system shifts by one with each repetition and each row. Row 0 of
            // repetition 0 starts with orvserver, the next row with the plain bus, and repetition
            // 1 of row 0 also starts with the plain bus.
            const System system = System((k + rep + int(i)) % SystemCount);
            // The floor is handled before the null check on buses, because the buses array never
            // holds an entry for it. It runs only in throughput runs with a nonzero payload, and
            // runCopyFloor uses only the workload and message count.
            if (system == Floor) {
                if (paced || row.workload.payload == 0)
                    continue;
                RunResult result = runCopyFloor(plan);
                record(row, Floor, plan, result, false);
                continue;
            }
            // ZeroMQ's entry is null when it is not built. Its Figures then stay empty and print
            // as n/a.
            if (buses[system] == nullptr)
                continue;
            RunResult result = buses[system]->run(plan);
            record(row, system, plan, result, paced);
        }
    }
}

// ---- request flood ----

struct FloodRow {
    int readMs = 0;
    std::map<std::string, std::string> figures;  // from request_flood's line
    std::string verdict;                         // empty: ran to its end, all served
};

// Reads only the first line that contains the marker, from the marker to the end of that line or
// of the output. Every word of the form key=value becomes an entry, and a later duplicate key
// overwrites an earlier one. "request_flood: peak_threads=20" gives one entry, for peak_threads.
std::map<std::string, std::string> parseFigures(const std::string& out)
{
    std::map<std::string, std::string> figures;
    const size_t at = out.find("request_flood:");
    if (at == std::string::npos)
        return figures;
    std::istringstream words(out.substr(at, out.find('\n', at) - at));
    std::string word;
    while (words >> word) {
        const size_t eq = word.find('=');
        if (eq != std::string::npos)
            figures[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return figures;
}

// Returns the whole line that holds the first occurrence. When that is the first line, rfind finds
// no newline and the line starts at 0; an absent needle gives an empty string.
std::string firstLineWith(const std::string& text, const std::string& needle)
{
    const size_t at = text.find(needle);
    if (at == std::string::npos)
        return std::string();
    const size_t begin = text.rfind('\n', at);
    const size_t from = begin == std::string::npos ? 0 : begin + 1;
    return text.substr(from, text.find('\n', at) - from);
}

// The child's limit is the flood's own span plus 240000 (2.0 s gives 242000), which the "4
// minutes" of the verdict reflects. A child that exits with code 0 leaves the verdict empty.
// Otherwise a line with "Internal [" is preferred as the reason, then the child's own marker line.
// The verdict reads "ended with" instead of "died" when figures were printed before the end.
FloodRow runFlood(int readMs, double seconds)
{
    FloodRow row;
    row.readMs = readMs;
    ChildProcess::Options child;
    child.program = programFolder() + "/request_flood";
    char secondsText[32];
    std::snprintf(secondsText, sizeof secondsText, "%.2f", seconds);
    child.argv = {child.program, std::to_string(readMs), secondsText, std::to_string(floodReaders)};
    const ChildRun run = runChild(child, std::string(), int(seconds * 1000) + 240000);
    row.figures = parseFigures(run.out);
    if (run.timedOut) {
        row.verdict = "killed: still running after 4 minutes";
    } else if (!run.exited || run.exitCode != 0) {
        std::string why = firstLineWith(run.err, "Internal [");
        if (why.empty())
            why = firstLineWith(run.err, "request_flood:");
        row.verdict = "died (" + run.how + (why.empty() ? "" : ": " + why) + ")";
        if (!row.figures.empty())
            row.verdict = "ended with " + run.how + (why.empty() ? "" : ": " + why);
    }
    return row;
}

// Returns "-" for a figure the child never printed.
std::string figure(const FloodRow& row, const std::string& key)
{
    auto it = row.figures.find(key);
    return it == row.figures.end() ? std::string("-") : it->second;
}

// The child reports kibibytes. At least 1048576 KiB prints in GiB with two decimals, at least 100
// MiB prints without decimals, and anything less gets one decimal: 204800 KiB gives "200 MiB" and
// 51200 KiB gives "50.0 MiB".
std::string mib(const FloodRow& row, const std::string& key)
{
    auto it = row.figures.find(key);
    if (it == row.figures.end())
        return "-";
    const double kib = std::strtod(it->second.c_str(), nullptr);
    if (kib >= 1024.0 * 1024)
        return format("%.2f GiB", kib / (1024.0 * 1024));
    return format(kib >= 100 * 1024 ? "%.0f MiB" : "%.1f MiB", kib / 1024);
}

// ---- output ----

void printStalls(const std::vector<CpuStalls>& stalls, double seconds)
{
    if (stalls.empty())
        return;
    std::printf("\nThe machine's own stalls, measured before the runs with a thread spinning alone "
                "on each CPU for %.2g s (gaps over 100 us between two reads of the clock, the "
                "share of its time they took, the longest):", seconds);
    for (size_t i = 0; i < stalls.size(); ++i)
        std::printf("%s CPU %d: %ld gaps, %.2f %%, %.2f ms", i == 0 ? "" : ";", stalls[i].cpu,
                    stalls[i].gapsOver100us, 100 * stalls[i].lostShare, stalls[i].longestMs);
    std::printf(". A delivery that falls in such a gap waits it out on any bus; at 10 k msg/s the "
                "p99 is the slowest 1%% of the deliveries, so where the gaps fall in each bus's "
                "runs moves the p99 columns.\n");
}

// Prints the comparison table, the peers' table, the stall paragraph and, when floods ran, the
// flood table. The "0.5" and "2" in the flood heading must match the flood spans that main passes.
void printTables(const std::vector<Row>& rows, const std::vector<FloodRow>& floods, const Options& options,
                 bool withZmq, const std::vector<CpuStalls>& stalls, double stallSeconds)
{
    std::printf("\n### orvserver beside its peers (%s build)\n\n", ORV_BENCH_BUILD);
    std::printf("Medians of %d interleaved repetition%s (latencies: pooled over three times as "
                "many shorter ones). msg/s: messages posted and delivered to every "
                "receiver per second, drain included, at most 32 MiB (and 4096 messages) in flight; "
                "x peer: orvserver's figure divided by the peer's (throughput: above 1 is faster; "
                "latency and context switches: below 1 is better); x copy: against malloc + memcpy + "
                "free of the payload alone. p50, p99: post to each delivery, over all repetitions, paced "
                "at 10 k msg/s or "
                "half the slowest bus's throughput if that is lower (column \"paced\" below). "
                "cs/msg: context switches of the whole process per message (cs x plain: - where the "
                "plain bus makes fewer than one in 100 messages). ns/dlv: orvserver's wall-clock "
                "nanoseconds per delivery (1 s / deliveries/s). kind: idle plugins are loaded beside "
                "the receivers and take nothing (the peers have none); video rows post frames "
                "through the stream gate from that many sources in turn; fresh buffers: each "
                "message from a buffer allocated and filled just before its post (the copy floor "
                "does the same).%s\n\n",
                options.reps, options.reps == 1 ? "" : "s",
                withZmq ? "" : " ZeroMQ: not built (no libzmq for this architecture).");
    std::printf("| payload | rcv | posters | kind | msg/s | deliveries/s | ns/dlv | x plain | x ZeroMQ "
                "| x copy | p50 us | p99 us | p50 x plain | p50 x ZeroMQ | p99 x plain | p99 x ZeroMQ "
                "| cs/msg | cs x plain |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Row& row : rows) {
        const Figures* f = row.of;
        const double ours = rateOf(f[Orv]);
        const double cs = switchesOf(f[Orv]);
        const double plainCs = switchesOf(f[Plain]);
        // Each message reaches every receiver, so deliveries per second are msg/s times receivers.
        // 400 k msg/s to 16 receivers gives 6.4 M deliveries/s, which is 156 ns per delivery.
        const double deliveries = ours * row.workload.receivers;
        std::printf("| %s | %d | %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
                    payloadLabel(row.workload.payload).c_str(), row.workload.receivers,
                    row.workload.posters, kindOf(row.workload).c_str(), human(ours).c_str(),
                    human(deliveries).c_str(),
                    deliveries > 0 ? format("%.0f", 1e9 / deliveries).c_str() : "n/a",
                    ratio(ours, rateOf(f[Plain])).c_str(), ratio(ours, rateOf(f[Zmq])).c_str(),
                    row.workload.payload == 0 ? "-" : ratio(ours, rateOf(f[Floor])).c_str(),
                    micros(p50Of(f[Orv])).c_str(), micros(p99Of(f[Orv])).c_str(),
                    ratio(p50Of(f[Orv]), p50Of(f[Plain])).c_str(),
                    ratio(p50Of(f[Orv]), p50Of(f[Zmq])).c_str(),
                    ratio(p99Of(f[Orv]), p99Of(f[Plain])).c_str(),
                    ratio(p99Of(f[Orv]), p99Of(f[Zmq])).c_str(), format("%.2f", cs).c_str(),
                    plainCs >= 0.01 ? ratio(cs, plainCs).c_str() : "-");
    }

    std::printf("\nThe peers' own figures (same medians and pooled latencies; copy: malloc + memcpy + "
                "free of the payload on the posting threads, nothing else; paced: the rate of the "
                "latency runs):\n\n");
    std::printf("| payload | rcv | posters | kind | plain msg/s | ZeroMQ msg/s | copy msg/s | paced msg/s "
                "| plain p50/p99 us | ZeroMQ p50/p99 us | plain cs/msg | ZeroMQ cs/msg |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Row& row : rows) {
        const Figures* f = row.of;
        std::printf("| %s | %d | %d | %s | %s | %s | %s | %s | %s / %s | %s / %s | %s | %s |\n",
                    payloadLabel(row.workload.payload).c_str(), row.workload.receivers,
                    row.workload.posters, kindOf(row.workload).c_str(), cell(row, Plain, rateOf).c_str(),
                    cell(row, Zmq, rateOf).c_str(),
                    row.workload.payload == 0 ? "-" : cell(row, Floor, rateOf).c_str(),
                    human(row.pace).c_str(), micros(p50Of(f[Plain])).c_str(),
                    micros(p99Of(f[Plain])).c_str(), micros(p50Of(f[Zmq])).c_str(),
                    micros(p99Of(f[Zmq])).c_str(), format("%.2f", switchesOf(f[Plain])).c_str(),
                    std::isnan(switchesOf(f[Zmq])) ? "n/a" : format("%.2f", switchesOf(f[Zmq])).c_str());
    }
    printStalls(stalls, stallSeconds);

    if (floods.empty())
        return;
    std::printf("\nRequest flood: one poster sends requests (64-byte payload) as fast as it can to %d "
                "reader plugins for %s s; each request starts a call thread per reader. Peaks sampled "
                "every 10 ms.\n\n",
                floodReaders, options.quick ? "0.5" : "2");
    std::printf("| Read | requests/s | Reads served / due | peak threads | peak VmRSS | peak VmSize | outcome |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const FloodRow& row : floods) {
        // Only the rate is reformatted with human; the other figures print as the child wrote
        // them.
        const std::string rate = row.figures.count("requests_per_s")
            ? human(std::strtod(row.figures.at("requests_per_s").c_str(), nullptr))
            : std::string("-");
        std::string outcome = row.verdict;
        if (outcome.empty())
            outcome = "lived";
        std::printf("| %d ms | %s | %s / %s | %s | %s | %s | %s |\n", row.readMs, rate.c_str(),
                    figure(row, "reads_served").c_str(), figure(row, "reads_due").c_str(),
                    figure(row, "peak_threads").c_str(), mib(row, "peak_rss_kib").c_str(),
                    mib(row, "peak_vmsize_kib").c_str(), outcome.c_str());
    }
}

// ORV_BENCH_QUICK turns quick mode on when it is set, not empty and not exactly "0". An unknown
// argument, or a flag that lacks its value, prints the usage line and exits with 2. --payload,
// --receivers and --posters are not range-checked: a value that matches no row ends in the "no
// workload" failure in main.
Options parseOptions(int argc, char** argv)
{
    Options options;
    const char* quick = std::getenv("ORV_BENCH_QUICK");
    options.quick = quick != nullptr && *quick != 0 && std::strcmp(quick, "0") != 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            options.quick = true;
        } else if (arg == "--no-flood") {
            options.flood = false;
        } else if (arg == "--reps" && i + 1 < argc) {
            options.reps = std::atoi(argv[++i]);
            if (options.reps < 1 || options.reps > 100)
                fail("--reps takes 1 to 100");
        } else if (arg == "--rows" && i + 1 < argc) {
            const std::string which = argv[++i];
            if (which != "base" && which != "growth" && which != "all")
                fail("--rows takes base, growth or all");
            options.baseRows = which != "growth";
            options.growthRows = which != "base";
        } else if (arg == "--payload" && i + 1 < argc) {
            options.payload = std::atol(argv[++i]);
        } else if (arg == "--receivers" && i + 1 < argc) {
            options.receivers = std::atoi(argv[++i]);
        } else if (arg == "--posters" && i + 1 < argc) {
            options.posters = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: bus_bench [--quick] [--reps N] [--no-flood] "
                                 "[--rows base|growth|all] [--payload BYTES] [--receivers N] "
                                 "[--posters N]\n");
            std::exit(2);
        }
    }
    // An explicit --reps 5 together with --quick also ends up as a single repetition, because it
    // cannot be told apart from the default.
    if (options.quick && options.reps == 5)
        options.reps = 1;
    return options;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options = parseOptions(argc, argv);
    wxInitializer framework;
    if (!framework.IsOk())
        fail("the framework did not initialise");
    const time_t began = std::time(nullptr);
    // Measured alone, before any bus runs.
    const double stallSeconds = options.quick ? 0.25 : 1.0;
    std::fprintf(stderr, "bus_bench: the machine's stalls, %.2g s\n", stallSeconds);
    const std::vector<CpuStalls> stalls = measureMachineStalls(stallSeconds);

    OrvBus orv(orvBenchBoard, programFolder() + "/receiver.so", programFolder() + "/bystander.so");
    PeerReceivers peerReceivers(orvBenchBoard, programFolder() + "/receiver.so");
    PlainBus plain(orvBenchBoard, peerReceivers);
    // The Floor entry is always null. The Zmq entry is filled only when ZeroMQ is built, and both
    // runRows and the pace calculation test it.
    BenchBus* buses[SystemCount] = {&orv, &plain, nullptr, nullptr};
#ifdef ORV_BENCH_WITH_ZMQ
    ZmqBus zmq(orvBenchBoard, peerReceivers);
    if (!zmq.error().empty())
        fail("ZeroMQ: " + zmq.error());
    buses[Zmq] = &zmq;
#endif

    // Base rows come first, then the growth rows; the tables print them in this order.
    std::vector<Workload> workloads;
    if (options.baseRows)
        for (uint32_t payload : payloads)
            for (int receivers : receiverCounts)
                for (int posters : posterCounts)
                    workloads.push_back({payload, receivers, posters});
    if (options.growthRows)
        for (const Workload& w : growthWorkloads())
            workloads.push_back(w);
    std::vector<Row> rows;
    std::vector<Shape> shapes;
    // Rows that do not match a given filter are dropped. The shapes are kept once each, in the
    // order they are first seen, which is also the order the cores start in.
    for (const Workload& w : workloads) {
        if ((options.payload >= 0 && options.payload != long(w.payload))
            || (options.receivers >= 0 && options.receivers != w.receivers)
            || (options.posters >= 0 && options.posters != w.posters))
            continue;
        rows.push_back(Row{w, {}, 0});
        if (std::find(shapes.begin(), shapes.end(), shapeOf(w)) == shapes.end())
            shapes.push_back(shapeOf(w));
    }
    if (rows.empty())
        fail("no workload has that payload, receiver and poster count");

    // Throughput first: the latency runs are paced below what every bus
    // sustains.
    for (int phase = 0; phase < 2; ++phase) {
        const bool paced = phase == 1;
        if (paced) {
            for (Row& row : rows) {
                double slowest = rateOf(row.of[Orv]);
                slowest = std::min(slowest, rateOf(row.of[Plain]));
                if (buses[Zmq] != nullptr)
                    slowest = std::min(slowest, rateOf(row.of[Zmq]));
                row.pace = std::min(pacedRate, slowest / 2);
            }
        }
        // Latency rounds are three times as many as throughput ones, matching the shorter paced
        // runs and the table text.
        const int rounds = paced ? 3 * options.reps : options.reps;
        // For each shape, the core is started and the peers' receivers loaded, every repetition of
        // that shape's rows runs, and then both are torn down. Repetitions therefore interleave
        // the systems within a shape, not across shapes.
        for (const Shape& shape : shapes) {
            std::string error;
            if (!orv.start(shape.receivers, shape.idle, error))
                fail("orvserver: " + error);
            if (!peerReceivers.load(shape.receivers, error))
                fail("the peers' receivers: " + error);
            for (int rep = 0; rep < rounds; ++rep) {
                progress(paced ? "latency" : "throughput", rep, rounds, shape);
                runRows(rows, shape, rep, paced, options, buses);
            }
            orv.stop();
            peerReceivers.unload();
        }
    }

    // The percentiles are taken over the whole pool. The swap then releases the pool's memory;
    // systems with no latencies, the copy floor among them, keep NAN.
    for (Row& row : rows) {
        for (Figures& f : row.of) {
            f.p50 = percentile(f.latencies, 0.50);
            f.p99 = percentile(f.latencies, 0.99);
            std::vector<int64_t>().swap(f.latencies);
        }
    }

    // The floods run only after every core has been stopped, each in its own child process, so a
    // flood that dies does not end this program.
    std::vector<FloodRow> floods;
    if (options.flood) {
        for (int readMs : floodReadMs) {
            std::fprintf(stderr, "bus_bench: request flood, Read of %d ms\n", readMs);
            std::fflush(stderr);
            floods.push_back(runFlood(readMs, options.quick ? 0.5 : 2.0));
        }
    }

    printTables(rows, floods, options, buses[Zmq] != nullptr, stalls, stallSeconds);
    // The total is whole wall-clock seconds since before the stall measurement.
    std::printf("\nbus_bench: %s build, %d repetition%s%s, %ld s in all\n", ORV_BENCH_BUILD, options.reps,
                options.reps == 1 ? "" : "s", options.quick ? " (quick)" : "",
                long(std::time(nullptr) - began));
    std::fflush(stdout);
    return 0;
}
