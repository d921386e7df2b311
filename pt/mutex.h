// Mutexes that clang's thread-safety analysis understands, and their scoped
// holders. Thin wrappers over the standard ones: any thread may use them;
// none of them is recursive.
#ifndef PT_MUTEX_H
#define PT_MUTEX_H

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "pt/thread_annotations.h"

namespace pt {

class CAPABILITY("mutex") mutex {
public:
    mutex() = default;
    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;

    void lock() ACQUIRE() { m.lock(); }
    void unlock() RELEASE() { m.unlock(); }

private:
    friend class unique_lock;
    std::mutex m;
};

// Holds a mutex for its scope.
class SCOPED_CAPABILITY lock_guard {
public:
    explicit lock_guard(mutex& m) ACQUIRE(m) : m(m) { m.lock(); }
    ~lock_guard() RELEASE() { m.unlock(); }
    lock_guard(const lock_guard&) = delete;
    lock_guard& operator=(const lock_guard&) = delete;

private:
    mutex& m;
};

// Holds a mutex for its scope, may let go of it for a while, and can wait on
// a condition variable with it.
class SCOPED_CAPABILITY unique_lock {
public:
    explicit unique_lock(mutex& m) ACQUIRE(m) : guard(m.m) {}
    ~unique_lock() RELEASE() {}
    unique_lock(const unique_lock&) = delete;
    unique_lock& operator=(const unique_lock&) = delete;

    void lock() ACQUIRE() { guard.lock(); }
    void unlock() RELEASE() { guard.unlock(); }

    // Waits on `condition` until notified, woken spuriously or the deadline
    // passes; the mutex is held again on return. False when the deadline
    // passed. Callers test their condition in a loop around it.
    template <class Clock, class Duration>
    bool wait_until(std::condition_variable& condition,
                    const std::chrono::time_point<Clock, Duration>& deadline)
    {
        return condition.wait_until(guard, deadline) == std::cv_status::no_timeout;
    }

private:
    std::unique_lock<std::mutex> guard;
};

class CAPABILITY("shared mutex") shared_mutex {
public:
    shared_mutex() = default;
    shared_mutex(const shared_mutex&) = delete;
    shared_mutex& operator=(const shared_mutex&) = delete;

    void lock() ACQUIRE() { m.lock(); }
    void unlock() RELEASE() { m.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { m.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { m.unlock_shared(); }

private:
    std::shared_mutex m;
};

// Holds a shared mutex exclusively for its scope.
class SCOPED_CAPABILITY exclusive_lock {
public:
    explicit exclusive_lock(shared_mutex& m) ACQUIRE(m) : m(m) { m.lock(); }
    ~exclusive_lock() RELEASE() { m.unlock(); }
    exclusive_lock(const exclusive_lock&) = delete;
    exclusive_lock& operator=(const exclusive_lock&) = delete;

private:
    shared_mutex& m;
};

// Holds a shared mutex shared for its scope.
class SCOPED_CAPABILITY shared_lock {
public:
    explicit shared_lock(shared_mutex& m) ACQUIRE_SHARED(m) : m(m) { m.lock_shared(); }
    ~shared_lock() RELEASE() { m.unlock_shared(); }
    shared_lock(const shared_lock&) = delete;
    shared_lock& operator=(const shared_lock&) = delete;

private:
    shared_mutex& m;
};

}  // namespace pt

#endif  // PT_MUTEX_H
