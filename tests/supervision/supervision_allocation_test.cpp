// The scheduler thread's work with each of its allocations failing in turn:
// loading the memory setting (reading core.xml, rewriting it, posting the
// setting) and two passes (the first memory state, throttling turned on
// with its text and document, a clock jump). Every time the scheduler lives
// on: the throttling decision stands, a later clock jump is still told,
// core.xml is whole with no temporary file beside it, the stop is clean and
// nothing leaks.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "core/core.h"
#include "pt/fallible_alloc.h"
#include "support/bus_harness.h"
#include "support/plugin_world.h"
#include "support/quiet_log.h"
#include "support/supervision_fakes.h"

namespace {

using pt::allocfaults;

constexpr int64_t t0 = 1700000000;
constexpr uint64_t machineMemory = 1ull << 30;  // the limit, too
const std::string enabledSetting =
    "<?xml ?>\n<Tessra Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"1\" />\n</Tessra>\n";

enum class Window { StartUp, Passes };

// The machine and the clock as the scheduler thread reads them, arming
// that thread with a plan for one stretch of its work: from the machine's
// name (read just before the setting is loaded) to the first clock reading
// (StartUp), or from the first clock reading to the third (Passes: the
// first two passes). Every later reading is 10 s after the last scripted
// one: a jump that the scheduler must still tell.
class ArmingSeams final : public Clock, public MachineFacts {
public:
    ArmingSeams(Window window, pt::faultplan plan) : window(window), plan(plan) {}

    bool totalMemory(uint64_t* bytes) override
    {
        *bytes = machineMemory;
        return true;
    }
    bool machineName(std::string* name) override
    {
        *name = "x86_64";
        if (window == Window::StartUp)
            allocfaults::arm(plan);
        return true;
    }
    ClockReading now() override
    {
        std::lock_guard<std::mutex> guard(lock);
        const size_t call = calls++;
        if (window == Window::StartUp && call == 0)
            seen = allocfaults::disarm();
        if (window == Window::Passes && call == 0)
            allocfaults::arm(plan);
        if (window == Window::Passes && call == 2)
            seen = allocfaults::disarm();
        const int64_t wall = call < scripted() ? (call == 0 ? t0 : t0 + 5) : liveAt();
        return {wall, wall};
    }

    size_t readings()
    {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
    // The scheduler's allocations in the stretch.
    uint32_t allocations()
    {
        std::lock_guard<std::mutex> guard(lock);
        return seen;
    }
    // Readings that prove the pass of the jump complete.
    size_t readingsNeeded() const { return scripted() + 2; }

private:
    // The first pass at t0; with Passes, the second at t0 + 5 (a jump of 5).
    size_t scripted() const { return window == Window::StartUp ? 1 : 2; }
    int64_t liveAt() const { return (window == Window::StartUp ? t0 : t0 + 5) + 10; }

    const Window window;
    const pt::faultplan plan;
    std::mutex lock;
    size_t calls = 0;
    uint32_t seen = 0;
};

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> filesIn(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// One run of the scheduler on a fresh core with `plan` armed for `window`;
// answers the scheduler's allocations in the stretch.
uint32_t runScheduler(PluginWorld& world, Window window, pt::faultplan plan)
{
    const std::string setting = world.dir() + "/core.xml";
    std::ofstream(setting) << enabledSetting;
    const size_t callsBefore = world.allCalls().size();

    ArmingSeams seams(window, plan);
    ScriptedHeap heap({machineMemory + 1});  // over the limit at every sample
    {
        ScopedCore core(world.exePath(), SupervisionSeams{&seams, &seams, &heap});
        EXPECT_TRUE(core.start());
        EXPECT_TRUE(world.waitUntil([&] { return seams.readings() >= seams.readingsNeeded(); }));
        EXPECT_TRUE(flushBus(world, "ear.so"));
        // Decided before any notice about it is made.
        EXPECT_TRUE(core.messageBus().isThrottling());
        core.stop();
    }

    const std::string jump = "system time changed by 10 seconds";
    bool told = false;
    const std::vector<CallRecord> calls = world.allCalls();
    for (size_t i = callsBefore; i < calls.size(); ++i)
        told = told || (calls[i].plugin == "ear.so" && calls[i].entry == "Write"
                        && calls[i].fromCore && calls[i].text() == jump);
    EXPECT_TRUE(told) << "the clock jump after the failures was not told";

    // The old file or the rewritten one (the same bytes, printed by TinyXML),
    // never a part; no temporary file left.
    const std::string after = readFile(setting);
    EXPECT_NE(std::string::npos, after.find("Throttling=\"1\"")) << after;
    for (const std::string& name : filesIn(world.dir()))
        EXPECT_NE(0u, name.rfind("core.xml.", 0)) << "left behind: " << name;
    return seams.allocations();
}

class SchedulerAllocationFailure : public ::testing::TestWithParam<Window> {};

TEST_P(SchedulerAllocationFailure, EachAllocationFailsInTurn)
{
    const Window window = GetParam();
    QuietLog quiet;
    PluginWorld world;
    subscribeAll(world.add("ear.so", 0x61));

    runScheduler(world, window, pt::faultplan{});
    const uint32_t sites = runScheduler(world, window, allocfaults::counting());
    ASSERT_GT(sites, 0u);
    ASSERT_LT(sites, 200u);
    for (uint32_t nth = 1; nth <= sites && !HasFailure(); ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth) + " of " + std::to_string(sites) + " fails");
        const uint32_t before = allocfaults::injected();
        runScheduler(world, window, allocfaults::failing(nth));
        EXPECT_LT(before, allocfaults::injected()) << "the allocation was not reached";
    }
    {
        SCOPED_TRACE("every allocation fails");
        runScheduler(world, window, allocfaults::failingall());
    }
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(0, __lsan_do_recoverable_leak_check()) << "leaks (see above)";
#endif
    std::printf("%s: %u allocation sites on the scheduler thread, each failed\n",
                window == Window::StartUp ? "start-up" : "passes", sites);
}

INSTANTIATE_TEST_SUITE_P(Supervision, SchedulerAllocationFailure,
                         ::testing::Values(Window::StartUp, Window::Passes),
                         [](const ::testing::TestParamInfo<Window>& info) {
                             return std::string(info.param == Window::StartUp ? "StartUp" : "Passes");
                         });

}  // namespace
