/*
 * Holds the armed thread's slow path: consult counts an allocation against the thread's own plan
 * and decides whether it fails, while two relaxed process-wide totals let tests read how many were
 * consulted and injected.
 */
#include "pt/fallible_alloc.h"

#include <atomic>

namespace pt {

namespace {

// Touched by armed threads only, so the shipped program never writes them.
std::atomic<uint32_t> consultedTotal{0};
std::atomic<uint32_t> injectedTotal{0};

}  // namespace

bool detail::consult(faultplan& plan)
{
    if (faults.foreign)
        return false;
    // seen rises before the test, so failing(3) fails the third allocation consulted.
    ++plan.seen;
    consultedTotal.fetch_add(1, std::memory_order_relaxed);
    const bool fail = plan.mode == faultplan::failall
        || (plan.mode == faultplan::failnth && plan.seen == plan.nth);
    if (fail)
        injectedTotal.fetch_add(1, std::memory_order_relaxed);
    return fail;
}

uint32_t allocfaults::disarm()
{
    const uint32_t seen = detail::faults.own.seen;
    detail::faults.own = faultplan{};
    return seen;
}

uint32_t allocfaults::consulted()
{
    return consultedTotal.load(std::memory_order_relaxed);
}

uint32_t allocfaults::injected()
{
    return injectedTotal.load(std::memory_order_relaxed);
}

}  // namespace pt
