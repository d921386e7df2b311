// The service run (--service) as a service manager drives it: the real
// orvserver in a DaemonSandbox, started without a fork, a notify socket of
// the test's own named in NOTIFY_SOCKET, real signals, and the syslog
// records on the sandbox's socket.
//
// The notify socket is a SyslogSocket too: a bound datagram socket whose
// receiver thread keeps every datagram as it came (`raw`), READY=1 and
// WATCHDOG=1 alike. Every wait is on an event, generously bounded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/daemon_sandbox.h"
#include "support/syslog_socket.h"

namespace fs = std::filesystem;

namespace {

constexpr int timeoutMs = 20000;

std::string readFile(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One service run: the sandbox, the manager's socket and the process.
class ServiceRun {
public:
    ServiceRun() : notify((box.dir() / "notify.sock").string()) {}

    // Starts `orvserver --service --pid-file <dir>/service.pid`, with the
    // notify socket and, when watchdogUsec is not empty, the watchdog.
    bool start(const std::string& watchdogUsec = "")
    {
        ChildProcess::Options o =
            box.options({"--service", "--pid-file", pidFile().string()});
        o.env.push_back("NOTIFY_SOCKET=" + (box.dir() / "notify.sock").string());
        if (!watchdogUsec.empty())
            o.env.push_back("WATCHDOG_USEC=" + watchdogUsec);
        return process.start(o);
    }

    fs::path pidFile() const { return box.dir() / "service.pid"; }

    // The index of the first datagram `text` from index `from` on, waiting
    // for it; -1 when none came.
    int told(const std::string& text, int from = 0)
    {
        int found = -1;
        notify.waitFor(
            [&, at = 0](const SyslogRecord& r) mutable {
                if (at++ >= from && r.raw == text) {
                    found = at - 1;
                    return true;
                }
                return false;
            },
            timeoutMs);
        return found;
    }

    std::vector<std::string> texts()
    {
        box.log().settle();
        std::vector<std::string> all;
        for (const SyslogRecord& r : box.log().of(process.id()))
            all.push_back(r.text);
        return all;
    }

    std::string report()
    {
        box.log().settle();
        return "--- syslog:\n" + box.log().dump() + "--- notify:\n" + notify.dump()
            + "--- process: " + process.describe() + "\n" + process.out() + process.err()
            + box.sanitizerReports();
    }

    DaemonSandbox box;
    SyslogSocket notify;
    ChildProcess process;
};

}  // namespace

// Ready once the core runs, watchdog pings at half the manager's interval,
// standard input never read, the PID file where --pid-file says; each stop
// signal says STOPPING=1 and ends it with 0.
TEST(AppService, TellsTheManagerAndStopsOnEachStopSignal)
{
    for (int signal : {SIGTERM, SIGINT, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signal));
        ServiceRun run;
        ASSERT_TRUE(run.start("200000")) << run.process.error();
        const int ready = run.told("READY=1");
        ASSERT_GE(ready, 0) << run.report();
        const pid_t pid = run.process.id();
        EXPECT_TRUE(run.box.log().waitFor(pid, "Successfully started", timeoutMs)) << run.report();
        EXPECT_GE(run.told("STATUS=plugins loaded: 0"), 0) << run.report();

        // End of input is nothing to the service: it goes on answering.
        run.process.closeInput();
        const int ping = run.told("WATCHDOG=1", ready);
        ASSERT_GT(ping, ready) << run.report();
        ASSERT_GT(run.told("WATCHDOG=1", ping + 1), ping) << run.report();
        EXPECT_TRUE(run.process.running());

        EXPECT_EQ(std::to_string(pid) + "\n", readFile(run.pidFile()));
        EXPECT_FALSE(fs::exists(run.box.pidFile())) << "the default PID file is not used";

        ASSERT_EQ(0, kill(pid, signal));
        ASSERT_TRUE(run.process.wait(timeoutMs)) << run.report();
        EXPECT_EQ(0, run.process.exitCode()) << run.report();
        EXPECT_GT(run.told("STOPPING=1"), ready) << run.report();
        EXPECT_FALSE(fs::exists(run.pidFile()));
        EXPECT_EQ("", run.process.out());
        EXPECT_EQ("", run.process.err());

        const std::vector<std::string> expected = {
            "using folder " + (run.box.dir() / "inst").string(),
            "Successfully started",
            "Received signal " + std::to_string(signal) + ", Exiting...",
            "Done",
        };
        EXPECT_EQ(expected, run.texts()) << run.report();
        for (const SyslogRecord& r : run.box.log().of(pid)) {
            EXPECT_EQ("vedazizidevu", r.ident) << r.raw;
            EXPECT_EQ(LOG_DAEMON, r.facility) << r.raw;
        }
        EXPECT_EQ("", run.box.sanitizerReports());
    }
}

