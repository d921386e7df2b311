/*
 * Implements ProcessPeaks: a sampler thread calls sample() every 10 ms until stop() sets stopping.
 * Each sample raises the kept maxima of thread count, VmRSS and VmSize, which are only ever
 * raised, never reset.
 */
#include "process_peaks.h"

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

void ProcessPeaks::start()
{
    // Any earlier sampler is stopped first, so only one thread ever updates the peaks.
    stop();
    stopping = false;
    sampler = std::thread([this] {
        while (!stopping) {
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
}

void ProcessPeaks::stop()
{
    if (!sampler.joinable())
        return;
    stopping = true;
    sampler.join();
    // One last sample after the join catches the final state, which the sampler may have missed
    // while sleeping.
    sample();
}

void ProcessPeaks::sample()
{
    if (DIR* tasks = opendir("/proc/self/task")) {
        int count = 0;
        while (dirent* entry = readdir(tasks)) {
            // Every task entry counts except "." and "..".
            if (entry->d_name[0] != '.')
                ++count;
        }
        closedir(tasks);
        peakThreads = std::max(peakThreads, count);
    }
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        unsigned long long kib = 0;
        while (std::fgets(line, sizeof line, status) != nullptr) {
            // The literal prefix makes sscanf fail on every other line, so only the VmRSS and
            // VmSize lines update the peaks.
            if (std::sscanf(line, "VmRSS: %llu kB", &kib) == 1)
                peakRssKib = std::max<uint64_t>(peakRssKib, kib);
            else if (std::sscanf(line, "VmSize: %llu kB", &kib) == 1)
                peakVmSizeKib = std::max<uint64_t>(peakVmSizeKib, kib);
        }
        std::fclose(status);
    }
}
