// CrashStack: an alternate signal stack for the calling thread, so that
// the crash report (pt/crash_report.h) runs even when the thread's own
// stack overflowed.
//
// Made on the thread it serves (the main thread at the handlers' install,
// every pt::thread for its life) and destroyed there. The stacks are kept
// in a pool under its own lock and reused, so a thread's start costs no
// system call once warm; the pool keeps as many as threads ran at once.
#ifndef PT_CRASH_STACK_H
#define PT_CRASH_STACK_H

namespace pt {

// Gives the calling thread an alternate stack while the object lives;
// nothing when the thread has one already (a sanitizer's).
class CrashStack {
public:
    CrashStack();
    ~CrashStack();
    CrashStack(const CrashStack&) = delete;
    CrashStack& operator=(const CrashStack&) = delete;

private:
    void* stack = nullptr;
};

}  // namespace pt

#endif  // PT_CRASH_STACK_H
