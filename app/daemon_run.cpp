#include "app/daemon_run.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>

#include <libdaemon/dfork.h>
#include <libdaemon/dlog.h>
#include <libdaemon/dpid.h>
#include <libdaemon/dsignal.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>

#include "app/executable_path.h"
#include "app/log_syslog.h"
#include "app/output_to_syslog.h"
#include "core/core.h"
#include "pt/crash_report.h"

const char serviceIdent[] = "vedazizidevu";

namespace {

// Start results the service sends to the waiting parent.
enum StartResult {
    started = 0,
    noPidFile = 1,
    noSignalHandlers = 2,
    coreDidNotStart = 3,
    serviceEnded = -1,  // sent at the end, when nobody listens any more
};

// The channel the start result travels on, from the service to the
// calling process: a pipe made before the fork. The calling process keeps
// no write end, so a service that dies before it sends its result (a
// plugin crashing in Open) closes the channel, and the calling process
// learns it at once rather than when its wait runs out. The service keeps
// its read end until it has sent: a write with no reader left (the
// calling process gave up) must not raise SIGPIPE in it.
class StartChannel {
public:
    // False with errno set when the pipe cannot be made.
    bool open() { return pipe2(ends, O_CLOEXEC) == 0; }

    // In the service: sends `result` once; later results are dropped.
    void send(int result)
    {
        if (ends[1] < 0)
            return;
        ssize_t written;
        do
            written = write(ends[1], &result, sizeof result);
        while (written < 0 && errno == EINTR);
        closeEnd(1);
        closeEnd(0);
    }

    // What waitFor found.
    enum Outcome { received, ended, timedOut, failed };
    // In the calling process: waits up to `seconds` for the result.
    Outcome waitFor(int seconds, int* result)
    {
        closeEnd(1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        Outcome outcome = timedOut;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                break;
            pollfd readEnd{ends[0], POLLIN, 0};
            const int ready = poll(&readEnd, 1, int(left));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0) {
                outcome = failed;
                break;
            }
            if (ready == 0)
                continue;  // the deadline is checked above
            ssize_t got;
            do
                got = read(ends[0], result, sizeof *result);
            while (got < 0 && errno == EINTR);
            outcome = got == ssize_t(sizeof *result) ? received : got == 0 ? ended : failed;
            break;
        }
        closeEnd(0);
        return outcome;
    }

    // Both ends, where the fork failed.
    void close()
    {
        closeEnd(0);
        closeEnd(1);
    }

private:
    void closeEnd(int which)
    {
        if (ends[which] >= 0)
            ::close(ends[which]);
        ends[which] = -1;
    }

    int ends[2] = {-1, -1};
};

StartChannel startChannel;

// libdaemon's PID file of this service. It is removed at the end only when
// this process created it: after a failed creation the file by that name
// may belong to another running instance.
class PidFile {
public:
    PidFile() = default;
    ~PidFile()
    {
        if (created) {
            pt::setCrashPidFile(nullptr);
            daemon_pid_file_remove();
        }
    }
    PidFile(const PidFile&) = delete;
    PidFile& operator=(const PidFile&) = delete;

    // False with errno set when the file could not be created.
    bool create()
    {
        removeStale();
        created = daemon_pid_file_create() >= 0;
        // A crash removes it, so that the next start finds none.
        if (created)
            pt::setCrashPidFile(daemon_pid_file_proc());
        return created;
    }

private:
    // libdaemon creates the file exclusively, so one left behind by a
    // service that died (SIGKILL, a crash, a power loss) would refuse every
    // later start, and so would a symbolic link there that leads nowhere.
    // A file whose process still runs is left alone: the creation then
    // fails. A link is removed itself, never what it leads to.
    static void removeStale()
    {
        // A copy: libdaemon gives out a name that its next call may free.
        const char* name = daemon_pid_file_proc();
        if (name == nullptr)
            return;
        const std::string path = name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            return;
        const pid_t holder = daemon_pid_file_is_running();
        // This process has not written its pid yet: finding it there means
        // the pid of a dead service has been given to us.
        if (holder > 0 && holder != getpid())
            return;
        // libdaemon may already have removed the file while it looked.
        daemon_pid_file_remove();
        if (lstat(path.c_str(), &st) != 0 && errno == ENOENT)
            wxLogWarning("Removed the stale PID file %s", path.c_str());
    }

    bool created = false;
};

// libdaemon's signal pipe for SIGINT, SIGTERM and SIGQUIT: the handlers
// only write the signal's number into it, the main thread reads it.
class SignalPipe {
public:
    SignalPipe() = default;
    ~SignalPipe() { daemon_signal_done(); }
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    // False with errno set when the handlers could not be registered.
    bool open() { return daemon_signal_init(SIGINT, SIGTERM, SIGQUIT, 0) >= 0; }
};

