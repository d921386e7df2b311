// What the supervision asks of the machine, behind small interfaces: the
// wall clock, the machine's memory and kernel, and the allocator's heap
// size. Production uses the real calls (systemWallClock() and the others);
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

// The wall clock in whole seconds since the epoch, as `time` counts them.
class WallClock {
public:
    virtual int32_t now() = 0;

protected:
    ~WallClock() = default;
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
WallClock& systemWallClock();
MachineFacts& systemMachineFacts();
// tcmalloc's "generic.current_allocated_bytes"; in a build without
// tcmalloc (the sanitizer builds) it never answers.
HeapSample& allocatorHeapSample();

// The seams one Core's supervision uses; not owned.
struct SupervisionSeams {
    WallClock* clock = &systemWallClock();
    MachineFacts* machine = &systemMachineFacts();
    HeapSample* heap = &allocatorHeapSample();
    // The service manager watching the process (see service_watch.h);
    // null when none does.
    ServiceWatch* service = nullptr;
};
