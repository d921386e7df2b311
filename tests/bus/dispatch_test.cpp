// The dispatch thread: who gets a message and how (match words, Write,
// IOCTL notices), in which order, and what happens to messages posted
// before dispatch starts or still queued when the core stops.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "support/block_bytes.h"
#include "support/bus_harness.h"
#include "support/details_tag.h"
#include "support/plugin_world.h"

namespace {

BusMessage numbered(uint32_t source, uint32_t number, uint32_t flags = 0x02)
{
    BusMessage m = makeMessage(source, flags, 0x10);
    setDetailsTag(m, number);
    return m;
}

}  // namespace

// An ordinary post reaches Write through the dispatch match word (the
// type's top byte moved up a bit, bit 31 dropped); a request reaches Read
// through the request match word (the top byte moved down a bit).
TEST(BusDispatch, MatchWordsOfWritesAndRequests)
{
    struct Case {
        const char* name;
        uint32_t flags;
        uint32_t type;
        int maskIndex;
        uint32_t mask;
        uint32_t otherMasks;
        bool takesWrites;
        bool takesReads;
        bool write;
        bool read;
    };
    const std::vector<Case> cases = {
        {"type bit 24 needs mask bit 25 on dispatch", 0x02, 0x01000000, 1, 0x02000000, 0, true,
         true, true, false},
        {"type bit 24 needs mask bit 23 on requests", 0x02, 0x01000000, 1, 0x00800000, 0, true,
         true, false, true},
        {"type bit 24 is not served by mask bit 24", 0x02, 0x01000000, 1, 0x01000000, 0, true,
         true, false, false},
        {"type bit 23 needs mask bit 23 on both", 0x02, 0x00800000, 1, 0x00800000, 0, true, true,
         true, true},
        {"type bit 31 is ignored on dispatch", 0x02, 0x80000010, 1, 0x00000010, 0, true, true,
         true, false},
        {"type bit 31 needs mask bit 30 on requests", 0x02, 0x80000010, 1, 0x40000010, 0, true,
         true, true, true},
        {"type 0 matches an empty mask", 0x02, 0, 1, 0, 0, true, true, true, true},
        {"class bit 0 is served by masks[0]", 0x01, 0x10, 0, 0x10, 0, true, true, true, true},
        {"class bit 7 is served by masks[7]", 0x80, 0x10, 7, 0x10, 0, true, true, true, true},
        {"class bit 0x400 is served by masks[8]", 0x400, 0x10, 8, 0x10, 0, true, true, true,
         true},
        {"class bit 0x400 ignores masks[0..7]", 0x400, 0x10, 8, 0, 0xFFFFFFFF, true, true, false,
         false},
        {"class bit 2 ignores the other masks", 0x04, 0x10, 2, 0, 0xFFFFFFFF, true, true, false,
         false},
        {"a mask covering part of the word does not match", 0x04, 0x30, 2, 0x10, 0, true, true,
         false, false},
        {"one matching class bit of several is enough", 0x0C, 0x30, 3, 0x30, 0, true, true, true,
         true},
        {"no class bit: nobody", 0x00, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, true, true, false, false},
        {"takesWrites 0: no Write", 0x02, 0x10, 1, 0x10, 0, false, true, false, true},
        {"takesReads 0: no Read", 0x02, 0x10, 1, 0x10, 0, true, false, true, false},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PluginWorld world;
        auto& m = world.add("m.so", 0x51);
        for (uint32_t& mask : m.info.masks)
            mask = c.otherMasks;
        m.info.masks[c.maskIndex] = c.mask;
        m.info.takesWrites = c.takesWrites;
        m.info.takesReads = c.takesReads;
        ScopedCore core(world.exePath());
        ASSERT_TRUE(core.start());
        EXPECT_EQ(PostAccepted, postMessage(makeMessage(0x99, c.flags, c.type)));
        EXPECT_EQ(PostAccepted, postMessage(makeMessage(0, c.flags, c.type, nullptr, 0, 4)));
        EXPECT_TRUE(callsFinished(world, core));
        core.stop();

        EXPECT_EQ(c.write ? 1u : 0u, writesTo(world, "m.so").size());
        EXPECT_EQ(c.read ? 1u : 0u, readsOf(world, "m.so").size());
        EXPECT_TRUE(noticesTo(world, "m.so").empty());
    }
}

