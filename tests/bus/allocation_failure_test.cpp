// Every allocation of each bus path fails in turn, and the bus survives it:
// the poster gets -1 (or the path's own refusal), no exception leaves the
// core, nothing leaks or is freed twice (ASan), every payload that reaches
// a receiver is intact, and the next message goes through as it should:
// the video gate, the holds and the hand-off slots are consistent.
//
// Each path runs first unarmed, then with its allocations counted, then
// once with allocation 1, 2, ..., N failing (each on a fresh core, so that
// every run starts from the same state), once with N + 1 (nothing may
// fail: the count was complete) and once with every allocation failing. The armed thread is
// the one that runs the path: the poster, the call threads a request
// starts, a call thread posting replies, the dispatch thread (armed and
// disarmed by a fixture plugin's Write) or the main thread inside a Load.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <wx/log.h>

#include "bus/backlog_monitor.h"
#include "bus/cancelled_requests.h"
#include "core/core.h"
#include "pt/fallible_alloc.h"
#include "support/bus_harness.h"
#include "support/plugin_world.h"
#include "support/quiet_log.h"
#include "support/supervision_fakes.h"

namespace {

using pt::allocfaults;

constexpr uint32_t observerId = 0x51;  // takes every write, keeps nothing
constexpr uint32_t keeperId = 0x31;    // class bit 1 writes, keeps each payload
constexpr uint32_t armerId = 0x21;     // class bit 3: arms the dispatch thread
constexpr uint32_t blockerId = 0x22;   // class bit 6: holds the dispatch thread
constexpr uint32_t reader1Id = 0x11;   // reads on class bits 2 and 4
constexpr uint32_t reader2Id = 0x12;   // reads on class bit 2
constexpr uint32_t earlyId = 0x41;     // posts a request from its Load
constexpr uint32_t cameraId = 0x61;    // video source (not a plugin)
constexpr uint32_t senderId = 0x62;    // plain source (not a plugin)

constexpr uint32_t videoType = ORV_VIDEO_TYPE_BIT | 1u;
constexpr uint32_t plainType = 0x10;
constexpr uint32_t armType = 0x00A4A400u;
constexpr uint32_t disarmType = 0x00A4A401u;
constexpr uint32_t blockType = 0x00B10C00u;

constexpr int32_t notPosted = 12345;

enum class Armed { Poster, CallThreads, Replier, Dispatch, Loader };

const char* armedName(Armed armed)
{
    switch (armed) {
    case Armed::Poster: return "poster";
    case Armed::CallThreads: return "call thread (each)";
    case Armed::Replier: return "replying call thread";
    case Armed::Dispatch: return "dispatch thread";
    case Armed::Loader: return "main thread in Load";
    }
    return "?";
}

uint32_t seedOf(const DeliveryBlock& block)
{
    uint32_t seed;
    std::memcpy(&seed, block.details, sizeof seed);
    return seed;
}

// A message whose payload (if `size` is not 0) is pattern(seed, size) and
// whose details start with the seed. The payload lives in `buffer`.
BusMessage seeded(std::vector<uint8_t>& buffer, uint32_t source, uint32_t flags,
                  uint32_t type, uint32_t seed, uint32_t size, uint32_t requestId = 0)
{
    buffer = pattern(seed, size);
    BusMessage m = makeMessage(source, flags, type, size != 0 ? buffer.data() : nullptr,
                               size, requestId);
    std::memcpy(m.details, &seed, sizeof seed);
    return m;
}

struct Delivery {
    uint32_t seed;
    bool intact;
};

struct ReadCall {
    uint32_t reader;
    uint32_t requestId;
    bool intact;
};

class FaultBench;

struct Path {
    const char* name;
    Armed armed;
    // Runs the path once on a started core, with `plan` armed on the path's
    // thread; checks the outcome and the next message; answers how many
    // allocations the armed thread made (one call thread's, for requests).
    uint32_t (FaultBench::*run)(Core& core, pt::faultplan plan);
};

void PrintTo(const Path& path, std::ostream* os)
{
    *os << path.name;
}

// The plugins, and what they saw during one run.
class FaultBench {
public:
    FaultBench()
    {
        // Throttling off: the scheduler posts no memory state document, whose
        // moment (its first pass, 100 ms in) would land amid a path's posts.
        std::ofstream(world.dir() + "/core.xml")
            << "<?xml ?>\n<Tessra Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"0\" />\n</Tessra>\n";
        auto& observer = world.add("observer.so", observerId);
        subscribeAll(observer);
        observer.handlers["Write"] = [this](void* rq, void*) {
            const auto* block = static_cast<const DeliveryBlock*>(rq);
            if (block->type == plainType || block->type == videoType)
                note(writes, block);
            return 0;
        };

        auto& keeper = world.add("keeper.so", keeperId);
        keeper.info.masks[1] = 0xFFFFFFFFu;
        keeper.info.takesWrites = 1;
        keeper.handlers["Write"] = [this](void* rq, void* rs) {
            const auto* block = static_cast<const DeliveryBlock*>(rq);
            note(kept, block);
            if (block->data != nullptr) {
                std::lock_guard<std::mutex> guard(lock);
                keptPayloads.push_back(block->data);
                static_cast<DeliveryReply*>(rs)->retain = 1;
            }
            return 0;
        };

        auto& armer = world.add("armer.so", armerId);
        armer.info.masks[3] = 0xFFFFFFFFu;
        armer.info.takesWrites = 1;
        armer.handlers["Write"] = [this](void* rq, void*) {
            const auto* block = static_cast<const DeliveryBlock*>(rq);
            if (block->type == armType)
                allocfaults::arm(plan);
            else if (block->type == disarmType)
                armedSeen = allocfaults::disarm();
            return 0;
        };

        auto& blocker = world.add("blocker.so", blockerId);
        blocker.info.masks[6] = 0xFFFFFFFFu;
        blocker.info.takesWrites = 1;
        blocker.handlers["Write"] = [this](void*, void*) {
            blocking = 1;
            world.notify();
            world.waitFor([&] { return blocking.load() == 2; });
            return 0;
        };

        const std::pair<const char*, uint32_t> readers[] = {{"reader1.so", reader1Id},
                                                            {"reader2.so", reader2Id}};
        for (const auto& [name, id] : readers) {
            auto& reader = world.add(name, id);
            reader.info.masks[2] = 0xFFFFFFFFu;
            if (id == reader1Id)
                reader.info.masks[4] = 0xFFFFFFFFu;
            reader.info.takesReads = 1;
            reader.handlers["Read"] = [this, id = id](void* rq, void*) {
                read(id, *static_cast<const ReadRequest*>(rq));
                return 0;
            };
        }

        auto& early = world.add("early.so", earlyId);
        early.handlers["Load"] = [this](void*, void* rs) {
            PluginInfo info{};
            info.id = earlyId;
            reportInfo(rs, info);
            if (postFromLoad) {
                std::vector<uint8_t> buffer;
                const BusMessage request = seeded(buffer, 0, 0x04, plainType, 90, 900, 90);
                pt::corecode core;
                allocfaults::arm(plan);
                loadResult = postChecked(request);
                armedSeen = allocfaults::disarm();
            }
            return 0;
        };
    }

