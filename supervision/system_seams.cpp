// The production seams: the system's time, sysinfo and uname, and the
// allocator's own statistics.
#include "supervision/seams.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <ctime>

#ifdef ORV_WITH_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

namespace {

class SystemWallClock final : public WallClock {
public:
    // Signed 32-bit seconds, as the core's documents write them.
    int32_t now() override { return static_cast<int32_t>(std::time(nullptr)); }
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

WallClock& systemWallClock()
{
    static SystemWallClock clock;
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
