// The heap size above which the process counts as short of memory: the
// machine's memory, capped at what a process's address space allows.
//
//   sysinfo or uname fails                      2 GiB
//   total <= 2 GiB                              total
//   2 GiB < total <= 3 GiB                      2 GiB
//   total > 3 GiB, machine exactly "x86_64"     3 GiB
//   total > 3 GiB, any other machine            2 GiB
//
// Called once by the scheduler thread at its start.
#pragma once

#include <cstdint>

#include "supervision/seams.h"

uint32_t memoryLimit(MachineFacts& machine);