    // One run of `path` on a fresh core with `plan` armed.
    uint32_t run(const Path& path, pt::faultplan armedPlan)
    {
        reset(armedPlan);
        postFromLoad = path.armed == Armed::Loader;
        // A clock that stands still: the scheduler posts nothing of its own
        // once the start-up documents are through (no clock jump notice from
        // a pass that a loaded machine delays), so every run queues the same.
        ScriptedClock stillClock({1700000000});
        ScriptedHeap smallHeap({size_t(0)});
        SupervisionSeams seams;
        seams.clock = &stillClock;
        seams.heap = &smallHeap;
        const size_t coreNoticesBefore = coreNotices();
        ScopedCore core(world.exePath(), seams);
        const BusInUse inUse(currentBus, core.messageBus());
        EXPECT_TRUE(core.start());
        postFromLoad = false;
        // This start's own messages (the module report, the memory setting)
        // are through, and the dispatch thread has offered one message
        // around, so that its working lists have their steady size.
        EXPECT_TRUE(world.waitFor([&] { return coreNotices() >= coreNoticesBefore + 2; }));
        EXPECT_TRUE(flushBus(world, "observer.so"));
        const uint32_t seen = (this->*path.run)(core, armedPlan);
        EXPECT_TRUE(callsFinished(world, core));
        EXPECT_EQ(0, escaped.load()) << "an exception left the posting operation";
        EXPECT_EQ(0u, core.messageBus().holdCount()) << "holds left behind";
        return seen;
    }

