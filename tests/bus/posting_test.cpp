// Posting through CoreCallback: the video-stream gate, routing by flags and
// source, the payload copy, and posts outside the running bus.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/core_callback.h"
#include "support/bus_harness.h"
#include "support/details_tag.h"
#include "support/plugin_world.h"

namespace {

constexpr uint32_t video = ORV_VIDEO_TYPE_BIT;
constexpr uint32_t cameraA = 0xCA01;
constexpr uint32_t cameraB = 0xCA02;

// One line of a gate script: `repeat` posts of the same frame, each
// expected to answer `expected`; or, when `throttle` is 0 or 1, a change of
// the throttling flag instead of a post.
struct GateStep {
    uint32_t source;
    uint32_t flags;
    uint32_t type;
    uint8_t keyByte;
    int repeat;
    int32_t expected;
    int throttle = -1;
    uint32_t requestId = 0;  // nonzero: posted as a reply
};

GateStep key(uint32_t source, int32_t expected = PostAccepted)
{
    return {source, 0x01, video | 0x10, 1, 1, expected};
}

GateStep nonKey(uint32_t source, int repeat, int32_t expected)
{
    return {source, 0x01, video | 0x10, 0, repeat, expected};
}

// A frame posted as a reply to a request nobody made: the bus refuses it.
GateStep strayReply(uint32_t source, uint8_t keyByte)
{
    return {source, 0x01, video | 0x10, keyByte, 1, PostReplyRefused, -1, 0x5EED};
}

GateStep throttle(bool on)
{
    return {0, 0, 0, 0, 0, 0, on ? 1 : 0};
}

struct GateCase {
    const char* name;
    std::vector<GateStep> steps;
};

}  // namespace

