/*
 * Writes operator lines with the "mqtt-bridge: " prefix to standard output or error, and bounds
 * lines of one kind with LogBudget's fixed windows.
 */
#include "bridge_log.h"

#include <cstdarg>
#include <cstdio>

namespace {

void line(FILE* to, const char* format, va_list args)
{
    char text[1024];
    // Text over 1023 bytes is cut off by vsnprintf; each line is flushed at once.
    std::vsnprintf(text, sizeof text, format, args);
    std::fprintf(to, "mqtt-bridge: %s\n", text);
    std::fflush(to);
}

}  // namespace

void say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    line(stdout, format, args);
    va_end(args);
}

void complain(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    line(stderr, format, args);
    va_end(args);
}

bool LogBudget::take(Clock::time_point now, uint64_t& held)
{
    // A window opens at the first take() and restarts once `window` has passed: at 10 lines per 60
    // s, an 11th line in the minute only raises heldBack, and the first line of the next window
    // gets that count in `held`.
    if (!started || now - opened >= window) {
        started = true;
        opened = now;
        used = 0;
    }
    if (used >= lines) {
        ++heldBack;
        return false;
    }
    ++used;
    held = heldBack;
    heldBack = 0;
    return true;
}
