// Waiter: runs one blocking call of a primitive under test (a trigger's or
// semaphore's wait) on a thread of its own, so that the test itself never
// blocks: it can tell "still blocked" from "returned" with bounded waits,
// and prove that the call has begun to wait before it checks that nothing
// woke it (a check made earlier passes whatever the primitive does).
//
// Owned by the test's thread; declare it after the primitive it waits on.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class Waiter {
public:
    // Starts `call` on a new thread. `release` is what the destructor does,
    // again and again, to let a call that is still blocked return (a post),
    // so that a failed test ends instead of hanging.
    explicit Waiter(std::function<void()> call, std::function<void()> release = {});
    // Joins the thread; ends the process when the call cannot be released.
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // True once the call sleeps in its wait; false when it returned first,
    // or when timeoutMs passed.
    bool blocked(int timeoutMs = 20000);
    // True once the call has returned; waits at most timeoutMs (0: a look).
    bool returned(int timeoutMs);

private:
    std::function<void()> release;
    std::mutex lock;
    std::condition_variable changed;
    pid_t tid = 0;       // under lock: set before the call begins
    bool done = false;   // under lock
    std::thread worker;
};

// Waits, generously bounded, until `condition` holds, looking every
// millisecond; true if it did.
bool eventually(const std::function<bool()>& condition, int timeoutMs = 20000);
