// The global operator new of the test program, with the allocation-failure
// seam (pt/fallible_alloc.h) consulted in front of the allocator's own
// operator new: an armed thread then fails container growth, objects and
// the framework's strings as well as the core's raw buffers. Everything else
// goes to the allocator the program would have used anyway (tcmalloc, or the
// sanitizer's), so that mismatched new and delete stay detected. Replacing
// operator new is allowed in a program; the shipped one keeps its
// allocator's.
#include <dlfcn.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "pt/fallible_alloc.h"

namespace {

using PlainNew = void* (*)(std::size_t);

// The definition that the program would use without this file: the next
// one after the executable in the lookup order (tcmalloc's, the
// sanitizer's or the C++ library's).
template <class Fn>
Fn nextDefinition(const char* name32, const char* name64)
{
    void* found = dlsym(RTLD_NEXT, sizeof(std::size_t) == 8 ? name64 : name32);
    if (found == nullptr) {
        std::fprintf(stderr, "failing_operator_new: no %s after the test program\n",
                     sizeof(std::size_t) == 8 ? name64 : name32);
        std::abort();
    }
    return reinterpret_cast<Fn>(found);
}

}  // namespace

void* operator new(std::size_t size)
{
    static const PlainNew next = nextDefinition<PlainNew>("_Znwj", "_Znwm");
    if (pt::allocationfails())
        throw std::bad_alloc();
    return next(size);
}

void* operator new[](std::size_t size)
{
    static const PlainNew next = nextDefinition<PlainNew>("_Znaj", "_Znam");
    if (pt::allocationfails())
        throw std::bad_alloc();
    return next(size);
}

// The nothrow forms go through the plain ones, so that an allocation is
// consulted once whichever allocator answers it.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return ::operator new[](size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
