// CoreTestAccess: the tests' way to Core state that has no public operation
// (Core names this class its friend). Shared by every test that needs it, so
// that the class has one definition in the test program.
#pragma once

#include "core/core.h"

class CoreTestAccess {
public:
    // Stands in for the scheduler thread, the flag's only writer while the
    // core runs (tests start no scheduler).
    static void setThrottling(Core& core, bool on) { core.throttling.store(on); }
};
