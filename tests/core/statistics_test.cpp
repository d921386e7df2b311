// The statistics plugins read through orvReadStatistics (include/orvstats.h),
// taken from a running core: known posts, deliveries, refusals, holds and
// Reads show in the right plugin's counts, a slow Write in its histogram,
// and the block's size and version are honoured.
#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvstats.h"
#include "support/bus_harness.h"
#include "support/plugin_world.h"

namespace {

OrvReadStatistics reader()
{
    return reinterpret_cast<OrvReadStatistics>(dlsym(RTLD_DEFAULT, ORV_STATS_SYMBOL));
}

std::unique_ptr<OrvStats> snapshot()
{
    auto stats = std::make_unique<OrvStats>();
    std::memset(stats.get(), 0, sizeof *stats);
    stats->header = {sizeof(OrvStats), ORV_STATS_VERSION};
    EXPECT_EQ(0, reader()(stats.get()));
    return stats;
}

const OrvPluginStats* pluginOf(const OrvStats& stats, const std::string& file)
{
    for (uint32_t i = 0; i < stats.pluginCount; ++i)
        if (file == stats.plugins[i].file)
            return &stats.plugins[i];
    return nullptr;
}

uint64_t slowWrites(const OrvPluginStats& p)
{
    // Buckets whose bound is 1 ms or more.
    uint64_t n = 0;
    for (unsigned i = 0; i < ORV_STATS_WRITE_BUCKETS; ++i)
        if (i == ORV_STATS_WRITE_BUCKETS - 1 || orvStatsWriteBound(i) >= 1000000)
            n += p.writeBuckets[i];
    return n;
}

// A look once the dispatch thread has accounted for every message posted
// so far: it publishes its own figures before it counts a message
// delivered.
std::unique_ptr<OrvStats> settled(PluginWorld& world)
{
    std::unique_ptr<OrvStats> stats;
    EXPECT_TRUE(world.waitUntil([&] {
        stats = snapshot();
        return stats->bus.delivered == stats->bus.posted;
    }));
    return stats;
}

constexpr uint32_t keptType = 0x20;
constexpr uint32_t slowType = 0x30;

}  // namespace

TEST(Statistics, ExportedForPlugins)
{
    ASSERT_NE(nullptr, reader()) << "the program exports " ORV_STATS_SYMBOL;
}