    // The core's own notices the observer has had, in all runs so far.
    size_t coreNotices()
    {
        size_t n = 0;
        for (const CallRecord& call : callsOf(world, "observer.so", "IOCTL", true))
            n += call.fromCore ? 1 : 0;
        return n;
    }

    // ---- the paths ----

    // A key frame and a non-key frame with payloads from one video source:
    // the gate's entry, the payload copies, the queue's growth.
    uint32_t postWithPayload(Core&, pt::faultplan armedPlan)
    {
        std::vector<uint8_t> b1, b2, b3, b4;
        BusMessage key = seeded(b1, cameraId, 0x01, videoType, 101, 3000);
        key.details[ORV_KEYFRAME_INDEX] = 1;
        const BusMessage frame = seeded(b2, cameraId, 0x01, videoType, 102, 3000);
        allocfaults::arm(armedPlan);
        const int32_t r1 = postChecked(key);
        const int32_t r2 = postChecked(frame);
        const uint32_t seen = allocfaults::disarm();

        EXPECT_TRUE(r1 == PostAccepted || r1 == PostNoMemory) << r1;
        // A refused key frame leaves no stream; a frame refused for want of
        // memory closes its stream.
        if (r1 == PostAccepted) {
            EXPECT_TRUE(r2 == PostAccepted || r2 == PostNoMemory) << r2;
        } else {
            EXPECT_EQ(PostNoStream, r2);
        }
        const int32_t r3 = postChecked(seeded(b3, cameraId, 0x01, videoType, 103, 3000));
        EXPECT_EQ(r2 == PostAccepted ? PostAccepted : PostNoStream, r3);
        key = seeded(b4, cameraId, 0x01, videoType, 104, 3000);
        key.details[ORV_KEYFRAME_INDEX] = 1;
        EXPECT_EQ(PostAccepted, postChecked(key));

        EXPECT_TRUE(flushBus(world, "observer.so"));
        expectDelivered(writes, accepted({{101, r1}, {102, r2}, {103, r3}, {104, PostAccepted}}));
        return seen;
    }

    // Two posts without payload: the queue's growth only.
    uint32_t postWithoutPayload(Core&, pt::faultplan armedPlan)
    {
        std::vector<uint8_t> b1, b2, b3;
        const BusMessage m1 = seeded(b1, senderId, 0x02, plainType, 201, 0);
        const BusMessage m2 = seeded(b2, senderId, 0x02, plainType, 202, 0);
        allocfaults::arm(armedPlan);
        const int32_t r1 = postChecked(m1);
        const int32_t r2 = postChecked(m2);
        const uint32_t seen = allocfaults::disarm();

        EXPECT_TRUE(r1 == PostAccepted || r1 == PostNoMemory) << r1;
        EXPECT_TRUE(r2 == PostAccepted || r2 == PostNoMemory) << r2;
        EXPECT_EQ(PostAccepted, postChecked(seeded(b3, senderId, 0x02, plainType, 203, 0)));
        EXPECT_TRUE(flushBus(world, "observer.so"));
        expectDelivered(writes, accepted({{201, r1}, {202, r2}, {203, PostAccepted}}));
        return seen;
    }

