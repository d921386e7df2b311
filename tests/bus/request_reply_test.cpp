// Bus requests and their replies: one Read call thread per subscribed
// plugin with a private copy of the payload, replies accepted only from a
// registered call thread and for an uncancelled ID, and the hand-off gate
// that lets a call thread have one reply payload in flight at a time.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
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
#include "support/kernel_threads.h"
#include "support/plugin_world.h"

namespace {

constexpr uint32_t readerId = 0x31;

// A reply from the reader: payload pattern(tag) of `size` bytes (none for
// size 0), the tag in details.
int32_t postReply(uint32_t requestId, uint32_t tag, uint32_t size = 12)
{
    const std::vector<uint8_t> payload = pattern(tag, size);
    BusMessage m = makeMessage(readerId, 0x02, 0x10, size != 0 ? payload.data() : nullptr,
                               size, requestId);
    setDetailsTag(m, tag);
    return postMessage(m);
}

// Results of the reader's replies by tag, filled on its call threads.
class ReplyLog {
public:
    void record(uint32_t tag, int32_t result)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            results[tag] = result;
        }
        PluginWorld::current()->notify();
    }
    bool has(uint32_t tag)
    {
        std::lock_guard<std::mutex> guard(lock);
        return results.count(tag) != 0;
    }
    std::map<uint32_t, int32_t> all()
    {
        std::lock_guard<std::mutex> guard(lock);
        return results;
    }

private:
    std::mutex lock;
    std::map<uint32_t, int32_t> results;
};

}  // namespace

// Each subscribed plugin that takes reads gets a Read call on a thread of
// its own, with a private copy of the payload made before the post returns.
TEST(BusRequests, ReadCallsGetPrivateCopiesOfThePayload)
{
    PluginWorld world;
    std::atomic<bool> scribbled{false};
    std::atomic<int> readsDone{0};
    std::mutex lock;
    std::map<std::string, bool> bytesSeen;
    for (const char* name : {"r1.so", "r2.so"}) {
        auto& r = world.add(name, name[1] == '1' ? 0x31 : 0x32);
        r.info.masks[1] = 0xFFFFFFFF;
        r.info.takesReads = 1;
        // Its start-up Read looks like the request without payload or ID
        // below: the handler sees both.
        r.seesCoreCalls = true;
        r.handlers["Read"] = [&, name](void* rq, void*) {
            const auto* read = static_cast<const ReadRequest*>(rq);
            // Both calls stay inside until the poster has overwritten its
            // buffer, so both copies are alive at once.
            if (read->requestId == 42) {
                world.waitFor([&] { return scribbled.load(); });
                std::lock_guard<std::mutex> guard(lock);
                bytesSeen[name] = read->dataSize == 100 && hasPattern(read->data, 9, read->dataSize);
            }
            ++readsDone;
            return 0;
        };
    }
    subscribeAll(world.add("writer.so", 0x33), true, false);  // takes no reads
    auto& other = world.add("other.so", 0x34);                   // masks do not match
    other.info.masks[1] = 0x0F;
    other.info.takesReads = 1;
    // Exports Load alone: subscribed, but never called through Read.
    subscribeAll(world.add("bare.so", 0x35, "load_only"), true, true);
    ScopedCore core(world.exePath());
    ASSERT_TRUE(core.start());
    // The start-up Reads first.
    ASSERT_TRUE(world.waitFor([&] { return readsDone == 2; }));

    std::vector<uint8_t> buffer = pattern(9, 100);
    EXPECT_EQ(PostAccepted, postMessage(makeMessage(0, 0x02, 0x10, buffer.data(), 100, 42)));
    std::fill(buffer.begin(), buffer.end(), 0);
    scribbled = true;
    world.notify();
    ASSERT_TRUE(world.waitFor([&] { return readsDone == 4; }));
    // A request without payload or ID.
    EXPECT_EQ(PostAccepted, postMessage(makeMessage(0, 0x02, 0x10)));
    ASSERT_TRUE(world.waitFor([&] { return readsDone == 6; }));
    core.stop();

    std::vector<void*> copies;
    std::vector<pthread_t> threads;
    for (const char* name : {"r1.so", "r2.so"}) {
        SCOPED_TRACE(name);
        auto calls = callsOf(world, name, "Read", true);
        ASSERT_EQ(3u, calls.size());
        const auto startup = blockOf<ReadRequest>(calls[0].request);
        EXPECT_EQ(sizeof(ReadRequest), startup.header.size);
        EXPECT_EQ(1u, startup.ownThread);
        EXPECT_EQ(0u, startup.dataSize);
        EXPECT_EQ(nullptr, startup.data);
        EXPECT_EQ(0u, startup.requestId);
        calls.erase(calls.begin());

        const auto first = blockOf<ReadRequest>(calls[0].request);
        EXPECT_EQ(sizeof(ReadRequest), calls[0].request.size());
        EXPECT_EQ(sizeof(ReadRequest), first.header.size);
        EXPECT_EQ(1u, first.header.version);
        EXPECT_EQ(0u, first.code);
        EXPECT_EQ(1u, first.ownThread);
        EXPECT_EQ(100u, first.dataSize);
        EXPECT_EQ(42u, first.requestId);
        EXPECT_NE(nullptr, first.data);
        EXPECT_NE(static_cast<void*>(buffer.data()), first.data);
        copies.push_back(first.data);

        const auto second = blockOf<ReadRequest>(calls[1].request);
        EXPECT_EQ(0u, second.dataSize);
        EXPECT_EQ(nullptr, second.data);
        EXPECT_EQ(0u, second.requestId);

        const auto wantReply = blankBlock<ReadReply>();
        for (const CallRecord& call : calls) {
            ASSERT_EQ(sizeof(ReadReply), call.response.size());
            EXPECT_EQ(0, std::memcmp(&wantReply, call.response.data(), sizeof wantReply));
            EXPECT_FALSE(sameThread(call.thread, pthread_self()));
            threads.push_back(call.thread);
        }
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_TRUE(bytesSeen[name]);
    }
    EXPECT_NE(copies[0], copies[1]);
    EXPECT_FALSE(sameThread(threads[0], threads[2]));
    EXPECT_TRUE(readsOf(world, "writer.so").empty());
    EXPECT_TRUE(readsOf(world, "other.so").empty());
    EXPECT_EQ(std::vector<std::string>{"Load"}, world.entriesOf("bare.so"));
}

