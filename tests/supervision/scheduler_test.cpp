// The scheduler thread in a running core, with a scripted clock and heap:
// the start-up reads, the clock notices, the first memory state document,
// one allocator sample per clock second, and the throttling it drives.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/core.h"
#include "support/bus_harness.h"
#include "support/plugin_world.h"
#include "support/supervision_fakes.h"

namespace {

constexpr uint64_t GiB = 1ull << 30;
constexpr size_t limit = 1u << 30;  // of a 1 GiB machine
constexpr size_t under = 1000;
constexpr size_t over = limit + 1;

const std::string low = "text: available system memory is low, throttling video";
const std::string ok = "text: available system memory ok, not throttling video";

std::string state(int throttling, int32_t time)
{
    return "doc 4: <?xml ?><Tessra><Memory ID=\"-2147483648\" Throttling=\""
        + std::to_string(throttling) + "\" Time=\"" + std::to_string(time) + "\" /></Tessra>";
}

std::string jump(int seconds)
{
    return "text: system time changed by " + std::to_string(seconds) + " seconds";
}

// The core's Writes to `plugin`, in delivery order.
std::vector<std::string> coreWritesTo(PluginWorld& world, const std::string& plugin)
{
    std::vector<std::string> posts;
    for (const CallRecord& call : world.allCalls()) {
        if (call.plugin != plugin || call.entry != "Write" || !call.fromCore)
            continue;
        const auto block = blockOf<DeliveryBlock>(call.request);
        BusMessage m;
        std::memset(&m, 0, sizeof m);
        m.header = {sizeof(BusMessage), 1};
        m.dataSize = block.dataSize;
        m.source = block.source;
        m.requestId = block.requestId;
        m.flags = block.flags;
        m.type = block.type;
        std::memcpy(m.details, block.details, sizeof m.details);
        posts.push_back(describeCoreMessage(m, call.text()));
    }
    return posts;
}

}  // namespace