    // A request with a payload to two readers: copies, thread objects and
    // threads on the poster; registration and accounting on each call
    // thread.
    uint32_t requestToReaders(Core& core, pt::faultplan armedPlan)
    {
        std::vector<uint8_t> b1, b2;
        const BusMessage request = seeded(b1, 0, 0x04, plainType, 42, 2000, 42);
        const bool onCallThreads = armOnCallThreads;
        if (onCallThreads)
            allocfaults::armstarted(armedPlan);
        else
            allocfaults::arm(armedPlan);
        const int32_t r = postChecked(request);
        const uint32_t posterSeen = allocfaults::disarm();
        allocfaults::disarmstarted();

        EXPECT_TRUE(callsFinished(world, core));
        const size_t calls = readsWithId(42);
        if (onCallThreads) {
            // The poster is not armed: its part succeeds; a call thread
            // that cannot record itself skips its call.
            EXPECT_EQ(PostAccepted, r);
            EXPECT_LE(calls, 2u);
        } else {
            EXPECT_TRUE(r == PostAccepted || r == PostNoMemory) << r;
            EXPECT_EQ(r == PostAccepted, calls == 2u) << "result " << r << ", calls " << calls;
        }

        EXPECT_EQ(PostAccepted, postChecked(seeded(b2, 0, 0x04, plainType, 43, 2000, 43)));
        EXPECT_TRUE(callsFinished(world, core));
        EXPECT_EQ(2u, readsWithId(43));
        expectReadsIntact();
        return onCallThreads ? callThreadSeen.load() : posterSeen;
    }

    uint32_t requestOnCallThreads(Core& core, pt::faultplan armedPlan)
    {
        armOnCallThreads = true;
        const uint32_t seen = requestToReaders(core, armedPlan);
        armOnCallThreads = false;
        return seen;
    }

    // Two replies with payloads from a call thread: payload copies, the
    // hand-off record, the queue's growth; then a third, unarmed, which
    // must pass the hand-off gate.
    uint32_t replyWithHandoff(Core& core, pt::faultplan)
    {
        std::vector<uint8_t> b1;
        EXPECT_EQ(PostAccepted, postChecked(seeded(b1, 0, 0x10, plainType, 50, 100, 50)));
        EXPECT_TRUE(world.waitFor([&] { return replyResults().size() == 3; }));
        EXPECT_TRUE(callsFinished(world, core));
        std::vector<int32_t> results = replyResults();
        if (results.size() != 3)
            return armedSeen;
        EXPECT_TRUE(results[0] == PostAccepted || results[0] == PostNoMemory) << results[0];
        EXPECT_TRUE(results[1] == PostAccepted || results[1] == PostNoMemory) << results[1];
        EXPECT_EQ(PostAccepted, results[2]);
        EXPECT_TRUE(flushBus(world, "observer.so"));
        expectDelivered(writes, accepted({{501, results[0]}, {502, results[1]},
                                          {503, results[2]}}));
        return armedSeen;
    }

    // A Release of a kept payload.
    uint32_t release(Core& core, pt::faultplan armedPlan)
    {
        std::vector<uint8_t> b1, b2;
        EXPECT_EQ(PostAccepted, postChecked(seeded(b1, senderId, 0x02, plainType, 601, 500)));
        EXPECT_TRUE(flushBus(world, "observer.so"));
        void* payload = takeKept();
        EXPECT_NE(nullptr, payload);
        EXPECT_EQ(1u, core.messageBus().holdCount());
        const BusMessage rel = makeMessage(keeperId, Release, 0, payload, 0);
        allocfaults::arm(armedPlan);
        const int32_t r = postChecked(rel);
        const uint32_t seen = allocfaults::disarm();
        EXPECT_EQ(PostAccepted, r);
        EXPECT_TRUE(noHoldsLeft(world, core));

        EXPECT_EQ(PostAccepted, postChecked(seeded(b2, senderId, 0x02, plainType, 602, 500)));
        EXPECT_TRUE(flushBus(world, "observer.so"));
        releaseKept();
        expectDelivered(writes, {601, 602});
        return seen;
    }

