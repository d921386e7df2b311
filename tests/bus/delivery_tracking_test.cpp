// Payload holds: the table itself, and receivers that keep payloads
// through Write or IOCTL and release them later.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/delivery_tracking.h"
#include "core/core.h"
#include "support/bus_harness.h"
#include "support/plugin_world.h"

namespace {

// One offer as the dispatch thread makes it: prepared, opened, `during`
// run while it is open (Releases), settled with the holders that kept it.
bool offer(DeliveryTracking& tracking, void* data, const std::vector<uint32_t>& holders,
           const std::vector<uint32_t>& kept, const std::function<void()>& during = {})
{
    tracking.prepareOffer(holders.size());
    tracking.beginOffer(data, holders.data(), holders.size());
    if (during)
        during();
    return tracking.settleOffer(kept.data(), kept.size());
}

}  // namespace

// dropHolder answers true only when it removed a hold and none is left, so
// that a release without a recorded hold never retires anything.
TEST(BusDeliveryTracking, DropReportsTheLastHoldGone)
{
    alignas(8) char p1 = 0;
    alignas(8) char p2 = 0;
    void* const one = &p1;
    void* const two = &p2;
    const uint32_t core = ORV_CORE_ID, a = 0x11, b = 0x22;
    struct Step {
        const char* name;
        void* data;        // offered, or released
        std::vector<uint32_t> kept;  // an offer to core, a, b: who keeps it
        uint32_t holder;   // a release: by whom
        bool last;         // what the offer or release answers
        size_t holds;      // holdCount afterwards
    };
    const std::vector<Step> steps = {
        {"drop on an empty table", one, {}, a, false, 0},
        {"drop of a null payload", nullptr, {}, a, false, 0},
        {"offer of a null payload records nothing", nullptr, {a}, 0, false, 0},
        {"offer kept by a", one, {a}, 0, false, 1},
        {"drop by a plugin that holds nothing", one, {}, b, false, 1},
        {"drop by the core, which keeps nothing past the offer", one, {}, core, false, 1},
        {"another payload, kept by a and b", two, {a, b}, 0, false, 3},
        {"a's drop leaves b's hold", two, {}, a, false, 2},
        {"the first payload's last hold", one, {}, a, true, 1},
        {"drop again: nothing removed", one, {}, a, false, 1},
        {"other payload, its last holder", two, {}, b, true, 0},
    };
    DeliveryTracking tracking;
    const std::vector<uint32_t> holders = {core, a, b};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.holder == 0)
            EXPECT_EQ(step.last, offer(tracking, step.data, holders, step.kept));
        else
            EXPECT_EQ(step.last, tracking.dropHolder(step.data, step.holder));
        EXPECT_EQ(step.holds, tracking.holdCount());
    }

    EXPECT_FALSE(offer(tracking, one, holders, {a, b}));
    EXPECT_FALSE(offer(tracking, two, holders, {a}));
    const std::vector<void*> taken = tracking.takeAll();
    EXPECT_EQ(2u, taken.size());
    EXPECT_NE(taken.end(), std::find(taken.begin(), taken.end(), one));
    EXPECT_NE(taken.end(), std::find(taken.begin(), taken.end(), two));
    EXPECT_EQ(0u, tracking.holdCount());
    EXPECT_FALSE(tracking.dropHolder(one, a));
}

// Releases that come while a payload is on offer: the core's hold keeps it,
// so none of them retires it; a holder that released it keeps nothing even
// if it answers retain afterwards; a Release of some other payload in the
// meantime is an ordinary one.
TEST(BusDeliveryTracking, ReleasesDuringAnOffer)
{
    alignas(8) char payload = 0, earlier = 0;
    void* const data = &payload;
    void* const other = &earlier;
    const uint32_t core = ORV_CORE_ID, a = 0x11, b = 0x22, stranger = 0x44;
    struct Case {
        const char* name;
        std::vector<uint32_t> released;  // during the offer, in turn
        std::vector<uint32_t> kept;
        bool last;  // what settleOffer answers
        size_t holdsAfter;
    };
    const std::vector<Case> cases = {
        {"a releases, then answers retain", {a}, {a}, true, 0},
        {"a releases twice, b keeps it", {a, a}, {a, b}, false, 1},
        {"a stranger and the core release, a keeps it", {stranger, core}, {a}, false, 1},
        {"both release, both keep", {b, a}, {a, b}, true, 0},
        {"nobody releases, nobody keeps", {}, {}, true, 0},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        DeliveryTracking tracking;
        const std::vector<uint32_t> holders = {core, a, b};
        ASSERT_FALSE(offer(tracking, other, holders, {b}));
        const bool last = offer(tracking, data, holders, row.kept, [&] {
            for (uint32_t holder : row.released)
                EXPECT_FALSE(tracking.dropHolder(data, holder));
            EXPECT_TRUE(tracking.dropHolder(other, b)) << "an ordinary release";
        });
        EXPECT_EQ(row.last, last);
        EXPECT_EQ(row.holdsAfter, tracking.holdCount());
    }
}

