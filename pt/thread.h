// Base class of every worker thread: one POSIX thread running execute().
//
// Contract: the owner constructs a derived object, calls start() once, asks
// the body to stop with signal(), and learns from getfinished() that
// execute() and cleanup() have returned. start(), signal(), waitfor() and the
// destructor of a non-autofree thread are called from threads other than the
// thread itself; pause() and getsignaled() belong to the body.
//
// A non-autofree thread belongs to its creator. Every such derived class
// calls waitfor() first in its own destructor, so a body still running never
// sees its members torn down; a started thread nobody joined is detached by
// the base destructor.
//
// An autofree thread deletes its own object once the body and cleanup have
// returned: its creator starts it and never touches it again (no waitfor, no
// delete; start() itself does not touch it after creating the thread). Its
// handle is filled in by the thread itself, so it is 0 until it runs.
//
// Misuse (waitfor on itself or on an autofree thread) and a failing
// pthread_create end the process through fatalerror.
//
// Creating the system thread is an allocation point of the seam in
// pt/fallible_alloc.h: an armed creator can have it fail, and the new thread
// begins with the plan its creator armed for the threads it starts.
#ifndef PT_THREAD_H
#define PT_THREAD_H

#include <pthread.h>

#include <atomic>
#include <cstddef>

#include "pt/exception.h"
#include "pt/fallible_alloc.h"
#include "pt/timed_semaphore.h"

namespace pt {

class thread : public unknown {
public:
    explicit thread(bool autofree);
    virtual ~thread();

    thread(const thread&) = delete;
    thread& operator=(const thread&) = delete;

    // Creates the system thread; only the first call has an effect.
    void start();
    // The same, but a thread that cannot be created is reported (false)
    // instead of ending the process. The object is then as before the
    // call: the creator still owns it (autofree too) and deletes it.
    bool trystart();
    // The stack size of the system thread, set before start (0: the
    // system's default).
    void setstacksize(size_t bytes) { stacksize = bytes; }
    // Asks the body to stop; only the first call wakes a pause().
    void signal();
    // The body's sleep: true when a signal() came, false when the time ran
    // out. Negative waits without limit.
    bool pause(int timeoutMs);
    // Joins the thread and clears the handle; only the first of waitfor()
    // and the destructor acts.
    void waitfor();

    bool getsignaled() const { return signaled.load() != 0; }
    bool getfinished() const { return finished.load() != 0; }
    pthread_t gethandle() const { return handle; }

protected:
    virtual void execute() = 0;
    // Names the calling thread for the system's tools (ps, top -H, perf,
    // a core dump): at most 15 characters. Called by the body, on its own
    // thread.
    static void setname(const char* name);
    // Runs on the thread after execute(); a pt::exception* it throws is
    // deleted and ignored.
    virtual void cleanup();

private:
    static void* _threadproc(void* arg);
    void epilogue();

    // Each flag goes from 0 to 1 exactly once, by an atomic exchange; the
    // caller that finds it already 1 does nothing further.
    pthread_t handle;
    std::atomic<int> autofree;
    std::atomic<int> running;
    std::atomic<int> signaled;
    std::atomic<int> finished;
    std::atomic<int> released;
    timedsem wakeup;
    size_t stacksize = 0;
    faultplan startplan;  // the creator's plan for its threads; tests only
};

// Suspends the calling thread for ms milliseconds (none if ms <= 0).
void msleep(int ms);

// True if the calling thread is the thread id.
bool iscurrent(pthread_t id);

}  // namespace pt

#endif  // PT_THREAD_H