// A reply (non-zero requestId with a source) is accepted only from a
// registered call thread and for an ID that is not cancelled; a new request
// with a cancelled ID makes it acceptable again.
TEST(BusRequests, RepliesNeedACallThreadAndAnUncancelledId)
{
    PluginWorld world;
    ReplyLog log;
    std::atomic<int> reads7{0};
    std::atomic<bool> inside7{false};
    std::atomic<bool> cancelled{false};
    std::atomic<int> reads0{0};
    auto& reader = world.add("reader.so", readerId);
    reader.info.masks[1] = 0xFFFFFFFF;
    reader.info.takesReads = 1;
    // Its start-up Read is a call without ID as well.
    reader.seesCoreCalls = true;
    reader.handlers["Read"] = [&](void* rq, void*) {
        const uint32_t id = static_cast<const ReadRequest*>(rq)->requestId;
        if (id == 0) {
            log.record(1, postReply(5, 1));
            ++reads0;
        } else if (id == 7 && ++reads7 == 1) {
            log.record(2, postReply(7, 2));
            log.record(3, postReply(99, 3));  // any uncancelled ID will do
            inside7 = true;
            world.notify();
            world.waitFor([&] { return cancelled.load(); });
            log.record(4, postReply(7, 4));
            log.record(5, postReply(99, 5));
        } else if (id == 7) {
            log.record(6, postReply(7, 6));
        }
        return 0;
    };
    std::mutex lock;
    std::vector<uint32_t> badPayloads;
    auto& sink = world.add("sink.so", 0x41);
    subscribeAll(sink);
    sink.handlers["Write"] = [&](void* rq, void*) {
        const auto* block = static_cast<const DeliveryBlock*>(rq);
        if (!hasPattern(block->data, detailsTag(*block), block->dataSize)) {
            std::lock_guard<std::mutex> guard(lock);
            badPayloads.push_back(detailsTag(*block));
        }
        return 0;
    };
    ScopedCore core(world.exePath());
    ASSERT_TRUE(core.start());
    // Nor is the start-up Read's thread; it comes first.
    ASSERT_TRUE(world.waitFor([&] { return reads0 == 1; }));
    EXPECT_EQ(PostReplyRefused, log.all().at(1));

    // The main thread is no call thread.
    EXPECT_EQ(PostReplyRefused, postReply(7, 100));
    // A call thread serving a request without ID is not registered.
    EXPECT_EQ(PostAccepted, postMessage(makeMessage(0, 0x02, 0x10)));
    ASSERT_TRUE(world.waitFor([&] { return reads0 == 2; }));

    EXPECT_EQ(PostAccepted, postMessage(makeMessage(0, 0x02, 0x10, nullptr, 0, 7)));
    ASSERT_TRUE(world.waitFor([&] { return inside7.load(); }));
    // The plugin's own thread is no call thread either, while a call runs.
    int32_t fromOwnThread = 12345;
    std::thread([&] { fromOwnThread = postReply(7, 101); }).join();
    EXPECT_EQ(PostReplyRefused, fromOwnThread);
    EXPECT_EQ(PostAccepted, postMessage(makeMessage(0, Cancel, 0, nullptr, 0, 7)));
    cancelled = true;
    world.notify();
    ASSERT_TRUE(world.waitFor([&] { return log.has(5); }));

    EXPECT_EQ(PostAccepted, postMessage(makeMessage(0, 0x02, 0x10, nullptr, 0, 7)));
    ASSERT_TRUE(world.waitFor([&] { return log.has(6); }));
    ASSERT_TRUE(world.waitFor([&] { return writesTo(world, "sink.so").size() == 4; }));
    core.stop();

    const std::map<uint32_t, int32_t> expected = {
        {1, PostReplyRefused}, {2, PostAccepted}, {3, PostAccepted},
        {4, PostReplyRefused}, {5, PostAccepted}, {6, PostAccepted}};
    EXPECT_EQ(expected, log.all());
    std::vector<std::pair<uint32_t, uint32_t>> delivered;  // tag, requestId
    for (const DeliveryBlock& block : writesTo(world, "sink.so")) {
        delivered.emplace_back(detailsTag(block), block.requestId);
        EXPECT_EQ(readerId, block.source);
        EXPECT_EQ(12u, block.dataSize);
    }
    const std::vector<std::pair<uint32_t, uint32_t>> expectedDelivered = {
        {2, 7}, {3, 99}, {5, 99}, {6, 7}};
    EXPECT_EQ(expectedDelivered, delivered);
    EXPECT_EQ(std::vector<uint32_t>{}, badPayloads);
    EXPECT_TRUE(noHoldsLeft(world, core));
}