// Every admitted frame is queued and delivered once; refused frames never
// reach a receiver.
TEST(BusPosting, VideoGateAdmitsFramesFromAKeyFrameOn)
{
    const std::vector<GateCase> cases = {
        {"766 non-key frames after a key frame, the 767th closes the stream",
         {key(cameraA), nonKey(cameraA, 766, PostAccepted),
          nonKey(cameraA, 1, PostStreamOverrun), nonKey(cameraA, 3, PostNoStream),
          key(cameraA), nonKey(cameraA, 766, PostAccepted),
          nonKey(cameraA, 1, PostStreamOverrun)}},
        {"non-key frames without a key frame", {nonKey(cameraA, 3, PostNoStream)}},
        {"a key byte other than 1 is a non-key frame",
         {{cameraA, 0x01, video, 2, 1, PostNoStream},
          {cameraA, 0x01, video, 0xFF, 1, PostNoStream},
          key(cameraA), {cameraA, 0x01, video, 2, 1, PostAccepted}}},
        {"a key frame restarts the count",
         {key(cameraA), nonKey(cameraA, 500, PostAccepted), key(cameraA),
          nonKey(cameraA, 766, PostAccepted), nonKey(cameraA, 1, PostStreamOverrun)}},
        {"each source has a stream of its own",
         {key(cameraA), nonKey(cameraB, 1, PostNoStream), nonKey(cameraA, 1, PostAccepted),
          key(cameraB), nonKey(cameraB, 1, PostAccepted), nonKey(cameraA, 765, PostAccepted),
          nonKey(cameraA, 1, PostStreamOverrun), nonKey(cameraB, 1, PostAccepted)}},
        {"key frame while throttling, then non-key frames",
         {throttle(true), key(cameraA, PostThrottled), nonKey(cameraA, 2, PostNoStream),
          throttle(false), nonKey(cameraA, 1, PostNoStream), key(cameraA),
          nonKey(cameraA, 1, PostAccepted)}},
        {"throttling closes an open stream",
         {key(cameraA), nonKey(cameraA, 5, PostAccepted), throttle(true),
          nonKey(cameraA, 1, PostThrottled), nonKey(cameraA, 1, PostNoStream),
          throttle(false), nonKey(cameraA, 1, PostNoStream), key(cameraA)}},
        {"class bit 0 without the video type bit is never gated",
         {{cameraA, 0x01, 0x00FFFFFF, 0, 1000, PostAccepted}}},
        {"the video type bit without class bit 0 is never gated",
         {{cameraA, 0x02, video, 0, 1000, PostAccepted}}},
        {"source 0 is never gated (a request)",
         {{0, 0x01, video, 0, 3, PostAccepted}}},
        {"a key frame refused as a reply opens no stream",
         {strayReply(cameraA, 1), nonKey(cameraA, 1, PostNoStream), key(cameraA),
          nonKey(cameraA, 1, PostAccepted)}},
        {"a frame refused as a reply closes its open stream",
         {key(cameraA), nonKey(cameraA, 2, PostAccepted), strayReply(cameraA, 0),
          nonKey(cameraA, 1, PostNoStream), nonKey(cameraB, 1, PostNoStream)}},
        {"throttling leaves frames that are not gated alone",
         {throttle(true), {cameraA, 0x02, video, 1, 3, PostAccepted},
          {cameraA, 0x01, 0x10, 1, 3, PostAccepted}}},
    };

    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.name);
        PluginWorld world;
        subscribeAll(world.add("sink.so", 0x51));
        ScopedCore core(world.exePath());
        ASSERT_TRUE(core.start());

        const std::vector<uint8_t> payload = pattern(7, 48);
        int admitted = 0;
        int line = 0;
        for (const GateStep& step : c.steps) {
            ++line;
            if (step.throttle >= 0) {
                core.messageBus().setThrottling(step.throttle == 1);
                continue;
            }
            for (int i = 0; i < step.repeat; ++i) {
                BusMessage m = makeMessage(step.source, step.flags, step.type,
                                           payload.data(), payload.size(), step.requestId);
                m.details[ORV_KEYFRAME_INDEX] = step.keyByte;
                const int32_t result = postMessage(m);
                if (result != step.expected) {
                    ADD_FAILURE() << "step " << line << ", post " << i + 1 << " of "
                                  << step.repeat << ": result " << result
                                  << ", expected " << step.expected;
                    break;
                }
                if (result == PostAccepted && step.source != 0)
                    ++admitted;
            }
        }
        core.messageBus().setThrottling(false);
        core.stop();

        EXPECT_EQ(size_t(admitted), writesTo(world, "sink.so").size());
        EXPECT_TRUE(noHoldsLeft(world, core));
    }
}

