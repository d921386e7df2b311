// The core's statistics (include/orvstats.h) as the JSON the bridge keeps
// retained under `<prefix>/<node>/status/stats`: the process, the bus, the
// supervision, and each plugin with its counts and its Write-time buckets
// (bucket i's bound: orvStatsWriteBound(i)). Pure; any thread.
#pragma once

#include <string>

#include "orvstats.h"

std::string statsJson(const OrvStats& stats);