// NotifyOthers goes to every plugin but the sender through IOCTL code 2,
// NotifyAll to every plugin through code 3, whatever their masks; whoever
// gets no notice may still get the message through Write.
TEST(BusDispatch, NoticesAndWritesBySenderAndFlags)
{
    enum Way { None, ByWrite, Code2, Code3 };
    const uint32_t a = 0x11;  // takes writes, masks[0] covers type 5
    const uint32_t b = 0x22;  // takes writes, masks[0] does not cover it
    const uint32_t c = 0x33;  // masks cover everything, takes no writes
    struct Case {
        const char* name;
        uint32_t source;
        uint32_t flags;
        Way toA, toB, toC;
    };
    const std::vector<Case> cases = {
        {"NotifyOthers from the core", ORV_CORE_ID, NotifyOthers | 0x01, Code2, Code2, Code2},
        {"NotifyAll from the core", ORV_CORE_ID, NotifyAll, Code3, Code3, Code3},
        {"both from the core", ORV_CORE_ID, NotifyOthers | NotifyAll, Code2, Code2, Code2},
        {"both from a plugin: the sender gets code 3", a, NotifyOthers | NotifyAll, Code3,
         Code2, Code2},
        {"NotifyOthers from a matching writer: Write to itself", a, NotifyOthers | 0x01,
         ByWrite, Code2, Code2},
        {"NotifyOthers from a writer that does not match", b, NotifyOthers | 0x01, Code2, None,
         Code2},
        {"NotifyOthers from a plugin taking no writes", c, NotifyOthers | 0x01, Code2, Code2,
         None},
        {"NotifyAll wins over a matching Write", a, NotifyAll | 0x01, Code3, Code3, Code3},
        {"no notice flag: Write by match only", 0x99, 0x01, ByWrite, None, None},
    };

    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        PluginWorld world;
        auto& pa = world.add("a.so", a);
        pa.info.masks[0] = 0x0F;
        pa.info.takesWrites = 1;
        auto& pb = world.add("b.so", b);
        pb.info.masks[0] = 0x30;
        pb.info.takesWrites = 1;
        subscribeAll(world.add("c.so", c), false, true);
        // Exports Load alone: never called through the entries it lacks.
        subscribeAll(world.add("bare.so", 0x44, "load_only"), true, true);

        // What each receiver saw of the payload during its call.
        std::mutex lock;
        std::map<std::string, bool> payloadSeen;
        for (const char* name : {"a.so", "b.so", "c.so"}) {
            world.behaviour(name).handlers["IOCTL"] = [&, name](void* rq, void*) {
                auto* notice = static_cast<NoticeBlock*>(rq);
                std::lock_guard<std::mutex> guard(lock);
                payloadSeen[name] = hasPattern(notice->payload.data, 21, notice->payload.dataSize);
                return 0;
            };
        }

        ScopedCore core(world.exePath());
        ASSERT_TRUE(core.start());
        const std::vector<uint8_t> payload = pattern(21, 30);
        EXPECT_EQ(PostAccepted,
                  postMessage(makeMessage(k.source, k.flags, 5, payload.data(), payload.size())));
        core.stop();

        const std::map<std::string, Way> expected = {{"a.so", k.toA}, {"b.so", k.toB},
                                                     {"c.so", k.toC}};
        void* shared = nullptr;
        pthread_t dispatcher{};
        bool haveDispatcher = false;
        for (const auto& [name, way] : expected) {
            SCOPED_TRACE(name);
            const auto writes = callsOf(world, name, "Write");
            const auto ioctls = callsOf(world, name, "IOCTL");
            EXPECT_EQ(way == ByWrite ? 1u : 0u, writes.size());
            EXPECT_EQ(way == Code2 || way == Code3 ? 1u : 0u, ioctls.size());
            for (const auto* calls : {&writes, &ioctls}) {
                for (const CallRecord& call : *calls) {
                    EXPECT_FALSE(sameThread(call.thread, pthread_self()));
                    if (haveDispatcher) {
                        EXPECT_TRUE(sameThread(call.thread, dispatcher));
                    }
                    dispatcher = call.thread;
                    haveDispatcher = true;
                }
            }
            if (ioctls.size() != 1)
                continue;
            const uint32_t code = way == Code2 ? IoctlNotifyOthers : IoctlNotifyAll;
            const auto notice = blockOf<NoticeBlock>(ioctls[0].request);
            auto want = blankBlock<NoticeBlock>();
            want.code = code;
            want.payload.header = {sizeof(DataRef), 1};
            want.payload.dataSize = payload.size();
            want.payload.data = notice.payload.data;
            EXPECT_EQ(0, std::memcmp(&want, &notice, sizeof want)) << "notice block";
            EXPECT_EQ(sizeof(NoticeBlock), ioctls[0].request.size());
            EXPECT_NE(nullptr, notice.payload.data);
            EXPECT_NE(static_cast<const void*>(payload.data()), notice.payload.data);
            if (shared != nullptr) {
                EXPECT_EQ(shared, notice.payload.data) << "every receiver shares one copy";
            }
            shared = notice.payload.data;
            {
                std::lock_guard<std::mutex> guard(lock);
                EXPECT_TRUE(payloadSeen[name]);
            }
            const auto reply = blockOf<NoticeReply>(ioctls[0].response);
            auto wantReply = blankBlock<NoticeReply>();
            wantReply.code = code;
            wantReply.trailer = {sizeof(CallHeader), 1};
            EXPECT_EQ(0, std::memcmp(&wantReply, &reply, sizeof wantReply)) << "notice reply";
        }
        for (const DeliveryBlock& write : writesTo(world)) {
            EXPECT_EQ(k.source, write.source);
            EXPECT_EQ(k.flags, write.flags);
            EXPECT_EQ(5u, write.type);
            EXPECT_EQ(payload.size(), write.dataSize);
        }
        EXPECT_EQ(std::vector<std::string>{"Load"}, world.entriesOf("bare.so"));
        EXPECT_TRUE(noHoldsLeft(world, core));
    }
}