    // A cancel of a request whose call is still running: the cancelled-ID
    // record. A cancel refused for want of memory cancels nothing.
    uint32_t cancel(Core& core, pt::faultplan armedPlan)
    {
        std::vector<uint8_t> b1;
        EXPECT_EQ(PostAccepted, postChecked(seeded(b1, 0, 0x10, plainType, 70, 10, 70)));
        EXPECT_TRUE(world.waitFor([&] { return cancelStep.load() == 1; }));
        const BusMessage cancelMessage = makeMessage(0, Cancel, 0, nullptr, 0, 70);
        allocfaults::arm(armedPlan);
        const int32_t r = postChecked(cancelMessage);
        const uint32_t seen = allocfaults::disarm();
        EXPECT_TRUE(r == PostAccepted || r == PostNoMemory) << r;

        cancelStep = 2;  // the reader replies
        world.notify();
        EXPECT_TRUE(world.waitFor([&] { return cancelStep.load() == 3; }));
        EXPECT_EQ(PostAccepted, postChecked(cancelMessage));
        cancelStep = 4;  // and replies again
        world.notify();
        EXPECT_TRUE(callsFinished(world, core));
        std::vector<int32_t> results = replyResults();
        EXPECT_EQ(2u, results.size());
        if (results.size() == 2) {
            EXPECT_EQ(r == PostAccepted ? PostReplyRefused : PostAccepted, results[0]);
            EXPECT_EQ(PostReplyRefused, results[1]);
        }
        return seen;
    }

    // The dispatch of a payload that one receiver keeps: the hold records.
    uint32_t dispatchRetained(Core& core, pt::faultplan)
    {
        std::vector<uint8_t> b1, b2;
        EXPECT_EQ(PostAccepted, postChecked(makeMessage(senderId, 0x08, armType)));
        EXPECT_EQ(PostAccepted, postChecked(seeded(b1, senderId, 0x02, plainType, 801, 700)));
        EXPECT_EQ(PostAccepted, postChecked(makeMessage(senderId, 0x08, disarmType)));
        EXPECT_TRUE(flushBus(world, "observer.so"));
        // Either every receiver got it or none did; the holds match.
        const std::vector<uint32_t> seenByKeeper = seeds(kept);
        const std::vector<uint32_t> seenByObserver = seeds(writes);
        EXPECT_EQ(seenByKeeper, seenByObserver);
        EXPECT_EQ(seenByKeeper.size(), core.messageBus().holdCount());
        releaseKept();

        EXPECT_EQ(PostAccepted, postChecked(seeded(b2, senderId, 0x02, plainType, 802, 700)));
        EXPECT_TRUE(flushBus(world, "observer.so"));
        EXPECT_EQ(1u, core.messageBus().holdCount());
        releaseKept();
        std::vector<uint32_t> expected = seenByKeeper;
        expected.push_back(802);
        expectDelivered(kept, expected);
        expectDelivered(writes, expected);
        return armedSeen;
    }

    // The post that fills the queue to the backlog warning, while the
    // dispatch thread is held in a plugin: the queue's growth and the
    // warning, which may be lost but never costs the post.
    uint32_t postStartingBacklogWarning(Core&, pt::faultplan armedPlan)
    {
        EXPECT_EQ(PostAccepted, postChecked(makeMessage(senderId, 0x40, blockType)));
        EXPECT_TRUE(world.waitFor([&] { return blocking.load() == 1; }));
        int refused = 0;
        const BusMessage filler = makeMessage(senderId, 0, plainType);
        for (size_t i = 1; i < BacklogMonitor::warnMessages; ++i)
            refused += postChecked(filler) != PostAccepted ? 1 : 0;
        EXPECT_EQ(0, refused);
        std::vector<uint8_t> b1;
        const BusMessage last = seeded(b1, senderId, 0x20, plainType, 901, 100);
        allocfaults::arm(armedPlan);
        const int32_t r = postChecked(last);
        const uint32_t seen = allocfaults::disarm();
        blocking = 2;
        world.notify();

        EXPECT_TRUE(r == PostAccepted || r == PostNoMemory) << r;
        EXPECT_TRUE(flushBus(world, "observer.so"));
        expectDelivered(writes, accepted({{901, r}}));
        return seen;
    }

