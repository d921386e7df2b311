/*
 * Reads the resident set size and thread count from /proc/self/status; a figure stays zero when
 * the file cannot be opened or lacks its line.
 */
#include "core/process_figures.h"

#include <cstdio>
#include <cstring>

#include <unistd.h>

ProcessFigures readProcessFigures()
{
    ProcessFigures figures;
    // /proc/self/status: "VmRSS:  1234 kB" and "Threads:  7", one per line.
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr)
        return figures;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
        unsigned long long value = 0;
        // VmRSS is given in kilobytes: "VmRSS: 1234 kB" gives 1263616 bytes.
        if (std::sscanf(line, "VmRSS: %llu kB", &value) == 1)
            figures.rssBytes = value * 1024;
        else if (std::sscanf(line, "Threads: %llu", &value) == 1)
            figures.threads = value;
    }
    std::fclose(status);
    return figures;
}
