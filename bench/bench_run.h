// One measured run of a bus under test: what is posted, how, and what came
// out; and the driver that every bus shares, so that all of them are fed
// and timed the same way.
//
// A run posts `messages` benchmark messages from `posters` threads to
// `receivers` receivers (slots 0.. of the board) and ends when every
// receiver has counted all of them. Throughput runs post as fast as the
// window allows; paced runs post at `rate` and take each delivery's
// latency. The driver runs on the benchmark's main thread; a bus's
// PostPort lives on its own poster thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_board.h"
#include "orvplugin.h"

struct Workload {
    uint32_t payload;  // bytes per message
    int receivers;
    int posters;
    // Plugins loaded beside the receivers that take none of the messages
    // (orvserver only: the peers have no such thing).
    int idle = 0;
    // 0: ordinary messages from one source per poster. Otherwise video
    // frames through the stream gate from this many sources, split among
    // the posters, each posting its sources in turn; every source opens
    // with a key frame and sends one every 30 frames.
    uint32_t sources = 0;
    // Each message from a buffer of its own, allocated and filled just
    // before the post and freed after it (a camera's fresh frame), rather
    // than one buffer reused.
    bool fresh = false;
};

struct RunPlan {
    Workload workload;
    uint32_t messages = 0;  // in all, split evenly among the posters
    uint32_t window = 0;    // posted but not yet received, at most (roughly)
    double rate = 0;        // messages/s in all; 0: as fast as the window allows
    uint32_t warmup = 0;    // first messages left out of the latencies
};

struct RunResult {
    double seconds = 0;             // release of the posters to the last delivery
    double contextSwitches = 0;     // of the whole process over the same span
    std::vector<int64_t> latencies; // nanoseconds, one per delivery (paced runs)
    std::string error;              // empty when the run is sound
};

// The posting end of one poster thread, opened on that thread and closed
// there once the whole run has been received.
class PostPort {
public:
    virtual ~PostPort() = default;
    // Posts one message (its payload is copied before the call returns);
    // false with `error` set when the bus refused it.
    virtual bool post(const BusMessage& message, std::string& error) = 0;
};

// A bus under test.
class BenchBus {
public:
    virtual ~BenchBus() = default;
    virtual std::string name() const = 0;
    virtual RunResult run(const RunPlan& plan) = 0;
};

using PortOpener = std::function<std::unique_ptr<PostPort>(int poster, std::string& error)>;

// Prepares the receivers' slots, starts one thread per poster (each opens
// its port, then waits for the common start), posts, waits until every
// receiver has counted every message (generously bounded), and checks what
// the receivers saw.
RunResult runPosters(BenchBoard& board, const RunPlan& plan, const PortOpener& open);

// The malloc + memcpy + free of each payload, on `posters` threads: the one
// copy that posting must make, with nothing else.
RunResult runCopyFloor(const RunPlan& plan);
