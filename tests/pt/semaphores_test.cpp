#include "pt/semaphore.h"
#include "pt/timed_semaphore.h"

#include <chrono>
#include <climits>
#include <thread>

#include <gtest/gtest.h>

namespace {

using ::testing::ExitedWithCode;
using clk = std::chrono::steady_clock;

long long elapsedms(clk::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - since).count();
}

TEST(SemaphoreTest, CountsAccumulateAndPostWakesAWaiter)
{
    pt::semaphore sem(2);
    sem.wait();
    sem.wait();

    pt::timedsem done(0);
    std::thread waiter([&] {
        sem.wait();
        done.post();
    });
    EXPECT_FALSE(done.wait(100));  // no unit left: the waiter stays blocked
    sem.post();
    EXPECT_TRUE(done.wait(10000));
    waiter.join();
}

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
    EXPECT_LT(elapsedms(start), 3000);
}

TEST(TimedSemTest, CountsAccumulate)
{
    pt::timedsem sem(2);
    sem.post();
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
    EXPECT_GE(ms, 95);
    EXPECT_LT(ms, 5000);
}

TEST(TimedSemTest, NegativeTimeoutWaitsForAPost)
{
    pt::timedsem sem(0);
    pt::timedsem done(0);
    bool result = false;
    std::thread waiter([&] {
        result = sem.wait(-1);
        done.post();
    });
    EXPECT_FALSE(done.wait(200));  // still waiting: no post yet
    sem.post();
    EXPECT_TRUE(done.wait(10000));
    waiter.join();
    EXPECT_TRUE(result);
}

TEST(TimedSemTest, PostFromAnotherThreadEndsATimedWaitEarly)
{
    pt::timedsem sem(0);
    pt::timedsem ready(0);
    bool result = false;
    long long ms = -1;
    std::thread waiter([&] {
        ready.post();
        const clk::time_point start = clk::now();
        result = sem.wait(20000);
        ms = elapsedms(start);
    });
    ASSERT_TRUE(ready.wait(10000));
    sem.post();
    waiter.join();
    EXPECT_TRUE(result);
    EXPECT_LT(ms, 10000);
}

TEST(TimedSemTest, OnePostReleasesExactlyOneOfTwoWaiters)
{
    pt::timedsem sem(0);
    int taken = 0;
    bool a = false, b = false;
    std::thread first([&] { a = sem.wait(300); });
    std::thread second([&] { b = sem.wait(300); });
    sem.post();
    first.join();
    second.join();
    taken = (a ? 1 : 0) + (b ? 1 : 0);
    EXPECT_EQ(taken, 1);
}

}  // namespace
