// What a careless or hostile plugin can do through the callback, and what
// the bus does instead of crashing, freeing under a receiver, losing track
// or hanging: null pointers, a Release in the core's name, posts after the
// core is gone, requests before the plugins are open, a slow receiver, a
// Write that never returns.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/core_callback.h"
#include "support/bus_harness.h"
#include "support/plugin_world.h"

namespace {

bool anyContains(const std::vector<std::string>& texts, const std::string& part)
{
    for (const std::string& text : texts)
        if (text.find(part) != std::string::npos)
            return true;
    return false;
}

}  // namespace

// A null message is refused with -1 when there is a response to say so; a
// null response still gets the post made.
TEST(BusHostilePosts, NullPointersThroughTheCallback)
{
    PluginWorld world;
    subscribeAll(world.add("observer.so", 0x51));
    ScopedCore core(world.exePath());
    ASSERT_TRUE(core.start());

    PostResult result{};
    result.header = {sizeof(PostResult), 1};
    result.result = 12345;
    EXPECT_EQ(0, CoreCallback(nullptr, &result));
    EXPECT_EQ(PostNoMemory, result.result);
    EXPECT_EQ(0, CoreCallback(nullptr, nullptr));

    const std::vector<uint8_t> payload = pattern(3, 32);
    BusMessage message = makeMessage(0x61, 0x02, 0x10, payload.data(), 32);
    EXPECT_EQ(0, CoreCallback(&message, nullptr));
    ASSERT_TRUE(flushBus(world, "observer.so"));
    const auto writes = writesTo(world, "observer.so");
    ASSERT_EQ(1u, writes.size());
    EXPECT_EQ(0x61u, writes[0].source);
    EXPECT_EQ(32u, writes[0].dataSize);
}

// A Release in the core's name, posted by a receiver from inside its Write
// while the message is still being offered around, removes nothing: the
// receivers after it still get the payload intact.
TEST(BusHostilePosts, ReleaseInTheCoresNameRemovesNothing)
{
    PluginWorld world;
    auto& forger = world.add("forger.so", 0x41);
    subscribeAll(forger);
    forger.handlers["Write"] = [](void* rq, void*) {
        const auto* block = static_cast<const DeliveryBlock*>(rq);
        if (!isMarker(*block))
            postRelease(ORV_CORE_ID, block->data);
        return 0;
    };
    std::atomic<int> intact{0};
    std::atomic<int> seen{0};
    auto& checker = world.add("checker.so", 0x42);
    subscribeAll(checker);
    checker.handlers["Write"] = [&](void* rq, void*) {
        const auto* block = static_cast<const DeliveryBlock*>(rq);
        if (!isMarker(*block)) {
            ++seen;
            if (hasPattern(block->data, block->dataSize, block->dataSize))
                ++intact;
        }
        return 0;
    };
    subscribeAll(world.add("observer.so", 0x43));
    ScopedCore core(world.exePath());
    ASSERT_TRUE(core.start());

    for (uint32_t size : {64u, 4096u, 65536u}) {
        const std::vector<uint8_t> payload = pattern(size, size);
        EXPECT_EQ(PostAccepted, postMessage(makeMessage(0x61, 0x02, 0x10, payload.data(), size)));
    }
    ASSERT_TRUE(flushBus(world, "observer.so"));
    EXPECT_EQ(3, seen.load());
    EXPECT_EQ(3, intact.load());
    EXPECT_TRUE(noHoldsLeft(world, core));
}

// A plugin thread that outlives the core (its library stayed mapped) and
// posts once the core is destroyed gets 2 at once.
TEST(BusHostilePosts, CallbackAfterTheCoreIsGoneAnswersStopped)
{
    PluginWorld world;
    {
        ScopedCore core(world.exePath());
        ASSERT_TRUE(core.start());
    }
    EXPECT_EQ(PostBusStopped, postMessage(makeMessage(0x61, 0x02, 0x10)));
    EXPECT_EQ(PostBusStopped, postMessage(makeMessage(0, 0x02, 0x10)));
}