// One run: a sender, a receiver that keeps one type of payload, and one
// that takes reads. What each did is
// known, so each count is known (as a change from the look taken once the
// core's own start-up messages were delivered).
TEST(Statistics, CountsWhatHappened)
{
    const uint32_t a = 0x41, b = 0x42, c = 0x43;
    PluginWorld world;
    std::mutex lock;
    std::vector<void*> keptByA;
    auto& ra = world.add("a.so", a);
    subscribeAll(ra);
    ra.handlers["Write"] = [&](void* rq, void* rs) {
        auto* block = static_cast<DeliveryBlock*>(rq);
        if (block->type == keptType) {
            std::lock_guard<std::mutex> guard(lock);
            keptByA.push_back(block->data);
            static_cast<DeliveryReply*>(rs)->retain = 1;
        }
        return 0;
    };
    auto& rb = world.add("b.so", b);
    subscribeAll(rb, true, true);
    auto& rc = world.add("c.so", c);
    rc.info.takesWrites = 0;

    ScopedCore core(world.exePath());
    ASSERT_TRUE(core.start());
    ASSERT_TRUE(coreStartupDelivered(world, "a.so"));
    // b's start-up Read has returned.
    ASSERT_TRUE(world.waitUntil([&] {
        const std::unique_ptr<OrvStats> now = snapshot();
        const OrvPluginStats* p = pluginOf(*now, "b.so");
        return p != nullptr && p->readsFinished == 1;
    }));
    const std::unique_ptr<OrvStats> before = settled(world);
    ASSERT_EQ(3u, before->pluginCount);
    ASSERT_EQ(3u, before->pluginsLoaded);

    const std::vector<uint8_t> payload = pattern(7, 100);
    auto post = [&](uint32_t flags, uint32_t type, bool key = false) {
        BusMessage m = makeMessage(c, flags, type, payload.data(), payload.size());
        if (key)
            m.details[ORV_KEYFRAME_INDEX] = 1;
        return postMessage(m);
    };
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(PostAccepted, post(0x02, 0x10));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(PostAccepted, post(0x02, keptType));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(PostAccepted, post(0x02, 0x11));
    const uint32_t video = ORV_VIDEO_CLASS_BIT;
    const uint32_t frame = ORV_VIDEO_TYPE_BIT | 0x10;
    EXPECT_EQ(PostNoStream, post(video, frame));
    EXPECT_EQ(PostNoStream, post(video, frame));
    EXPECT_EQ(PostAccepted, post(video, frame, true));
    EXPECT_EQ(PostAccepted, post(NotifyAll, 0x10));
    // A request that b reads.
    BusMessage request = makeMessage(0, 0x08, 0x10, payload.data(), payload.size(), 9);
    EXPECT_EQ(PostAccepted, postMessage(request));
    ASSERT_TRUE(flushBus(world, "a.so"));
    void* released = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        ASSERT_EQ(3u, keptByA.size());
        released = keptByA[0];
    }
    EXPECT_EQ(PostAccepted, postRelease(a, released));
    EXPECT_EQ(PostAccepted, postRelease(a, released)) << "a second one frees nothing";
    // b's Read of the request has returned.
    ASSERT_TRUE(world.waitUntil([&] {
        const std::unique_ptr<OrvStats> now = snapshot();
        const OrvPluginStats* p = pluginOf(*now, "b.so");
        return p != nullptr && p->readsFinished == 2;
    }));
    const std::unique_ptr<OrvStats> after = settled(world);

    // Every message the bus accepted from c, and the marker.
    const uint64_t accepted = 5 + 3 + 4 + 1 + 1;
    EXPECT_EQ(accepted + 1, after->bus.posted - before->bus.posted);
    EXPECT_EQ(accepted + 1, after->bus.delivered - before->bus.delivered);
    EXPECT_EQ(0u, after->bus.queueDepth);
    EXPECT_EQ(2u, after->bus.holds);
    EXPECT_EQ(200u, after->bus.heldBytes);
    EXPECT_EQ(1u, after->bus.streamsOpen);
    EXPECT_EQ(2u, after->bus.framesNoKey - before->bus.framesNoKey);
    EXPECT_LE(1u, after->bus.callThreadsPeak);

    struct Expected {
        const char* file;
        uint32_t id;
        uint64_t writes, notices, retained, heldNow, releases;
        uint64_t readsStarted, readsFinished;
        uint64_t accepted, bytes, noStream;
    };
    // Writes: the class-1 messages, the key frame and the marker reach a
    // and b; the notice reaches all three.
    const Expected table[] = {
        {"a.so", a, 5 + 3 + 4 + 1 + 1, 1, 3, 2, 1, 0, 0, 0, 0, 0},
        {"b.so", b, 5 + 3 + 4 + 1 + 1, 1, 0, 0, 0, 1, 1, 0, 0, 0},
        {"c.so", c, 0, 1, 0, 0, 0, 0, 0, accepted, accepted * 100, 2},
    };
    for (const Expected& e : table) {
        SCOPED_TRACE(e.file);
        const OrvPluginStats* was = pluginOf(*before, e.file);
        const OrvPluginStats* is = pluginOf(*after, e.file);
        ASSERT_NE(nullptr, was);
        ASSERT_NE(nullptr, is);
        EXPECT_EQ(e.id, is->id);
        EXPECT_EQ(e.writes, is->writes - was->writes);
        EXPECT_EQ(e.notices, is->notices - was->notices);
        EXPECT_EQ(e.retained, is->retained - was->retained);
        EXPECT_EQ(e.heldNow, is->heldNow);
        EXPECT_EQ(e.heldNow * 100, is->heldBytes);
        EXPECT_EQ(e.releases, is->releases - was->releases);
        EXPECT_EQ(e.readsStarted, is->readsStarted - was->readsStarted);
        EXPECT_EQ(e.readsFinished, is->readsFinished - was->readsFinished);
        EXPECT_EQ(0u, is->readsRefused);
        EXPECT_EQ(e.accepted, is->postsAccepted - was->postsAccepted);
        EXPECT_EQ(e.bytes, is->bytesPosted - was->bytesPosted);
        EXPECT_EQ(e.noStream, is->postsRefused[2] - was->postsRefused[2]);
        uint64_t timed = 0;
        for (uint64_t n : is->writeBuckets)
            timed += n;
        EXPECT_EQ(timed, is->writeTimeCount);
    }

    core.stop();
    {
        std::lock_guard<std::mutex> guard(lock);
        for (size_t i = 1; i < keptByA.size(); ++i)
            postRelease(a, keptByA[i]);
    }
}

