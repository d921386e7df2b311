// The test program's side of the allocation-failure seam
// (pt/fallible_alloc.h). The test program replaces the global operator new
// (alloc_faults.cpp): every allocation made through it consults the seam
// first, so that an armed thread fails container growth, objects and the
// framework's strings as well as the core's raw buffers. Everything else
// goes to the allocator the program would have used anyway (tcmalloc, or the
// sanitizer's), so mismatched new/delete stay detected.
//
// Allocations of the test program's own code on a core thread (a fixture
// plugin's handler, called by the dispatch thread or a call thread) belong
// to the test, not to the core: they are neither counted nor failed while an
// InTestCode scope is open on that thread. A handler that calls into the
// core again opens an InCoreCode scope around that call.
#pragma once

class InTestCode {
public:
    InTestCode();
    ~InTestCode();
    InTestCode(const InTestCode&) = delete;
    InTestCode& operator=(const InTestCode&) = delete;

private:
    int saved;
};

class InCoreCode {
public:
    InCoreCode();
    ~InCoreCode();
    InCoreCode(const InCoreCode&) = delete;
    InCoreCode& operator=(const InCoreCode&) = delete;

private:
    int saved;
};
