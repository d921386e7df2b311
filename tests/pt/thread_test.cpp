#include "pt/thread.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <set>
#include <thread>
#include <utility>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pt/exception.h"
#include "pt/timed_semaphore.h"
#include "pt/trigger.h"
#include "support/elapsed.h"
#include "support/kernel_threads.h"
#include "support/waiter.h"

namespace {

using ::testing::ExitedWithCode;
using clk = std::chrono::steady_clock;

void usethreadsafedeathtests()
{
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
}

// Joinable thread running a test-supplied body; joins first in its
// destructor, as every owned thread class must.
class bodythread : public pt::thread {
public:
    explicit bodythread(std::function<void(bodythread&)> body)
        : pt::thread(false), body(std::move(body))
    {
    }
    ~bodythread() override { waitfor(); }
    static void name(const char* text) { setname(text); }

    std::atomic<int> cleanups{0};

protected:
    void execute() override { body(*this); }
    void cleanup() override { cleanups.fetch_add(1); }

private:
    std::function<void(bodythread&)> body;
};

// Polls finished the way the owner of a service thread does.
bool waitfinished(const pt::thread& t)
{
    for (int i = 0; i < 1000 && !t.getfinished(); ++i)
        pt::msleep(10);
    return t.getfinished();
}

// The name the system's tools show: set by the body on its own thread; a
// name too long for the system leaves the one before.
TEST(ThreadTest, BodyNamesItsThread)
{
    struct Case {
        const char* given;
        const char* shown;
    };
    for (const Case& c : {Case{"orv-dispatch", "orv-dispatch"},
                          Case{"a-name-of-sixteen", "orv-first"}}) {
        SCOPED_TRACE(c.given);
        char shown[32] = {};
        bodythread t([&](bodythread&) {
            bodythread::name("orv-first");
            bodythread::name(c.given);
            (void)pthread_getname_np(pthread_self(), shown, sizeof shown);
        });
        t.start();
        t.waitfor();
        EXPECT_STREQ(c.shown, shown);
    }
}

TEST(ThreadTest, SecondStartCreatesNoSecondThread)
{
    std::atomic<int> runs{0};
    pt::timedsem started(0);
    bodythread t([&](bodythread& self) {
        runs.fetch_add(1);
        started.post();
        while (!self.getsignaled())
            self.pause(-1);
    });
    EXPECT_EQ(t.gethandle(), pthread_t(0));
    // A thread exists as soon as start() returns: count the new ones. A
    // sanitizer runtime may add one of its own with a process's first
    // thread, so let that happen before.
    std::thread([] {}).join();
    const std::set<pid_t> before = processThreadIds();
    t.start();
    t.start();
    size_t created = 0;
    for (pid_t id : processThreadIds())
        created += before.count(id) == 0 ? 1 : 0;
    EXPECT_EQ(1u, created);
    ASSERT_TRUE(started.wait(10000));
    EXPECT_FALSE(started.wait(200));  // no second body came up
    EXPECT_FALSE(pt::iscurrent(t.gethandle()));
    EXPECT_FALSE(t.getfinished());
    t.signal();
    t.waitfor();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(t.cleanups.load(), 1);
    EXPECT_TRUE(t.getfinished());
    EXPECT_EQ(t.gethandle(), pthread_t(0));
}

TEST(ThreadTest, SignalBeforeStartIsSeenByTheBody)
{
    bool sawsignal = false;
    bool paused = false;
    long long pausems = -1;
    bodythread t([&](bodythread& self) {
        sawsignal = self.getsignaled();
        const clk::time_point start = clk::now();
        paused = self.pause(20000);
        pausems = elapsedms(start);
    });
    t.signal();
    EXPECT_TRUE(t.getsignaled());
    t.start();
    t.waitfor();
    EXPECT_TRUE(sawsignal);
    EXPECT_TRUE(paused);
    EXPECT_LT(pausems, 10000);
}

TEST(ThreadTest, SignalTwiceWakesOnlyTheFirstPause)
{
    bool first = false;
    bool second = true;
    long long secondms = -1;
    bodythread t([&](bodythread& self) {
        first = self.pause(20000);
        const clk::time_point start = clk::now();
        second = self.pause(100);
        secondms = elapsedms(start);
    });
    t.signal();
    t.signal();
    t.start();
    t.waitfor();
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_GE(secondms, 95);
}

TEST(ThreadTest, PauseTimesOutWithoutSignal)
{
    bool paused = true;
    bodythread t([&](bodythread& self) { paused = self.pause(50); });
    t.start();
    t.waitfor();
    EXPECT_FALSE(paused);
}

TEST(ThreadTest, SecondWaitforReturnsAtOnce)
{
    bodythread t([](bodythread&) {});
    t.start();
    t.waitfor();
    EXPECT_EQ(t.gethandle(), pthread_t(0));
    t.waitfor();
    EXPECT_TRUE(t.getfinished());
}

TEST(ThreadTest, OwnerStopsPollsFinishedAndDeletes)
{
    std::atomic<int> passes{0};
    bodythread* t = new bodythread([&](bodythread& self) {
        while (!self.getsignaled()) {
            passes.fetch_add(1);
            self.pause(100);
        }
    });
    t->start();
    t->signal();
    ASSERT_TRUE(waitfinished(*t));
    EXPECT_EQ(t->cleanups.load(), 1);
    delete t;
}

// Leaves joining to the base destructor, which must detach the thread;
// ThreadSanitizer reports a thread that is neither joined nor detached.
class unjoinedthread : public pt::thread {
public:
    unjoinedthread()
        : pt::thread(false)
    {
    }

protected:
    void execute() override {}
};

TEST(ThreadTest, BaseDestructorDetachesAnUnjoinedThread)
{
    unjoinedthread* t = new unjoinedthread;
    t->start();
    ASSERT_TRUE(waitfinished(*t));
    delete t;
}

TEST(ThreadTest, NeverStartedThreadIsDestroyedQuietly)
{
    unjoinedthread t;
    t.signal();
    EXPECT_FALSE(t.getfinished());
}

// Autofree threads report their own deletion through statics: nothing else
// of theirs may be touched once they are gone.
std::atomic<int> selfdeletions{0};
std::atomic<int> ownhandleseen{0};
pt::timedsem selfdeleted(0);

class selfdeleting : public pt::thread {
public:
    selfdeleting()
        : pt::thread(true)
    {
    }
    ~selfdeleting() override
    {
        selfdeletions.fetch_add(1);
        selfdeleted.post();
    }

protected:
    void execute() override
    {
        if (pt::iscurrent(gethandle()))
            ownhandleseen.fetch_add(1);
    }
    void cleanup() override
    {
        // The handle stays valid through cleanup as well.
        if (!pt::iscurrent(gethandle()))
            ownhandleseen.fetch_sub(1000);
    }
};

TEST(ThreadTest, AutofreeThreadsDeleteThemselves)
{
    const int count = 20;
    const int before = selfdeletions.load();
    ownhandleseen.store(0);
    for (int i = 0; i < count; ++i) {
        selfdeleting* t = new selfdeleting;
        EXPECT_EQ(t->gethandle(), pthread_t(0));
        t->start();  // t may already be gone when this returns
    }
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(selfdeleted.wait(10000));
    EXPECT_EQ(selfdeletions.load() - before, count);
    EXPECT_EQ(ownhandleseen.load(), count);
}

class throwingcleanup : public pt::thread {
public:
    throwingcleanup()
        : pt::thread(false)
    {
    }
    ~throwingcleanup() override { waitfor(); }

protected:
    void execute() override {}
    // Leak checking shows whether the epilogue deleted it.
    void cleanup() override { throw new pt::exception("from cleanup"); }
};

TEST(ThreadTest, ExceptionFromCleanupIsDeletedAndThreadFinishes)
{
    throwingcleanup t;
    t.start();
    t.waitfor();
    EXPECT_TRUE(t.getfinished());
}

TEST(ThreadDeathTest, WaitforOnItselfIsFatal)
{
    usethreadsafedeathtests();
    EXPECT_EXIT(
        {
            bodythread t([](bodythread& self) { self.waitfor(); });
            t.start();
            pt::timedsem never(0);
            never.wait(20000);
        },
        ExitedWithCode(47), "\nInternal \\[c002f\\]: Can not waitfor\\(\\) on myself\n");
}

class blockedautofree : public pt::thread {
public:
    blockedautofree(pt::timedsem& running, pt::trigger& release)
        : pt::thread(true), running(running), release(release)
    {
    }

protected:
    void execute() override
    {
        running.post();
        release.wait();
    }

private:
    pt::timedsem& running;
    pt::trigger& release;
};

TEST(ThreadDeathTest, WaitforOnAutofreeThreadIsFatal)
{
    usethreadsafedeathtests();
    EXPECT_EXIT(
        {
            pt::timedsem running(0);
            pt::trigger release(false, false);
            blockedautofree* t = new blockedautofree(running, release);
            t->start();
            // Once the body runs the object is alive until release is posted.
            if (running.wait(20000))
                t->waitfor();
        },
        ExitedWithCode(48),
        "\nInternal \\[c0030\\]: Can not waitfor\\(\\) on an autofree thread\n");
}

// Set by the death test below; read by its terminate handler.
std::atomic<pt::thread*> throwing{nullptr};

[[noreturn]] void reportfinished()
{
    pt::thread* t = throwing.load();
    std::fprintf(stderr, "finished=%d\n", t != nullptr && t->getfinished() ? 1 : 0);
    std::fflush(stderr);
    _exit(3);
}

TEST(ThreadDeathTest, ExceptionFromExecuteStillFinishesThenPropagates)
{
    usethreadsafedeathtests();
    EXPECT_EXIT(
        {
            std::set_terminate(&reportfinished);
            bodythread* t = new bodythread([](bodythread&) {
                throw new pt::exception("from execute");
            });
            throwing.store(t);
            t->start();
            pt::timedsem never(0);
            never.wait(20000);
        },
        ExitedWithCode(3), "finished=1");
}

TEST(MsleepTest, SleepsAtLeastTheRequestedTime)
{
    const clk::time_point start = clk::now();
    pt::msleep(50);
    EXPECT_GE(elapsedms(start), 45);
    // No time at all: these return (on a thread of their own, so that one
    // that never does fails instead of hanging the test).
    for (int ms : {0, -5})
        EXPECT_TRUE(Waiter([ms] { pt::msleep(ms); }).returned(10000)) << ms;
}

TEST(IscurrentTest, RecognisesTheCallingThread)
{
    EXPECT_TRUE(pt::iscurrent(pthread_self()));
    pthread_t other = pthread_self();
    bool otheriscurrent = true;
    bodythread t([&](bodythread&) { otheriscurrent = pt::iscurrent(other); });
    t.start();
    t.waitfor();
    EXPECT_FALSE(otheriscurrent);
}

}  // namespace
