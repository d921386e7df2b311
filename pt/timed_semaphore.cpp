/*
 * Implements the timed semaphore as a count under a mutex plus a condition variable on the
 * monotonic clock: post raises the count and signals one waiter, and wait takes a unit or sleeps
 * on the condition, with a deadline or without one.
 */
#include "pt/timed_semaphore.h"

#include <cerrno>
#include <ctime>

#include "pt/fatal_error.h"

namespace pt {

namespace {

[[noreturn]] void timedsemfailed()
{
    fatalerror(0xC0029, "Timed semaphore failed");
}

}  // namespace

timedsem::timedsem(int initvalue)
    : count(initvalue)
{
    if (pthread_mutex_init(&mtx, nullptr) != 0)
        timedsemfailed();
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0)
        timedsemfailed();
    const bool ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0
                    && pthread_cond_init(&cond, &attr) == 0;
    pthread_condattr_destroy(&attr);
    if (!ok)
        timedsemfailed();
}

timedsem::~timedsem()
{
    pthread_cond_destroy(&cond);
    pthread_mutex_destroy(&mtx);
}

bool timedsem::wait(int timeoutMs)
{
    pthread_mutex_lock(&mtx);
    // Split once before the loop: 2500 ms gives 2 s and 500000000 ns.
    const time_t wholeSeconds = timeoutMs / 1000;
    const long nanoseconds = static_cast<long>(timeoutMs % 1000) * 1000000L;
    for (;;) {
        if (count > 0) {
            --count;
            pthread_mutex_unlock(&mtx);
            return true;
        }
        if (timeoutMs < 0) {
            pthread_cond_wait(&cond, &mtx);
            continue;
        }
        timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += wholeSeconds;
        deadline.tv_nsec += nanoseconds;
        // Carries a nanosecond sum past one second: 0.7 s plus 0.5 s becomes one more second and
        // 200000000 ns.
        deadline.tv_sec += deadline.tv_nsec / 1000000000L;
        deadline.tv_nsec %= 1000000000L;
        // Any other return, such as a spurious wake-up, loops back to test the count again.
        if (pthread_cond_timedwait(&cond, &mtx, &deadline) == ETIMEDOUT) {
            pthread_mutex_unlock(&mtx);
            return false;
        }
    }
}

void timedsem::post()
{
    pthread_mutex_lock(&mtx);
    ++count;
    pthread_cond_signal(&cond);
    pthread_mutex_unlock(&mtx);
}

}  // namespace pt
