// Heap allocation that never hands back a failure.
//
// Contract: callable from any thread. A request the system allocator cannot
// satisfy ends the process through fatalerror (0xC0005, "Not enough memory"),
// so callers never test for null except where a size of 0 asks for it.
// Blocks from here are released with safefree (or saferealloc to size 0).
#ifndef PT_SAFE_ALLOC_H
#define PT_SAFE_ALLOC_H

#include <cstddef>

namespace pt {

// Size 0 gives null without allocating.
void* safealloc(size_t size);

// Size 0 frees p (if any) and gives null; a null p behaves as safealloc.
void* saferealloc(void* p, size_t size);

// Frees p unless it is null.
void safefree(void* p);

}  // namespace pt

#endif  // PT_SAFE_ALLOC_H
