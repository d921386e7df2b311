// What the supervision asks of the machine, behind small interfaces: the
// clocks, the machine's memory and kernel, and the allocator's heap
// size. Production uses the real calls (systemClock() and the others);
// tests hand the Core fakes through SupervisionSeams to drive clock jumps,
// over-limit samples and the memory-limit table without touching the
// machine.
//
// Only the scheduler thread calls them while it runs; a fake that a test
// inspects from another thread guards its own state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class ServiceWatch;

// One reading of the two clocks, in whole seconds and 64 bits on both
// builds, so that 2038 is an ordinary second.
struct ClockReading {
    // Since the epoch, as `time` counts them: what clock jumps are measured
    // on and what the documents say.
    int64_t wall;
    // A clock no setting moves (CLOCK_MONOTONIC): what durations, such as
    // the wait before throttling is released, are measured on.
    int64_t steady;
};

class Clock {
public:
    virtual ClockReading now() = 0;

protected:
    ~Clock() = default;
};

// The machine's total memory and the kernel's machine name. False when the
// system call fails.
class MachineFacts {
public:
    // sysinfo: totalram times mem_unit, in 64 bits.
    virtual bool totalMemory(uint64_t* bytes) = 0;
    // uname: the `machine` field, e.g. "x86_64" or "i686".
    virtual bool machineName(std::string* name) = 0;

protected:
    ~MachineFacts() = default;
};

// The bytes the process's allocator has handed out and not taken back.
// False when the allocator cannot tell.
class HeapSample {
public:
    virtual bool allocatedBytes(size_t* bytes) = 0;

protected:
    ~HeapSample() = default;
};

// The real ones: stateless, alive for the whole process.
Clock& systemClock();
MachineFacts& systemMachineFacts();
// tcmalloc's "generic.current_allocated_bytes"; in a build without
// tcmalloc (the sanitizer builds) it never answers.
HeapSample& allocatorHeapSample();

// The seams one Core's supervision uses; not owned.
struct SupervisionSeams {
    Clock* clock = &systemClock();
    MachineFacts* machine = &systemMachineFacts();
    HeapSample* heap = &allocatorHeapSample();
    // The service manager watching the process (see service_watch.h);
    // null when none does.
    ServiceWatch* service = nullptr;
};