TEST(SchedulerThread, PassesWithAScriptedClockAndHeap)
{
    struct Case {
        const char* name;
        bool enabled;                             // the setting in core.xml
        std::vector<int64_t> clock;
        std::vector<std::optional<size_t>> heap;
        std::vector<std::string> posts;           // Writes to a subscriber of everything
        size_t samples;
        bool throttlingAfter;
        std::vector<int64_t> steady = {};         // none: reads as the wall clock
    };
    const int64_t t = 1700000000;
    const int64_t rollover = int64_t(1) << 31;  // 2038-01-19 03:14:08 UTC
    const std::vector<Case> cases = {
        {"first pass: no clock notice, the memory state, one sample",
         true, {t}, {under}, {state(0, t)}, 1, false},
        {"1 s apart posts nothing; 2 s posts +2; set back 10 s posts -10",
         true, {t, t + 1, t + 3, t - 7}, {under}, {state(0, t), jump(2), jump(-10)}, 4, false},
        {"passes within one clock second sample once",
         true, {t, t, t, t + 1, t + 1}, {under}, {state(0, t)}, 2, false},
        {"disabled: clock notices only, no samples",
         false, {t, t + 5, t + 5, t + 3}, {over}, {jump(5), jump(-2)}, 0, false},
        {"the limit itself counts as under",
         true, {t, t + 1}, {limit}, {state(0, t)}, 2, false},
        {"over at the first sample: the state (0), then low and the state (1)",
         true, {t}, {over}, {state(0, t), low, state(1, t)}, 1, true},
        {"released 60 s after the last over-limit sample",
         true, {t, t + 1, t + 61, t + 62}, {over, over, under},
         {state(0, t), low, state(1, t), jump(60), ok, state(0, t + 1)}, 4, false},
        {"a wall clock set back while throttled neither delays nor hastens the release",
         true, {t, t + 1, t - 3599, t - 3540, t - 3539}, {over, over, under},
         {state(0, t), low, state(1, t), jump(-3600), jump(59), ok, state(0, t + 1)}, 5, false,
         {500, 501, 502, 561, 562}},
        {"across 2038: no false jump at the rollover, later jumps told, Time its low 32 bits",
         true, {rollover - 1, rollover, rollover + 10}, {under, under, over},
         {state(0, 2147483647), jump(10), low, state(1, -2147483638)}, 3, true},
        {"an allocator that does not answer never throttles",
         true, {t, t + 1}, {std::nullopt}, {state(0, t)}, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PluginWorld world;
        subscribeAll(world.add("ear.so", 0x61));
        if (!c.enabled)
            std::ofstream(world.dir() + "/core.xml")
                << "<?xml ?>\n<Tessra Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"0\" />\n</Tessra>\n";
        ScriptedClock clock(c.clock, c.steady);
        FixedMachine machine(1 * GiB, "x86_64");
        ScriptedHeap heap(c.heap);
        ScopedCore core(world.exePath(), SupervisionSeams{&clock, &machine, &heap});
        ASSERT_TRUE(core.start());
        // The clock is read once more after the script: every scripted pass
        // has completed, and what it posted is queued before the marker.
        ASSERT_TRUE(world.waitUntil([&] { return clock.readings() > clock.length(); }));
        ASSERT_TRUE(flushBus(world, "ear.so"));
        EXPECT_EQ(c.throttlingAfter, core.messageBus().isThrottling());
        core.stop();

        EXPECT_EQ(c.posts, coreWritesTo(world, "ear.so"));
        EXPECT_EQ(c.samples, heap.samples());
    }
}

// At its start the scheduler starts the start-up Read of every plugin that
// takes reads, whatever its masks: no payload, no request ID, on a thread
// of its own.
TEST(SchedulerThread, StartsTheStartUpReads)
{
    PluginWorld world;
    auto& reader = world.add("reader.so", 0x71);
    reader.info.takesReads = 1;  // masks all zero
    subscribeAll(world.add("writer.so", 0x72), true, false);
    world.add("bare.so", 0x73, "load_only").info.takesReads = 1;  // no Read to call
    ScopedCore core(world.exePath());
    ASSERT_TRUE(core.start());
    ASSERT_TRUE(world.waitFor([&] { return !callsOf(world, "reader.so", "Read", true).empty(); }));
    ASSERT_TRUE(callsFinished(world, core));
    core.stop();

    const auto reads = callsOf(world, "reader.so", "Read", true);
    ASSERT_EQ(1u, reads.size());
    EXPECT_TRUE(reads[0].fromCore);
    EXPECT_FALSE(sameThread(reads[0].thread, pthread_self()));
    ReadRequest expected;
    std::memset(&expected, 0, sizeof expected);
    expected.header = {sizeof(ReadRequest), 1};
    expected.ownThread = 1;
    EXPECT_EQ(0, std::memcmp(&expected, reads[0].request.data(), sizeof expected));
    EXPECT_TRUE(callsOf(world, "writer.so", "Read", true).empty());
    EXPECT_EQ(std::vector<std::string>{"Load"}, world.entriesOf("bare.so"));
}

// The service manager's alive calls come every pass due while the dispatch
// thread is free, stop once it has been stuck in one plugin call for 5 s
// (the manager then restarts the process), and come back with the call's
// return.
TEST(SchedulerThread, AliveCallsPauseWhileTheDispatchThreadIsStuck)
{
    PluginWorld world;
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    std::atomic<bool> inside{false};
    auto& stuck = world.add("stuck.so", 0x81);
    subscribeAll(stuck);
    stuck.handlers["Write"] = [&](void*, void*) {
        inside = true;
        world.notify();
        std::unique_lock<std::mutex> guard(gate);
        opened.wait(guard, [&] { return open; });
        return 0;
    };
    RecordingServiceWatch manager(std::chrono::milliseconds(1));
    // Each pass reads the clock once at its start: by the time the count
    // has grown by two, the pass between has made its alive decision.
    ScriptedClock clock({1700000000});
    SupervisionSeams seams;
    seams.clock = &clock;
    seams.service = &manager;
    ScopedCore core(world.exePath(), seams);
    ASSERT_TRUE(core.start());
    ASSERT_TRUE(world.waitUntil([&] { return manager.aliveCalls() >= 2; }));

    postMessage(makeMessage(0x61, 0x02, 0x10));
    ASSERT_TRUE(world.waitFor([&] { return inside.load(); }));
    Dispatcher& dispatch = core.messageBus().dispatcher();
    ASSERT_TRUE(world.waitUntil([&] { return dispatch.stalledCall(std::chrono::seconds(5)).stalled; }));
    // Every pass that begins from here on sees the stall as well.
    const size_t seen = clock.readings();
    ASSERT_TRUE(world.waitUntil([&] { return clock.readings() >= seen + 2; }));
    const size_t stalled = manager.aliveCalls();
    ASSERT_TRUE(world.waitUntil([&] { return clock.readings() >= seen + 6; }));
    EXPECT_EQ(stalled, manager.aliveCalls()) << "alive told while stuck";

    {
        std::lock_guard<std::mutex> guard(gate);
        open = true;
    }
    opened.notify_all();
    ASSERT_TRUE(world.waitUntil([&] { return manager.aliveCalls() > stalled; }));
    core.stop();
}

// A reload (SIGHUP) reads core.xml again: turned off, throttling is
// released and the plugins are told as when memory recovers; turned on
// again, it starts as on a first pass. The manager's status line follows.
TEST(SchedulerThread, ReloadedSettingTurnsThrottlingOffAndOn)
{
    const int32_t t = 1700000000;
    PluginWorld world;
    subscribeAll(world.add("ear.so", 0x61));
    ScriptedClock clock({t});
    FixedMachine machine(1 * GiB, "x86_64");
    ScriptedHeap heap({over});
    RecordingServiceWatch manager(std::chrono::milliseconds(0));
    ScopedCore core(world.exePath(), SupervisionSeams{&clock, &machine, &heap, &manager});
    ASSERT_TRUE(core.start());
    ASSERT_TRUE(world.waitUntil([&] { return manager.statusLines().size() == 2; }));
    EXPECT_TRUE(core.messageBus().isThrottling());

    const std::string xml = world.dir() + "/core.xml";
    const auto setting = [](int on) {
        return "<?xml ?>\n<Tessra Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\""
            + std::to_string(on) + "\" />\n</Tessra>\n";
    };
    std::ofstream(xml) << "<Tessra><Memory Throttling=\"0\"/></Tessra>";
    core.reloadSettings();
    ASSERT_TRUE(world.waitUntil([&] { return manager.statusLines().size() == 3; }));
    EXPECT_FALSE(core.messageBus().isThrottling());
    std::ifstream written(xml);
    EXPECT_EQ(setting(0), std::string(std::istreambuf_iterator<char>(written), {}));

    std::ofstream(xml) << setting(1);
    core.reloadSettings();
    ASSERT_TRUE(world.waitUntil([&] { return manager.statusLines().size() == 4; }));
    EXPECT_TRUE(core.messageBus().isThrottling());
    ASSERT_TRUE(flushBus(world, "ear.so"));
    core.stop();

    const std::vector<std::string> posts = {state(0, t), low, state(1, t), ok, state(0, t),
                                            state(0, t), low, state(1, t)};
    EXPECT_EQ(posts, coreWritesTo(world, "ear.so"));
    const std::string loaded = "plugins loaded: 1";
    const std::string throttled = loaded + "; memory low, throttling video";
    EXPECT_EQ((std::vector<std::string>{loaded, throttled, loaded, throttled}), manager.statusLines());
}