// The dispatch thread offers payload after payload, which its receiver
// keeps, while another thread releases each as soon as it is offered:
// during the offer or after it, each payload is retired exactly once, by
// whichever side removed its last hold. Under ThreadSanitizer this also
// checks the offer's hand-over between the two threads.
TEST(BusDeliveryTracking, ReleasesRaceTheOffers)
{
    constexpr size_t count = 20000;
    std::vector<uint64_t> payloads(count);
    std::vector<std::atomic<int>> retired(count);
    for (auto& r : retired)
        r = 0;
    const uint32_t keeper = 0x11, stranger = 0x44;
    const std::vector<uint32_t> holders = {ORV_CORE_ID, keeper, 0x22};
    std::atomic<size_t> offered{0};
    DeliveryTracking tracking;

    std::thread releaser([&] {
        for (size_t i = 0; i < count; ++i) {
            while (offered.load(std::memory_order_acquire) <= i)
                std::this_thread::yield();
            if (i % 3 == 0)
                tracking.dropHolder(&payloads[i], stranger);
            if (tracking.dropHolder(&payloads[i], keeper))
                ++retired[i];
        }
    });
    for (size_t i = 0; i < count; ++i) {
        const bool last = offer(tracking, &payloads[i], holders, {keeper},
                                [&] { offered.store(i + 1, std::memory_order_release); });
        if (last)
            ++retired[i];
    }
    releaser.join();
    size_t wrong = 0;
    for (auto& r : retired)
        wrong += r.load() != 1;
    EXPECT_EQ(0u, wrong) << "payloads retired other than once";
    EXPECT_EQ(0u, tracking.holdCount());
    EXPECT_TRUE(tracking.takeAll().empty());
}

// Receivers keep a payload by answering retain; it stays alive (readable,
// held) until the last keeper's Release and is freed then, or at stop.
// Under AddressSanitizer every read of a kept payload also proves that it
// was not freed early.
TEST(BusDeliveryTracking, KeptPayloadsLiveUntilTheLastRelease)
{
    const uint32_t a = 0x41;
    const uint32_t b = 0x42;
    struct Release {
        uint32_t holder;
        size_t holdsAfter;
    };
    struct Case {
        const char* name;
        uint32_t flags;       // of the message
        bool keepA, keepB;    // retain answered by each receiver
        bool releaseInside;   // receiver A releases from inside its call
        size_t holdsAfterDispatch;
        std::vector<Release> releases;
    };
    const std::vector<Case> cases = {
        {"nobody keeps it: freed by the dispatch", 0x02, false, false, false, 0, {{a, 0}}},
        {"one keeper", 0x02, true, false, false, 1, {{a, 0}, {a, 0}}},
        {"two keepers: freed at the second release", 0x02, true, true, false, 2,
         {{a, 1}, {a, 1}, {0x99, 1}, {ORV_CORE_ID, 1}, {b, 0}}},
        {"release from inside Write, then retain 0", 0x02, false, false, true, 0, {}},
        {"release from inside Write while the other receiver keeps it", 0x02, false, true, true,
         1, {{b, 0}}},
        {"kept through a notice", NotifyAll, true, false, false, 1, {{a, 0}}},
        {"kept through a notice by both", NotifyOthers, true, true, false, 2, {{b, 1}, {a, 0}}},
        {"still kept at stop: freed by the stop", 0x02, true, true, false, 2, {{a, 1}}},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PluginWorld world;
        std::mutex lock;
        void* delivered = nullptr;
        std::vector<std::string> faults;
        auto receive = [&](uint32_t self, bool keep, void* data, uint32_t size) -> uint32_t {
            std::lock_guard<std::mutex> guard(lock);
            if (!hasPattern(data, 4, size))
                faults.push_back("payload differs at delivery");
            if (delivered != nullptr && delivered != data)
                faults.push_back("receivers got different copies");
            delivered = data;
            if (self == a && c.releaseInside) {
                if (postRelease(a, data) != PostAccepted)
                    faults.push_back("release inside refused");
                // The dispatch thread's own hold keeps it alive.
                if (!hasPattern(data, 4, size))
                    faults.push_back("payload differs after the release inside");
            }
            return keep ? 1 : 0;
        };
        for (uint32_t id : {a, b}) {
            auto& r = world.add(id == a ? "a.so" : "b.so", id);
            subscribeAll(r);
            const bool keep = id == a ? c.keepA : c.keepB;
            r.handlers["Write"] = [&, id, keep](void* rq, void* rs) {
                auto* block = static_cast<DeliveryBlock*>(rq);
                if (!isMarker(*block))
                    static_cast<DeliveryReply*>(rs)->retain =
                        receive(id, keep, block->data, block->dataSize);
                return 0;
            };
            r.handlers["IOCTL"] = [&, id, keep](void* rq, void* rs) {
                auto* notice = static_cast<NoticeBlock*>(rq);
                static_cast<NoticeReply*>(rs)->retain =
                    receive(id, keep, notice->payload.data, notice->payload.dataSize);
                return 0;
            };
        }
        ScopedCore core(world.exePath());
        ASSERT_TRUE(core.start());
        ASSERT_TRUE(coreStartupDelivered(world, "a.so"));

        const std::vector<uint8_t> payload = pattern(4, 33);
        ASSERT_EQ(PostAccepted,
                  postMessage(makeMessage(0x99, c.flags, 0x10, payload.data(), payload.size())));
        ASSERT_TRUE(flushBus(world, "a.so"));
        EXPECT_EQ(c.holdsAfterDispatch, core.messageBus().holdCount());
        void* data = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock);
            data = delivered;
        }
        ASSERT_NE(nullptr, data);
        for (const Release& r : c.releases) {
            if (core.messageBus().holdCount() != 0) {
                EXPECT_TRUE(hasPattern(data, 4, payload.size()));
            }
            EXPECT_EQ(PostAccepted, postRelease(r.holder, data));
            EXPECT_EQ(r.holdsAfter, core.messageBus().holdCount());
        }
        core.stop();
        EXPECT_TRUE(noHoldsLeft(world, core));
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(std::vector<std::string>{}, faults);
    }
}
