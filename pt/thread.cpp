#include "pt/thread.h"

#include <cerrno>
#include <ctime>

#include "pt/crash_report.h"
#include "pt/crash_stack.h"
#include "pt/fatal_error.h"

namespace pt {

thread::thread(bool autofree)
    : handle(0),
      autofree(autofree ? 1 : 0),
      running(0),
      signaled(0),
      finished(0),
      released(0),
      wakeup(0)
{
}

thread::~thread()
{
    // Started and never joined: let the system reclaim the thread when it
    // ends. An autofree thread runs this on itself and must not detach.
    if (released.exchange(1) == 0 && autofree.load() == 0 && running.load() == 1)
        pthread_detach(handle);
}

void thread::cleanup()
{
}

void thread::start()
{
    if (!trystart())
        fatalerror(0xC0028, "pthread_create() failed");
}

bool thread::trystart()
{
    if (running.exchange(1) != 0)
        return true;
    if (allocationfails()) {
        running.store(0);
        return false;
    }
    startplan = allocfaults::forstarted();
    const bool selfdeleting = autofree.load() != 0;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr,
        selfdeleting ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
    if (stacksize != 0)
        pthread_attr_setstacksize(&attr, stacksize);
    int rc;
    if (selfdeleting) {
        // The object may already be gone when pthread_create returns, so the
        // new id goes to a local; the thread stores its own handle.
        pthread_t dropped;
        rc = pthread_create(&dropped, &attr, &thread::_threadproc, this);
    } else {
        rc = pthread_create(&handle, &attr, &thread::_threadproc, this);
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        running.store(0);
        return false;
    }
    return true;
}

void thread::setname(const char* name)
{
    (void)pthread_setname_np(pthread_self(), name);  // too long: keeps the old name
}

void thread::signal()
{
    if (signaled.exchange(1) == 0)
        wakeup.post();
}

bool thread::pause(int timeoutMs)
{
    return wakeup.wait(timeoutMs);
}

void thread::waitfor()
{
    if (released.exchange(1) != 0)
        return;
    if (iscurrent(handle))
        fatalerror(0xC002F, "Can not waitfor() on myself");
    if (autofree.load() != 0)
        fatalerror(0xC0030, "Can not waitfor() on an autofree thread");
    pthread_join(handle, nullptr);
    handle = 0;
}

void* thread::_threadproc(void* arg)
{
    thread* self = static_cast<thread*>(arg);
    // A crash on this thread is reported, a stack overflow included.
    CrashStack crashStack;
    markCoreThread();
    if (self->autofree.load() != 0)
        self->handle = pthread_self();
    allocfaults::arm(self->startplan);
    try {
        self->execute();
    } catch (exception*) {
        self->epilogue();
        throw;
    }
    self->epilogue();
    return nullptr;
}

void thread::epilogue()
{
    try {
        cleanup();
    } catch (exception* e) {
        delete e;
    }
    const bool selfdeleting = autofree.load() != 0;
    // From here on the owner of a non-autofree thread may delete the object.
    finished.exchange(1);
    if (selfdeleting)
        delete this;
}

void msleep(int ms)
{
    if (ms <= 0)
        return;
    // nanosleep rather than usleep(ms * 1000): no overflow for long sleeps,
    // and a signal only shortens the call, not the sleep.
    timespec rest;
    rest.tv_sec = ms / 1000;
    rest.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

bool iscurrent(pthread_t id)
{
    return pthread_equal(pthread_self(), id) != 0;
}

}  // namespace pt