// Messages are delivered in arrival order, each to every receiver before
// the next; a message posted from inside Write goes behind those already
// queued and is delivered in the same run of the queue.
TEST(BusDispatch, ArrivalOrderAndPostsFromInsideWrite)
{
    const uint32_t count = 50;
    const uint32_t trigger = 10;
    const uint32_t echo = 1000;
    PluginWorld world;
    std::atomic<bool> allPosted{false};
    std::atomic<int32_t> echoResult{12345};
    auto& a = world.add("a.so", 0x11);
    subscribeAll(a);
    a.handlers["Write"] = [&](void* rq, void*) {
        const auto* block = static_cast<const DeliveryBlock*>(rq);
        const uint32_t n = detailsTag(*block);
        // Hold the first delivery until everything is queued, so that the
        // order below does not depend on timing.
        if (n == 0)
            world.waitFor([&] { return allPosted.load(); });
        if (n == trigger)
            echoResult = postMessage(numbered(0x11, echo));
        return 0;
    };
    subscribeAll(world.add("b.so", 0x22));
    ScopedCore core(world.exePath());
    ASSERT_TRUE(core.start());

    for (uint32_t n = 0; n < count; ++n)
        ASSERT_EQ(PostAccepted, postMessage(numbered(0x99, n)));
    allPosted = true;
    world.notify();
    ASSERT_TRUE(world.waitFor([&] { return writesTo(world).size() == 2 * (count + 1); }));
    core.stop();

    EXPECT_EQ(PostAccepted, echoResult.load());
    std::vector<uint32_t> expected;
    for (uint32_t n = 0; n < count; ++n)
        expected.push_back(n);
    expected.push_back(echo);
    for (const char* name : {"a.so", "b.so"}) {
        std::vector<uint32_t> seen;
        for (const DeliveryBlock& block : writesTo(world, name))
            seen.push_back(detailsTag(block));
        EXPECT_EQ(expected, seen) << name;
    }
    // Each message reaches both receivers before the next one is offered.
    const auto all = writesTo(world);
    for (size_t i = 0; i + 1 < all.size(); i += 2)
        EXPECT_EQ(detailsTag(all[i]), detailsTag(all[i + 1])) << "delivery " << i;
}

