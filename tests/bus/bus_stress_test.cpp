// The bus under load: several threads acting as plugins' own threads post,
// send video frames, release what their plugin kept, request and cancel,
// while the dispatch thread delivers, receivers keep payloads and post from
// inside their calls, and Read call threads post replies (and wait at the
// hand-off gate). Every accepted message must reach the observer exactly
// once, every payload must be intact whenever a holder reads it, and after
// stop nothing is held or leaked. Fixed seeds and a bounded count; run
// under the sanitizer builds as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "support/bus_harness.h"
#include "support/details_tag.h"
#include "support/plugin_world.h"

namespace {

constexpr int pluginCount = 4;
constexpr int opsPerThread = 1000;
constexpr uint32_t observerId = 0x1FF;

uint32_t pluginId(int i) { return 0x101 + uint32_t(i); }

uint32_t mix(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

struct Held {
    void* data;
    uint32_t seq;
    uint32_t size;
};

// The shared state of the run; every member is safe to use from any thread.
class StressRun {
public:
    // A payload names its message: its first four bytes are the sequence
    // number when it has that many, the rest is pattern(seq).
    static std::vector<uint8_t> payloadFor(uint32_t seq, uint32_t size)
    {
        std::vector<uint8_t> bytes = pattern(seq, size);
        if (size >= sizeof seq)
            std::memcpy(bytes.data(), &seq, sizeof seq);
        return bytes;
    }
    static bool intact(const void* data, uint32_t seq, uint32_t size)
    {
        if (size == 0)
            return data == nullptr;
        const std::vector<uint8_t> expected = payloadFor(seq, size);
        return data != nullptr && std::memcmp(data, expected.data(), size) == 0;
    }
    static uint32_t seqInPayload(const void* data, uint32_t size)
    {
        uint32_t seq = 0;
        if (data != nullptr && size >= sizeof seq)
            std::memcpy(&seq, data, sizeof seq);
        return seq;
    }

    uint32_t nextSeq() { return seqCounter++; }

    // An ordinary post (a reply when requestId is not 0); an accepted one is
    // expected at the observer.
    int32_t post(uint32_t source, uint32_t flags, uint32_t type, uint32_t size,
                 uint32_t requestId = 0, uint8_t keyByte = 0, bool echo = false)
    {
        const uint32_t seq = nextSeq();
        const std::vector<uint8_t> payload = payloadFor(seq, size);
        BusMessage m = makeMessage(source, flags, type, size != 0 ? payload.data() : nullptr,
                                   size, requestId);
        setDetailsTag(m, seq);
        m.details[4] = echo ? 1 : 0;
        m.details[ORV_KEYFRAME_INDEX] = keyByte;
        const int32_t result = postMessage(m);
        if (result == PostAccepted) {
            std::lock_guard<std::mutex> guard(lock);
            accepted.push_back(seq);
        }
        return result;
    }

    int32_t request(uint32_t flags, uint32_t type, uint32_t size, uint32_t requestId)
    {
        const uint32_t seq = nextSeq();
        const std::vector<uint8_t> payload = payloadFor(seq, size);
        return postMessage(makeMessage(0, flags, type, payload.data(), size, requestId));
    }

    void keep(int plugin, void* data, uint32_t seq, uint32_t size)
    {
        std::lock_guard<std::mutex> guard(held[plugin].lock);
        held[plugin].items.push_back({data, seq, size});
        ++kept;
    }

    // Releases one kept payload of `plugin` (the one at `pick`, modulo the
    // count), or all of them; checks each before letting go.
    void release(int plugin, bool all, uint32_t pick = 0)
    {
        std::vector<Held> going;
        {
            std::lock_guard<std::mutex> guard(held[plugin].lock);
            auto& items = held[plugin].items;
            if (items.empty())
                return;
            if (all) {
                going.swap(items);
            } else {
                const size_t at = pick % items.size();
                going.push_back(items[at]);
                items.erase(items.begin() + long(at));
            }
        }
        for (const Held& h : going) {
            if (!intact(h.data, h.seq, h.size))
                fault("kept payload " + std::to_string(h.seq) + " changed before its release");
            const int32_t result = postRelease(pluginId(plugin), h.data);
            if (result != PostAccepted)
                fault("release answered " + std::to_string(result));
            ++released;
        }
    }

    void delivered(uint32_t seq)
    {
        std::lock_guard<std::mutex> guard(lock);
        seen.push_back(seq);
    }

    void fault(const std::string& what)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (faults.size() < 20)
            faults.push_back(what);
    }

    std::vector<std::string> allFaults()
    {
        std::lock_guard<std::mutex> guard(lock);
        return faults;
    }
    std::vector<uint32_t> sortedAccepted()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<uint32_t> v = accepted;
        std::sort(v.begin(), v.end());
        return v;
    }
    std::vector<uint32_t> sortedSeen()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<uint32_t> v = seen;
        std::sort(v.begin(), v.end());
        return v;
    }

    std::atomic<int> echoBudget{150};
    std::atomic<int> kept{0};
    std::atomic<int> released{0};
    std::atomic<int> acceptedReplies{0};
    std::atomic<int> refusedReplies{0};

