// The production seams: the system's clocks, sysinfo and uname, and the
// allocator's own statistics.
//
// The 32-bit build's time_t is 32 bits wide (the framework's library is
// built that way, so the build as a whole keeps it); this file alone asks
// glibc for the 64-bit one, so the wall clock goes on past 2038. Nothing
// here hands a time_t or off_t to other files.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#ifndef _TIME_BITS
#define _TIME_BITS 64
#endif

#include "supervision/seams.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <time.h>

#ifdef ORV_WITH_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

namespace {

static_assert(sizeof(time_t) == 8, "the clocks are read in 64 bits on every build");

int64_t secondsOf(clockid_t clock)
{
    struct timespec reading = {};
    clock_gettime(clock, &reading);  // cannot fail for these two clocks
    return static_cast<int64_t>(reading.tv_sec);
}

class SystemClock final : public Clock {
public:
    ClockReading now() override { return {secondsOf(CLOCK_REALTIME), secondsOf(CLOCK_MONOTONIC)}; }
};

class SystemMachineFacts final : public MachineFacts {
public:
    bool totalMemory(uint64_t* bytes) override
    {
        struct sysinfo info;
        if (sysinfo(&info) != 0)
            return false;
        *bytes = static_cast<uint64_t>(info.totalram) * info.mem_unit;
        return true;
    }

    bool machineName(std::string* name) override
    {
        struct utsname names;
        if (uname(&names) != 0)
            return false;
        *name = names.machine;
        return true;
    }
};

class AllocatorHeapSample final : public HeapSample {
public:
    bool allocatedBytes(size_t* bytes) override
    {
#ifdef ORV_WITH_TCMALLOC
        return MallocExtension::instance()->GetNumericProperty(
            "generic.current_allocated_bytes", bytes);
#else
        (void)bytes;
        return false;
#endif
    }
};

}  // namespace

Clock& systemClock()
{
    static SystemClock clock;
    return clock;
}

MachineFacts& systemMachineFacts()
{
    static SystemMachineFacts facts;
    return facts;
}

HeapSample& allocatorHeapSample()
{
    static AllocatorHeapSample sample;
    return sample;
}
