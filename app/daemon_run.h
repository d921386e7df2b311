// The daemon run (no "debug" switch): the program forks into a background
// service with libdaemon.
//
// Called by orvServerApp::OnRun on the main thread with the application's
// core (constructed, not started) and the executable's path. In the
// calling process it returns the service's start result as the exit
// status: 0 started, 1 no PID file (another service holds it), 2 no
// signal handlers, 3 the core did not start, 255 no result in time or the
// service ended before it sent one (a plugin crashing in Open), or the
// fork's errno. In the service process it returns 0 once a SIGINT,
// SIGTERM or SIGQUIT has stopped the core. The service's life is that of service_run.h, with its PID file at
// libdaemon's location for the service identity (/var/run/<ident>.pid). A
// failed start is told on the calling process's standard error by
// "Daemon returned %i" and the error records that the service logged.
#pragma once

#include <string>

class Core;
class wxFileName;

// How long the calling process waits for the start result, in seconds. A
// build for tests may shorten it; the shipped program waits a minute.
#ifndef ORV_START_RESULT_WAIT_SECONDS
#define ORV_START_RESULT_WAIT_SECONDS 60
#endif
constexpr int startResultWaitSeconds = ORV_START_RESULT_WAIT_SECONDS;

// `pidFile`: the service's PID file (defaultPidFile() unless --pid-file).
int runDaemon(Core& core, const wxFileName& exePath, const std::string& pidFile);
