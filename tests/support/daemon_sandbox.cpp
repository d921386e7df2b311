/*
 * Prepares a temporary folder with a copy of the server program, its plugins/ and run/ folders and
 * a syslog socket, and starts runs of it through unshare and a sandbox script. The constructor
 * makes the test process a child subreaper, so a service that daemonized is reparented to it.
 * running and waitForEnd reap such a service with waitpid and keep its wait status in ended, and
 * killLeftovers scans /proc for the program's remaining children. sandboxed builds the
 * ChildProcess options and points each sanitizer's log_path into the folder, where
 * sanitizerReports collects them.
 */
#include "support/daemon_sandbox.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// "NAME=<current value>:log_path=<prefix>" for a sanitizer's options.
std::string sanitizerOptions(const char* name, const fs::path& prefix)
{
    // Existing options stay in front: ASAN_OPTIONS=detect_leaks=0 becomes
    // "ASAN_OPTIONS=detect_leaks=0:log_path=<dir>/sanitizer"; unset or empty gives only log_path.
    const char* current = std::getenv(name);
    std::string value = current != nullptr && *current != '\0' ? std::string(current) + ":" : "";
    return std::string(name) + "=" + value + "log_path=" + prefix.string();
}

std::string readFile(const fs::path& path)
{
    // An unreadable file yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Parent pid, state and name of process `pid` from /proc/<pid>/stat.
bool processFacts(pid_t pid, pid_t* parent, char* state, std::string* name)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may hold spaces or ')', so the last ')' ends it; state and then the
    // parent pid follow ") ". "123 (orv server) S 1 ..." gives "orv server", 'S' and 1.
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
        return false;
    *name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    long ppid = 0;
    rest >> *state >> ppid;
    *parent = static_cast<pid_t>(ppid);
    return bool(rest);
}

}  // namespace

std::string findOnPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    // A fixed list is used when PATH is unset; empty PATH entries are skipped.
    std::stringstream dirs(path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const fs::path candidate = fs::path(dir) / name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
    }
    throw std::runtime_error(name + " not found on PATH");
}

// exe and syslog are built from temp, so temp must stay declared first in the class.
DaemonSandbox::DaemonSandbox(const std::string& program)
    : temp("orvdaemon"), exe(temp.path() / "inst" / "orvserver"),
      syslog((temp.path() / "log.sock").string())
{
    // Services that daemonized become children of this process.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        throw std::runtime_error("cannot become a subreaper");
    fs::create_directories(exe.parent_path() / "plugins");
    fs::create_directories(temp.path() / "run");
    fs::copy_file(program, exe);
    // Owner read, write and execute are added, so the copy runs whatever the source's permissions.
    fs::permissions(exe, fs::perms::owner_all, fs::perm_options::add);
}

DaemonSandbox::~DaemonSandbox()
{
    killLeftovers();
}

void DaemonSandbox::killLeftovers()
{
    std::error_code error;
    // canonical resolves links to match /proc/<pid>/exe; when it fails, program is empty and only
    // zombies match below.
    const fs::path program = fs::canonical(exe, error);
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return;
    std::vector<pid_t> mine;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Only all-digit entries of /proc are processes.
        if (pid <= 0 || *end != '\0')
            continue;
        pid_t parent = 0;
        char state = '?';
        std::string name;
        // Only direct children named orvserver count; the subreaper makes daemonized services such
        // children.
        if (!processFacts(static_cast<pid_t>(pid), &parent, &state, &name) || parent != getpid()
            || name != "orvserver")
            continue;
        // A zombie has no executable any more; it is ours all the same.
        const fs::path running = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
        if (state == 'Z' || (!error && running == program))
            mine.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    // Each collected pid is killed and then reaped, retrying on EINTR, so none stays behind as a
    // zombie.
    for (pid_t pid : mine) {
        kill(pid, SIGKILL);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void DaemonSandbox::addPlugin(const fs::path& library, const std::string& name)
{
    // copy_file with default options throws when a plugin of that name already exists.
    fs::copy_file(library, exe.parent_path() / "plugins" / name);
}

ChildRun DaemonSandbox::start(int timeoutMs, const std::vector<std::string>& args)
{
    // Empty input closes standard input at once; this returns when the started process ends, not
    // the daemon it leaves behind.
    return runChild(options(args), "", timeoutMs);
}

ChildProcess::Options DaemonSandbox::options(const std::vector<std::string>& args) const
{
    std::vector<std::string> command = {exe.string()};
    command.insert(command.end(), args.begin(), args.end());
    return sandboxed(temp.path(), command);
}

fs::path DaemonSandbox::pidFile() const
{
    return temp.path() / "run" / "vedazizidevu.pid";
}

pid_t DaemonSandbox::pidInFile() const
{
    std::ifstream in(pidFile());
    long pid = -1;
    if (!(in >> pid) || pid <= 0)
        return -1;
    return static_cast<pid_t>(pid);
}

bool DaemonSandbox::running(pid_t pid)
{
    // A pid in ended was already reaped, and its answer comes from the map instead of a second
    // waitpid.
    if (pid <= 0 || ended.count(pid) != 0)
        return false;
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
        ended[pid] = status;
        return false;
    }
    // Not a child (the subreaper did not take it): ask the kernel.
    if (r < 0)
        return kill(pid, 0) == 0;
    // waitpid returned 0: our child, still running.
    return true;
}

bool DaemonSandbox::waitForEnd(pid_t pid, int timeoutMs, int* status)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The descriptor turns readable at the end, and the next running() call then reaps and records
    // the status.
    const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    while (running(pid)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        // The process descriptor turns readable when the process ends.
        pollfd p{pidFd, POLLIN, 0};
        if (pidFd < 0 || poll(&p, 1, static_cast<int>(left)) < 0) {
            // A signal only interrupts the poll; the loop resumes against the same deadline.
            if (pidFd >= 0 && errno == EINTR)
                continue;
            break;
        }
    }
    if (pidFd >= 0)
        close(pidFd);
    // A status exists only when running() reaped the process; a process that was not our child
    // gives false even after it ended.
    const auto it = ended.find(pid);
    if (it == ended.end())
        return false;
    *status = it->second;
    return true;
}

ChildProcess::Options sandboxed(const fs::path& dir, const std::vector<std::string>& command)
{
    // Throws when unshare is not on PATH.
    const std::string unshare = findOnPath("unshare");
    ChildProcess::Options options;
    options.program = unshare;
    // --propagation private keeps mounts made in the new namespace from reaching the test's own;
    // sh runs the sandbox script with the folder and then the command.
    options.argv = {unshare, "--mount", "--propagation", "private",
                    "sh", ORV_DAEMON_SANDBOX, dir.string()};
    options.argv.insert(options.argv.end(), command.begin(), command.end());
    options.cwd = dir.string();
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
        options.env.push_back(sanitizerOptions(name, dir / "sanitizer"));
    return options;
}

std::string sanitizerReports(const fs::path& dir)
{
    std::string all;
    // Names starting with "sanitizer" match the log_path prefix; each report gets a "---" line
    // with its path.
    for (const fs::directory_entry& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().rfind("sanitizer", 0) == 0)
            all += "--- " + entry.path().string() + ":\n" + readFile(entry.path());
    return all;
}