// Plugins may post from inside Load and Open: the messages wait in the queue
// and are delivered, in order, to every receiver once dispatch starts.
TEST(BusDispatch, PostsDuringLoadAndOpenAreDeliveredOnceDispatchStarts)
{
    PluginWorld world;
    std::atomic<int32_t> loadResult{12345};
    std::atomic<int32_t> openResult{12345};
    auto& early = world.add("early.so", 0x11);
    subscribeAll(early);
    const PluginInfo earlyInfo = early.info;
    early.handlers["Load"] = [&](void*, void* rs) {
        reportInfo(rs, earlyInfo);
        const std::vector<uint8_t> payload = pattern(1, 20);
        BusMessage m = numbered(0x11, 1);
        m.data = const_cast<uint8_t*>(payload.data());
        m.dataSize = payload.size();
        loadResult = postMessage(m);
        return 0;
    };
    early.handlers["Open"] = [&](void*, void*) {
        openResult = postMessage(numbered(0x11, 2));
        return 0;
    };
    subscribeAll(world.add("late.so", 0x22));
    ScopedCore core(world.exePath());
    ASSERT_TRUE(core.start());
    ASSERT_TRUE(world.waitFor([&] { return writesTo(world).size() == 4; }));
    core.stop();

    EXPECT_EQ(PostAccepted, loadResult.load());
    EXPECT_EQ(PostAccepted, openResult.load());
    for (const char* name : {"early.so", "late.so"}) {
        const auto writes = writesTo(world, name);
        ASSERT_EQ(2u, writes.size()) << name;
        EXPECT_EQ(1u, detailsTag(writes[0])) << name;
        EXPECT_EQ(20u, writes[0].dataSize) << name;
        EXPECT_EQ(2u, detailsTag(writes[1])) << name;
    }
    EXPECT_TRUE(noHoldsLeft(world, core));
}

// Stop closes the bus first and then lets the dispatch thread run the queue
// once more: every post accepted before that is delivered, exactly once and
// in order; every later one is refused and delivered nowhere.
TEST(BusDispatch, MessagesStillQueuedAtStopAreDelivered)
{
    PluginWorld world;
    std::atomic<bool> release{false};
    auto& sink = world.add("sink.so", 0x51);
    subscribeAll(sink);
    sink.handlers["Write"] = [&](void* rq, void*) {
        if (detailsTag(*static_cast<const DeliveryBlock*>(rq)) == 0)
            world.waitFor([&] { return release.load(); });
        return 0;
    };
    ScopedCore core(world.exePath());
    ASSERT_TRUE(core.start());

    // The dispatch thread is held inside the first delivery while the
    // queue fills up and stop begins.
    const std::vector<uint8_t> payload = pattern(2, 24);
    uint32_t next = 0;
    auto post = [&] {
        BusMessage m = numbered(0x99, next);
        m.data = const_cast<uint8_t*>(payload.data());
        m.dataSize = payload.size();
        const int32_t result = postMessage(m);
        if (result == PostAccepted)
            ++next;
        return result;
    };
    ASSERT_EQ(PostAccepted, post());
    ASSERT_TRUE(world.waitFor([&] { return callsOf(world, "sink.so", "Write").size() == 1; }));
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(PostAccepted, post());

    std::thread stopper([&] { core.stop(); });
    // Keep posting until the bus is closed: each accepted post must still
    // be delivered. Stop first ends the scheduler (polled every 100 ms), so
    // the posts are paced to keep the held-up queue small meanwhile; the
    // pause is no wait for an event.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int32_t result = PostAccepted;
    for (int posts = 0; result == PostAccepted && posts < 100000
         && std::chrono::steady_clock::now() < deadline; ++posts) {
        result = post();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    EXPECT_EQ(PostBusStopped, result);
    release = true;
    world.notify();
    stopper.join();

    std::vector<uint32_t> seen;
    for (const DeliveryBlock& block : writesTo(world, "sink.so"))
        seen.push_back(detailsTag(block));
    std::vector<uint32_t> expected;
    for (uint32_t n = 0; n < next; ++n)
        expected.push_back(n);
    EXPECT_EQ(expected, seen);
    EXPECT_TRUE(noHoldsLeft(world, core));
}
