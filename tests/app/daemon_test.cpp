// The daemon run as an operator meets it: the real orvserver started
// without the switch, real signals, the PID file, and the syslog records
// caught on a real datagram socket at /dev/log.
//
// Every start runs in a DaemonSandbox: a mount namespace of its own with a
// private /run and /dev/log, so tests never meet the machine's PID file or
// logger, nor each other. Every process is killed after a generous
// timeout, which fails the test; a parent that waited out its minute for
// the start result fails that way too.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <syslog.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/daemon_sandbox.h"

namespace fs = std::filesystem;

namespace {

constexpr int timeoutMs = 20000;

const char* const ident = "vedazizidevu";
const std::string pidFileName = "/var/run/vedazizidevu.pid";

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// What the test saw, for failure messages.
std::string report(const ChildRun& run)
{
    return run.how + "\n--- stdout:\n" + run.out + "--- stderr:\n" + run.err;
}

std::string report(DaemonSandbox& box)
{
    box.log().settle();
    return "--- syslog:\n" + box.log().dump() + box.sanitizerReports();
}

std::vector<std::string> texts(const std::vector<SyslogRecord>& records)
{
    std::vector<std::string> all;
    for (const SyslogRecord& r : records)
        all.push_back(r.text);
    return all;
}

// The service's first record: the folder it works in, the program's own.
std::string folderRecord(DaemonSandbox& box)
{
    return "using folder " + (box.dir() / "inst").string();
}

// Starts the service and returns its pid once it reported its start.
pid_t startService(DaemonSandbox& box)
{
    const ChildRun run = box.start(timeoutMs);
    EXPECT_FALSE(run.timedOut) << report(run);
    EXPECT_TRUE(run.exited) << report(run);
    EXPECT_EQ(0, run.exitCode) << report(run) << report(box);
    // The calling process says nothing when all went well.
    EXPECT_EQ("", run.out);
    EXPECT_EQ("", run.err);
    const pid_t pid = box.pidInFile();
    EXPECT_GT(pid, 0) << report(box);
    EXPECT_TRUE(box.log().waitFor(pid, "Successfully started", timeoutMs)) << report(box);
    return pid;
}

// Stops service `pid` with SIGTERM and expects a clean end.
void stopService(DaemonSandbox& box, pid_t pid)
{
    ASSERT_EQ(0, kill(pid, SIGTERM));
    int status = 0;
    ASSERT_TRUE(box.waitForEnd(pid, timeoutMs, &status)) << report(box);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_FALSE(fs::exists(box.pidFile())) << report(box);
    EXPECT_TRUE(box.log().settle());
}

// Every record of the service carries the ident, the daemon facility and
// the service's pid.
void expectServiceRecords(const std::vector<SyslogRecord>& records, pid_t pid)
{
    for (const SyslogRecord& r : records) {
        EXPECT_EQ(ident, r.ident) << r.raw;
        EXPECT_EQ(LOG_DAEMON, r.facility) << r.raw;
        EXPECT_EQ(pid, r.pid) << r.raw;
    }
}

// The signals that thread `task` of process `pid` blocks (SigBlk in its
// status), as a mask with bit n-1 for signal n; nullopt when it is gone.
std::optional<unsigned long long> blockedSignals(pid_t pid, const std::string& task)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + task + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigBlk:", 0) == 0)
            return std::stoull(line.substr(7), nullptr, 16);
    return std::nullopt;
}

// The record of a start refused because service `holder` runs.
std::string heldBy(pid_t holder)
{
    return "PID file " + pidFileName + ": held by process " + std::to_string(holder)
        + ", which runs";
}

// Waits for the end of the service other than `running` (it failed to
// start) and returns its pid; -1 when none ended cleanly in time.
pid_t endOfAnotherService(DaemonSandbox& box, pid_t running)
{
    pid_t other = -1;
    if (!box.log().waitFor(
            [&](const SyslogRecord& r) {
                other = r.pid;
                return r.pid != running;
            },
            timeoutMs)
        || !box.log().waitFor(other, "Done", timeoutMs))
        return -1;
    int status = 0;
    if (!box.waitForEnd(other, timeoutMs, &status) || !WIFEXITED(status)
        || WEXITSTATUS(status) != 0)
        return -1;
    return box.log().settle() ? other : -1;
}

// Waits until process `pid` has ended without reaping it: its process
// descriptor turns readable then.
bool waitForZombie(pid_t pid)
{
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    int ready;
    do
        ready = poll(&p, 1, timeoutMs);
    while (ready < 0 && errno == EINTR);
    close(fd);
    return ready == 1;
}

}  // namespace

