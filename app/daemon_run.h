// The daemon run (no "debug" switch): the program forks into a background
// service with libdaemon.
//
// Called by orvServerApp::OnRun on the main thread with the application's
// core (constructed, not started) and the executable's path. In the
// calling process it returns the service's start result as the exit
// status: 0 started, 1 no PID file, 2 no signal handlers, 3 the core did
// not start, 255 no result in time or the service ended before it sent
// one (a plugin crashing in Open), or the fork's errno. In the service
// process it returns 0 once a SIGINT, SIGTERM or SIGQUIT has stopped the
// core. The service logs to syslog under the ident serviceIdent, which
// also names its PID file (libdaemon's location, /var/run/<ident>.pid);
// what it writes to standard output and error goes there too, and so does
// a crash report (pt/crash_report.h), which also removes the PID file.
#pragma once

class Core;
class wxFileName;

// How long the calling process waits for the start result, in seconds. A
// build for tests may shorten it; the shipped program waits a minute.
#ifndef ORV_START_RESULT_WAIT_SECONDS
#define ORV_START_RESULT_WAIT_SECONDS 60
#endif
constexpr int startResultWaitSeconds = ORV_START_RESULT_WAIT_SECONDS;

// The service identity: the syslog ident and the PID file's name.
extern const char serviceIdent[];

int runDaemon(Core& core, const wxFileName& exePath);
