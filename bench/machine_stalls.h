// The machine's own stalls: how often, and for how long, a thread that
// spins alone on a CPU is kept from running (by the host of a virtual
// machine, interrupts, or other processes). A delivery that falls in such
// a gap waits it out on any bus, so the gaps bound what a p99 can show.
// Called from the benchmark's main thread; it starts one thread per CPU
// this process may run on and joins them before returning.
#pragma once

#include <vector>

struct CpuStalls {
    int cpu = 0;
    long gapsOver100us = 0;
    double lostShare = 0;   // of the time measured, in gaps over 100 us
    double longestMs = 0;
};

// Spins for `seconds` on every CPU at once. Empty if no thread could be
// pinned.
std::vector<CpuStalls> measureMachineStalls(double seconds);
