#include "pt/crash_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

#include "pt/mutex.h"

namespace pt {

namespace {

constexpr size_t guardSize = 4096;
size_t stackBytes()
{
    // Room for the signal frame (as large as the processor's state needs)
    // and the unwinder.
    const long minimum = sysconf(_SC_SIGSTKSZ);
    return size_t(minimum > 0 ? minimum : SIGSTKSZ) + 64 * 1024;
}

pt::mutex poolLock;
struct PooledStack {
    PooledStack* next;
};
PooledStack* pool GUARDED_BY(poolLock) = nullptr;

void* takeStack()
{
    {
        pt::lock_guard guard(poolLock);
        if (pool != nullptr) {
            PooledStack* stack = pool;
            pool = stack->next;
            return stack;
        }
    }
    // A guard page below: an overflow of the handler itself faults rather
    // than writing over whatever lies there.
    void* mapped = mmap(nullptr, stackBytes() + guardSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    mprotect(mapped, guardSize, PROT_NONE);
    return static_cast<char*>(mapped) + guardSize;
}

void giveBackStack(void* stack)
{
    PooledStack* pooled = static_cast<PooledStack*>(stack);
    pt::lock_guard guard(poolLock);
    pooled->next = pool;
    pool = pooled;
}

}  // namespace

CrashStack::CrashStack()
{
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0)
        return;
    stack = takeStack();
    if (stack == nullptr)
        return;
    stack_t mine{};
    mine.ss_sp = stack;
    mine.ss_size = stackBytes();
    if (sigaltstack(&mine, nullptr) != 0) {
        giveBackStack(stack);
        stack = nullptr;
    }
}

CrashStack::~CrashStack()
{
    if (stack == nullptr)
        return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    giveBackStack(stack);
}

}  // namespace pt
