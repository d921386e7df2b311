// wxLogSyslog on a real datagram socket at /dev/log: the test program runs
// itself again inside a sandbox (a private mount namespace whose /dev/log
// is the test's socket), where this test sends the records; outside it
// reads them back.
#include <gtest/gtest.h>

#include <errno.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <wx/log.h>

#include "app/log_syslog.h"
#include "support/daemon_sandbox.h"

namespace fs = std::filesystem;

namespace {

// Bound, in milliseconds, on the child's whole run and on the wait for its last record.
constexpr int timeoutMs = 20000;
// Set only in the child's environment; its presence is what makes the same test body send records
// instead of receiving and checking them.
const char* const insideSandbox = "ORV_SYSLOG_TARGET_SENDS";

struct Expected {
    std::string ident;
    int priority;
    std::string text;
};

// Each framework level once, with the priority it reaches the log at.
const std::vector<std::pair<wxLogLevel, int>> levels = {
    {wxLOG_FatalError, LOG_CRIT}, {wxLOG_Error, LOG_ERR},   {wxLOG_Warning, LOG_WARNING},
    {wxLOG_Message, LOG_INFO},    {wxLOG_Status, LOG_NOTICE}, {wxLOG_Info, LOG_INFO},
    {wxLOG_Debug, LOG_DEBUG},     {wxLOG_Trace, LOG_DEBUG},  {wxLOG_Trace + 1, LOG_INFO},
    {wxLOG_User, LOG_INFO},       {wxLOG_Max, LOG_INFO},
};

// Printf conversions, a doubled percent and %n are expected back unchanged, so the target must
// pass the text through as data and never as a format.
const std::string percents = "100%s of %d%% %n";
// Raw UTF-8 bytes, sent through wxString::FromUTF8 and expected back as exactly these bytes.
const std::string utf8Text = "gr\xC3\xBC\xC3\x9F" "e.so";

// Runs inside the sandbox.
void sendRecords()
{
    const wxLogRecordInfo info;
    {
        // Each block's target is destroyed at its closing brace before the next one is built, so
        // at most one target exists at a time.
        wxLogSyslog target("orvtest");
        for (const auto& [level, priority] : levels)
            target.LogRecord(level, wxString::Format("level %lu", level), info);
        // LogText carries no level; it is expected at LOG_INFO.
        target.LogText("plain text");
        target.LogRecord(wxLOG_Message, percents, info);
        target.LogRecord(wxLOG_Warning, wxString::FromUTF8(utf8Text), info);

        // Through the framework's log functions, as the program logs.
        wxLog* previous = wxLog::SetActiveTarget(&target);
        wxLogMessage("a message");
        wxLogWarning("a warning");
        wxLogError("an error");
        // Set just before wxLogSysError, whose record is expected to end in " (error 2: No such
        // file or directory)".
        errno = ENOENT;
        wxLogSysError("a system error");
        // The percent text goes in as an argument to "%s", unlike the direct LogRecord call above;
        // both are expected to arrive unchanged.
        wxLogMessage("%s", percents);
        wxLog::SetActiveTarget(previous);
    }
    {
        // No ident given: the record is expected with ident "UNKNOWN".
        wxLogSyslog target;
        target.LogText("default ident");
    }
    {
        // A null ident: the record is expected with an empty ident.
        wxLogSyslog target(nullptr);
        target.LogText("null ident");
    }
}

// The records in the exact order sendRecords sends them; the test compares by index, so the two
// must change together.
std::vector<Expected> expectedRecords()
{
    std::vector<Expected> all;
    for (const auto& [level, priority] : levels)
        all.push_back({"orvtest", priority, "level " + std::to_string(level)});
    all.push_back({"orvtest", LOG_INFO, "plain text"});
    all.push_back({"orvtest", LOG_INFO, percents});
    all.push_back({"orvtest", LOG_WARNING, utf8Text});
    all.push_back({"orvtest", LOG_INFO, "a message"});
    all.push_back({"orvtest", LOG_WARNING, "a warning"});
    all.push_back({"orvtest", LOG_ERR, "an error"});
    all.push_back({"orvtest", LOG_ERR, "a system error (error 2: No such file or directory)"});
    all.push_back({"orvtest", LOG_INFO, percents});
    all.push_back({"UNKNOWN", LOG_INFO, "default ident"});
    all.push_back({"", LOG_INFO, "null ident"});
    return all;
}

}  // namespace

// The same test runs twice: in the child, where the variable is set, it only sends and returns; in
// the parent it binds the socket, runs the child and checks what arrived.
TEST(SyslogTarget, RecordsReachTheLoggerAsSent)
{
    if (std::getenv(insideSandbox) != nullptr) {
        sendRecords();
        return;
    }

    TempDir temp("orvsyslog");
    fs::create_directories(temp.path() / "run");
    SyslogSocket log((temp.path() / "log.sock").string());
    // The running test binary, so the child runs this same test; the filter keeps the child to
    // this one test.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    ChildProcess::Options options = sandboxed(
        temp.path(), {self.string(), "--gtest_filter=SyslogTarget.RecordsReachTheLoggerAsSent"});
    options.env.push_back(std::string(insideSandbox) + "=1");
    const ChildRun run = runChild(options, "", timeoutMs);
    ASSERT_FALSE(run.timedOut) << run.how << "\n" << run.out << run.err;
    ASSERT_EQ(0, run.exitCode) << run.how << "\n" << run.out << run.err;

    const std::vector<Expected> expected = expectedRecords();
    // Waits for the record sent last; its result is not checked, because a missing record fails
    // the count comparison below.
    log.waitFor([](const SyslogRecord& r) { return r.text == "null ident"; }, timeoutMs);
    ASSERT_TRUE(log.settle());
    const std::vector<SyslogRecord> records = log.records();
    ASSERT_EQ(expected.size(), records.size()) << log.dump();
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(records[i].raw);
        EXPECT_EQ(expected[i].ident, records[i].ident);
        EXPECT_EQ(expected[i].priority, records[i].priority);
        EXPECT_EQ(expected[i].text, records[i].text);
        EXPECT_EQ(LOG_DAEMON, records[i].facility);
        // Every record must carry the same pid as the first, since one process sent them all.
        EXPECT_EQ(records[0].pid, records[i].pid);
    }
    EXPECT_GT(records[0].pid, 0);
    EXPECT_EQ("", sanitizerReports(temp.path()));
}
