// Counting semaphore whose wait can time out in milliseconds.
//
// Contract: owned by one object (not copyable) and shared between threads;
// wait() and post() may be called from any thread. Every pt::thread owns one
// as its wake-up semaphore. Failing to set up the mutex or the condition
// variable ends the process with 0xC0029 "Timed semaphore failed".
// The deadline is on the monotonic clock, so stepping the wall clock cannot
// stretch or cut short a wait.
#ifndef PT_TIMED_SEMAPHORE_H
#define PT_TIMED_SEMAPHORE_H

#include <pthread.h>

#include "pt/exception.h"

namespace pt {

class timedsem : public unknown {
public:
    explicit timedsem(int initvalue);
    ~timedsem() override;

    timedsem(const timedsem&) = delete;
    timedsem& operator=(const timedsem&) = delete;

    // True when a unit was taken, false when timeoutMs ran out. 0 takes a
    // unit if one is there and otherwise returns false at once; a negative
    // timeout waits without limit. A wake-up that finds no unit starts the
    // full timeout again.
    bool wait(int timeoutMs);
    // Adds one unit and wakes one waiter.
    void post();

private:
    int count;  // guarded by mtx; never negative
    pthread_mutex_t mtx;
    pthread_cond_t cond;
};

}  // namespace pt

#endif  // PT_TIMED_SEMAPHORE_H
