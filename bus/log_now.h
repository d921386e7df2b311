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

#include <wx/log.h>
#include <wx/string.h>

// Any thread; takes no core lock.
void logNow(wxLogLevel level, const wxString& text);