    // A request posted from Load, held until the plugins are open: its
    // copy and its place in the list.
    uint32_t heldRequest(Core& core, pt::faultplan)
    {
        const int32_t r = loadResult;
        EXPECT_TRUE(r == PostAccepted || r == PostNoMemory) << r;
        EXPECT_TRUE(callsFinished(world, core));
        EXPECT_EQ(r == PostAccepted ? 2u : 0u, readsWithId(90));

        std::vector<uint8_t> b1;
        EXPECT_EQ(PostAccepted, postChecked(seeded(b1, 0, 0x04, plainType, 91, 900, 91)));
        EXPECT_TRUE(callsFinished(world, core));
        EXPECT_EQ(2u, readsWithId(91));
        expectReadsIntact();
        return armedSeen;
    }

private:
    void reset(pt::faultplan armedPlan)
    {
        std::lock_guard<std::mutex> guard(lock);
        plan = armedPlan;
        armedSeen = 0;
        callThreadSeen = 0;
        writes.clear();
        kept.clear();
        keptPayloads.clear();
        reads.clear();
        replies.clear();
        cancelStep = 0;
        blocking = 0;
        escaped = 0;
        loadResult = notPosted;
    }

    // The posting operation itself, so that an exception leaving it is seen.
    int32_t postChecked(const BusMessage& message)
    {
        BusMessage copy = message;
        PostResult result{{sizeof(PostResult), 1}, notPosted};
        try {
            currentBus.load()->post(&copy, &result);
        } catch (...) {
            ++escaped;
        }
        return result.result;
    }

    void note(std::vector<Delivery>& list, const DeliveryBlock* block)
    {
        const uint32_t seed = seedOf(*block);
        const bool intact = block->dataSize == 0 || hasPattern(block->data, seed, block->dataSize);
        std::lock_guard<std::mutex> guard(lock);
        list.push_back({seed, intact});
    }

    void read(uint32_t reader, const ReadRequest& rq)
    {
        const bool intact = hasPattern(rq.data, rq.requestId, rq.dataSize);
        {
            std::lock_guard<std::mutex> guard(lock);
            reads.push_back({reader, rq.requestId, intact});
        }
        if (rq.requestId == 42 && plan.mode == pt::faultplan::count && armOnCallThreads)
            callThreadSeen = allocfaults::disarm();
        if (rq.requestId == 50)
            replyTwiceArmedThenOnce(reader);
        else if (rq.requestId == 70)
            replyAroundCancel(reader);
    }

    void replyTwiceArmedThenOnce(uint32_t reader)
    {
        std::vector<uint8_t> b1, b2, b3;
        const BusMessage m1 = seeded(b1, reader, 0x20, plainType, 501, 400, 50);
        const BusMessage m2 = seeded(b2, reader, 0x20, plainType, 502, 400, 50);
        const BusMessage m3 = seeded(b3, reader, 0x20, plainType, 503, 400, 50);
        int32_t r1, r2, r3;
        {
            pt::corecode core;
            allocfaults::arm(plan);
            r1 = postChecked(m1);
            r2 = postChecked(m2);
            armedSeen = allocfaults::disarm();
            r3 = postChecked(m3);
        }
        std::lock_guard<std::mutex> guard(lock);
        replies = {r1, r2, r3};
    }

    void replyAroundCancel(uint32_t reader)
    {
        const BusMessage m = makeMessage(reader, 0x20, plainType, nullptr, 0, 70);
        cancelStep = 1;
        world.notify();
        world.waitFor([&] { return cancelStep.load() == 2; });
        int32_t r1, r2;
        {
            pt::corecode core;
            r1 = postChecked(m);
        }
        cancelStep = 3;
        world.notify();
        world.waitFor([&] { return cancelStep.load() == 4; });
        {
            pt::corecode core;
            r2 = postChecked(m);
        }
        std::lock_guard<std::mutex> guard(lock);
        replies = {r1, r2};
    }

