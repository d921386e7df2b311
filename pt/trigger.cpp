#include "pt/trigger.h"

#include "pt/fatal_error.h"

namespace pt {

trigger::trigger(bool autoreset, bool state)
    : state(state ? 1 : 0), autoreset(autoreset)
{
    if (pthread_mutex_init(&mtx, nullptr) != 0 || pthread_cond_init(&cond, nullptr) != 0)
        fatalerror(0xC0029, "Trigger failed");
}

trigger::~trigger()
{
    pthread_cond_destroy(&cond);
    pthread_mutex_destroy(&mtx);
}

void trigger::wait()
{
    pthread_mutex_lock(&mtx);
    while (state == 0)
        pthread_cond_wait(&cond, &mtx);
    if (autoreset)
        state = 0;
    pthread_mutex_unlock(&mtx);
}

bool trigger::trywait()
{
    pthread_mutex_lock(&mtx);
    const bool set = state != 0;
    if (set && autoreset)
        state = 0;
    pthread_mutex_unlock(&mtx);
    return set;
}

void trigger::post()
{
    pthread_mutex_lock(&mtx);
    state = 1;
    pthread_mutex_unlock(&mtx);
    // Woken after the unlock, a waiter does not block at once on the mutex
    // that this thread would still hold. No wake-up is lost: a waiter
    // either sleeps in the condition already or finds the state set.
    if (autoreset)
        pthread_cond_signal(&cond);
    else
        pthread_cond_broadcast(&cond);
}

}  // namespace pt