// Holds the stop signals back in the calling thread while it lives, so
// that threads started meanwhile (the core's, and those plugins start from
// Load and Open, and every thread those start) inherit a mask without
// them. A stop signal then reaches only the main thread, which waits for
// it: it never interrupts a plugin's system call with EINTR, and
// ThreadSanitizer, which holds a signal back until the thread that took it
// next enters a call it intercepts, cannot park it in an idle core thread.
// One that arrives meanwhile stays pending until the destructor.
class StopSignalsHeldBack {
public:
    StopSignalsHeldBack()
    {
        sigset_t stopSignals;
        sigemptyset(&stopSignals);
        sigaddset(&stopSignals, SIGINT);
        sigaddset(&stopSignals, SIGTERM);
        sigaddset(&stopSignals, SIGQUIT);
        pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
    }
    ~StopSignalsHeldBack() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
    StopSignalsHeldBack(const StopSignalsHeldBack&) = delete;
    StopSignalsHeldBack& operator=(const StopSignalsHeldBack&) = delete;

private:
    sigset_t previous;
};

// Starts the core with the stop signals held back from its threads.
bool startCore(Core& core)
{
    StopSignalsHeldBack heldBack;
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
void waitForStopSignal()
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
        default:
            wxLogWarning("Received signal %i but did nothing with it.", signal);
            break;
        }
    }
}

// From the PID file to the end of the core; the guards then close the
// signal pipe and remove the PID file, in that order.
void serve(Core& core)
{
    PidFile pidFile;
    SignalPipe signals;
    if (!pidFile.create()) {
        wxLogSysError("Could not create PID file");
        startChannel.send(noPidFile);
    } else if (!signals.open()) {
        wxLogSysError("Could not register signal handlers");
        startChannel.send(noSignalHandlers);
    } else if (!startCore(core)) {
        wxLogSysError("Service routine did not start.");
        startChannel.send(coreDidNotStart);
    } else {
        wxLogMessage("Successfully started");
        startChannel.send(started);
        waitForStopSignal();
    }
    core.stop();
    startChannel.send(serviceEnded);
}

int runService(Core& core, const wxFileName& exePath)
{
    // Standard error reaches the log (OutputToSyslog): libdaemon's own
    // diagnostics would repeat the service's records of the same failures.
    daemon_log_use = static_cast<daemon_log_flags>(0);
    // Files the service creates (the PID file, core.xml) get no write
    // permission for group and others.
    umask(022);
    // The fork moved the service to "/"; core.xml lives beside the program.
    wxSetWorkingDirectory(exePath.GetPath(wxPATH_GET_VOLUME, wxPATH_NATIVE));
    // Owned by the framework from here on, which deletes it at its cleanup.
    wxLog::SetActiveTarget(new wxLogSyslog(serviceIdent));
    pt::setCrashSyslog(serviceIdent);
    announceFolder(exePath);
    {
        // What the plugins print reaches the log, until after "Done".
        OutputToSyslog output;
        serve(core);
        wxLogMessage("Done");
    }
    return 0;
}

int waitForStartResult()
{
    int result = serviceEnded;
    const StartChannel::Outcome outcome = startChannel.waitFor(startResultWaitSeconds, &result);
    if (outcome == StartChannel::received && result == started)
        return 0;
    if (outcome == StartChannel::received && result > 0) {
        wxLogError("Daemon returned %i", result);
        return result;
    }
    if (outcome == StartChannel::ended) {
        // No timeout to speak of: the service is gone (its own log says
        // what it was doing last).
        wxLogError("%s", wxGetTranslation("The service ended before it signalled that it is running."));
        return 255;
    }
    wxLogError("%s", wxGetTranslation("Timeout waiting for service to signal that it is running."));
    wxLogError("%s", wxGetTranslation(
        "Please verify that the service is responding by connecting to it with a client."));
    return 255;
}

}  // namespace

int runDaemon(Core& core, const wxFileName& exePath)
{
    daemon_pid_file_ident = serviceIdent;
    // libdaemon's own diagnostics would reopen the system logger in the
    // service under their own ident and so rename every later record of
    // ours: they stay on standard error in the calling process, and are
    // silenced in the service, which reports its failures itself.
    daemon_log_use = DAEMON_LOG_STDERR;
    if (!startChannel.open())
        return errno;

    const pid_t pid = daemon_fork();
    if (pid < 0) {
        const int error = errno;
        startChannel.close();
        return error;
    }
    if (pid > 0)
        return waitForStartResult();
    return runService(core, exePath);
}
