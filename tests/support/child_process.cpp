/*
 * Spawns a program with posix_spawn with its standard streams on pipes, then drives it through
 * pump. pump polls the output pipes (and a process descriptor where pidfd_open exists), drains
 * them into outText and errText, and reaps the child without blocking. The waitForOutput,
 * waitForError, waitUntil and wait loops call pump against a steady-clock deadline; wait and the
 * destructor kill a still-running child with SIGKILL and reap it. reaped, killed and status record
 * how the child ended for describe and the accessors, and runChild chains start, write, closeInput
 * and wait for one whole run.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0, so a passed deadline reads as 0, which every wait loop takes as the timeout.
int remainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Always leaves -1, so a second call does nothing, and the loops read -1 as a pipe that has ended.
void closeFd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// The text before the first '='; with no '=', npos makes substr take the whole string. "PATH=/bin"
// gives "PATH".
std::string nameOf(const std::string& assignment)
{
    return assignment.substr(0, assignment.find('='));
}

}  // namespace

// The kill and reap come before the descriptors are closed; reap has already closed pidFd when it
// succeeded.
ChildProcess::~ChildProcess()
{
    killChild();
    closeFd(inFd);
    closeFd(outFd);
    closeFd(errFd);
    closeFd(pidFd);
}

bool ChildProcess::start(const Options& options)
{
    // A child that has gone away must not take the test program with it
    // through SIGPIPE; the child itself gets the default back below.
    signal(SIGPIPE, SIG_IGN);

    // All six ends are close-on-exec so that none leaks into the child; the dup2 copies on 0, 1
    // and 2 do not carry the flag.
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        startError = std::string("pipe: ") + std::strerror(errno);
        return false;
    }

    // The strings live in args until after posix_spawn, so the char pointers taken from them stay
    // valid.
    std::vector<std::string> args = options.argv;
    if (args.empty())
        args.push_back(options.program);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    std::vector<std::string> env;
    // With clearEnv the loop never runs; otherwise an inherited entry is dropped when any
    // options.env entry has the same name, and options.env is appended after. {"HOME=/x"} replaces
    // the inherited HOME.
    for (char** e = environ; !options.clearEnv && *e != nullptr; ++e) {
        bool replaced = false;
        for (const std::string& mine : options.env)
            replaced = replaced || nameOf(mine) == nameOf(*e);
        if (!replaced)
            env.emplace_back(*e);
    }
    env.insert(env.end(), options.env.begin(), options.env.end());
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Indexed by target descriptor: the child reads 0 from in[0] and writes 1 and 2 to out[1] and
    // err[1]; a descriptor listed in closed is closed instead.
    const int ends[3] = {in[0], out[1], err[1]};
    for (int fd = 0; fd <= 2; ++fd) {
        const std::vector<int>& closed = options.closed;
        if (std::find(closed.begin(), closed.end(), fd) != closed.end())
            posix_spawn_file_actions_addclose(&actions, fd);
        else
            posix_spawn_file_actions_adddup2(&actions, ends[fd], fd);
    }
    if (!options.cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with an empty signal mask and SIGPIPE back at its default, undoing the
    // SIG_IGN that it would otherwise inherit through exec.
    sigset_t none, pipeSignal;
    sigemptyset(&none);
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &pipeSignal);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const int failed = posix_spawn(&pid, options.program.c_str(), &actions, &attributes,
                                   argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent drops the child's ends whether or not the spawn worked; while it held the write
    // ends, the output pipes would never report end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    inFd = in[1];
    outFd = out[0];
    errFd = err[0];
    // pid -1 with reaped set makes reap, killChild and describe treat the child as never started,
    // and describe reports startError.
    if (failed != 0) {
        pid = -1;
        reaped = true;
        startError = "posix_spawn " + options.program + ": " + std::strerror(failed);
        closeFd(inFd);
        closeFd(outFd);
        closeFd(errFd);
        return false;
    }
    // Nonblocking read ends let pump drain until EAGAIN without stalling.
    fcntl(outFd, F_SETFL, fcntl(outFd, F_GETFL) | O_NONBLOCK);
    fcntl(errFd, F_SETFL, fcntl(errFd, F_GETFL) | O_NONBLOCK);
#ifdef SYS_pidfd_open
    // pidFd stays -1 when the call is missing or fails, and pump then checks for the exit in 20 ms
    // steps.
    pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#endif
    return true;
}

bool ChildProcess::write(const std::string& bytes)
{
    size_t done = 0;
    // Loops over partial writes. After closeInput, inFd is -1, so any nonempty write fails; a
    // child that closed its input gives EPIPE here, not a signal.
    while (inFd >= 0 && done < bytes.size()) {
        ssize_t n = ::write(inFd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return done == bytes.size();
}

void ChildProcess::closeInput()
{
    closeFd(inFd);
}

bool ChildProcess::reap(bool block)
{
    if (reaped)
        return true;
    if (pid < 0)
        return false;
    pid_t r;
    do
        r = waitpid(pid, &status, block ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    // Under WNOHANG, 0 means still running; only a matching pid marks the end, and the process
    // descriptor is closed with it.
    if (r == pid) {
        reaped = true;
        closeFd(pidFd);
    }
    return reaped;
}

bool ChildProcess::pump(int timeoutMs)
{
    pollfd fds[3];
    int n = 0;
    if (outFd >= 0)
        fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0)
        fds[n++] = {errFd, POLLIN, 0};
    const bool watchExit = !reaped && pidFd >= 0;
    if (watchExit)
        fds[n++] = {pidFd, POLLIN, 0};
    // Nothing left to poll and the child reaped: report that nothing is open.
    if (n == 0 && reap(false))
        return false;
    // Without a process descriptor the exit is polled for in short steps.
    if (!reaped && pidFd < 0 && (timeoutMs < 0 || timeoutMs > 20))
        timeoutMs = 20;
    // EINTR counts as a wakeup, and the pipes are drained anyway.
    if (poll(fds, n, timeoutMs) < 0 && errno != EINTR)
        return false;

    char buffer[4096];
    // Each pipe is read until EAGAIN; end of file or a real error closes it, which is how the
    // callers learn that the output ended.
    for (int* fd : {&outFd, &errFd}) {
        std::string& text = fd == &outFd ? outText : errText;
        while (*fd >= 0) {
            ssize_t got = read(*fd, buffer, sizeof buffer);
            if (got > 0) {
                text.append(buffer, static_cast<size_t>(got));
                continue;
            }
            if (got == 0 || (errno != EAGAIN && errno != EINTR))
                closeFd(*fd);
            if (got < 0 && errno == EINTR)
                continue;
            break;
        }
    }
    // Reaping after the drain lets one pump see both the last output and the exit.
    reap(false);
    return true;
}

bool ChildProcess::waitForOutput(const std::string& text, int timeoutMs)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The text is checked before any pump, so output already collected returns at once.
    while (outText.find(text) == std::string::npos) {
        const int left = remainingMs(deadline);
        if (left == 0 || !pump(left))
            break;
        if (outFd < 0)  // output ended: nothing more can come
            break;
    }
    return outText.find(text) != std::string::npos;
}

bool ChildProcess::waitForError(const std::string& text, int timeoutMs)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (errText.find(text) == std::string::npos) {
        const int left = remainingMs(deadline);
        if (left == 0 || !pump(left))
            break;
        if (errFd < 0)
            break;
    }
    return errText.find(text) != std::string::npos;
}

bool ChildProcess::waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        const int left = remainingMs(deadline);
        // Stops once both pipes have ended, since nothing more can arrive; done() is asked one
        // last time.
        if (left == 0 || !pump(left) || (outFd < 0 && errFd < 0))
            break;
    }
    return done();
}

bool ChildProcess::running()
{
    return !reap(false);
}

bool ChildProcess::wait(int timeoutMs)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Needs the exit and end of file on both pipes, so output written just before the exit is
    // still collected.
    while (!(reaped && outFd < 0 && errFd < 0)) {
        const int left = remainingMs(deadline);
        if (left == 0)
            break;
        if (!pump(left))
            break;
    }
    if (!reaped) {
        killChild();
        // Whatever the child wrote before it was killed.
        const Clock::time_point grace = Clock::now() + std::chrono::seconds(2);
        while ((outFd >= 0 || errFd >= 0) && remainingMs(grace) > 0)
            pump(remainingMs(grace));
    }
    // True unless this wait or an earlier kill killed the child; a child reaped before the
    // deadline whose pipes stayed open is not killed.
    return !killed;
}

void ChildProcess::killChild()
{
    // A child never started or already reaped is left alone; SIGKILL cannot be caught, so the
    // blocking reap returns.
    if (pid > 0 && !reaped) {
        kill(pid, SIGKILL);
        reap(true);
        killed = true;
    }
}

std::string ChildProcess::describe() const
{
    if (pid < 0)
        return "not started: " + startError;
    if (!reaped)
        return "still running";
    // A timed-out child reads, for example, "killed after the timeout, signal 9".
    std::string how = killed ? "killed after the timeout, " : "";
    if (WIFEXITED(status))
        return how + "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return how + "signal " + std::to_string(WTERMSIG(status));
    return how + "status " + std::to_string(status);
}

ChildRun runChild(const ChildProcess::Options& options, const std::string& input,
                  int timeoutMs)
{
    ChildRun run;
    ChildProcess child;
    if (!child.start(options)) {
        run.how = child.describe();
        return run;
    }
    // The write result is not checked: a child that ignores its input still runs, and closing the
    // input gives it end of file.
    child.write(input);
    child.closeInput();
    child.wait(timeoutMs);
    run.out = child.out();
    run.err = child.err();
    run.exited = child.exited();
    run.exitCode = child.exitCode();
    run.timedOut = child.timedOut();
    run.how = child.describe();
    return run;
}
