// A crash names its plugin: the real orvserver with a plugin that brings
// it down in Write, in Read (by a fault, or by overflowing its call
// thread's stack), in Open, or on a thread of its own. The report reaches
// syslog (a real datagram socket at /dev/log, in a DaemonSandbox), the
// crash file beside core.xml and, in the foreground, standard error; the
// PID file goes, and the process still dies of its signal.
#include <gtest/gtest.h>

#include <signal.h>
#include <syslog.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/child_process.h"
#include "support/daemon_sandbox.h"

namespace fs = std::filesystem;

namespace {

constexpr int timeoutMs = 20000;

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Case {
    const char* fixture;  // in the fixtures folder
    const char* plugin;   // the name it is installed under
    int signal;
    const char* thread;   // the report's line about the thread
    bool faultInPlugin;   // the faulting instruction is the plugin's own
};

const Case cases[] = {
    {"crashes.so", "crash_in_write.so", SIGSEGV,
     "Crash: the thread was in Write of plugin crash_in_write.so", true},
    {"crashes.so", "crash_in_read.so", SIGSEGV,
     "Crash: the thread was in Read of plugin crash_in_read.so", true},
    {"crashes.so", "overflow_in_read.so", SIGSEGV,
     "Crash: the thread was in Read of plugin overflow_in_read.so", true},
    {"crashes.so", "crash_in_thread.so", SIGSEGV,
     "Crash: the thread is a thread of plugin crash_in_thread.so", true},
    // abort() in Open: the instruction is libc's.
    {"crashes_in_open.so", "crashes_in_open.so", SIGABRT,
     "Crash: the thread was in Open of plugin crashes_in_open.so", false},
};

// The lines every copy of the report holds.
void expectReport(const std::string& text, const Case& c, const std::string& where)
{
    SCOPED_TRACE(where);
    EXPECT_TRUE(contains(text, "Crash: signal " + std::to_string(c.signal) + " (")) << text;
    EXPECT_TRUE(contains(text, c.thread)) << text;
    if (c.faultInPlugin) {
        EXPECT_TRUE(contains(text, std::string(" is in plugin ") + c.plugin + " (")) << text;
        EXPECT_TRUE(contains(text, ", fault address 0x")) << text;
    }
    // The backtrace gives library offsets, the plugin's among them.
    EXPECT_TRUE(contains(text, "Crash: backtrace:")) << text;
    EXPECT_TRUE(contains(text, std::string("/plugins/") + c.plugin + "+0x")) << text;
}

}  // namespace

TEST(AppCrashReport, DaemonReportsToSyslogAndTheCrashFileAndDiesOfTheSignal)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plugin);
        DaemonSandbox box;
        box.addPlugin(fs::path(ORV_FIXTURE_DIR) / c.fixture, c.plugin);
        // The parent answers 0 or 255, depending on whether the crash came
        // before the start result: either is right.
        const ChildRun run = box.start(timeoutMs);
        ASSERT_FALSE(run.timedOut) << run.how;

        pid_t pid = -1;
        ASSERT_TRUE(box.log().waitFor(
            [&](const SyslogRecord& r) {
                if (r.text != c.thread)
                    return false;
                pid = r.pid;
                return true;
            },
            timeoutMs))
            << box.log().dump();
        int status = 0;
        ASSERT_TRUE(box.waitForEnd(pid, timeoutMs, &status)) << box.log().dump();
        EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(c.signal, WTERMSIG(status)) << "status " << status;
        EXPECT_FALSE(fs::exists(box.pidFile())) << "a crash removes the PID file";

        ASSERT_TRUE(box.log().settle());
        std::string report;
        for (const SyslogRecord& r : box.log().of(pid)) {
            if (r.text.rfind("Crash:", 0) != 0)
                continue;
            EXPECT_EQ("vedazizidevu", r.ident) << r.raw;
            EXPECT_EQ(LOG_DAEMON, r.facility) << r.raw;
            EXPECT_EQ(LOG_CRIT, r.priority) << r.raw;
            report += r.text + "\n";
        }
        expectReport(report, c, "syslog");
        const std::string file = readFile(box.dir() / "inst" / "crash.txt");
        expectReport(file, c, "crash file");
        // One record a line: the file holds the same lines.
        EXPECT_EQ(report, file);
    }
}

TEST(AppCrashReport, ForegroundReportsOnStandardError)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plugin);
        DaemonSandbox box;
        box.addPlugin(fs::path(ORV_FIXTURE_DIR) / c.fixture, c.plugin);
        const std::string exe = (box.dir() / "inst" / "orvserver").string();
        ChildProcess child;
        ChildProcess::Options options;
        options.program = exe;
        options.argv = {exe, "--debug"};
        ASSERT_TRUE(child.start(options)) << child.error();
        // Standard input stays open: the run waits for a key that never
        // comes, and ends by the crash alone.
        ASSERT_TRUE(child.wait(timeoutMs)) << child.describe() << child.err();
        EXPECT_EQ("signal " + std::to_string(c.signal), child.describe()) << child.err();
        expectReport(child.err(), c, "standard error");
        expectReport(readFile(box.dir() / "inst" / "crash.txt"), c, "crash file");
    }
}