// The first test of the routing that holds decides: flags == Release is a
// release whatever the source; a source makes an ordinary post; flags ==
// Cancel with source 0 cancels; anything else with source 0 is a request.
TEST(BusPosting, RoutesByFlagsThenSource)
{
    struct Case {
        const char* name;
        uint32_t source;
        uint32_t flags;
        uint32_t requestId;
        int32_t result;
        size_t writes;
        size_t reads;
        size_t notices;
    };
    const uint32_t ear = 0x11;
    const uint32_t other = 0x22;
    const std::vector<Case> cases = {
        {"release by a plugin that holds nothing", ear, Release, 0, PostAccepted, 0, 0, 0},
        {"release with source 0 is no request", 0, Release, 5, PostAccepted, 0, 0, 0},
        {"0x201 with a source: an ordinary post on class bit 0", other, 0x201, 0, PostAccepted, 1, 0, 0},
        {"0x1000 with a source: an ordinary post reaching nobody by class", other, Cancel, 0,
         PostAccepted, 0, 0, 0},
        {"0x1000 with a source and a request ID: a reply from no call thread", other, Cancel, 7,
         PostReplyRefused, 0, 0, 0},
        {"0x1100 with a source: an ordinary post with NotifyOthers", other, Cancel | NotifyOthers,
         0, PostAccepted, 0, 0, 1},
        {"0x1000 with source 0: a cancel", 0, Cancel, 7, PostAccepted, 0, 0, 0},
        {"source 0 with a class bit: a request", 0, 0x01, 7, PostAccepted, 0, 1, 0},
        {"source 0 with NotifyAll and a class bit: a request only", 0, NotifyAll | 0x02, 7,
         PostAccepted, 0, 1, 0},
        {"source 0 without a class bit: a request nobody serves", 0, 0, 7, PostAccepted, 0, 0, 0},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PluginWorld world;
        subscribeAll(world.add("ear.so", ear), true, true);
        ScopedCore core(world.exePath());
        ASSERT_TRUE(core.start());

        // The poster's buffer is its own: nothing the bus does may free it
        // (a release naming it included).
        std::vector<uint8_t> payload = pattern(3, 16);
        EXPECT_EQ(c.result, postMessage(makeMessage(c.source, c.flags, 0x10, payload.data(),
                                                    payload.size(), c.requestId)));
        EXPECT_TRUE(callsFinished(world, core));
        core.stop();

        EXPECT_EQ(c.writes, writesTo(world, "ear.so").size());
        EXPECT_EQ(c.reads, readsOf(world, "ear.so").size());
        EXPECT_EQ(c.notices, noticesTo(world, "ear.so").size());
        EXPECT_TRUE(hasPattern(payload.data(), 3, payload.size()));
        EXPECT_TRUE(noHoldsLeft(world, core));
    }
}

// The bus copies the payload once before the post returns; receivers get
// the copy (or no payload at all when either data or dataSize is missing)
// and every other field of the message as it was posted.
TEST(BusPosting, WriteCarriesTheMessageWithACopyOfItsPayload)
{
    struct Case {
        const char* name;
        size_t bufferSize;
        bool passData;
        uint32_t dataSize;
        uint32_t deliveredSize;
    };
    const std::vector<Case> cases = {
        {"payload of 64 bytes", 64, true, 64, 64},
        {"payload of one byte", 1, true, 1, 1},
        {"only the first dataSize bytes", 64, true, 10, 10},
        {"data with dataSize 0: no payload", 64, true, 0, 0},
        {"dataSize without data: no payload", 0, false, 8, 0},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PluginWorld world;
        auto& sink = world.add("sink.so", 0x51);
        subscribeAll(sink);
        std::mutex lock;
        bool bytesSeen = false;
        sink.handlers["Write"] = [&](void* rq, void*) {
            auto* block = static_cast<DeliveryBlock*>(rq);
            if (!isMarker(*block)) {
                std::lock_guard<std::mutex> guard(lock);
                bytesSeen = hasPattern(block->data, 11, block->dataSize);
            }
            return 0;
        };
        ScopedCore core(world.exePath());
        ASSERT_TRUE(core.start());

        std::vector<uint8_t> buffer = pattern(11, c.bufferSize);
        // Flags bits without a meaning to the core travel unchanged.
        BusMessage m = makeMessage(0x7001, 0x00010002, 0xA5000123,
                                   c.passData ? buffer.data() : nullptr, c.dataSize, 0);
        for (size_t i = 0; i < sizeof m.details; ++i)
            m.details[i] = static_cast<uint8_t>(0xD0 + i);
        ASSERT_EQ(PostAccepted, postMessage(m));
        // The poster may reuse its buffer as soon as the post returns.
        std::fill(buffer.begin(), buffer.end(), 0xEE);
        ASSERT_TRUE(flushBus(world, "sink.so"));
        core.stop();

        const auto writes = writesTo(world, "sink.so");
        ASSERT_EQ(1u, writes.size());
        const DeliveryBlock& d = writes[0];
        EXPECT_EQ(sizeof(DeliveryBlock), d.header.size);
        EXPECT_EQ(1u, d.header.version);
        EXPECT_EQ(0u, d.code);
        EXPECT_EQ(0u, d.ownThread);
        EXPECT_EQ(c.deliveredSize, d.dataSize);
        if (c.deliveredSize == 0) {
            EXPECT_EQ(nullptr, d.data);
        } else {
            EXPECT_NE(nullptr, d.data);
            EXPECT_NE(static_cast<void*>(buffer.data()), d.data);
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            EXPECT_TRUE(bytesSeen);
        }
        EXPECT_EQ(0x7001u, d.source);
        EXPECT_EQ(0u, d.requestId);
        EXPECT_EQ(m.flags, d.flags);
        EXPECT_EQ(m.type, d.type);
        EXPECT_EQ(0, std::memcmp(m.details, d.details, sizeof d.details));

        const auto reply = blockOf<DeliveryReply>(callsOf(world, "sink.so", "Write")[0].response);
        EXPECT_EQ(sizeof(DeliveryReply), reply.header.size);
        EXPECT_EQ(1u, reply.header.version);
        EXPECT_EQ(0u, reply.reserved[0] | reply.reserved[1] | reply.reserved[2] | reply.retain);
    }
}

