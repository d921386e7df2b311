#include "pt/semaphore.h"

#include <cerrno>

#include "pt/fatal_error.h"

namespace pt {

namespace {

[[noreturn]] void semfailed()
{
    fatalerror(0xC0029, "Semaphore failed");
}

}  // namespace

semaphore::semaphore(int initvalue)
{
    // A negative count arrives as a huge unsigned value, which sem_init
    // refuses, so it ends up as a failure like any other.
    if (sem_init(&handle, 0, static_cast<unsigned>(initvalue)) != 0)
        semfailed();
}

semaphore::~semaphore()
{
    sem_destroy(&handle);
}

void semaphore::wait()
{
    while (sem_wait(&handle) != 0) {
        if (errno != EINTR)
            semfailed();
    }
}

void semaphore::post()
{
    if (sem_post(&handle) != 0)
        semfailed();
}

}  // namespace pt