private:
    struct Holds {
        std::mutex lock;
        std::vector<Held> items;
    };
    std::atomic<uint32_t> seqCounter{1};
    Holds held[pluginCount];
    std::mutex lock;
    std::vector<uint32_t> accepted;
    std::vector<uint32_t> seen;
    std::vector<std::string> faults;
};

// Class bits other than 0 (which would make video frames out of some).
constexpr uint32_t classBits[] = {0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x400};

uint32_t someClassBits(uint32_t r)
{
    uint32_t flags = classBits[r % 8];
    if ((r & 0x100) != 0)
        flags |= classBits[(r >> 9) % 8];
    return flags;
}

void configure(PluginWorld& world, StressRun& run, int i)
{
    auto& b = world.add("p" + std::to_string(i) + ".so", pluginId(i));
    for (int k = 0; k < 9; ++k)
        b.info.masks[k] = (k + i) % 2 == 0 ? 0xFFFFFFFFu : 0x0000FFFFu;
    b.info.takesWrites = 1;
    b.info.takesReads = 1;
    const uint32_t self = pluginId(i);

    b.handlers["Write"] = [&run, i, self](void* rq, void* rs) {
        const auto* block = static_cast<const DeliveryBlock*>(rq);
        if (isMarker(*block))
            return 0;
        const uint32_t seq = detailsTag(*block);
        if (!StressRun::intact(block->data, seq, block->dataSize))
            run.fault("Write of " + std::to_string(seq) + " got a changed payload");
        const uint32_t h = mix(seq * 31 + uint32_t(i));
        if (block->data != nullptr && h % 4 == 0) {
            run.keep(i, block->data, seq, block->dataSize);
            static_cast<DeliveryReply*>(rs)->retain = 1;
        }
        // Post from inside the delivery (never in answer to such a post).
        if (block->details[4] == 0 && h % 13 == 1 && run.echoBudget-- > 0) {
            const int32_t result = run.post(self, 0x02, h & 0xFFFF, h % 40, 0, 0, true);
            // Refused only when the bus closed during stop's last drain.
            if (result != PostAccepted && result != PostBusStopped)
                run.fault("post from Write answered " + std::to_string(result));
        }
        return 0;
    };
    b.handlers["IOCTL"] = [&run, i](void* rq, void* rs) {
        const auto* notice = static_cast<const NoticeBlock*>(rq);
        const uint32_t size = notice->payload.dataSize;
        const uint32_t seq = StressRun::seqInPayload(notice->payload.data, size);
        if (!StressRun::intact(notice->payload.data, seq, size))
            run.fault("notice of " + std::to_string(seq) + " got a changed payload");
        if (mix(seq * 17 + uint32_t(i)) % 5 == 0) {
            run.keep(i, notice->payload.data, seq, size);
            static_cast<NoticeReply*>(rs)->retain = 1;
        }
        return 0;
    };
    b.handlers["Read"] = [&run, self](void* rq, void*) {
        const auto* read = static_cast<const ReadRequest*>(rq);
        const uint32_t seq = StressRun::seqInPayload(read->data, read->dataSize);
        if (!StressRun::intact(read->data, seq, read->dataSize))
            run.fault("Read of request " + std::to_string(seq) + " got a changed payload");
        const uint32_t h = mix(seq ^ self);
        const int replies = read->requestId == 0 ? 1 : int(h % 4);
        for (int n = 0; n < replies; ++n) {
            const uint32_t r = mix(h + uint32_t(n));
            // Replies mostly carry payloads, so that the hand-off gate waits
            // for receivers that kept the previous one.
            // A call serving no request ID is not registered: its replies
            // (with any ID) are refused.
            const uint32_t replyId = read->requestId != 0 ? read->requestId : 1 + r % 6;
            const int32_t result =
                run.post(self, someClassBits(r), r & 0xFFFF, r % 5 == 0 ? 0 : 8 + r % 56,
                         replyId);
            if (result == PostAccepted)
                ++run.acceptedReplies;
            else if (result == PostReplyRefused)
                ++run.refusedReplies;
            else
                run.fault("reply answered " + std::to_string(result));
            if (read->requestId == 0 && result != PostReplyRefused)
                run.fault("reply without request ID accepted");
        }
        return 0;
    };
}