    static std::vector<uint32_t> accepted(const std::vector<std::pair<uint32_t, int32_t>>& posts)
    {
        std::vector<uint32_t> seeds;
        for (const auto& post : posts)
            if (post.second == PostAccepted)
                seeds.push_back(post.first);
        return seeds;
    }

    std::vector<uint32_t> seeds(const std::vector<Delivery>& list)
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<uint32_t> found;
        for (const Delivery& d : list)
            found.push_back(d.seed);
        return found;
    }

    void expectDelivered(const std::vector<Delivery>& list, const std::vector<uint32_t>& expected)
    {
        EXPECT_EQ(expected, seeds(list));
        std::lock_guard<std::mutex> guard(lock);
        for (const Delivery& d : list)
            EXPECT_TRUE(d.intact) << "payload " << d.seed << " damaged";
    }

    size_t readsWithId(uint32_t requestId)
    {
        std::lock_guard<std::mutex> guard(lock);
        size_t n = 0;
        for (const ReadCall& call : reads)
            n += call.requestId == requestId ? 1 : 0;
        return n;
    }

    void expectReadsIntact()
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const ReadCall& call : reads)
            EXPECT_TRUE(call.intact) << "request " << call.requestId << " damaged";
    }

    std::vector<int32_t> replyResults()
    {
        std::lock_guard<std::mutex> guard(lock);
        return replies;
    }

    void* takeKept()
    {
        std::lock_guard<std::mutex> guard(lock);
        if (keptPayloads.empty())
            return nullptr;
        void* payload = keptPayloads.front();
        keptPayloads.erase(keptPayloads.begin());
        return payload;
    }

    void releaseKept()
    {
        while (void* payload = takeKept())
            EXPECT_EQ(PostAccepted, postRelease(keeperId, payload));
    }

    QuietLog quiet;
    PluginWorld world;
    std::mutex lock;
    std::vector<Delivery> writes;      // the observer's, markers left out
    std::vector<Delivery> kept;        // the keeper's
    std::vector<void*> keptPayloads;   // kept and not yet released
    std::vector<ReadCall> reads;
    std::vector<int32_t> replies;      // results of a reader's replies

    pt::faultplan plan;                // for the thread armed from a plugin
    std::atomic<uint32_t> armedSeen{0};
    std::atomic<uint32_t> callThreadSeen{0};
    std::atomic<bool> armOnCallThreads{false};
    std::atomic<bool> postFromLoad{false};
    std::atomic<int32_t> loadResult{notPosted};
    std::atomic<int> cancelStep{0};
    std::atomic<int> blocking{0};      // 1: the blocker holds the dispatch thread; 2: let go
    std::atomic<int> escaped{0};
    // The bus of the run under way, which the handlers post on.
    std::atomic<Bus*> currentBus{nullptr};
    struct BusInUse {
        BusInUse(std::atomic<Bus*>& slot, Bus& bus) : slot(slot) { slot.store(&bus); }
        ~BusInUse() { slot.store(nullptr); }
        std::atomic<Bus*>& slot;
    };
};

const Path paths[] = {
    {"PostWithPayload", Armed::Poster, &FaultBench::postWithPayload},
    {"PostWithoutPayload", Armed::Poster, &FaultBench::postWithoutPayload},
    {"RequestToTwoReaders", Armed::Poster, &FaultBench::requestToReaders},
    {"RequestOnCallThreads", Armed::CallThreads, &FaultBench::requestOnCallThreads},
    {"ReplyWithHandoff", Armed::Replier, &FaultBench::replyWithHandoff},
    {"Release", Armed::Poster, &FaultBench::release},
    {"Cancel", Armed::Poster, &FaultBench::cancel},
    {"DispatchOfRetainedPayload", Armed::Dispatch, &FaultBench::dispatchRetained},
    {"RequestHeldWhileLoading", Armed::Loader, &FaultBench::heldRequest},
    {"PostStartingBacklogWarning", Armed::Poster, &FaultBench::postStartingBacklogWarning},
};

