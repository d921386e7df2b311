#include "app/service_run.h"

#include <poll.h>
#include <pthread.h>
#include <sys/select.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>

#include <libdaemon/dlog.h>
#include <libdaemon/dpid.h>
#include <libdaemon/dsignal.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>

#include "app/executable_path.h"
#include "app/log_syslog.h"
#include "app/output_to_syslog.h"
#include "app/pid_file.h"
#include "app/start_errors.h"
#include "app/systemd_notify.h"
#include "core/core.h"
#include "pt/crash_report.h"

const char serviceIdent[] = "vedazizidevu";

namespace {

// The signals that reach the service's main thread through the pipe.
const int handledSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2};

// libdaemon's signal pipe: the handlers only write the signal's number
// into it, the main thread reads it.
class SignalPipe {
public:
    SignalPipe() = default;
    ~SignalPipe() { daemon_signal_done(); }
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    // False with errno set when the handlers could not be registered.
    bool open()
    {
        return daemon_signal_init(SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2, 0) >= 0;
    }
};

// Holds the handled signals back in the calling thread while it lives, so
// that threads started meanwhile (the core's, and those plugins start from
// Load and Open, and every thread those start) inherit a mask without
// them. A signal then reaches only the main thread, which waits for it: it
// never interrupts a plugin's system call with EINTR, and
// ThreadSanitizer, which holds a signal back until the thread that took it
// next enters a call it intercepts, cannot park it in an idle core thread.
// One that arrives meanwhile stays pending until the destructor.
class SignalsHeldBack {
public:
    SignalsHeldBack()
    {
        sigset_t held;
        sigemptyset(&held);
        for (int signal : handledSignals)
            sigaddset(&held, signal);
        pthread_sigmask(SIG_BLOCK, &held, &previous);
    }
    ~SignalsHeldBack() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
    SignalsHeldBack(const SignalsHeldBack&) = delete;
    SignalsHeldBack& operator=(const SignalsHeldBack&) = delete;

private:
    sigset_t previous;
};

// Starts the core with the handled signals held back from its threads.
bool startCore(Core& core)
{
    SignalsHeldBack heldBack;
    return core.start();
}

// Waits for the signal pipe in select: the `ready` set, in which only `fd`
// is set, comes back with `fd` set when it is readable.
//
// ThreadSanitizer runs a signal handler only inside a call it intercepts
// as blocking, and otherwise holds the signal back until the thread next
// leaves a call it intercepts. It does not intercept select, so a stop
// signal that reached the sleeping thread would be held back for ever;
// and one that arrives just before the thread enters poll can be held
// back through the whole poll. Under it the same wait goes through poll,
// which it intercepts, woken every 100 ms so that a signal held back is
// run at the latest then.
int waitReadable([[maybe_unused]] int fd, fd_set* ready)
{
#if defined(__SANITIZE_THREAD__)
    pollfd pipeEnd{fd, POLLIN, 0};
    const int result = poll(&pipeEnd, 1, 100);
    if (result >= 0 && pipeEnd.revents == 0)
        FD_CLR(fd, ready);
    return result;
#else
    return select(FD_SETSIZE, ready, nullptr, nullptr, nullptr);
#endif
}

// Sleeps in select until a stop signal arrives (or select or the signal
// pipe fails); a signal that interrupts select does not end the wait.
void waitForStopSignal(Core& core)
{
    const int fd = daemon_signal_fd();
    if (fd < 0 || fd >= FD_SETSIZE) {
        errno = EBADF;
        wxLogSysError("select() failed.");
        return;
    }
    fd_set watched;
    FD_ZERO(&watched);
    FD_SET(fd, &watched);
    for (;;) {
        fd_set ready = watched;
        if (waitReadable(fd, &ready) < 0) {
            if (errno == EINTR)
                continue;
            wxLogSysError("select() failed.");
            return;
        }
        if (!FD_ISSET(fd, &ready))
            continue;
        const int signal = daemon_signal_next();
        if (signal <= 0) {
            wxLogSysError("daemon_signal_next() failed.");
            return;
        }
        switch (signal) {
        case SIGINT:
        case SIGQUIT:
        case SIGTERM:
            wxLogMessage("Received signal %i, Exiting...", signal);
            return;
        case SIGHUP:
            wxLogMessage("Received signal %i, reading the memory setting of core.xml again", signal);
            core.reloadSettings();
            break;
        default:
            wxLogWarning("Received signal %i but did nothing with it.", signal);
            break;
        }
    }
}

// The service run's report: the service manager.
class ManagerReport final : public StartReport {
public:
    explicit ManagerReport(SystemdNotify& notify) : notify(notify) {}

    void started() override { notify.ready(); }
    void failed(StartResult, const std::string& reasons) override
    {
        const size_t end = reasons.find('\n');
        notify.status(reasons.substr(0, end).c_str());
    }
    void stopping() override { notify.stopping(); }

private:
    SystemdNotify& notify;
};

}  // namespace

std::string defaultPidFile()
{
    daemon_pid_file_ident = serviceIdent;
    const char* name = daemon_pid_file_proc();
    // A copy: libdaemon gives out a name that its next call may free.
    return name != nullptr ? name : std::string("/var/run/") + serviceIdent + ".pid";
}

StartErrors& enterService(const wxFileName& exePath)
{
    // Again after the fork, which set every handler back to its default.
    std::signal(SIGPIPE, SIG_IGN);
    // Files the service creates (the PID file, core.xml) get no write
    // permission for group and others.
    umask(022);
    // A fork moved the service to "/"; core.xml lives beside the program.
    wxSetWorkingDirectory(exePath.GetPath(wxPATH_GET_VOLUME, wxPATH_NATIVE));
    // Owned by the framework from here on, which deletes it at its cleanup.
    auto* errors = new StartErrors(new wxLogSyslog(serviceIdent));
    wxLog::SetActiveTarget(errors);
    // Standard error reaches the log (OutputToSyslog, in serve): libdaemon's
    // own diagnostics would repeat the service's records of the same
    // failures.
    daemon_log_use = static_cast<daemon_log_flags>(0);
    pt::setCrashSyslog(serviceIdent);
    announceFolder(exePath);
    return *errors;
}

StartResult serve(Core& core, const std::string& pidFile, StartErrors& errors, StartReport& report)
{
    // What the plugins print reaches the log, until after "Done".
    OutputToSyslog output;
    StartResult result = started;
    {
        PidFile pid(pidFile);
        SignalPipe signals;
        const bool pidFileTaken = pid.create();
        if (pidFileTaken && pid.replacedStale())
            wxLogWarning("Replaced the stale PID file %s", pid.name());
        if (!pidFileTaken) {
            wxLogSysError("Could not create PID file");
            wxLogError("%s", pid.failure());
            result = noPidFile;
        } else if (!signals.open()) {
            wxLogSysError("Could not register signal handlers");
            result = noSignalHandlers;
        } else if (!startCore(core)) {
            wxLogSysError("Service routine did not start.");
            result = coreDidNotStart;
        }
        if (result != started) {
            report.failed(result, errors.texts());
        } else {
            errors.stopKeeping();
            wxLogMessage("Successfully started");
            report.started();
            waitForStopSignal(core);
        }
        report.stopping();
        core.stop();
        // The signal pipe closes, then the PID file goes.
    }
    wxLogMessage("Done");
    return result;
}

int runService(Core& core, const wxFileName& exePath, const std::string& pidFile,
               SystemdNotify& notify)
{
    StartErrors& errors = enterService(exePath);
    ManagerReport report(notify);
    return serve(core, pidFile, errors, report);
}
