#include "app/daemon_run.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <libdaemon/dfork.h>
#include <libdaemon/dlog.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>

#include "app/service_run.h"
#include "app/start_errors.h"

namespace {

// Sent by the service at its end, when nobody listens any more.
constexpr int serviceEnded = -1;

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

    // In the service: sends `result` and the `reasons` of a failure once;
    // later results are dropped. One write within PIPE_BUF: it arrives
    // whole.
    void send(int result, const std::string& reasons = std::string())
    {
        if (ends[1] < 0)
            return;
        char message[maxMessage];
        std::memcpy(message, &result, sizeof result);
        const size_t length = std::min(reasons.size(), sizeof message - sizeof result);
        std::memcpy(message + sizeof result, reasons.data(), length);
        ssize_t written;
        do
            written = write(ends[1], message, sizeof result + length);
        while (written < 0 && errno == EINTR);
        closeEnd(1);
        closeEnd(0);
    }

    // What waitFor found.
    enum Outcome { received, ended, timedOut, failed };
    // In the calling process: waits up to `seconds` for the result and
    // the reasons that came with it.
    Outcome waitFor(int seconds, int* result, std::string* reasons)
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
            char message[maxMessage];
            ssize_t got;
            do
                got = read(ends[0], message, sizeof message);
            while (got < 0 && errno == EINTR);
            outcome = got >= ssize_t(sizeof *result) ? received : got == 0 ? ended : failed;
            if (outcome == received) {
                std::memcpy(result, message, sizeof *result);
                reasons->assign(message + sizeof *result, size_t(got) - sizeof *result);
            }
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
    static constexpr size_t maxMessage = PIPE_BUF < 4096 ? PIPE_BUF : 4096;

    void closeEnd(int which)
    {
        if (ends[which] >= 0)
            ::close(ends[which]);
        ends[which] = -1;
    }

    int ends[2] = {-1, -1};
};

StartChannel startChannel;

// The daemon's report: the start result (and the reasons of a failure) to
// the waiting calling process.
class ParentReport final : public StartReport {
public:
    void started() override { startChannel.send(::started); }
    void failed(StartResult result, const std::string& reasons) override
    {
        startChannel.send(result, reasons);
    }
    void stopping() override { startChannel.send(serviceEnded); }
};

int runForkedService(Core& core, const wxFileName& exePath, const std::string& pidFile)
{
    StartErrors& errors = enterService(exePath);
    ParentReport report;
    serve(core, pidFile, errors, report);
    return 0;
}

int waitForStartResult()
{
    int result = serviceEnded;
    std::string reasons;
    const StartChannel::Outcome outcome =
        startChannel.waitFor(startResultWaitSeconds, &result, &reasons);
    if (outcome == StartChannel::received && result == started)
        return 0;
    if (outcome == StartChannel::received && result > 0) {
        wxLogError("Daemon returned %i", result);
        // Why, as the service logged it: the operator need not go to the
        // system log to learn it.
        size_t from = 0;
        while (from < reasons.size()) {
            size_t end = reasons.find('\n', from);
            if (end == std::string::npos)
                end = reasons.size();
            if (end > from)
                wxLogError("%s", wxString::FromUTF8(reasons.data() + from, end - from));
            from = end + 1;
        }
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

int runDaemon(Core& core, const wxFileName& exePath, const std::string& pidFile)
{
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
    return runForkedService(core, exePath, pidFile);
}
