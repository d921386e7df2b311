/*
 * Exercises pt::semaphore and pt::timedsem by counting units: each post adds one, each successful
 * wait takes one, and a wait with no unit left blocks. Blocking waits run on Waiter threads, and
 * their blocked() and returned(ms) results are checked with time limits, so a wait that never ends
 * fails the test instead of hanging it. For timedsem, wait(ms) answers whether a unit was taken. A
 * timeout of 0 only tries, a negative one waits until a post, and a positive one gives up after
 * that many milliseconds. Failures of the system semaphore calls end the process with code
 * 0xC0029.
 */
#include "pt/semaphore.h"
#include "pt/timed_semaphore.h"

#include <atomic>
#include <chrono>
#include <climits>

#include <gtest/gtest.h>

#include "support/elapsed.h"
#include "support/waiter.h"

namespace {

using ::testing::ExitedWithCode;
using clk = std::chrono::steady_clock;

TEST(SemaphoreTest, CountsAccumulateAndPostWakesAWaiter)
{
    pt::semaphore sem(2);
    auto take = [&] { sem.wait(); };
    auto give = [&] { sem.post(); };
    // The initial count of 2 lets exactly two waits return, so the third Waiter below must block.
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(Waiter(take, give).returned(10000)) << "unit " << i + 1;

    Waiter waiter(take, give);
    ASSERT_TRUE(waiter.blocked()) << "a wait returned with no unit left";
    EXPECT_FALSE(waiter.returned(100));
    sem.post();
    EXPECT_TRUE(waiter.returned(10000));
}

// Both cases expect exit status 41, the lowest byte of code 0xC0029.
TEST(SemaphoreTest, SystemFailuresAreFatal)
{
    // sem_init refuses a count beyond SEM_VALUE_MAX.
    EXPECT_EXIT(pt::semaphore sem(-1), ExitedWithCode(41),
                "\nInternal \\[c0029\\]: Semaphore failed\n");
    // sem_post refuses to overflow the count.
    EXPECT_EXIT(
        {
            pt::semaphore sem(INT_MAX);
            sem.post();
        },
        ExitedWithCode(41), "Semaphore failed");
}

TEST(TimedSemTest, ZeroTimeoutTakesAUnitOrFailsAtOnce)
{
    pt::timedsem sem(0);
    const clk::time_point start = clk::now();
    EXPECT_FALSE(sem.wait(0));
    sem.post();
    EXPECT_TRUE(sem.wait(0));
    EXPECT_FALSE(sem.wait(0));
    // The bound only shows that none of the zero-timeout waits blocked, and it is loose enough for
    // a slow machine.
    EXPECT_LT(elapsedms(start), 3000);
}

TEST(TimedSemTest, CountsAccumulate)
{
    pt::timedsem sem(2);
    sem.post();
    // Two units from the constructor plus one post make three successful waits, and the fourth
    // finds none.
    EXPECT_TRUE(sem.wait(0));
    EXPECT_TRUE(sem.wait(0));
    EXPECT_TRUE(sem.wait(0));
    EXPECT_FALSE(sem.wait(0));
}

TEST(TimedSemTest, TimesOutAfterTheTimeout)
{
    pt::timedsem sem(0);
    const clk::time_point start = clk::now();
    EXPECT_FALSE(sem.wait(100));
    const long long ms = elapsedms(start);
    // The lower bound leaves 5 ms of slack below the requested 100 ms.
    EXPECT_GE(ms, 95);
    EXPECT_LT(ms, 5000);
}

TEST(TimedSemTest, NegativeTimeoutWaitsForAPost)
{
    pt::timedsem sem(0);
    bool result = false;
    Waiter waiter([&] { result = sem.wait(-1); }, [&] { sem.post(); });
    ASSERT_TRUE(waiter.blocked()) << "returned without a post";
    EXPECT_FALSE(waiter.returned(200));  // still waiting: no post yet
    sem.post();
    ASSERT_TRUE(waiter.returned(10000));
    EXPECT_TRUE(result);
}

TEST(TimedSemTest, PostFromAnotherThreadEndsATimedWaitEarly)
{
    pt::timedsem sem(0);
    bool result = false;
    long long ms = -1;
    Waiter waiter(
        [&] {
            const clk::time_point start = clk::now();
            result = sem.wait(20000);
            ms = elapsedms(start);
        },
        [&] { sem.post(); });
    // Posted only once the wait is under way: a unit already there would
    // end it without any wake-up.
    ASSERT_TRUE(waiter.blocked()) << "returned without a post";
    sem.post();
    ASSERT_TRUE(waiter.returned(10000)) << "the post did not end the wait";
    EXPECT_TRUE(result);
    EXPECT_LT(ms, 10000);
}

// One post is one unit, whether it comes before the waits or while both
// wait: one waiter takes it, the other goes on waiting for the next.
TEST(TimedSemTest, OnePostReleasesExactlyOneOfTwoWaiters)
{
    for (bool postFirst : {true, false}) {
        SCOPED_TRACE(postFirst ? "posted before the waits" : "posted while both wait");
        pt::timedsem sem(0);
        // Atomic because both Waiter threads may increment it.
        std::atomic<int> taken{0};
        auto take = [&] {
            if (sem.wait(20000))
                ++taken;
        };
        auto give = [&] { sem.post(); };
        if (postFirst)
            sem.post();
        Waiter first(take, give);
        Waiter second(take, give);
        if (!postFirst) {
            ASSERT_TRUE(first.blocked());
            ASSERT_TRUE(second.blocked());
            sem.post();
        }
        ASSERT_TRUE(eventually([&] { return first.returned(0) || second.returned(0); }));
        // Whichever Waiter has not yet returned must still be blocked, since one post is one unit.
        Waiter& other = first.returned(0) ? second : first;
        EXPECT_TRUE(other.blocked()) << "one post released both waiters";
        EXPECT_FALSE(other.returned(200));
        EXPECT_EQ(1, taken.load());
        // This second post is the unit the remaining waiter is waiting for, and it brings taken to
        // 2.
        sem.post();
        EXPECT_TRUE(other.returned(10000));
        EXPECT_EQ(2, taken.load());
    }
}

}  // namespace
