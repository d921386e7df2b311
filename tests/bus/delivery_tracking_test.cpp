// Payload holds: the table itself, and receivers that keep payloads
// through Write or IOCTL and release them later.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bus/delivery_tracking.h"
#include "core/core.h"
#include "support/bus_harness.h"
#include "support/plugin_world.h"

// dropHolder answers true only when it removed a hold and none is left, so
// that a release without a recorded hold never retires anything.
TEST(BusDeliveryTracking, DropReportsTheLastHoldGone)
{
    char p1 = 0;
    char p2 = 0;
    void* const one = &p1;
    void* const two = &p2;
    const uint32_t a = 0x11;
    const uint32_t b = 0x22;
    struct Step {
        const char* name;
        bool add;
        void* data;
        uint32_t holder;
        bool last;     // what dropHolder answers
        size_t holds;  // holdCount afterwards
    };
    const std::vector<Step> steps = {
        {"drop on an empty table", false, one, a, false, 0},
        {"drop of a null payload", false, nullptr, a, false, 0},
        {"add of a null payload records nothing", true, nullptr, a, false, 0},
        {"core hold", true, one, ORV_CORE_ID, false, 1},
        {"receiver hold", true, one, a, false, 2},
        {"drop by a plugin that holds nothing", false, one, b, false, 2},
        {"drop of the core hold, a receiver's remains", false, one, ORV_CORE_ID, false, 1},
        {"the same pair again", true, one, a, false, 2},
        {"another payload", true, two, a, false, 3},
        {"one drop removes every hold of the pair", false, one, a, true, 1},
        {"drop again: nothing removed", false, one, a, false, 1},
        {"other payload, wrong holder", false, two, b, false, 1},
        {"other payload, its holder", false, two, a, true, 0},
    };
    DeliveryTracking tracking;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.add)
            tracking.addHolder(step.data, step.holder);
        else
            EXPECT_EQ(step.last, tracking.dropHolder(step.data, step.holder));
        EXPECT_EQ(step.holds, tracking.holdCount());
    }

    tracking.addHolder(one, a);
    tracking.addHolder(one, b);
    tracking.addHolder(two, a);
    const std::vector<void*> taken = tracking.takeAll();
    EXPECT_EQ(2u, taken.size());
    EXPECT_NE(taken.end(), std::find(taken.begin(), taken.end(), one));
    EXPECT_NE(taken.end(), std::find(taken.begin(), taken.end(), two));
    EXPECT_EQ(0u, tracking.holdCount());
    EXPECT_FALSE(tracking.dropHolder(one, a));
}

// The dispatch thread's steps: every holder of a message added at once,
// then a drop of several (in the order added, or not; with a pair held
// twice; with a holder that holds nothing), each removing every hold of
// its pairs and answering true only when it emptied the record.
TEST(BusDeliveryTracking, HoldersAddedAndDroppedTogether)
{
    char payload = 0;
    void* const data = &payload;
    const uint32_t core = ORV_CORE_ID, a = 0x11, b = 0x22, c = 0x33, stranger = 0x44;
    struct Case {
        const char* name;
        std::vector<uint32_t> added;    // addHolders, in one step
        std::vector<uint32_t> dropped;  // dropHolders, in one step
        bool last;
        size_t holdsAfter;
    };
    const std::vector<Case> cases = {
        {"all, in the order added", {core, a, b, c}, {core, a, b, c}, true, 0},
        {"all, in another order", {core, a, b, c}, {c, a, core, b}, true, 0},
        {"one kept", {core, a, b, c}, {core, a, c}, false, 1},
        {"as many as added, one of them a stranger", {core, a, b}, {core, a, stranger}, false, 1},
        {"a pair added twice, dropped once", {core, a, a}, {core, a}, true, 0},
        {"a pair added twice, the other kept", {core, a, a, b}, {core, a}, false, 1},
        {"nobody added", {}, {core, a}, false, 0},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        DeliveryTracking tracking;
        tracking.addHolders(data, row.added.data(), row.added.size());
        EXPECT_EQ(row.added.size(), tracking.holdCount());
        EXPECT_EQ(row.last, tracking.dropHolders(data, row.dropped.data(), row.dropped.size()));
        EXPECT_EQ(row.holdsAfter, tracking.holdCount());
        EXPECT_EQ(row.holdsAfter == 0 ? 0u : 1u, tracking.takeAll().size());
    }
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
