/*
 * Wraps malloc, realloc and free so that a failed request ends the process through fatalerror
 * rather than returning null; only size 0 gives null.
 */
#include "pt/safe_alloc.h"

#include <cstdlib>

#include "pt/fatal_error.h"

namespace pt {

namespace {

const int outOfMemoryCode = 0xC0005;
const char outOfMemoryMessage[] = "Not enough memory";

}  // namespace

void* safealloc(size_t size)
{
    if (size == 0)
        return nullptr;
    void* p = std::malloc(size);
    if (p == nullptr)
        fatalerror(outOfMemoryCode, outOfMemoryMessage);
    return p;
}

void* saferealloc(void* p, size_t size)
{
    // Size 0 is handled before realloc, so realloc never sees a zero size.
    if (size == 0) {
        std::free(p);
        return nullptr;
    }
    if (p == nullptr)
        return safealloc(size);
    void* q = std::realloc(p, size);
    if (q == nullptr)
        fatalerror(outOfMemoryCode, outOfMemoryMessage);
    return q;
}

void safefree(void* p)
{
    if (p != nullptr)
        std::free(p);
}

}  // namespace pt
