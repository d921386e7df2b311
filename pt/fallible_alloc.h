// Allocations that may fail, and the seam through which tests make them fail.
//
// The core's own raw buffers (a post's payload copy, a Read call's private
// copy, a held request's copy) come from tryalloc, which answers null when
// there is no memory: the caller then refuses what it was asked to do. Every
// allocation point of the core consults allocationfails() first: tryalloc,
// the creation of a system thread (pt::thread::trystart) and, in the test
// program only, the global operator new (container growth and every object
// the core makes). Unless a test armed the calling thread, consulting costs
// one thread-local load and a branch.
//
// Arming (allocfaults, for tests only) concerns the calling thread alone:
// count its allocations, fail the Nth of them, or fail every one until it is
// disarmed. A test can also arm the threads that the calling thread starts
// from now on (pt::thread hands its creator's plan to each thread it
// creates), to reach the allocations that a call thread makes for itself.
// What a thread allocates inside a foreigncode scope (a dependency taking a
// log record; in tests, a fixture plugin's handler) is not the core's: it is
// neither counted nor failed, unless a corecode scope inside it (a plugin
// calling back into the core) makes it the core's again.
#ifndef PT_FALLIBLE_ALLOC_H
#define PT_FALLIBLE_ALLOC_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace pt {

// What a thread does with its allocations.
struct faultplan {
    enum mode_t : uint32_t { none, count, failnth, failall };
    mode_t mode = none;
    uint32_t nth = 0;   // failnth: the allocation that fails, 1 for the first
    uint32_t seen = 0;  // allocations consulted since the plan was armed
};

namespace detail {

struct threadfaults {
    faultplan own;      // the calling thread's
    faultplan started;  // for the threads it starts
    bool foreign = false;  // inside code that is not the core's
};
// Constant-initialised and trivially destroyed: read without a TLS wrapper.
inline thread_local threadfaults faults;

// The armed thread's slow path: counts and decides.
bool consult(faultplan& plan);

}  // namespace detail

// Any thread, before each allocation: true when the calling thread was armed
// to fail this one.
inline bool allocationfails()
{
    faultplan& plan = detail::faults.own;
    return plan.mode != faultplan::none && detail::consult(plan);
}

// malloc that may fail: null when the heap has no room, or when the calling
// thread was armed to fail this allocation. Freed with std::free.
inline void* tryalloc(size_t size)
{
    return allocationfails() ? nullptr : std::malloc(size);
}

// The calling thread runs code that is not the core's while this lives
// (foreign), or the core's again (core). Each costs a few thread-local
// accesses; they nest.
template <bool foreign>
class codeowner {
public:
    codeowner() : saved(detail::faults.foreign) { detail::faults.foreign = foreign; }
    ~codeowner() { detail::faults.foreign = saved; }
    codeowner(const codeowner&) = delete;
    codeowner& operator=(const codeowner&) = delete;

private:
    bool saved;
};
using foreigncode = codeowner<true>;
using corecode = codeowner<false>;

// The test's side. Not for the shipped program: nothing in the core arms.
class allocfaults {
public:
    static faultplan counting() { return plan(faultplan::count, 0); }
    static faultplan failing(uint32_t nth) { return plan(faultplan::failnth, nth); }
    static faultplan failingall() { return plan(faultplan::failall, 0); }

    // The calling thread follows `plan` from now on.
    static void arm(faultplan plan) { detail::faults.own = plan; }
    // Back to normal; answers how many allocations were consulted since the
    // plan was armed.
    static uint32_t disarm();

    // Threads that the calling thread starts from now on begin with `plan`
    // (each with a fresh count); disarmstarted: with none.
    static void armstarted(faultplan plan) { detail::faults.started = plan; }
    static void disarmstarted() { detail::faults.started = faultplan{}; }
    // pt::thread: the plan for a thread being started by the calling one.
    static faultplan forstarted() { return detail::faults.started; }

    // Process-wide totals over every armed thread so far.
    static uint32_t consulted();
    static uint32_t injected();

private:
    static faultplan plan(faultplan::mode_t mode, uint32_t nth)
    {
        faultplan p;
        p.mode = mode;
        p.nth = nth;
        return p;
    }
};

}  // namespace pt

#endif  // PT_FALLIBLE_ALLOC_H
