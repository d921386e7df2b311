// Log records from any thread, written at once.
//
// The framework holds records logged on threads other than the main one
// until the main thread flushes them, and the main thread of this program
// sleeps (on a key press, or in its signal loop) while the core runs: a
// warning from the dispatch thread or a posting thread would wait until the
// stop. These go straight to the active log target instead, which must
// therefore be safe to call from any thread (the console and syslog
// targets are).
#pragma once

#include <cstddef>
#include <new>

#include <wx/log.h>
#include <wx/string.h>

// Any thread; takes no core lock.
void logNow(wxLogLevel level, const wxString& text);

// The same for a text that `compose(text, size)` writes into a buffer of
// its own, with swprintf (names as %ls of their wc_str(), which copies
// nothing): the framework's own formatting and conversions can end the
// process, or leak, when they find no memory. Telling the operator never
// fails the operation it tells about: a record that cannot be made or
// written for want of memory is dropped.
template <class Compose>
void logNowIfMemory(wxLogLevel level, Compose compose) noexcept
{
    wchar_t text[512];
    try {
        compose(text, sizeof text / sizeof text[0]);
        logNow(level, wxString(text));
    } catch (const std::bad_alloc&) {
    }
}