// A call thread has one reply payload in flight at a time: its next reply
// with a payload waits until every receiver that kept the previous one has
// released it. Replies without payload never wait. A payload still held
// when its call has ended is simply freed at its last release.
TEST(BusRequests, NextReplyPayloadWaitsUntilThePreviousIsReleased)
{
    PluginWorld world;
    ReplyLog log;
    std::atomic<bool> readDone{false};
    std::atomic<pid_t> callThread{0};
    auto& reader = world.add("reader.so", readerId);
    reader.info.masks[1] = 0xFFFFFFFF;
    reader.info.takesReads = 1;
    reader.handlers["Read"] = [&](void* rq, void*) {
        const uint32_t id = static_cast<const ReadRequest*>(rq)->requestId;
        callThread = currentThreadId();
        log.record(1, postReply(id, 1));
        log.record(2, postReply(id, 2));
        log.record(3, postReply(id, 3, 0));
        readDone = true;
        return 0;
    };
    // Both sinks keep reply 1; sinkA also keeps reply 2.
    std::mutex lock;
    std::map<std::pair<std::string, uint32_t>, void*> kept;
    for (const char* name : {"sinkA.so", "sinkB.so"}) {
        auto& sink = world.add(name, name[4] == 'A' ? 0x41 : 0x42);
        subscribeAll(sink);
        sink.handlers["Write"] = [&, name](void* rq, void* rs) {
            const auto* block = static_cast<const DeliveryBlock*>(rq);
            const uint32_t tag = detailsTag(*block);
            if (block->data != nullptr && (tag == 1 || (tag == 2 && name[4] == 'A'))) {
                std::lock_guard<std::mutex> guard(lock);
                kept[{name, tag}] = block->data;
                static_cast<DeliveryReply*>(rs)->retain = 1;
            }
            return 0;
        };
    }
    auto keptBy = [&](const char* name, uint32_t tag) {
        std::lock_guard<std::mutex> guard(lock);
        return kept.at({name, tag});
    };
    auto tagsAt = [&](const char* name) {
        std::vector<uint32_t> tags;
        for (const DeliveryBlock& block : writesTo(world, name))
            tags.push_back(detailsTag(block));
        return tags;
    };
    ScopedCore core(world.exePath());
    ASSERT_TRUE(core.start());
    ASSERT_TRUE(coreStartupDelivered(world, "sinkA.so"));

    EXPECT_EQ(PostAccepted, postMessage(makeMessage(0, 0x02, 0x10, nullptr, 0, 9)));
    ASSERT_TRUE(world.waitFor([&] { return log.has(1); }));
    ASSERT_TRUE(flushBus(world, "sinkA.so"));
    EXPECT_EQ(PostAccepted, log.all().at(1));
    EXPECT_EQ(2u, core.messageBus().holdCount());
    // Reply 2 is held back only if the call thread is waiting for it to go
    // through, rather than not yet there.
    ASSERT_TRUE(settlesInFutexWait(callThread)) << "reply 2 was not held back";
    EXPECT_FALSE(log.has(2));

    // The first release leaves the payload alive and the reply waiting.
    void* first = keptBy("sinkA.so", 1);
    EXPECT_EQ(first, keptBy("sinkB.so", 1));
    EXPECT_EQ(PostAccepted, postRelease(0x41, first));
    EXPECT_EQ(PostAccepted, postRelease(0x41, first));  // twice: harmless
    ASSERT_TRUE(flushBus(world, "sinkA.so"));
    EXPECT_EQ(1u, core.messageBus().holdCount());
    EXPECT_TRUE(hasPattern(first, 1, 12));
    EXPECT_TRUE(settlesInFutexWait(callThread)) << "reply 2 went through at the first release";
    EXPECT_FALSE(log.has(2));
    EXPECT_EQ(std::vector<uint32_t>{1}, tagsAt("sinkB.so"));

    // The last release, from the plugin's own thread, lets it go on.
    int32_t released = 12345;
    std::thread([&] { released = postRelease(0x42, first); }).join();
    EXPECT_EQ(PostAccepted, released);
    ASSERT_TRUE(world.waitFor([&] { return log.has(3) && readDone; }));
    EXPECT_EQ(PostAccepted, log.all().at(2));
    // Reply 3 had no payload: it did not wait for reply 2, still kept.
    EXPECT_EQ(PostAccepted, log.all().at(3));
    // Either sink may come first in the table: wait for both.
    ASSERT_TRUE(world.waitFor(
        [&] { return tagsAt("sinkA.so").size() == 3 && tagsAt("sinkB.so").size() == 3; }));
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), tagsAt("sinkA.so"));
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), tagsAt("sinkB.so"));

    // Reply 2 outlived its call; its release frees it all the same.
    ASSERT_TRUE(flushBus(world, "sinkA.so"));
    void* second = keptBy("sinkA.so", 2);
    EXPECT_TRUE(hasPattern(second, 2, 12));
    EXPECT_EQ(1u, core.messageBus().holdCount());
    EXPECT_EQ(PostAccepted, postRelease(0x41, second));
    EXPECT_TRUE(noHoldsLeft(world, core));
    core.stop();
}
