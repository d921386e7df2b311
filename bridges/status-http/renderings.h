// The snapshot as the status plugin serves it: the Prometheus text format
// (GET /metrics; families orvserver_*, per-plugin series labelled
// plugin="<file>", the time in Write as a Prometheus histogram) and JSON
// (GET /status.json). Pure functions of one OrvStats; any thread.
#pragma once

#include <string>

#include "orvstats.h"

std::string renderMetrics(const OrvStats& stats);
std::string renderStatusJson(const OrvStats& stats);

// Text as a JSON string literal, quotes included (bytes that are not UTF-8
// pass through; the core's file names are valid UTF-8).
std::string jsonString(const std::string& text);
