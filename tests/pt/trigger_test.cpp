#include "pt/trigger.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "support/waiter.h"

namespace {

// A wait on its own thread; a failed test releases it with posts.
std::unique_ptr<Waiter> waitOn(pt::trigger& trig)
{
    return std::make_unique<Waiter>([&trig] { trig.wait(); }, [&trig] { trig.post(); });
}

// A trigger made with `initial`, then posted `posts` times: the next
// `freeWaits` waits return at once; the wait after them blocks until the
// next post (or, when it does not block, returns at once after that post).
TEST(TriggerTest, WhichWaitsBlock)
{
    struct Case {
        const char* name;
        bool autoreset;
        bool initial;
        int posts;
        int freeWaits;
        bool nextBlocks;
    };
    const Case cases[] = {
        {"auto-reset, initially clear: the first wait blocks", true, false, 0, 0, true},
        {"auto-reset, initially set: only the first wait is released", true, true, 0, 1, true},
        {"auto-reset: posts before a wait leave one wake-up only", true, false, 3, 1, true},
        {"manual reset, initially set: no wait blocks", false, true, 0, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pt::trigger trig(c.autoreset, c.initial);
        for (int i = 0; i < c.posts; ++i)
            trig.post();
        for (int i = 0; i < c.freeWaits; ++i)
            EXPECT_TRUE(waitOn(trig)->returned(10000)) << "wait " << i + 1 << " blocked";

        if (!c.nextBlocks) {
            trig.post();
            EXPECT_TRUE(waitOn(trig)->returned(10000)) << "the wait after a post blocked";
            continue;
        }
        const auto next = waitOn(trig);
        EXPECT_TRUE(next->blocked()) << "the wait returned without a post";
        EXPECT_FALSE(next->returned(200));
        trig.post();
        EXPECT_TRUE(next->returned(10000));
    }
}

// trywait answers whether a wait would have returned at once, and takes
// the state as that wait would.
TEST(TriggerTest, TrywaitTakesTheStateLikeAWait)
{
    struct Case {
        const char* name;
        bool autoreset;
        bool initial;
        int posts;
        bool first, second;
    };
    const Case cases[] = {
        {"auto-reset, clear", true, false, 0, false, false},
        {"auto-reset, posted twice: one wake-up", true, false, 2, true, false},
        {"auto-reset, initially set", true, true, 0, true, false},
        {"manual reset, posted: stays set", false, false, 1, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pt::trigger trig(c.autoreset, c.initial);
        for (int i = 0; i < c.posts; ++i)
            trig.post();
        EXPECT_EQ(c.first, trig.trywait());
        EXPECT_EQ(c.second, trig.trywait());
    }
}

// One post releases every waiter present (all of them, not one) and every
// later one: the state stays set.
TEST(TriggerTest, ManualResetReleasesPresentAndLaterWaiters)
{
    pt::trigger trig(false, false);
    std::vector<std::unique_ptr<Waiter>> present;
    for (int i = 0; i < 3; ++i)
        present.push_back(waitOn(trig));
    for (const auto& w : present)
        ASSERT_TRUE(w->blocked()) << "a wait returned without a post";
    for (const auto& w : present)
        EXPECT_FALSE(w->returned(0));
    trig.post();
    for (const auto& w : present)
        EXPECT_TRUE(w->returned(10000));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(waitOn(trig)->returned(10000)) << "later wait " << i + 1;
}

}  // namespace
