// Event with a boolean state, auto-reset or manual-reset.
//
// Contract: owned by one object (not copyable) and shared between threads;
// wait() and post() may be called from any thread. Auto-reset: post() sets
// the state and wakes one waiter, whose wait() clears it again, so any number
// of posts before a wait leave exactly one pending wake-up. Manual reset:
// once posted, every present and later wait() returns. Failing to set up the
// mutex or the condition variable ends the process with 0xC0029
// "Trigger failed".
#ifndef PT_TRIGGER_H
#define PT_TRIGGER_H

#include <pthread.h>

namespace pt {

class trigger {
public:
    trigger(bool autoreset, bool state);
    ~trigger();

    trigger(const trigger&) = delete;
    trigger& operator=(const trigger&) = delete;

    // Blocks until the state is set; an auto-reset trigger clears it.
    void wait();
    // Does not block: true when the state was set (an auto-reset trigger
    // clears it, as a wait would), false when it was not.
    bool trywait();
    // Sets the state and wakes one waiter (auto-reset) or all (manual).
    void post();

private:
    pthread_mutex_t mtx;
    pthread_cond_t cond;
    int state;  // guarded by mtx; 1 = signalled
    bool autoreset;
};

}  // namespace pt

#endif  // PT_TRIGGER_H
