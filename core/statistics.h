// The core's statistics as plugins read them (include/orvstats.h): the
// bus's figures, the supervision's, the process's and the run's plugins,
// composed into one OrvStats. The Core calls it for orvReadStatistics, on
// whatever thread asks; nothing here waits for the bus.
#pragma once

#include <chrono>
#include <cstdint>

#include "bus/bus.h"
#include "orvstats.h"
#include "supervision/supervision_stats.h"

struct StatisticsSources {
    Bus* bus = nullptr;
    const SupervisionStats* supervision = nullptr;
    std::chrono::steady_clock::time_point startedSteady{};
    int64_t startedAt = 0;  // seconds since the epoch; 0: not started
};

// Fills all of `out` but its header. Throws std::bad_alloc.
void composeStatistics(const StatisticsSources& sources, OrvStats& out);