class AllocationFailure : public ::testing::TestWithParam<Path> {};

TEST_P(AllocationFailure, EachAllocationOfThePathFailsInTurn)
{
    const Path& path = GetParam();
    FaultBench bench;

    // Once unarmed first: what the process sets up on first use (the log
    // target, say) is not part of the path.
    bench.run(path, pt::faultplan{});
    const uint32_t sites = bench.run(path, allocfaults::counting());
    ASSERT_LT(sites, 100u);
    for (uint32_t nth = 1; nth <= sites && !HasFailure(); ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth) + " of " + std::to_string(sites)
                     + " fails");
        const uint32_t before = allocfaults::injected();
        bench.run(path, allocfaults::failing(nth));
        EXPECT_LT(before, allocfaults::injected()) << "the allocation was not reached";
    }
    {
        SCOPED_TRACE("allocation " + std::to_string(sites + 1) + ": none fails");
        const uint32_t before = allocfaults::injected();
        bench.run(path, allocfaults::failing(sites + 1));
        EXPECT_EQ(before, allocfaults::injected()) << "the count missed allocations";
    }
    {
        SCOPED_TRACE("every allocation fails");
        bench.run(path, allocfaults::failingall());
    }
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(0, __lsan_do_recoverable_leak_check()) << "leaks (see above)";
#endif
    std::printf("%s: %u allocation sites on the %s, each failed\n", path.name, sites,
                armedName(path.armed));
    RecordProperty("allocation_sites", static_cast<int>(sites));
}

// The cancelled-ID record under the same failures, each allocation of a
// long run of cancels failing in turn: the cancel that cannot be recorded
// leaves the set as it was, every other one is recorded, and the bound
// holds throughout and afterwards.
TEST(AllocationFailureOfCancelledRequests, ACancelNotRecordedLeavesTheSetAsItWas)
{
    constexpr size_t capacity = 40;
    constexpr uint32_t cancels = 300;  // the table grows, the list takes new blocks
    enum Outcome { Refused, Recorded, Inconsistent };
    std::vector<Outcome> outcome;
    auto cancelAll = [&](pt::faultplan plan) {
        CancelledRequests cancelled(capacity);
        outcome.assign(cancels + 1, Recorded);
        allocfaults::arm(plan);
        for (uint32_t id = 1; id <= cancels; ++id) {
            const size_t before = cancelled.size();
            try {
                cancelled.insert(id);
                outcome[id] = cancelled.contains(id) && cancelled.size() <= capacity
                    ? Recorded : Inconsistent;
            } catch (const std::bad_alloc&) {
                outcome[id] = !cancelled.contains(id) && cancelled.size() == before
                    ? Refused : Inconsistent;
            }
        }
        const uint32_t seen = allocfaults::disarm();
        for (uint32_t id = 1000; id < 1100; ++id)
            cancelled.insert(id);
        EXPECT_EQ(capacity, cancelled.size());
        EXPECT_TRUE(cancelled.contains(1099));
        return seen;
    };

    const uint32_t allocations = cancelAll(allocfaults::counting());
    EXPECT_GT(allocations, cancels);
    for (uint32_t nth = 1; nth <= allocations && !HasFailure(); ++nth) {
        cancelAll(allocfaults::failing(nth));
        EXPECT_EQ(1, std::count(outcome.begin(), outcome.end(), Refused)) << nth;
        EXPECT_EQ(0, std::count(outcome.begin(), outcome.end(), Inconsistent)) << nth;
    }
}

INSTANTIATE_TEST_SUITE_P(BusPaths, AllocationFailure, ::testing::ValuesIn(paths),
                         [](const ::testing::TestParamInfo<Path>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
