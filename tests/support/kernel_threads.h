// What the kernel says about the threads of this test process, read from
// /proc/self/task: for tests that must know that a thread has really begun
// to wait (a "nobody woke" check means nothing before that) or how many
// threads a call created.
//
// Any thread may call these; they only read /proc.
#pragma once

#include <sys/types.h>

#include <set>

// The calling thread's kernel ID.
pid_t currentThreadId();

// The kernel IDs of every thread of this process right now.
std::set<pid_t> processThreadIds();

// True once thread `tid` of this process sleeps in a futex wait on one
// address and is still asleep on it a little later (a lock held only for a
// moment never keeps it there that long): a thread that has begun a
// blocking wait on a mutex, condition variable or semaphore. False when the
// thread has ended, or when timeoutMs passed first.
bool settlesInFutexWait(pid_t tid, int timeoutMs = 20000);
