// The memory limit from the machine's memory and kernel, and the real
// seams behind it.
#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <unistd.h>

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

// The real calls give the kernel's own figures: the total memory as the C
// library counts the machine's pages (sysinfo's total in its unit, which a
// 32-bit process on a large machine gets in pages), and uname's machine
// field rather than another of its names.
TEST(SystemSeams, MachineFactsAreTheKernelsFigures)
{
    uint64_t total = 0;
    ASSERT_TRUE(systemMachineFacts().totalMemory(&total));
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    ASSERT_GT(pages, 0);
    ASSERT_GT(pageSize, 0);
    EXPECT_EQ(static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize), total);

    std::string name;
    ASSERT_TRUE(systemMachineFacts().machineName(&name));
    struct utsname names;
    ASSERT_EQ(0, uname(&names));
    EXPECT_EQ(std::string(names.machine), name);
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