// One plugin's own thread: a fixed-seed run of operations.
void pluginThread(StressRun& run, int i)
{
    std::mt19937 rng(0xB05 + unsigned(i));
    const uint32_t self = pluginId(i);
    bool streamOpen = false;
    for (int op = 0; op < opsPerThread; ++op) {
        const uint32_t choice = rng() % 100;
        const uint32_t r = rng();
        if (choice < 38) {
            uint32_t flags = someClassBits(r);
            if (r % 7 == 0)
                flags |= NotifyOthers;
            if (r % 11 == 0)
                flags |= NotifyAll;
            // Notices carry only the payload: it must name the message.
            const uint32_t size = (flags & (NotifyOthers | NotifyAll)) != 0 ? 4 + r % 200 : r % 200;
            const int32_t result = run.post(self, flags, (r >> 8) & 0xFFFF, size);
            if (result != PostAccepted)
                run.fault("ordinary post answered " + std::to_string(result));
        } else if (choice < 50) {
            const bool keyFrame = !streamOpen || r % 40 == 0;
            const int32_t result = run.post(self, 0x01 | (r % 3 == 0 ? 0x02 : 0),
                                            ORV_VIDEO_TYPE_BIT | (r & 0xFF), 16 + r % 240, 0,
                                            keyFrame ? 1 : 0);
            if (result != PostAccepted && result != PostNoStream && result != PostStreamOverrun)
                run.fault("video frame answered " + std::to_string(result));
            if (keyFrame && result == PostAccepted)
                streamOpen = true;
        } else if (choice < 72) {
            run.release(i, false, r);
        } else if (choice < 82) {
            const int32_t result = run.request(someClassBits(r), r & 0xFFFF, 4 + r % 60, r % 7);
            if (result != PostAccepted)
                run.fault("request answered " + std::to_string(result));
        } else if (choice < 92) {
            const int32_t result = postMessage(makeMessage(0, Cancel, 0, nullptr, 0, 1 + r % 6));
            if (result != PostAccepted)
                run.fault("cancel answered " + std::to_string(result));
        } else {
            run.release(i, true);
        }
    }
}

}  // namespace

TEST(BusStress, RandomisedPostingKeepingAndRequesting)
{
    PluginWorld world;
    StressRun run;
    for (int i = 0; i < pluginCount; ++i)
        configure(world, run, i);
    auto& observer = world.add("observer.so", observerId);
    subscribeAll(observer);
    observer.handlers["Write"] = [&run](void* rq, void*) {
        const auto* block = static_cast<const DeliveryBlock*>(rq);
        const uint32_t seq = detailsTag(*block);
        if (!StressRun::intact(block->data, seq, block->dataSize))
            run.fault("observer: changed payload in Write of " + std::to_string(seq));
        run.delivered(seq);
        return 0;
    };
    observer.handlers["IOCTL"] = [&run](void* rq, void*) {
        const auto* notice = static_cast<const NoticeBlock*>(rq);
        const uint32_t size = notice->payload.dataSize;
        const uint32_t seq = StressRun::seqInPayload(notice->payload.data, size);
        if (!StressRun::intact(notice->payload.data, seq, size))
            run.fault("observer: changed payload in notice of " + std::to_string(seq));
        run.delivered(seq);
        return 0;
    };

    ScopedCore core(world.exePath());
    ASSERT_TRUE(core.start());
    std::vector<std::thread> threads;
    for (int i = 0; i < pluginCount; ++i)
        threads.emplace_back(pluginThread, std::ref(run), i);
    for (std::thread& t : threads)
        t.join();

    // Read calls may still wait at their hand-off gates for payloads that
    // receivers keep: go on releasing until no call thread is left.
    const bool callsEnded = world.waitUntil([&] {
        for (int i = 0; i < pluginCount; ++i)
            run.release(i, true);
        return !core.hasLiveCallThreads();
    }, 120000);
    EXPECT_TRUE(callsEnded);
    // Some payloads are still kept: the stop frees them.
    core.stop();

    EXPECT_EQ(std::vector<std::string>{}, run.allFaults());
    const std::vector<uint32_t> accepted = run.sortedAccepted();
    const std::vector<uint32_t> seen = run.sortedSeen();
    EXPECT_EQ(accepted.size(), seen.size());
    EXPECT_TRUE(accepted == seen) << "every accepted message reaches the observer once";
    EXPECT_TRUE(noHoldsLeft(world, core));
    // The run did exercise what it is about.
    EXPECT_GT(run.kept.load(), 100);
    EXPECT_GT(run.released.load(), 100);
    EXPECT_GT(run.acceptedReplies.load(), 20);
    EXPECT_GT(run.refusedReplies.load(), 0);
}
