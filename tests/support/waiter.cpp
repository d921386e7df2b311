/*
 * Runs the call on a worker thread that first publishes its kernel thread id, then marks done when
 * the call returns; each step notifies the shared condition variable. blocked waits for the id and
 * then asks settlesInFutexWait about that thread in slices of at most 200 ms; returned only waits
 * for done. The destructor keeps invoking release until the call returns, aborting after 20
 * seconds.
 */
#include "support/waiter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "support/kernel_threads.h"

namespace {

using clock = std::chrono::steady_clock;

// A destructor that cannot release its call gives up after this long.
constexpr int releaseBoundMs = 20000;

}  // namespace

Waiter::Waiter(std::function<void()> call, std::function<void()> release)
    : release(std::move(release))
{
    worker = std::thread([this, call = std::move(call)] {
        {
            std::lock_guard<std::mutex> guard(lock);
            tid = currentThreadId();
        }
        changed.notify_all();
        // Nothing of the waiter's own sleeps after this point: a sleep
        // that follows is the call's.
        call();
        {
            std::lock_guard<std::mutex> guard(lock);
            done = true;
        }
        changed.notify_all();
    });
}

Waiter::~Waiter()
{
    const auto deadline = clock::now() + std::chrono::milliseconds(releaseBoundMs);
    // Release and a 10 ms look alternate, so a call that needs several posts, or whose first post
    // came too early, still gets out.
    while (!returned(0) && clock::now() < deadline) {
        if (release)
            release();
        returned(10);
    }
    if (!returned(0)) {
        std::fprintf(stderr, "a waiter's call is still blocked and cannot be released\n");
        std::abort();
    }
    worker.join();
}

bool Waiter::blocked(int timeoutMs)
{
    const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
    pid_t id = 0;
    {
        std::unique_lock<std::mutex> guard(lock);
        if (!changed.wait_until(guard, deadline, [&] { return tid != 0 || done; }))
            return false;
        id = tid;
    }
    // In slices, so that a call that returns is noticed soon.
    while (!returned(0)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0)
            return false;
        if (settlesInFutexWait(id, int(std::min<long long>(left.count(), 200))))
            return !returned(0);
    }
    return false;
}

bool Waiter::returned(int timeoutMs)
{
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return done; });
}

bool eventually(const std::function<bool()>& condition, int timeoutMs)
{
    const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        // Checked once more at the deadline so a condition met during the last sleep still counts.
        if (clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
