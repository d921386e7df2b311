// The global operator new of the test program, with the seam's consultation
// in front of the allocator's own operator new. Replacing it is allowed in a
// program; the shipped one keeps its allocator's.
#include "support/alloc_faults.h"

#include <dlfcn.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "pt/fallible_alloc.h"

namespace {

// Above 0 while the calling thread runs the test's own code.
thread_local int testCodeDepth = 0;

bool failHere()
{
    return testCodeDepth == 0 && pt::allocationfails();
}

using PlainNew = void* (*)(std::size_t);

// The definition that the program would use without this file: the next
// one after the executable in the lookup order (tcmalloc's, the
// sanitizer's or the C++ library's).
template <class Fn>
Fn nextDefinition(const char* name32, const char* name64)
{
    void* found = dlsym(RTLD_NEXT, sizeof(std::size_t) == 8 ? name64 : name32);
    if (found == nullptr) {
        std::fprintf(stderr, "alloc_faults: no %s after the test program\n",
                     sizeof(std::size_t) == 8 ? name64 : name32);
        std::abort();
    }
    return reinterpret_cast<Fn>(found);
}

}  // namespace

InTestCode::InTestCode() : saved(testCodeDepth)
{
    ++testCodeDepth;
}

InTestCode::~InTestCode()
{
    testCodeDepth = saved;
}

InCoreCode::InCoreCode() : saved(testCodeDepth)
{
    testCodeDepth = 0;
}

InCoreCode::~InCoreCode()
{
    testCodeDepth = saved;
}

void* operator new(std::size_t size)
{
    static const PlainNew next = nextDefinition<PlainNew>("_Znwj", "_Znwm");
    if (failHere())
        throw std::bad_alloc();
    return next(size);
}

void* operator new[](std::size_t size)
{
    static const PlainNew next = nextDefinition<PlainNew>("_Znaj", "_Znam");
    if (failHere())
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