// Without a watchdog interval nothing pings; a start that fails (another
// service holds the PID file) tells the manager why and ends with 1.
TEST(AppService, FailedStartTellsWhyAndEndsWithItsResult)
{
    ServiceRun run;
    const pid_t holder = getpid();
    // A live holder of the lock: this test process.
    const int fd = open(run.pidFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(0, fcntl(fd, F_SETLK, &lock));

    ASSERT_TRUE(run.start()) << run.process.error();
    ASSERT_TRUE(run.process.wait(timeoutMs)) << run.report();
    EXPECT_EQ(1, run.process.exitCode()) << run.report();
    close(fd);
    const std::string why =
        "PID file " + run.pidFile().string() + ": held by process " + std::to_string(holder)
        + ", which runs";
    EXPECT_GE(run.told("STATUS=Could not create PID file (error 17: File exists)"), 0)
        << run.report();
    EXPECT_GE(run.told("STOPPING=1"), 0) << run.report();
    const std::vector<std::string> expected = {
        "using folder " + (run.box.dir() / "inst").string(),
        "Could not create PID file (error 17: File exists)",
        why,
        "Done",
    };
    EXPECT_EQ(expected, run.texts()) << run.report();
    for (const SyslogRecord& r : run.notify.records())
        EXPECT_NE("READY=1", r.raw);
    EXPECT_TRUE(fs::exists(run.pidFile())) << "the holder's file stays";
}

// SIGHUP reads core.xml's memory setting again (the file is rewritten in
// its own form, with the new value); SIGUSR1 and SIGUSR2 are logged and
// ignored; SIGPIPE never ends the service. Then SIGTERM stops it as ever.
TEST(AppService, SignalsADaemonMeets)
{
    ServiceRun run;
    ASSERT_TRUE(run.start()) << run.process.error();
    ASSERT_GE(run.told("READY=1"), 0) << run.report();
    const pid_t pid = run.process.id();
    const fs::path coreXml = run.box.dir() / "inst" / "core.xml";
    const std::string disabled =
        "<?xml ?>\n<Tessra Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"0\" />\n</Tessra>\n";

    ASSERT_TRUE(run.box.log().waitFor(pid, "Successfully started", timeoutMs)) << run.report();
    // The scheduler has read the setting of the start once it gave its
    // first status line; it gives another once it has read it again.
    const int status = run.told("STATUS=plugins loaded: 0");
    ASSERT_GE(status, 0) << run.report();
    std::ofstream(coreXml) << "<Tessra><Memory Throttling=\"0\"/></Tessra>";
    ASSERT_EQ(0, kill(pid, SIGHUP));
    ASSERT_TRUE(run.box.log().waitFor(
        pid, "Received signal 1, reading the memory setting of core.xml again", timeoutMs))
        << run.report();
    ASSERT_GE(run.told("STATUS=plugins loaded: 0", status + 1), 0) << run.report();
    EXPECT_EQ(disabled, readFile(coreXml));

    for (int signal : {SIGUSR1, SIGUSR2}) {
        ASSERT_EQ(0, kill(pid, signal));
        ASSERT_TRUE(run.box.log().waitFor(
            pid, "Received signal " + std::to_string(signal) + " but did nothing with it.",
            timeoutMs))
            << run.report();
    }
    ASSERT_EQ(0, kill(pid, SIGPIPE));
    ASSERT_EQ(0, kill(pid, SIGTERM));
    ASSERT_TRUE(run.process.wait(timeoutMs)) << run.report();
    EXPECT_EQ(0, run.process.exitCode()) << run.report();

    const std::vector<std::string> expected = {
        "using folder " + (run.box.dir() / "inst").string(),
        "Successfully started",
        "Received signal 1, reading the memory setting of core.xml again",
        "Received signal 10 but did nothing with it.",
        "Received signal 12 but did nothing with it.",
        "Received signal 15, Exiting...",
        "Done",
    };
    EXPECT_EQ(expected, run.texts()) << run.report();
    for (const SyslogRecord& r : run.box.log().of(pid))
        EXPECT_EQ(r.text.find("did nothing") != std::string::npos ? LOG_WARNING : LOG_INFO,
                  r.priority)
            << r.raw;
    for (const SyslogRecord& r : run.notify.records())
        EXPECT_NE("WATCHDOG=1", r.raw) << "no watchdog asked for";
}
