// DaemonSandbox: the real orvserver run as a daemon, isolated from the
// machine and from other tests that run at the same time.
//
// A temporary folder holds a copy of the program with its plugins/ folder,
// the folder run/ that the daemon sees as /run and /var/run (its PID file
// lands there) and the syslog socket that it sees as /dev/log. Each start
// runs the program through daemon_sandbox.sh in a mount namespace of its
// own (unshare); the starts of one sandbox share the folder, so a second
// start meets the first one's PID file and both log to the same socket.
//
// The test process makes itself the subreaper of its descendants: a
// service that has daemonized becomes its child, so the test reaps it and
// sees its exit status, and a killed service leaves no zombie behind that
// would still count as running. Sanitizer reports of every process go to
// files in the folder, since a daemon's standard error is /dev/null.
//
// The destructor kills (SIGKILL) and reaps every process of the sandbox's
// program still left. One thread uses a sandbox; one sandbox at a time.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/syslog_socket.h"
#include "support/temp_dir.h"

// Options that run `command` through daemon_sandbox.sh in a mount
// namespace of its own, with `dir`/run as /run and /var/run and
// `dir`/log.sock as /dev/log (both must exist); sanitizer reports go to
// `dir`/sanitizer.<pid>.
ChildProcess::Options sandboxed(const std::filesystem::path& dir,
                                const std::vector<std::string>& command);
// The first `name` in a PATH directory; throws when there is none.
std::string findOnPath(const std::string& name);
// The sanitizer reports in `dir`; empty when there are none.
std::string sanitizerReports(const std::filesystem::path& dir);

class DaemonSandbox {
public:
    // `program`: the orvserver build to install (the shipped one, or a
    // build made for a test).
    explicit DaemonSandbox(const std::string& program = ORV_SERVER_EXE);
    ~DaemonSandbox();
    DaemonSandbox(const DaemonSandbox&) = delete;
    DaemonSandbox& operator=(const DaemonSandbox&) = delete;

    // Copies `library` into the program's plugins/ folder as `name`.
    void addPlugin(const std::filesystem::path& library, const std::string& name);

    // Starts the program with `args` (none: the daemon run) and waits for
    // the calling process to end (it is killed after timeoutMs).
    ChildRun start(int timeoutMs, const std::vector<std::string>& args = {});
    // The options that start the program with `args` in the sandbox, for a
    // test that drives the process itself (the service run).
    ChildProcess::Options options(const std::vector<std::string>& args) const;

    // The PID file, as the daemon's /var/run/vedazizidevu.pid.
    std::filesystem::path pidFile() const;
    // The pid the PID file holds; -1 when there is none or it is not a pid.
    pid_t pidInFile() const;

    // True while `pid`, a service of this sandbox, has not ended.
    bool running(pid_t pid);
    // Waits for the end of service `pid`; true, with its wait status, when
    // it ended within timeoutMs.
    bool waitForEnd(pid_t pid, int timeoutMs, int* status);

    SyslogSocket& log() { return syslog; }
    // Whatever a sanitizer reported in any process of the sandbox; empty
    // when nothing was reported.
    std::string sanitizerReports() const { return ::sanitizerReports(dir()); }

    const std::filesystem::path& dir() const { return temp.path(); }

private:
    void killLeftovers();

    TempDir temp;
    std::filesystem::path exe;
    SyslogSocket syslog;
    std::map<pid_t, int> ended;   // wait status of services reaped
};
