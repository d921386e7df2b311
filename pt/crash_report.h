// The crash report: on SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT a handler
// writes one report (the signal and fault address, the library that holds
// the faulting instruction, the plugin and entry point the thread was in,
// or the plugin whose thread it is, and a backtrace with library offsets)
// to standard error, to the crash file and to syslog; it then removes the
// PID file and raises the signal again with its default action, so that a
// core dump and a supervisor's restart still happen.
//
// The handler is async-signal-safe: what it needs is made ready before
// (the syslog socket, the file names, the table of loaded objects, the
// unwinder primed) and it only formats into static buffers and makes
// system calls. It runs on an alternate stack where the thread has one, so
// that a stack overflow is reported too: the main thread gets one at
// install, every pt::thread one for its life (pt/crash_stack.h); threads that
// plugins start themselves have none, and an overflow there ends the
// process without a report. The first thread to crash reports; another
// that crashes meanwhile waits for the end.
//
// Setup calls run in ordinary context, on the main thread before the
// service threads start; their strings are copied.
#ifndef PT_CRASH_REPORT_H
#define PT_CRASH_REPORT_H

#include <cstddef>

namespace pt {

// Installs the handlers and gives the calling thread an alternate stack.
// First thing in main, before any other thread runs.
void installCrashReport();

// The crash file, written afresh by each report; empty: none.
void setCrashFile(const char* path);
// Reports also go to the system logger (/dev/log) with this ident, the
// facility LOG_DAEMON and the priority LOG_CRIT, one record a line; the
// socket is opened here. Null: no longer.
void setCrashSyslog(const char* ident);
// The PID file removed after a report; null or empty: none.
void setCrashPidFile(const char* path);
// Where the report's standard-error copy goes (2 unless set): a run that
// turns descriptor 2 into a pipe to the log names the original here.
void setCrashStandardError(int fd);

// The calling thread is one of the core's own (main thread, pt::thread).
void markCoreThread();

}  // namespace pt

#endif  // PT_CRASH_REPORT_H
