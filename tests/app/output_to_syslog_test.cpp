// What plugins print reaches syslog: the real orvserver as a daemon in a
// DaemonSandbox, with a plugin that writes a line to standard output and
// one to standard error every 50 microseconds from a thread of its own,
// and a real datagram socket as /dev/log.
#include <gtest/gtest.h>

#include <signal.h>
#include <syslog.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "support/daemon_sandbox.h"

namespace fs = std::filesystem;

namespace {

constexpr int timeoutMs = 20000;

}  // namespace

TEST(AppOutputToSyslog, PluginOutputIsLoggedLineByLineAndNeverHoldsThePluginUp)
{
    DaemonSandbox box;
    box.addPlugin(fs::path(ORV_FIXTURE_DIR) / "chatter.so", "chatter.so");
    const ChildRun run = box.start(timeoutMs);
    ASSERT_EQ(0, run.exitCode) << run.how << run.err;
    const pid_t pid = box.pidInFile();
    ASSERT_GT(pid, 0);

    struct Stream {
        const char* line;
        int priority;
    };
    for (const Stream& s : {Stream{"chatter: a line on standard output", LOG_INFO},
                            Stream{"chatter: a line on standard error", LOG_ERR}}) {
        EXPECT_TRUE(box.log().waitFor(
            [&](const SyslogRecord& r) {
                return r.pid == pid && r.text == s.line && r.priority == s.priority
                       && r.facility == LOG_DAEMON && r.ident == "vedazizidevu";
            },
            timeoutMs))
            << s.line << "\n" << box.log().dump();
    }

    // The plugin still prints as fast as it likes; its Unload joins its
    // thread, so a thread stuck in a write would hold the stop up.
    ASSERT_EQ(0, kill(pid, SIGTERM));
    int status = 0;
    ASSERT_TRUE(box.waitForEnd(pid, timeoutMs, &status)) << "the stop did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    ASSERT_TRUE(box.log().settle());

    // Every record of the plugin's is a whole line.
    int lines = 0;
    bool afterDone = false;
    for (const SyslogRecord& r : box.log().of(pid)) {
        if (r.text.rfind("chatter: ", 0) == 0) {
            ++lines;
            EXPECT_TRUE(r.text == "chatter: a line on standard output"
                        || r.text == "chatter: a line on standard error")
                << r.raw;
        }
        afterDone = afterDone || r.text == "Done";
    }
    EXPECT_GT(lines, 2);
    EXPECT_TRUE(afterDone);
    EXPECT_EQ("", box.sanitizerReports());
}