TEST(AppDaemon, StartsAtOnceAndEachStopSignalEndsIt)
{
    for (int signal : {SIGTERM, SIGINT, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signal));
        DaemonSandbox box;
        const pid_t pid = startService(box);
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(box.running(pid));

        // Only the main thread takes a stop signal; it is the one waiting.
        const unsigned long long bit = 1ull << (signal - 1);
        int threads = 0;
        for (const fs::directory_entry& task :
             fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
            const std::string tid = task.path().filename().string();
            const std::optional<unsigned long long> blocked = blockedSignals(pid, tid);
            if (!blocked)
                continue;
            ++threads;
            EXPECT_EQ(tid != std::to_string(pid), (*blocked & bit) != 0) << "thread " << tid;
        }
        EXPECT_GT(threads, 1) << "the core's threads run";

        // SIGPIPE, first, ends nothing.
        ASSERT_EQ(0, kill(pid, SIGPIPE));
        ASSERT_EQ(0, kill(pid, signal));
        int status = 0;
        ASSERT_TRUE(box.waitForEnd(pid, timeoutMs, &status)) << report(box);
        EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(0, WEXITSTATUS(status));
        EXPECT_FALSE(fs::exists(box.pidFile()));

        ASSERT_TRUE(box.log().settle());
        const std::vector<SyslogRecord> records = box.log().of(pid);
        const std::vector<std::string> expected = {
            folderRecord(box),
            "Successfully started",
            "Received signal " + std::to_string(signal) + ", Exiting...",
            "Done",
        };
        EXPECT_EQ(expected, texts(records)) << report(box);
        expectServiceRecords(records, pid);
        for (const SyslogRecord& r : records)
            EXPECT_EQ(LOG_INFO, r.priority) << r.raw;
        EXPECT_EQ(records.size(), box.log().records().size()) << report(box);
        EXPECT_EQ("", box.sanitizerReports());
    }
}

TEST(AppDaemon, SecondStartFailsAndTheFirstKeepsRunning)
{
    DaemonSandbox box;
    const pid_t first = startService(box);
    ASSERT_GT(first, 0);

    // The console says why, not only the result.
    const ChildRun second = box.start(timeoutMs);
    ASSERT_FALSE(second.timedOut) << report(second);
    EXPECT_EQ(1, second.exitCode) << report(second);
    EXPECT_TRUE(contains(second.err, "Daemon returned 1")) << report(second);
    EXPECT_TRUE(contains(second.err, "Could not create PID file (error 17: File exists)"))
        << report(second);
    EXPECT_TRUE(contains(second.err, heldBy(first))) << report(second);

    // The second service ends after its parent has gone: wait for its end.
    const pid_t other = endOfAnotherService(box, first);
    ASSERT_GT(other, 0) << report(box);
    const std::vector<SyslogRecord> records = box.log().of(other);
    ASSERT_EQ(4u, records.size()) << report(box);
    EXPECT_EQ(folderRecord(box), records[0].text);
    EXPECT_EQ("Could not create PID file (error 17: File exists)", records[1].text);
    EXPECT_EQ(LOG_ERR, records[1].priority) << records[1].raw;
    EXPECT_EQ(heldBy(first), records[2].text);
    EXPECT_EQ(LOG_ERR, records[2].priority) << records[2].raw;
    EXPECT_EQ("Done", records[3].text);
    EXPECT_EQ(LOG_INFO, records[3].priority) << records[3].raw;
    expectServiceRecords(records, other);

    // The first one is untouched: its PID file, its process, its log.
    EXPECT_EQ(first, box.pidInFile());
    EXPECT_TRUE(box.running(first));
    EXPECT_EQ((std::vector<std::string>{folderRecord(box), "Successfully started"}),
              texts(box.log().of(first)));
    stopService(box, first);
    EXPECT_EQ("", box.sanitizerReports());
}

// Two starts at the same moment over no PID file: exactly one service
// runs, the other start says which one holds the file.
TEST(AppDaemon, OfTwoSimultaneousStartsExactlyOneWins)
{
    DaemonSandbox box;
    ChildProcess a, b;
    ASSERT_TRUE(a.start(box.options({}))) << a.error();
    ASSERT_TRUE(b.start(box.options({}))) << b.error();
    ASSERT_TRUE(a.wait(timeoutMs)) << a.describe();
    ASSERT_TRUE(b.wait(timeoutMs)) << b.describe();
    const std::vector<int> codes = {a.exitCode(), b.exitCode()};
    ASSERT_TRUE(codes == std::vector<int>({0, 1}) || codes == std::vector<int>({1, 0}))
        << a.describe() << a.err() << "\n" << b.describe() << b.err() << report(box);
    const ChildProcess& loser = a.exitCode() == 1 ? a : b;

    const pid_t winner = box.pidInFile();
    ASSERT_GT(winner, 0) << report(box);
    EXPECT_TRUE(box.log().waitFor(winner, "Successfully started", timeoutMs)) << report(box);
    EXPECT_TRUE(contains(loser.err(), heldBy(winner))) << loser.err();
    EXPECT_GT(endOfAnotherService(box, winner), 0) << report(box);
    EXPECT_TRUE(box.running(winner));
    stopService(box, winner);
    EXPECT_EQ("", box.sanitizerReports());
}