// Before start and from the moment stop begins, posts and requests answer
// 2 and queue nothing, start no Read call and keep no copy; releases and
// cancels still answer 0. Plugins post while they are closed and unloaded.
TEST(BusPosting, PostsOutsideTheRunningBusAnswerStopped)
{
    struct Kind {
        const char* name;
        BusMessage message;
        int32_t result;
    };
    const std::vector<uint8_t> payload = pattern(5, 40);
    const uint32_t late = 0x61;
    const std::vector<Kind> kinds = {
        {"ordinary post", makeMessage(late, 0x02, 0x10, payload.data(), payload.size()),
         PostBusStopped},
        {"gated key frame", [&] {
             BusMessage m = makeMessage(late, 0x01, video, payload.data(), payload.size());
             m.details[ORV_KEYFRAME_INDEX] = 1;
             return m;
         }(), PostBusStopped},
        {"request", makeMessage(0, 0x02, 0x10, payload.data(), payload.size(), 3),
         PostBusStopped},
        {"release", makeMessage(late, Release, 0, payload.data(), 0), PostAccepted},
        {"cancel", makeMessage(0, Cancel, 0, nullptr, 0, 3), PostAccepted},
    };

    PluginWorld world;
    std::mutex lock;
    std::vector<std::string> failures;
    auto postAll = [&](const std::string& phase) {
        for (const Kind& k : kinds) {
            const int32_t result = postMessage(k.message);
            if (result != k.result) {
                std::lock_guard<std::mutex> guard(lock);
                failures.push_back(phase + ", " + k.name + ": " + std::to_string(result));
            }
        }
        return 0;
    };
    auto& poster = world.add("late.so", late);
    subscribeAll(poster, true, true);
    poster.handlers["Close"] = [&](void*, void*) { return postAll("in Close"); };
    poster.handlers["Unload"] = [&](void*, void*) { return postAll("in Unload"); };
    subscribeAll(world.add("reader.so", 0x62), true, true);

    {
        ScopedCore core(world.exePath());
        postAll("before start");
        ASSERT_TRUE(core.start());
        core.stop();
        postAll("after stop");
        EXPECT_TRUE(noHoldsLeft(world, core));
    }
    EXPECT_EQ(std::vector<std::string>{}, failures);
    EXPECT_TRUE(writesTo(world).empty());
    EXPECT_TRUE(readsOf(world, "reader.so").empty());
    EXPECT_TRUE(readsOf(world, "late.so").empty());
    EXPECT_TRUE(hasPattern(payload.data(), 5, payload.size()));
}