// A request posted from a plugin's Load is held back: no Read reaches a
// plugin before its Open, and the held request is served once every plugin
// is open.
TEST(BusHostilePosts, RequestsFromLoadWaitForTheLastOpen)
{
    PluginWorld world;
    auto& asker = world.add("asker.so", 0x41);
    asker.handlers["Load"] = [&](void*, void* rs) {
        reportInfo(rs, world.behaviour("asker.so").info);
        const std::vector<uint8_t> payload = pattern(5, 16);
        postMessage(makeMessage(0, 0x02, 0x10, payload.data(), 16, 77));
        return 0;
    };
    for (const char* name : {"reader1.so", "reader2.so"}) {
        auto& r = world.add(name, name[6] == '1' ? 0x42 : 0x43);
        r.info.masks[1] = 0xFFFFFFFF;
        r.info.takesReads = 1;
    }
    ScopedCore core(world.exePath());
    ASSERT_TRUE(core.start());
    ASSERT_TRUE(world.waitFor([&] {
        return readsOf(world, "reader1.so").size() == 1 && readsOf(world, "reader2.so").size() == 1;
    }));
    ASSERT_TRUE(callsFinished(world, core));
    core.stop();

    for (const char* name : {"reader1.so", "reader2.so"}) {
        SCOPED_TRACE(name);
        const auto entries = world.entriesOf(name);
        const auto open = std::find(entries.begin(), entries.end(), "Open");
        const auto read = std::find(entries.begin(), entries.end(), "Read");
        ASSERT_NE(entries.end(), read);
        EXPECT_LT(open - entries.begin(), read - entries.begin());
        const auto rq = readsOf(world, name)[0];
        EXPECT_EQ(77u, rq.requestId);
        EXPECT_EQ(16u, rq.dataSize);
    }
}

// A receiver that falls behind lets the queue grow: past 10,000 queued
// messages the bus warns once, naming the plugin it is stuck in, and says
// when the backlog has cleared; the burst arrives whole and in order.
TEST(BusHostilePosts, BacklogIsToldAndItsClearing)
{
    PluginWorld world;
    std::atomic<bool> go{false};
    std::atomic<bool> inside{false};
    auto& slow = world.add("slow.so", 0x41);
    subscribeAll(slow);
    slow.handlers["Write"] = [&](void*, void*) {
        inside = true;
        world.notify();
        world.waitFor([&] { return go.load(); });
        return 0;
    };
    subscribeAll(world.add("observer.so", 0x42));
    LogCapture log;
    ScopedCore core(world.exePath());
    ASSERT_TRUE(core.start());

    // Each message numbered in its details: the burst arrives whole and in
    // order, and so does the traffic after it.
    uint32_t posted = 0;
    auto postNumbered = [&] {
        BusMessage message = makeMessage(0x61, 0x02, 0x10);
        std::memcpy(message.details, &posted, sizeof posted);
        ++posted;
        return postMessage(message);
    };
    auto expectAllInOrder = [&] {
        const auto writes = writesTo(world, "observer.so");
        ASSERT_EQ(posted, writes.size());
        for (uint32_t i = 0; i < posted; ++i) {
            uint32_t number = 0;
            std::memcpy(&number, writes[i].details, sizeof number);
            ASSERT_EQ(i, number);
        }
    };
    ASSERT_EQ(PostAccepted, postNumbered());
    ASSERT_TRUE(world.waitFor([&] { return inside.load(); }));
    for (int i = 0; i < 12000; ++i)
        ASSERT_EQ(PostAccepted, postNumbered());
    const auto warnings = log.warnings();
    size_t backlogWarnings = 0;
    for (const std::string& text : warnings)
        if (text.find("bus backlog:") != std::string::npos) {
            ++backlogWarnings;
            EXPECT_NE(std::string::npos, text.find("in plugin slow.so")) << text;
        }
    EXPECT_EQ(1u, backlogWarnings);

    go = true;
    world.notify();
    ASSERT_TRUE(flushBus(world, "observer.so"));
    ASSERT_TRUE(world.waitUntil([&] { return anyContains(log.all(), "bus backlog cleared"); }));
    expectAllInOrder();

    for (int burst = 0; burst < 3; ++burst) {
        for (int i = 0; i < 1000; ++i)
            ASSERT_EQ(PostAccepted, postNumbered());
        ASSERT_TRUE(flushBus(world, "observer.so"));
    }
    expectAllInOrder();
}

