// A plugin's life through start and stop: the exact blocks of Load, Open,
// Close and Unload, the closing order, plugins that export little, and
// stop in the states a core can be in.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/core_callback.h"
#include "support/block_bytes.h"
#include "support/plugin_world.h"

namespace {

using Names = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

const Names fullLife = {"Load", "Open", "Close", "Unload"};

}  // namespace

// Every call of the plugin host, on the main thread, with blocks that are
// byte for byte what the interface fixes (the sizes follow the build's
// pointer width; the 32-bit build is the reference layout).
TEST(PluginLifecycle, CallBlocksAreExact)
{
    EXPECT_EQ(sizeof(void*) == 4 ? 16u : 24u, sizeof(LoadRequest));
    PluginWorld world;
    PluginInfo& info = world.add("a.so", 0x1234).info;
    info.masks[5] = 0x55;
    info.takesWrites = 1;

    const pthread_t mainThread = pthread_self();
    Core core(world.exePath());
    EXPECT_TRUE(core.start());
    core.stop();

    auto load = blankBlock<LoadRequest>(2);
    load.coreHandle = &core;
    load.callback = CoreCallback;
    struct Expected {
        const char* entry;
        Bytes request;
        Bytes response;
    };
    const Expected expected[] = {
        {"Load", bytesOf(load), bytesOf(blankBlock<PluginInfo>())},
        {"Open", bytesOf(blankBlock<OpenRequest>()), bytesOf(blankBlock<OpenResponse>())},
        {"Close", bytesOf(blankBlock<CloseRequest>()), bytesOf(blankBlock<CloseResponse>())},
        {"Unload", bytesOf(blankBlock<UnloadRequest>()), bytesOf(blankBlock<UnloadResponse>())},
    };
    // Spelled out once, so that a slip in the block types shows too.
    EXPECT_EQ((Bytes{64, 0, 0, 0, 1, 0, 0, 0}), Bytes(expected[0].response.begin(), expected[0].response.begin() + 8));
    EXPECT_EQ((Bytes{20, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), expected[1].request);
    EXPECT_EQ((Bytes{16, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), expected[1].response);
    EXPECT_EQ((Bytes{12, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}), expected[2].request);
    EXPECT_EQ((Bytes{12, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}), expected[2].response);
    EXPECT_EQ((Bytes{8, 0, 0, 0, 1, 0, 0, 0}), expected[3].request);
    EXPECT_EQ((Bytes{12, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}), expected[3].response);

    const std::vector<CallRecord> calls = world.calls();
    ASSERT_EQ(fullLife, world.entriesOf("a.so"));
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(calls[i].entry);
        EXPECT_EQ(expected[i].request, calls[i].request);
        EXPECT_EQ(expected[i].response, calls[i].response);
        EXPECT_TRUE(pthread_equal(mainThread, calls[i].thread));
    }
}

// Close and then Unload follow descending unsigned masks[5], whatever the
// load order, and every Close comes before any Unload. A failed Open
// changes nothing about closing.
TEST(PluginLifecycle, ClosingOrderIsDescendingUnsignedKey)
{
    struct Case {
        const char* what;
        std::vector<uint32_t> keys;         // by plugin p0, p1, ...
        std::vector<uint32_t> closeOrder;   // keys
    };
    const Case cases[] = {
        {"three keys", {0x10, 0x30, 0x20}, {0x30, 0x20, 0x10}},
        {"unsigned", {1, 0x80000000}, {0x80000000, 1}},
        {"single", {7}, {7}},
        {"wide", {0, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000001, 5}, {0xFFFFFFFF, 0x80000001, 0x7FFFFFFF, 5, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PluginWorld world;
        std::map<uint32_t, std::string> byKey;
        for (size_t i = 0; i < c.keys.size(); ++i) {
            const std::string name = "p" + std::to_string(i) + ".so";
            PluginWorld::Behaviour& b = world.add(name, uint32_t(i + 1));
            b.info.masks[5] = c.keys[i];
            if (i == 1)
                b.handlers["Open"] = [](void*, void*) { return -5; };
            byKey[c.keys[i]] = name;
        }
        Names expected;
        for (uint32_t key : c.closeOrder)
            expected.push_back(byKey[key]);

        {
            Core core(world.exePath());
            EXPECT_TRUE(core.start());
            core.stop();
        }
        EXPECT_EQ(expected, world.sequence("Close"));
        EXPECT_EQ(expected, world.sequence("Unload"));
        for (const auto& entry : byKey) {
            EXPECT_EQ(fullLife, world.entriesOf(entry.second)) << entry.second;
            EXPECT_FALSE(world.mapped(entry.second)) << entry.second;
        }
        bool unloading = false;
        for (const CallRecord& call : world.calls()) {
            unloading = unloading || call.entry == "Unload";
            EXPECT_FALSE(unloading && call.entry == "Close") << call.plugin << " closed after an Unload";
        }
    }
}

// A plugin that exports Load alone, and asks for every kind of call, goes
// through start, messages, a request and stop without a call through an
// entry point it lacks.
TEST(PluginLifecycle, PluginWithOnlyLoadGoesThroughItsLife)
{
    PluginWorld world;
    PluginInfo& bare = world.add("bare.so", 0x21, "load_only").info;
    bare.usesIoctlThread = 1;
    bare.takesReads = 1;
    bare.takesWrites = 1;
    std::memset(bare.masks, 0xFF, sizeof bare.masks);
    bare.masks[5] = 3;
    world.add("full.so", 0x22).info.masks[5] = 2;

    Core core(world.exePath());
    EXPECT_TRUE(core.start());
    EXPECT_TRUE(world.mapped("bare.so"));
    const char payload[] = "ping";
    EXPECT_EQ(PostAccepted, postMessage(makeMessage(0x22, 0x01, 0x10, payload, sizeof payload)));
    EXPECT_EQ(PostAccepted, postMessage(makeMessage(0x22, NotifyAll, 0x10)));
    EXPECT_EQ(PostAccepted, postMessage(makeMessage(0, 0x01, 0x10, payload, sizeof payload, 77)));
    core.stop();

    EXPECT_EQ(Names{"Load"}, world.entriesOf("bare.so"));
    EXPECT_FALSE(world.mapped("bare.so"));
    const Names fullEntries = world.entriesOf("full.so");
    EXPECT_EQ((Names{"Load", "Open", "IOCTL", "Close", "Unload"}), fullEntries);
}

// stop is safe in every state: before any start it calls nothing; a second
// stop does nothing; a stopped core starts again and goes through a whole
// second cycle.
TEST(PluginLifecycle, StopInEveryState)
{
    struct Case {
        const char* what;
        std::vector<bool> steps;  // true: start, false: stop
        int cycles;
    };
    const Case cases[] = {
        {"never started", {false}, 0},
        {"stopped twice", {true, false, false}, 1},
        {"started again", {true, false, true, false}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PluginWorld world;
        world.add("a.so", 1).info.masks[5] = 1;
        world.add("b.so", 2).info.masks[5] = 2;
        {
            Core core(world.exePath());
            for (bool start : c.steps) {
                if (start) {
                    EXPECT_TRUE(core.start());
                } else {
                    core.stop();
                }
            }
        }
        Names expected;
        for (int i = 0; i < c.cycles; ++i)
            expected.insert(expected.end(), fullLife.begin(), fullLife.end());
        EXPECT_EQ(expected, world.entriesOf("a.so"));
        EXPECT_EQ(expected, world.entriesOf("b.so"));
        EXPECT_FALSE(world.mapped("a.so"));
    }
}