// The posts of a source that is the only one on the bus (no other source
// comes after its run) are counted and published all the same.
TEST(Statistics, ASourceAloneOnTheBusIsCounted)
{
    const uint32_t c = 0x43;
    PluginWorld world;
    subscribeAll(world.add("a.so", 0x41));
    world.add("c.so", c).info.takesWrites = 0;
    ScopedCore core(world.exePath());
    ASSERT_TRUE(core.start());
    ASSERT_TRUE(coreStartupDelivered(world, "a.so"));
    const std::unique_ptr<OrvStats> before = settled(world);
    const std::vector<uint8_t> payload = pattern(5, 40);
    for (int i = 0; i < 70; ++i)
        EXPECT_EQ(PostAccepted,
                  postMessage(makeMessage(c, 0x02, 0x10, payload.data(), payload.size())));
    const std::unique_ptr<OrvStats> after = settled(world);
    const OrvPluginStats* was = pluginOf(*before, "c.so");
    const OrvPluginStats* is = pluginOf(*after, "c.so");
    ASSERT_TRUE(was != nullptr && is != nullptr);
    EXPECT_EQ(70u, is->postsAccepted - was->postsAccepted);
    EXPECT_EQ(70u * 40, is->bytesPosted - was->bytesPosted);
    core.stop();
}

// A plugin whose Write is slow shows in its histogram, above 1 ms, and the
// histogram estimates every Write. The time is sampled: while Writes are
// fast only some messages are timed, so slow ones are posted until the
// histogram has seen a few (once one is timed, every next one is).
TEST(Statistics, SlowWriteShowsInItsHistogram)
{
    PluginWorld world;
    auto& fast = world.add("fast.so", 0x51);
    subscribeAll(fast);
    auto& slow = world.add("slow.so", 0x52);
    subscribeAll(slow);
    slow.handlers["Write"] = [&](void* rq, void*) {
        if (static_cast<DeliveryBlock*>(rq)->type == slowType)
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        return 0;
    };
    ScopedCore core(world.exePath());
    ASSERT_TRUE(core.start());
    ASSERT_TRUE(coreStartupDelivered(world, "fast.so"));
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(PostAccepted, postMessage(makeMessage(0x53, 0x02, 0x10)));
    const std::unique_ptr<OrvStats> before = settled(world);
    const uint64_t slowBefore = slowWrites(*pluginOf(*before, "slow.so"));
    int posted = 0;
    std::unique_ptr<OrvStats> after;
    do {
        ASSERT_EQ(PostAccepted, postMessage(makeMessage(0x53, 0x02, slowType)));
        ++posted;
        after = settled(world);
    } while (slowWrites(*pluginOf(*after, "slow.so")) - slowBefore < 3 && posted < 200);
    EXPECT_LE(3u, slowWrites(*pluginOf(*after, "slow.so")) - slowBefore);
    EXPECT_LT(slowWrites(*pluginOf(*after, "fast.so")) - slowWrites(*pluginOf(*before, "fast.so")),
              slowWrites(*pluginOf(*after, "slow.so")) - slowBefore)
        << "the fast plugin's Writes are not charged with the slow one's time";
    for (const char* file : {"fast.so", "slow.so"}) {
        SCOPED_TRACE(file);
        const OrvPluginStats& p = *pluginOf(*after, file);
        // Each timed Write counts for the messages since the one timed
        // before: all but those since the last timed one are counted.
        EXPECT_GE(p.writes, p.writeTimeCount);
        EXPECT_LE(p.writes - p.writeTimeCount, 4096u);
        EXPECT_LT(0u, p.writeTimeNs);
    }
}

// The caller's block size decides how much is filled; the answer says what
// was filled and which version.
TEST(Statistics, FillsAsMuchAsTheCallerHasRoomFor)
{
    OrvReadStatistics read = reader();
    ASSERT_NE(nullptr, read);
    EXPECT_EQ(-1, read(nullptr));
    OrvStats stats;
    std::memset(&stats, 0xAB, sizeof stats);
    stats.header = {4, ORV_STATS_VERSION};
    EXPECT_EQ(-1, read(&stats)) << "no room for the header";

    const uint32_t part = offsetof(OrvStats, process);
    std::memset(&stats, 0xAB, sizeof stats);
    stats.header = {part, ORV_STATS_VERSION};
    ASSERT_EQ(0, read(&stats));
    EXPECT_EQ(part, stats.header.size);
    EXPECT_EQ(uint32_t(ORV_STATS_VERSION), stats.header.version);
    EXPECT_EQ(0u, stats.pluginCount) << "no core runs";
    EXPECT_EQ(0xABu, reinterpret_cast<unsigned char*>(&stats)[part]) << "nothing beyond";

    stats.header = {sizeof stats + 100, ORV_STATS_VERSION};
    ASSERT_EQ(0, read(&stats));
    EXPECT_EQ(sizeof stats, stats.header.size);
}

