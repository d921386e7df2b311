// History: the last hour of the server, one sample a second, for the status
// page's plots: messages posted and delivered per second, queue depth,
// held bytes, heap against its limit, throttling, clock jumps, and each
// plugin's Write p99 over that second. Not locked: its owner (the status
// server) holds its own lock around every call.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "orvstats.h"

class History {
public:
    static constexpr size_t keep = 3600;

    // A sample taken at stats.process.now; rates from the sample before.
    void add(const OrvStats& stats);
    // {"startedAt":..,"plugins":[names],"samples":[[t, posted/s,
    // delivered/s, depth, heldBytes, heap, limit, throttling, clockJumps,
    // [p99 seconds or null per plugin]], ...]}, t in milliseconds since the
    // epoch; the samples after `since` (a t) only.
    std::string json(int64_t since) const;
    size_t size() const { return samples.size(); }

private:
    struct Sample {
        int64_t t;  // ms since the epoch
        double posted, delivered;
        uint64_t depth, heldBytes, heap, limit, throttling, clockJumps;
        std::vector<double> p99;  // seconds; negative: no Write that second
    };
    std::deque<Sample> samples;
    std::vector<std::string> names;
    int64_t startedAt = 0;
    std::unique_ptr<OrvStats> previous;
    uint64_t previousMs = 0;
};
