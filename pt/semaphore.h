// Counting semaphore on an unnamed, process-private POSIX semaphore.
//
// Contract: owned by one object (it is not copyable) and shared by pointer
// or reference between threads; wait() and post() may be called from any
// thread. Any failure of the underlying calls ends the process with
// 0xC0029 "Semaphore failed"; a wait interrupted by a signal is resumed.
#ifndef PT_SEMAPHORE_H
#define PT_SEMAPHORE_H

#include <semaphore.h>

#include "pt/exception.h"

namespace pt {

class semaphore : public unknown {
public:
    explicit semaphore(int initvalue);
    ~semaphore() override;

    semaphore(const semaphore&) = delete;
    semaphore& operator=(const semaphore&) = delete;

    // Blocks until a unit is available and takes it.
    void wait();
    // Adds one unit.
    void post();

private:
    sem_t handle;
};

}  // namespace pt

#endif  // PT_SEMAPHORE_H
