// The service's life, shared by the two runs that have no console: the
// daemon run (forked; see daemon_run.h) and the service run (--service: no
// fork, for a service manager such as systemd). Main thread.
//
// Entering the service: umask 022, the executable's directory as working
// directory, every log record to syslog under the ident serviceIdent
// (facility daemon), and so a crash report (pt/crash_report.h). While it
// serves, what the process writes to standard output and error goes to
// syslog too (output_to_syslog.h). Then serve: the PID file (held by a lock, see
// pid_file.h), the signal pipe, the core's start, and a wait in select for
// signals, which only write into the pipe (no work in a handler):
//   SIGTERM, SIGINT, SIGQUIT   "Received signal %i, Exiting...": stop
//   SIGHUP                     logged; core.xml's memory setting is read
//                              again
//   SIGUSR1, SIGUSR2           "Received signal %i but did nothing with it."
// SIGPIPE is ignored (also by the foreground run; see orv_server_app.cpp).
// The outcome of the start goes to a StartReport: the daemon's waiting
// parent, or the service manager.
#pragma once

#include <string>

class Core;
class StartErrors;
class SystemdNotify;
class wxFileName;

// The service identity: the syslog ident and the PID file's name.
extern const char serviceIdent[];

// The start results, as the daemon's calling process returns them.
enum StartResult {
    started = 0,
    noPidFile = 1,
    noSignalHandlers = 2,
    coreDidNotStart = 3,
};

// Where the outcome of the start goes.
class StartReport {
public:
    // The core runs.
    virtual void started() = 0;
    // The start failed with `result`; `reasons`: the error records of the
    // start, one a line.
    virtual void failed(StartResult result, const std::string& reasons) = 0;
    // The stop begins (also after a failed start).
    virtual void stopping() = 0;

protected:
    ~StartReport() = default;
};

// The PID file of the classic daemon run: libdaemon's location for
// serviceIdent (/var/run/vedazizidevu.pid).
std::string defaultPidFile();

// Enters the service (above); the returned target is the active log
// target from now on, owned by the framework.
StartErrors& enterService(const wxFileName& exePath);

// From the PID file at `pidFile` to the end of the core. Returns the start
// result: 0 once a stop signal has stopped the core.
StartResult serve(Core& core, const std::string& pidFile, StartErrors& errors,
                  StartReport& report);

// The service run: enterService and serve, the outcome told to `notify`.
// Standard input is never read. Returns the start result as the exit
// status (0 after a stop signal).
int runService(Core& core, const wxFileName& exePath, const std::string& pidFile,
               SystemdNotify& notify);
