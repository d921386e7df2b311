/*
 * Formats each message into a 1024-byte buffer, cutting off anything longer, and writes it as one
 * prefixed, flushed line to standard output or standard error.
 */
#include "status_log.h"

#include <cstdarg>
#include <cstdio>

namespace {

void line(std::FILE* to, const char* format, va_list args)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    std::fprintf(to, "status-http: %s\n", text);
    std::fflush(to);
}

}  // namespace

void statusSay(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    line(stdout, format, args);
    va_end(args);
}

void statusComplain(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    line(stderr, format, args);
    va_end(args);
}
