#include "pt/fatal_error.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace pt {

namespace {

void defaultfatalhook(int code, const char* msg)
{
    std::fprintf(stderr, "\nInternal [%04x]: %s\n", static_cast<unsigned>(code), msg);
}

// Atomic because fatalerror() may run on any thread while another one
// swaps the hook; constant-initialised so it is valid before any static
// constructor runs.
std::atomic<fatalhookproc> fatalhook{&defaultfatalhook};

}  // namespace

void fatalerror(int code, const char* msg)
{
    fatalhookproc hook = fatalhook.load();
    if (hook != nullptr)
        hook(code, msg);
    std::exit(code);
}

fatalhookproc getfatalhook()
{
    return fatalhook.load();
}

fatalhookproc setfatalhook(fatalhookproc newhook)
{
    return fatalhook.exchange(newhook);
}

}  // namespace pt