// A Write that never returns: the watchdog names it once, and the stop ends
// within its bound with a warning instead of hanging; the core is then left
// to the process's exit. Run in a child process, which exits without
// freeing what the stuck thread still uses.
TEST(BusHostilePosts, WriteThatNeverReturnsDoesNotHangTheStop)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            PluginWorld world;
            std::atomic<bool> inside{false};
            auto& stuck = world.add("stuck.so", 0x41);
            subscribeAll(stuck);
            stuck.handlers["Write"] = [&](void*, void*) {
                inside = true;
                world.notify();
                for (;;)
                    pause();
                return 0;
            };
            LogCapture log;
            auto* core = new Core(world.exePath());
            core->setCallDrainTimeout(300);
            int status = 0;
            if (!core->start())
                status = 1;
            postMessage(makeMessage(0x61, 0x02, 0x10));
            postMessage(makeMessage(0x61, 0x02, 0x10));
            if (status == 0 && !world.waitFor([&] { return inside.load(); }))
                status = 2;
            // The watchdog reports a stall once, however often it looks.
            if (status == 0 && !world.waitUntil([&] {
                    core->messageBus().dispatcher().reportStalled(std::chrono::milliseconds(100));
                    return anyContains(log.warnings(), "plugin stuck.so has not returned from Write for");
                }))
                status = 3;
            for (int i = 0; i < 5; ++i)
                core->messageBus().dispatcher().reportStalled(std::chrono::milliseconds(100));
            size_t reports = 0;
            for (const std::string& text : log.warnings())
                reports += text.find("has not returned from Write") != std::string::npos;
            if (status == 0 && reports != 1)
                status = 4;
            core->stop();
            if (status == 0 && !anyContains(log.warnings(), "plugin stuck.so did not return from Write in time"))
                status = 5;
            if (status == 0 && !core->hasLiveCallThreads())
                status = 6;
            std::fflush(nullptr);
            _exit(status);
        },
        testing::ExitedWithCode(0), "");
}

// A Write that returns after the stop gave up on it: the dispatch thread
// comes back to the run's plugin set as it was (the record of the plugin
// that keeps the payload included), calls no other plugin, leaves the
// queue's count as the stop's discard left it, and ends; the core can then
// be stopped for good and destroyed, its holds let go.
TEST(BusHostilePosts, WriteThatReturnsAfterTheStopGaveUpFindsItsPlugins)
{
    PluginWorld world;
    std::atomic<bool> inside{false};
    std::atomic<bool> letGo{false};
    auto& late = world.add("late.so", 0x41);
    subscribeAll(late);
    late.handlers["Write"] = [&](void*, void* response) {
        inside = true;
        world.notify();
        world.waitFor([&] { return letGo.load(); }, 60000);
        // Kept: the dispatch thread reads the plugin's ID after the call.
        static_cast<DeliveryReply*>(response)->retain = 1;
        return 0;
    };
    LogCapture log;
    {
        ScopedCore core(world.exePath());
        core.setCallDrainTimeout(300);
        ASSERT_TRUE(core.start());
        const std::vector<uint8_t> payload = pattern(3, 64);
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(PostAccepted, postMessage(makeMessage(0x61, 0x02, 0x10, payload.data(),
                                                            payload.size())));
        ASSERT_TRUE(world.waitFor([&] { return inside.load(); }));
        core.stop();
        EXPECT_TRUE(anyContains(log.warnings(), "plugin late.so did not return from Write in time"));
        EXPECT_TRUE(core.hasLiveCallThreads());

        letGo = true;
        world.notify();
        EXPECT_TRUE(world.waitUntil([&] { return !core.hasLiveCallThreads(); }));
        // The second message was not offered to anybody after the give-up.
        EXPECT_EQ(1u, writesTo(world, "late.so").size());
        // The stop's discard counted both messages out of the queue; the
        // thread's return takes none out a second time.
        OrvStats figures{};
        core.statistics(figures);
        EXPECT_EQ(0u, figures.bus.queueDepth);
        EXPECT_LE(figures.bus.delivered, figures.bus.posted);
        core.stop();
        EXPECT_EQ(0u, core.messageBus().holdCount());
    }
}