// A PID file that no live service holds does not keep the service from
// coming back, whatever pid it names; the service says that it replaced
// it. A killed service that nobody has reaped yet (a zombie, as under an
// init that reaps late) holds nothing, nor does a process that was given
// the pid of a dead service.
TEST(AppDaemon, StartsAgainOverAStalePidFile)
{
    enum Leftover { killedService, zombieService, recycledPid, notAPid, danglingLink };
    struct Case {
        const char* name;
        Leftover leftover;
    };
    for (const Case& c : {Case{"service killed with SIGKILL", killedService},
                          Case{"service killed and not reaped", zombieService},
                          Case{"pid of a live unrelated process", recycledPid},
                          Case{"file without a pid", notAPid},
                          Case{"symbolic link to nothing", danglingLink}}) {
        SCOPED_TRACE(c.name);
        DaemonSandbox box;
        pid_t dead = -1;
        if (c.leftover == killedService || c.leftover == zombieService) {
            dead = startService(box);
            ASSERT_GT(dead, 0);
            ASSERT_EQ(0, kill(dead, SIGKILL));
            if (c.leftover == killedService) {
                int status = 0;
                ASSERT_TRUE(box.waitForEnd(dead, timeoutMs, &status));
                ASSERT_TRUE(WIFSIGNALED(status));
            } else {
                ASSERT_TRUE(waitForZombie(dead));
            }
            ASSERT_EQ(dead, box.pidInFile()) << "a killed service leaves its PID file";
        } else if (c.leftover == recycledPid) {
            std::ofstream(box.pidFile()) << getpid() << "\n";
        } else if (c.leftover == notAPid) {
            std::ofstream(box.pidFile()) << "not a pid\n";
        } else {
            fs::create_symlink("gone.pid", box.pidFile());
        }

        const pid_t pid = startService(box);
        ASSERT_GT(pid, 0);
        EXPECT_NE(dead, pid);
        const std::vector<SyslogRecord> records = box.log().of(pid);
        ASSERT_EQ(3u, records.size()) << report(box);
        EXPECT_EQ(folderRecord(box), records[0].text);
        EXPECT_EQ("Replaced the stale PID file " + pidFileName, records[1].text);
        EXPECT_EQ(LOG_WARNING, records[1].priority) << records[1].raw;
        expectServiceRecords(records, pid);
        if (c.leftover == zombieService) {
            int status = 0;
            EXPECT_TRUE(box.waitForEnd(dead, timeoutMs, &status));
        }
        stopService(box, pid);
        EXPECT_EQ("", box.sanitizerReports());
    }
}

// The core's own records reach syslog through the same target, with
// percent signs in them as they are.
TEST(AppDaemon, CoreRecordsReachSyslogUnchanged)
{
    DaemonSandbox box;
    box.addPlugin(fs::path(ORV_FIXTURE_DIR) / "load_fails.so", "odd%s%d.so");
    // Two plugins with one ID: the second is refused with a warning.
    box.addPlugin(fs::path(ORV_FIXTURE_DIR) / "cwd_probe.so", "probe-a.so");
    box.addPlugin(fs::path(ORV_FIXTURE_DIR) / "cwd_probe.so", "probe-b.so");
    const pid_t pid = startService(box);
    ASSERT_GT(pid, 0);
    stopService(box, pid);

    const std::vector<SyslogRecord> records = box.log().of(pid);
    ASSERT_FALSE(records.empty()) << report(box);
    expectServiceRecords(records, pid);
    int errors = 0, warnings = 0;
    for (const SyslogRecord& r : records) {
        // The loader's line before each library and before each Open is a
        // message of its own.
        if (r.text.rfind("loading plugin ", 0) == 0 || r.text.rfind("opening plugin ", 0) == 0) {
            EXPECT_EQ(LOG_INFO, r.priority) << r.raw;
            continue;
        }
        if (contains(r.text, "odd%s%d.so")) {
            ++errors;
            EXPECT_EQ(LOG_ERR, r.priority) << r.raw;
        }
        if (contains(r.text, "probe-")) {
            ++warnings;
            EXPECT_EQ(LOG_WARNING, r.priority) << r.raw;
        }
    }
    EXPECT_EQ(1, errors) << report(box);
    EXPECT_EQ(1, warnings) << report(box);
    EXPECT_EQ("Done", records.back().text) << report(box);
    EXPECT_EQ("", box.sanitizerReports());
}