// A plugin's own thread posts all the way through stop (and, here, beyond
// it): each post is either accepted and then delivered exactly once, or
// refused with 2, and once refused the bus stays closed. Nothing is left
// held or leaked, and under the sanitizers no late post touches freed
// state.
TEST(BusPosting, PostsRacingTheStopAreDeliveredOrRefused)
{
    PluginWorld world;
    std::mutex lock;
    std::vector<uint32_t> delivered;
    std::atomic<int> deliveries{0};
    auto& sink = world.add("sink.so", 0x51);
    subscribeAll(sink, true, true);
    sink.handlers["Write"] = [&](void* rq, void*) {
        const uint32_t n = detailsTag(*static_cast<const DeliveryBlock*>(rq));
        {
            std::lock_guard<std::mutex> guard(lock);
            delivered.push_back(n);
        }
        ++deliveries;
        return 0;
    };
    ScopedCore core(world.exePath());
    ASSERT_TRUE(core.start());

    std::atomic<bool> quit{false};
    std::vector<uint32_t> accepted;
    std::vector<std::string> faults;
    std::atomic<bool> closed{false};
    std::thread poster([&] {
        const std::vector<uint8_t> payload = pattern(6, 32);
        // Until the stop has returned, however long it takes to close the
        // bus: posts after that are refused and still checked.
        for (uint32_t n = 1; !quit; ++n) {
            BusMessage m = makeMessage(0x77, 0x02, 0x10, payload.data(), payload.size());
            setDetailsTag(m, n);
            const int32_t result = postMessage(m);
            if (result == PostAccepted && !closed)
                accepted.push_back(n);
            else if (result == PostBusStopped)
                closed = true;
            else
                faults.push_back("post " + std::to_string(n) + ": " + std::to_string(result));
            if (n % 16 == 0) {
                const int32_t r = postMessage(makeMessage(0, 0x02, 0x10, payload.data(), 8, n));
                if (r != PostAccepted && r != PostBusStopped)
                    faults.push_back("request: " + std::to_string(r));
                if (postMessage(makeMessage(0, Cancel, 0, nullptr, 0, n)) != PostAccepted
                    || postRelease(0x77, const_cast<uint8_t*>(payload.data())) != PostAccepted)
                    faults.push_back("cancel or release refused");
            }
        }
    });
    // Stop once the poster's messages are flowing.
    const bool flowing = world.waitFor([&] { return deliveries >= 20; });
    core.stop();
    quit = true;
    poster.join();

    EXPECT_TRUE(flowing);
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(std::vector<std::string>{}, faults);
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(accepted, delivered);
    EXPECT_TRUE(noHoldsLeft(world, core));
}

// Only a post that queues a message wakes the dispatch thread: a Release, a
// Cancel or a request queues nothing, so it lets the thread sleep on.
TEST(BusPosting, OnlyQueuedMessagesWakeTheDispatchThread)
{
    uint8_t byte = 7;
    struct Case {
        const char* name;
        BusMessage message;
        bool opened;  // after the last Open (requests start calls at once)
        bool wakes;
    };
    const Case cases[] = {
        {"a message", makeMessage(0x61, 0x02, 0x10, &byte, 1), false, true},
        {"a Release of a payload nobody holds", makeMessage(0x61, Release, 0, &byte, 1), false,
         false},
        {"a Cancel", makeMessage(0, Cancel, 0, nullptr, 0, 0x99), false, false},
        {"a request held until the last Open", makeMessage(0, 0x02, 0x10, &byte, 1, 0x98),
         false, false},
        {"a request after the last Open", makeMessage(0, 0x02, 0x10, &byte, 1, 0x97), true,
         false},
        {"a message after the last Open", makeMessage(0x61, 0x02, 0x10), true, true},
    };
    Bus bus;
    bus.open();
    bool opened = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.opened && !opened) {
            bus.startHeldRequests(std::make_shared<const PluginSet>());
            opened = true;
        }
        BusMessage message = c.message;
        PostResult result{{sizeof(PostResult), 1}, -7};
        bus.post(&message, &result);
        EXPECT_EQ(PostAccepted, result.result);
        EXPECT_EQ(c.wakes, bus.takeDispatchWake());
        bus.discardQueue();
    }
    bus.close();
}
