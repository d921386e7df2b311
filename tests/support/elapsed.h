// Time since a point on the steady clock, for tests of timed waits.
#pragma once

#include <chrono>

inline long long elapsedms(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - since)
        .count();
}