// A service that dies during its start (a plugin's Open crashes): the
// parent learns it at once rather than after its minute (this is the
// shipped program, which would wait out the test's bound), says so and
// returns 255; the last record before the crash report names the plugin
// whose Open it was in, and so does the report.
TEST(AppDaemon, ParentLearnsAtOnceThatTheServiceDiedStarting)
{
    DaemonSandbox box;
    box.addPlugin(fs::path(ORV_FIXTURE_DIR) / "crashes_in_open.so", "crashes_in_open.so");
    const ChildRun run = box.start(timeoutMs);
    ASSERT_FALSE(run.timedOut) << report(run);
    ASSERT_TRUE(run.exited) << report(run);
    EXPECT_EQ(255, run.exitCode) << report(run);
    EXPECT_TRUE(contains(run.err, "The service ended before it signalled that it is running."))
        << report(run);
    EXPECT_FALSE(contains(run.err, "Timeout")) << report(run);

    // The crash report removed the PID file: the service is found by its
    // records.
    pid_t pid = -1;
    ASSERT_TRUE(box.log().waitFor(
        [&](const SyslogRecord& r) {
            pid = r.pid;
            return r.text == "opening plugin crashes_in_open.so";
        },
        timeoutMs))
        << report(box);
    int status = 0;
    ASSERT_TRUE(box.waitForEnd(pid, timeoutMs, &status)) << report(box);
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_FALSE(fs::exists(box.pidFile()));
    ASSERT_TRUE(box.log().settle());
    std::vector<SyslogRecord> records = box.log().of(pid);
    const auto crash = std::find_if(records.begin(), records.end(), [](const SyslogRecord& r) {
        return r.text.rfind("Crash:", 0) == 0;
    });
    EXPECT_NE(records.end(), crash) << report(box);
    const std::vector<std::string> said = texts({crash, records.end()});
    EXPECT_NE(said.end(), std::find(said.begin(), said.end(),
                                    "Crash: the thread was in Open of plugin crashes_in_open.so"))
        << report(box);
    records.erase(crash, records.end());
    ASSERT_FALSE(records.empty()) << report(box);
    EXPECT_EQ("opening plugin crashes_in_open.so", records.back().text) << report(box);
}

// A service that never reports its start: the parent gives up (after 2 s
// in this build of the program, a minute in the shipped one) and the
// service goes on.
TEST(AppDaemon, ParentGivesUpOnAServiceThatNeverReports)
{
    DaemonSandbox box(ORV_SERVER_SHORTWAIT_EXE);
    box.addPlugin(fs::path(ORV_FIXTURE_DIR) / "blocks_in_load.so", "blocks_in_load.so");
    const ChildRun run = box.start(timeoutMs);
    ASSERT_FALSE(run.timedOut) << report(run);
    ASSERT_TRUE(run.exited) << report(run);
    EXPECT_EQ(255, run.exitCode) << report(run);
    const size_t timeout = run.err.find("Timeout waiting for service to signal that it is running.");
    const size_t verify = run.err.find(
        "Please verify that the service is responding by connecting to it with a client.");
    EXPECT_NE(std::string::npos, timeout) << report(run);
    EXPECT_NE(std::string::npos, verify) << report(run);
    EXPECT_LT(timeout, verify) << report(run);

    const pid_t pid = box.pidInFile();
    ASSERT_GT(pid, 0) << report(box);
    EXPECT_TRUE(box.running(pid));
    ASSERT_TRUE(box.log().settle());
    // All it said is its folder and which library it was loading when it
    // stopped moving.
    const std::vector<SyslogRecord> records = box.log().of(pid);
    ASSERT_EQ(2u, records.size()) << report(box);
    EXPECT_EQ(folderRecord(box), records[0].text) << report(box);
    EXPECT_EQ("loading plugin blocks_in_load.so", records[1].text) << report(box);

    ASSERT_EQ(0, kill(pid, SIGKILL));
    int status = 0;
    EXPECT_TRUE(box.waitForEnd(pid, timeoutMs, &status));
    EXPECT_EQ("", box.sanitizerReports());
}
