// The clock that times Load and Open: monotonic, so that a wall-clock step
// during a call cannot give a negative or huge duration.
#pragma once

#include <chrono>
#include <cstdint>

using PluginClock = std::chrono::steady_clock;

inline int64_t elapsedMilliseconds(PluginClock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(PluginClock::now() - since).count();
}
