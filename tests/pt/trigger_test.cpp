#include "pt/trigger.h"

#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pt/timed_semaphore.h"

namespace {

// Runs trig.wait() on a helper thread and posts done when it returns, so a
// test can tell "still blocked" from "released" with bounded waits.
class waiter {
public:
    explicit waiter(pt::trigger& trig)
        : done(0), worker([this, &trig] {
              trig.wait();
              done.post();
          })
    {
    }
    ~waiter() { worker.join(); }

    pt::timedsem done;

private:
    std::thread worker;
};

TEST(TriggerTest, AutoResetKeepsOnlyOnePendingWakeUp)
{
    pt::trigger trig(true, false);
    trig.post();
    trig.post();
    trig.post();
    trig.wait();  // returns at once and clears the state

    waiter w(trig);
    EXPECT_FALSE(w.done.wait(200));  // the three posts left one wake-up only
    trig.post();
    EXPECT_TRUE(w.done.wait(10000));
}

TEST(TriggerTest, AutoResetInitiallySetReleasesFirstWaitOnly)
{
    pt::trigger trig(true, true);
    trig.wait();

    waiter w(trig);
    EXPECT_FALSE(w.done.wait(200));
    trig.post();
    EXPECT_TRUE(w.done.wait(10000));
}

TEST(TriggerTest, AutoResetInitiallyClearBlocks)
{
    pt::trigger trig(true, false);
    waiter w(trig);
    EXPECT_FALSE(w.done.wait(200));
    trig.post();
    EXPECT_TRUE(w.done.wait(10000));
}

TEST(TriggerTest, ManualResetReleasesPresentAndLaterWaiters)
{
    pt::trigger trig(false, false);
    std::vector<std::unique_ptr<waiter>> present;
    for (int i = 0; i < 3; ++i)
        present.emplace_back(new waiter(trig));
    for (auto& w : present)
        EXPECT_FALSE(w->done.wait(0));
    trig.post();
    for (auto& w : present)
        EXPECT_TRUE(w->done.wait(10000));
    // The state stays set.
    trig.wait();
    trig.wait();
    waiter later(trig);
    EXPECT_TRUE(later.done.wait(10000));
}

TEST(TriggerTest, ManualResetInitiallySetNeverBlocks)
{
    pt::trigger trig(false, true);
    trig.wait();
    trig.wait();
    trig.post();
    trig.wait();
}

}  // namespace
