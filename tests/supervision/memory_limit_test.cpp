// The memory limit from the machine's memory and kernel, and the real
// seams behind it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/supervision_fakes.h"
#include "supervision/memory_limit.h"

TEST(MemoryLimit, FollowsTheMachinesMemoryAndKernel)
{
    constexpr uint64_t GiB = 1ull << 30;
    struct Case {
        const char* name;
        std::optional<uint64_t> total;
        std::optional<std::string> machine;
        uint32_t limit;
    };
    const Case cases[] = {
        {"1 GiB: all of it", 1 * GiB, "x86_64", 1u << 30},
        {"a little over 1 GiB", GiB + 4096, "i686", (1u << 30) + 4096},
        {"exactly 2 GiB", 2 * GiB, "x86_64", 0x80000000u},
        {"just over 2 GiB", 2 * GiB + 1, "x86_64", 0x80000000u},
        {"exactly 3 GiB", 3 * GiB, "x86_64", 0x80000000u},
        {"8 GiB on x86_64", 8 * GiB, "x86_64", 0xC0000000u},
        {"8 GiB, machine with a trailing blank", 8 * GiB, "x86_64 ", 0x80000000u},
        {"8 GiB on i686", 8 * GiB, "i686", 0x80000000u},
        {"8 GiB, empty machine name", 8 * GiB, "", 0x80000000u},
        {"sysinfo fails", std::nullopt, "x86_64", 0x80000000u},
        {"uname fails", 8 * GiB, std::nullopt, 0x80000000u},
        {"uname fails on a small machine", 1 * GiB, std::nullopt, 0x80000000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixedMachine machine(c.total, c.machine);
        EXPECT_EQ(c.limit, memoryLimit(machine));
    }
}

// The real calls answer on this machine.
TEST(SystemSeams, MachineFactsAnswer)
{
    uint64_t total = 0;
    std::string name;
    EXPECT_TRUE(systemMachineFacts().totalMemory(&total));
    EXPECT_GT(total, 0u);
    EXPECT_TRUE(systemMachineFacts().machineName(&name));
    EXPECT_FALSE(name.empty());
}

// tcmalloc, the allocator of the shipped builds, tells its heap size; the
// sanitizer builds go without it, and then the sample never answers.
TEST(SystemSeams, AllocatorSampleAnswersWhereTcmallocIsTheAllocator)
{
    size_t bytes = 0;
#ifdef ORV_WITH_TCMALLOC
    EXPECT_TRUE(allocatorHeapSample().allocatedBytes(&bytes));
    EXPECT_GT(bytes, 0u);
#else
    EXPECT_FALSE(allocatorHeapSample().allocatedBytes(&bytes));
#endif
}
