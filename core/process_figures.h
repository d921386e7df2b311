// The process as the kernel sees it: resident set size and threads, read
// from /proc/self. Any thread; zeros where /proc cannot be read.
#pragma once

#include <cstdint>

struct ProcessFigures {
    uint64_t rssBytes = 0;
    uint64_t threads = 0;
};

ProcessFigures readProcessFigures();
