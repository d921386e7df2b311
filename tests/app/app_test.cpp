// The orvserver program as a process: command line, foreground run, working
// directory, and the example plugins at work on the bus.
//
// Each test installs a copy of the build's orvserver in a temporary folder
// with a plugins/ folder of its choosing (empty, a probe, or the examples)
// and runs it as a child process. Every child is killed after a generous
// timeout, which fails the test.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/daemon_sandbox.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr int timeoutMs = 20000;

const std::string starting = "starting the core...\n";
const std::string prompt = "\npress any key to stop the core\n\n";
const std::string stopping = "\nstopping the core...\n\n";
const std::string foregroundRun = starting + prompt + stopping;

// orvserver installed in <temp>/inst with an empty plugins/ folder.
class Installation {
public:
    Installation() : temp("orvapp")
    {
        fs::create_directories(dir() / "plugins");
        fs::copy_file(ORV_SERVER_EXE, exe());
        fs::permissions(exe(), fs::perms::owner_all, fs::perm_options::add);
        fs::create_directories(elsewhere());
    }

    fs::path base() const { return temp.path(); }
    fs::path dir() const { return temp.path() / "inst"; }
    fs::path exe() const { return dir() / "orvserver"; }
    // A directory of its own, beside the installation, to start from.
    fs::path elsewhere() const { return temp.path() / "elsewhere"; }

    void addPlugin(const fs::path& library, const std::string& name)
    {
        fs::copy_file(library, dir() / "plugins" / name);
    }
    void addProbe() { addPlugin(fs::path(ORV_FIXTURE_DIR) / "cwd_probe.so", "cwd_probe.so"); }

    ChildProcess::Options options(std::vector<std::string> args) const
    {
        ChildProcess::Options o;
        o.program = exe().string();
        args.insert(args.begin(), exe().string());
        o.argv = args;
        o.cwd = elsewhere().string();
        return o;
    }

private:
    TempDir temp;
};

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A run's outcome, for failure messages.
std::string report(const ChildRun& run)
{
    return run.how + "\n--- stdout:\n" + run.out + "--- stderr:\n" + run.err;
}

std::string report(const ChildProcess& child)
{
    return child.describe() + "\n--- stdout:\n" + child.out() + "--- stderr:\n" + child.err();
}

// Log lines without their "12:34:56: " time.
std::string withoutTimes(const std::string& log)
{
    return std::regex_replace(log, std::regex("(^|\n)[0-9:]+: "), "$1");
}

// The line the start logs to name the folder it works in.
std::string folderLine(const fs::path& dir)
{
    return "using folder " + dir.string() + "\n";
}

}  // namespace

// ---- foreground run -------------------------------------------------------

TEST(AppForeground, SwitchRunsTheCoreUntilAKeyIsPressed)
{
    Installation inst;
    for (const char* sw : {"--debug", "-d"}) {
        SCOPED_TRACE(sw);
        ChildProcess child;
        ASSERT_TRUE(child.start(inst.options({sw}))) << child.error();
        ASSERT_TRUE(child.waitForOutput(prompt, timeoutMs)) << report(child);
        // It waits for the key: still running, and nothing more written.
        EXPECT_TRUE(child.running()) << report(child);
        EXPECT_EQ(starting + prompt, child.out());

        ASSERT_TRUE(child.write("x"));
        ASSERT_TRUE(child.wait(timeoutMs)) << report(child);
        EXPECT_EQ(foregroundRun, child.out());
        EXPECT_EQ(folderLine(inst.dir()), withoutTimes(child.err()));
        EXPECT_TRUE(child.exited()) << report(child);
        EXPECT_EQ(0, child.exitCode()) << report(child);
    }
}

TEST(AppForeground, EndOfInputStopsTheCoreAtOnce)
{
    Installation inst;
    for (const char* sw : {"--debug", "-d"}) {
        SCOPED_TRACE(sw);
        ChildRun run = runChild(inst.options({sw}), "", timeoutMs);
        ASSERT_FALSE(run.timedOut) << report(run);
        EXPECT_EQ(foregroundRun, run.out);
        EXPECT_EQ(folderLine(inst.dir()), withoutTimes(run.err));
        EXPECT_TRUE(run.exited) << report(run);
        EXPECT_EQ(0, run.exitCode) << report(run);
    }
}

// ---- command line ---------------------------------------------------------

// The probe plugin is installed: had a Core started, its Load would print.

TEST(AppCommandLine, HelpAndVersionAnswerAndStartNoCore)
{
    Installation inst;
    inst.addProbe();
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"--help", {"debug", "do not daemonize", "--folder", "--service", "--pid-file", "--version"}},
        {"-h", {"debug", "do not daemonize"}},
        {"--version", {std::string("orvserver ") + ORV_VERSION + "\n"}},
    };
    for (const auto& [sw, printed] : cases) {
        SCOPED_TRACE(sw);
        ChildRun run = runChild(inst.options({sw}), "x", timeoutMs);
        ASSERT_FALSE(run.timedOut) << report(run);
        ASSERT_TRUE(run.exited) << report(run);
        EXPECT_EQ(0, run.exitCode) << report(run);
        for (const std::string& part : printed)
            EXPECT_TRUE(contains(run.out, part)) << part << "\n" << report(run);
        EXPECT_EQ("", run.err) << report(run);
        EXPECT_FALSE(contains(run.out, "starting the core")) << report(run);
        EXPECT_FALSE(contains(run.out, "cwd=")) << report(run);
    }
}

TEST(AppCommandLine, UnknownSwitchOrParameterIsRefused)
{
    Installation inst;
    inst.addProbe();
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--bogus"}, "bogus"},
        {{"-x"}, "x"},
        {{"--debug", "--bogus"}, "bogus"},
        {{"-d", "extra"}, "extra"},
        {{"--pid-file"}, "pid-file"},
    };
    for (const auto& [args, named] : cases) {
        SCOPED_TRACE(args.back());
        ChildRun run = runChild(inst.options(args), "x", timeoutMs);
        ASSERT_FALSE(run.timedOut) << report(run);
        ASSERT_TRUE(run.exited) << report(run);
        EXPECT_NE(0, run.exitCode) << report(run);
        EXPECT_TRUE(contains(run.err, "'" + named + "'")) << report(run);
        EXPECT_FALSE(contains(run.out + run.err, "starting the core")) << report(run);
        EXPECT_FALSE(contains(run.out + run.err, "cwd=")) << report(run);
    }
}

// Without the switch the program goes for the daemon run: the calling
// process returns 0 at once, without the console protocol, and leaves a
// service running (in a sandbox: its PID file and syslog stay private).
TEST(AppCommandLine, WithoutSwitchTheDaemonRunIsTaken)
{
    DaemonSandbox box;
    ChildRun run = box.start(timeoutMs);
    ASSERT_FALSE(run.timedOut) << report(run);
    ASSERT_TRUE(run.exited) << report(run);
    EXPECT_EQ(0, run.exitCode) << report(run);
    EXPECT_EQ("", run.out);
    EXPECT_EQ("", run.err);

    const pid_t service = box.pidInFile();
    ASSERT_GT(service, 0);
    EXPECT_TRUE(box.log().waitFor(service, "Successfully started", timeoutMs)) << box.log().dump();
    EXPECT_TRUE(box.log().waitFor(service, "using folder " + (box.dir() / "inst").string(), timeoutMs))
        << box.log().dump();
    ASSERT_EQ(0, kill(service, SIGTERM));
    int status = 0;
    EXPECT_TRUE(box.waitForEnd(service, timeoutMs, &status)) << box.log().dump();
}

// ---- working directory ----------------------------------------------------

// However it is started, the program works in its own directory, where it
// finds plugins/ and keeps core.xml: the probe's Load prints the working
// directory. Through a symbolic link that is the directory of the real file.
TEST(AppWorkingDirectory, IsTheExecutablesDirectory)
{
    Installation inst;
    inst.addProbe();
    const std::string expected =
        starting + "cwd=" + inst.dir().string() + "\n" + prompt + stopping;
    const std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    const fs::path bin = inst.base() / "bin";
    fs::create_directories(bin);
    fs::create_symlink("../inst/orvserver", bin / "orvserver");

    struct Case {
        const char* name;
        std::string argv0;
        fs::path cwd;
        std::vector<std::string> env;
        bool throughLink = false;
        bool withoutProc = false;  // /proc hidden: found from argv[0] alone
    };
    const std::vector<Case> cases = {
        {"absolute path", inst.exe().string(), inst.elsewhere(), {}},
        // As `make run` starts it: a path relative to the caller's directory.
        {"relative path", "inst/orvserver", inst.base(), {}},
        {"relative path with dots", "../inst/./orvserver", inst.elsewhere(), {}},
        // Found on PATH, behind a directory that has no orvserver.
        {"bare name on PATH", "orvserver", inst.elsewhere(),
         {"PATH=" + inst.elsewhere().string() + ":" + inst.dir().string() + ":" + path}},
        {"symbolic link in another folder", (bin / "orvserver").string(), inst.elsewhere(), {},
         true},
        {"symbolic link found on PATH", "orvserver", inst.elsewhere(),
         {"PATH=" + bin.string() + ":" + path}, true},
        {"bare name on PATH, no /proc", "orvserver", inst.elsewhere(),
         {"PATH=" + inst.elsewhere().string() + ":" + inst.dir().string() + ":" + path}, false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(inst.dir() / "core.xml");
        ChildProcess::Options o = inst.options({"--debug"});
        // The file exec is given: the link itself in the rows with a link.
        if (c.throughLink)
            o.program = (bin / "orvserver").string();
        o.argv[0] = c.argv0;
        o.cwd = c.cwd.string();
        o.env = c.env;
        if (c.withoutProc) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
            continue;  // the sanitizers' runtimes need /proc
#endif
            // In a mount namespace of its own, an empty /proc; the shell
            // execs the program through PATH as a caller's shell would.
            const std::string unshare = findOnPath("unshare");
            o.program = unshare;
            o.argv = {unshare, "--mount", "--propagation", "private", "sh", "-c",
                      "mount -t tmpfs none /proc && exec \"$0\" \"$@\"", c.argv0, "--debug"};
        }
        ChildRun run = runChild(o, "x", timeoutMs);
        ASSERT_FALSE(run.timedOut) << report(run);
        EXPECT_EQ(expected, run.out) << report(run);
        EXPECT_EQ(0, run.exitCode) << report(run);
        EXPECT_TRUE(contains(withoutTimes(run.err), folderLine(inst.dir()))) << report(run);
        EXPECT_TRUE(fs::exists(inst.dir() / "core.xml"));
        for (const fs::path& other : {bin, inst.elsewhere(), inst.base()})
            EXPECT_FALSE(fs::exists(other / "core.xml")) << other;
    }
}

// ---- core.xml --------------------------------------------------------------

namespace {

std::string settingFile(int throttling)
{
    return "<?xml ?>\n<Tessra Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\""
        + std::to_string(throttling) + "\" />\n</Tessra>\n";
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// Every run reads the memory setting from core.xml beside the executable
// and leaves the file in its four-line form, whatever was there.
TEST(AppSettings, CoreXmlIsReadAndRewrittenBesideTheExecutable)
{
    struct Case {
        const char* name;
        const char* before;  // nullptr: no file
        int throttling;
    };
    const Case cases[] = {
        {"absent", nullptr, 1},
        {"disabled is kept", "<?xml ?>\n<Tessra Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"0\" />\n</Tessra>\n", 0},
        {"7 is rewritten as 1", "<Tessra><Memory Throttling=\"7\" /></Tessra>", 1},
        {"malformed", "<Tessra><Memory Throttling=\"0\">", 1},
        {"another root name", "<Settings Delta=\"3\"><Memory Throttling=\"0\"/></Settings>", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installation inst;
        if (c.before)
            std::ofstream(inst.dir() / "core.xml", std::ios::binary) << c.before;
        ChildRun run = runChild(inst.options({"--debug"}), "x", timeoutMs);
        ASSERT_FALSE(run.timedOut) << report(run);
        EXPECT_EQ(0, run.exitCode) << report(run);
        EXPECT_EQ(settingFile(c.throttling), readFile(inst.dir() / "core.xml"));
        // Replaced in place: nothing else is left beside it.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(inst.dir()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ((std::vector<std::string>{"core.xml", "orvserver", "plugins"}), names);
    }
}

// Started through PATH from another directory, it still keeps core.xml
// beside itself.
TEST(AppSettings, CoreXmlLiesBesideTheExecutableWhenFoundOnPath)
{
    Installation inst;
    const std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    ChildProcess::Options o = inst.options({"--debug"});
    o.argv[0] = "orvserver";
    o.env = {"PATH=" + inst.elsewhere().string() + ":" + inst.dir().string() + ":" + path};
    ChildRun run = runChild(o, "x", timeoutMs);
    ASSERT_FALSE(run.timedOut) << report(run);
    EXPECT_EQ(0, run.exitCode) << report(run);
    EXPECT_EQ(settingFile(1), readFile(inst.dir() / "core.xml"));
    EXPECT_FALSE(fs::exists(inst.elsewhere() / "core.xml"));
}

// Instances that share one installed program each name a folder of their
// own: its plugins/ are loaded, its core.xml read and written, and the
// program's own folder is left alone. A folder that is not there refuses
// the start.
TEST(AppSettings, FolderOptionNamesTheFolderUsed)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;  // {} stands for the site folder
        bool fromBase;                  // started in the folder above inst/
    };
    const Case cases[] = {
        {"absolute", {"--debug", "--folder", "{}"}, false},
        {"relative to the caller", {"--folder=site", "-d"}, true},
        {"with dots", {"--debug", "--folder", "../site/plugins/.."}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installation inst;
        const fs::path site = inst.base() / "site";
        fs::create_directories(site / "plugins");
        fs::copy_file(fs::path(ORV_FIXTURE_DIR) / "cwd_probe.so", site / "plugins" / "cwd_probe.so");
        std::vector<std::string> args = c.args;
        std::replace(args.begin(), args.end(), std::string("{}"), site.string());
        ChildProcess::Options o = inst.options(args);
        if (c.fromBase)
            o.cwd = inst.base().string();
        ChildRun run = runChild(o, "x", timeoutMs);
        ASSERT_FALSE(run.timedOut) << report(run);
        EXPECT_EQ(0, run.exitCode) << report(run);
        EXPECT_EQ(starting + "cwd=" + site.string() + "\n" + prompt + stopping, run.out) << report(run);
        EXPECT_TRUE(contains(withoutTimes(run.err), folderLine(site))) << report(run);
        EXPECT_EQ(settingFile(1), readFile(site / "core.xml"));
        EXPECT_FALSE(fs::exists(inst.dir() / "core.xml"));
    }

    Installation inst;
    inst.addProbe();
    const fs::path missing = inst.base() / "missing";
    ChildRun run = runChild(inst.options({"--debug", "--folder", missing.string()}), "x", timeoutMs);
    ASSERT_FALSE(run.timedOut) << report(run);
    EXPECT_NE(0, run.exitCode) << report(run);
    EXPECT_TRUE(contains(run.err, "--folder " + missing.string() + ": no such folder")) << report(run);
    EXPECT_FALSE(contains(run.out, "starting the core")) << report(run);
    EXPECT_FALSE(contains(run.out, "cwd=")) << report(run);
}

// Started with standard output and error (and input) closed, the program
// does not hand their numbers to the files it opens: a plugin's lines go
// nowhere, and core.xml holds its four lines only.
TEST(AppSettings, ClosedStandardDescriptorsKeepPluginLinesOutOfCoreXml)
{
    struct Case {
        const char* name;
        std::vector<int> closed;
    };
    const Case cases[] = {
        {"output and error closed", {1, 2}},
        {"error closed", {2}},
        {"input, output and error closed", {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installation inst;
        inst.addPlugin(fs::path(ORV_FIXTURE_DIR) / "chatter.so", "chatter.so");
        ChildProcess::Options o = inst.options({"--debug"});
        o.closed = c.closed;
        ChildProcess child;
        ASSERT_TRUE(child.start(o)) << child.error();
        const fs::path setting = inst.dir() / "core.xml";
        if (c.closed.front() != 0) {
            // Running, waiting for its key, with core.xml saved: each closed
            // descriptor now leads to /dev/null, and the plugin still talks.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            while (!fs::exists(setting) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_TRUE(fs::exists(setting)) << report(child);
            for (int fd : c.closed) {
                std::error_code error;
                const fs::path target =
                    fs::read_symlink("/proc/" + std::to_string(child.id()) + "/fd/" + std::to_string(fd), error);
                EXPECT_EQ("/dev/null", target.string()) << "descriptor " << fd;
            }
            ASSERT_TRUE(child.write("x"));
        }
        ASSERT_TRUE(child.wait(timeoutMs)) << report(child);
        EXPECT_EQ(0, child.exitCode()) << report(child);
        EXPECT_EQ(settingFile(1), readFile(setting));
    }
}

// ---- the example plugins --------------------------------------------------

namespace {

// The first number captured by `pattern` in `text`, or -1.
long long number(const std::string& text, const std::string& pattern, int group = 1)
{
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern)))
        return -1;
    return std::stoll(m[group].str());
}

}  // namespace

// A plugin that takes every thread the address space allows in its Open:
// the core either still gets its own threads and runs, or says which one it
// could not start and stops in order; either way the plugin is closed and
// unloaded and the process ends by itself, not by a crash. The address
// space is bounded to 1 GiB, so both builds meet the 32-bit build's limit
// within a few hundred threads; the sanitizers need far more than that.
TEST(AppStart, PluginUsingUpTheAddressSpaceIsClosedAndUnloaded)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than the bound";
#endif
    Installation inst;
    inst.addPlugin(fs::path(ORV_FIXTURE_DIR) / "greedy_threads.so", "greedy_threads.so");
    ChildProcess::Options o = inst.options({"--debug"});
    o.argv.insert(o.argv.begin(), {"prlimit", "--as=1073741824"});
    o.program = "/usr/bin/prlimit";
    ChildProcess child;
    ASSERT_TRUE(child.start(o)) << child.error();
    ASSERT_TRUE(child.waitForOutput("greedy_threads: threads started", timeoutMs)) << report(child);
    // The prompt if the core got its threads; the stop in order if not.
    child.waitForOutput("press any key", timeoutMs);
    const bool ran = contains(child.out(), "press any key");
    if (ran) {
        ASSERT_TRUE(child.write("x"));
    }
    ASSERT_TRUE(child.wait(timeoutMs)) << report(child);
    const std::string log = withoutTimes(child.err());
    if (ran) {
        EXPECT_EQ(0, child.exitCode()) << report(child);
    } else {
        EXPECT_EQ(1, child.exitCode()) << report(child);
        EXPECT_TRUE(std::regex_search(log, std::regex("cannot start the (dispatch|scheduler) thread; the core does not start")))
            << report(child);
    }
    const long long started = number(child.out(), "threads started ([0-9]+)");
    EXPECT_GT(started, 10) << report(child);
    EXPECT_EQ(started, number(child.out(), "closed, threads joined ([0-9]+)")) << report(child);
    EXPECT_TRUE(contains(child.out(), "greedy_threads: unloaded")) << report(child);
}

// camera -> bus -> recorder and monitor: every frame the bus accepted from
// the camera reaches both, and the recorder releases every frame it kept.
TEST(AppExamples, FramesFlowFromTheCameraToTheRecorder)
{
    Installation inst;
    for (const char* name : {"camera.so", "monitor.so", "recorder.so"})
        inst.addPlugin(fs::path(ORV_PLUGIN_DIR) / name, name);

    ChildProcess child;
    ASSERT_TRUE(child.start(inst.options({"--debug"}))) << child.error();
    ASSERT_TRUE(child.waitForOutput(prompt, timeoutMs)) << report(child);
    // The monitor shows one frame in 20: the 41st has been delivered.
    ASSERT_TRUE(child.waitForOutput("monitor: frame #41 ", timeoutMs)) << report(child);
    // And the scheduler's first memory state has come.
    ASSERT_TRUE(child.waitForOutput("monitor: from 0x80000000 (core) flags 0x00000004 ", timeoutMs))
        << report(child);
    ASSERT_TRUE(child.write("x"));
    ASSERT_TRUE(child.wait(timeoutMs)) << report(child);
    ASSERT_EQ(0, child.exitCode()) << report(child);

    const std::string& out = child.out();
    EXPECT_TRUE(contains(out, "monitor: frame #1 from 0x00010002 flags 0x00000001 type 0x01000001 size 48000 key\n"))
        << out;
    // The monitor shows the core's documents too: the module report and the
    // memory setting as notices, the first memory state through Write.
    EXPECT_TRUE(std::regex_search(out, std::regex(
        "monitor: notice \\(IOCTL code 2\\) size \\d+, XML:\n"
        "    <\\?xml \\?>\n"
        "    <Tessra Delta=\"0\">\n"
        "        <Modules>\n"
        "            <Module Name=\"Core\" Version=\"5\\.2\\.2\\.37121\" ID=\"-2147483648\">\n"
        "                <Plugin Filename=\"orvserver\" Opened=\"1\" OpenCode=\"0\" ID=\"-2147483648\" />\n")))
        << out;
    EXPECT_TRUE(contains(out,
        "monitor: notice (IOCTL code 2) size 77, XML:\n"
        "    <?xml ?>\n"
        "    <Tessra Delta=\"0\">\n"
        "        <Memory ID=\"-2147483648\" Throttling=\"1\" />\n"
        "    </Tessra>\n")) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(
        "monitor: from 0x80000000 \\(core\\) flags 0x00000004 type 0x01000010 size \\d+, XML:\n"
        "    <\\?xml \\?>\n"
        "    <Tessra>\n"
        "        <Memory ID=\"-2147483648\" Throttling=\"0\" Time=\"-?\\d+\" />\n"
        "    </Tessra>\n")))
        << out;
    const long long accepted = number(out, R"(camera: (\d+) frames accepted \((\d+) key frames\))");
    const long long keys = number(out, R"(camera: (\d+) frames accepted \((\d+) key frames\))", 2);
    const long long received = number(out, R"(recorder: received (\d+) frames, released (\d+))");
    const long long released = number(out, R"(recorder: received (\d+) frames, released (\d+))", 2);
    const long long seen = number(out, R"(monitor: saw (\d+) messages, (\d+) of them video frames)", 2);
    EXPECT_GE(accepted, 41) << out;
    EXPECT_GE(keys, 2) << out;
    EXPECT_EQ(accepted, received) << out;
    EXPECT_EQ(received, released) << out;
    EXPECT_EQ(accepted, seen) << out;
    EXPECT_FALSE(contains(out, "not kept")) << out;
    EXPECT_FALSE(contains(out, "releases refused")) << out;
    // The only refusals: posts after the bus began to stop.
    std::smatch m;
    for (auto it = out.cbegin();
         std::regex_search(it, out.cend(), m, std::regex(R"(refused with (-?\d+))"));
         it = m[0].second)
        EXPECT_EQ("2", m[1].str()) << out;
    // Nothing on the error stream but the folder's line and the loader's
    // line before each library and before each Open (the monitor has none).
    const std::string err = std::regex_replace(withoutTimes(child.err()),
        std::regex(R"((^|\n)(loading|opening) plugin (camera|monitor|recorder)\.so(?=\n))"), "$1");
    EXPECT_EQ(folderLine(inst.dir()) + std::string(5, '\n'), err) << child.err();
}

// ---- paths are bytes --------------------------------------------------------

// Whatever the encoding of its folder and of a plugin's name, the locale
// (C, or no environment at all) or the length of the working directory,
// the program finds itself, works in its own folder and loads its plugins;
// a name that is not UTF-8 is shown escaped.
TEST(AppPaths, AnyFolderAnyNameAnyLocale)
{
    struct Case {
        const char* what;
        std::string folder;      // under the temporary folder
        std::string plugin;      // the probe's file name
        std::string shownPlugin; // as the loader's line shows it
        bool clearEnv;
        std::vector<std::string> env;
        bool startInFolder;      // started as ./orvserver from its folder
    };
    const std::string deep = [] {
        std::string path = "deep";
        while (path.size() < 1500)
            path += "/" + std::string(60, 'd');
        return path;
    }();
    const Case cases[] = {
        {"folder and plugin name not UTF-8, C locale", "p\xff\xfe", "pr\xe9.so", "pr\\xE9.so",
         false, {"LC_ALL=C"}, false},
        {"folder not UTF-8, UTF-8 locale: --debug is kept", "p\xff\xfe", "cwd_probe.so",
         "cwd_probe.so", false, {"LC_ALL=C.UTF-8"}, false},
        {"UTF-8 folder, no environment", "d\xc3\xa9j\xc3\xa0", "cwd_probe.so", "cwd_probe.so",
         true, {}, false},
        {"working directory of 1,500 characters", deep, "cwd_probe.so", "cwd_probe.so",
         false, {}, true},
        {"folder named like a variable", "s$HOME", "cwd_probe.so", "cwd_probe.so",
         false, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir temp("orvpath");
        const fs::path dir = temp.path() / c.folder;
        fs::create_directories(dir / "plugins");
        fs::copy_file(ORV_SERVER_EXE, dir / "orvserver");
        fs::copy_file(fs::path(ORV_FIXTURE_DIR) / "cwd_probe.so", dir / "plugins" / c.plugin);

        ChildProcess::Options o;
        o.program = (dir / "orvserver").string();
        o.argv = {c.startInFolder ? "./orvserver" : o.program, "--debug"};
        o.cwd = c.startInFolder ? dir.string() : temp.path().string();
        o.clearEnv = c.clearEnv;
        o.env = c.env;
        ChildProcess child;
        ASSERT_TRUE(child.start(o)) << child.error();
        ASSERT_TRUE(child.waitForOutput(prompt, timeoutMs)) << report(child);
        ASSERT_TRUE(child.write("x"));
        ASSERT_TRUE(child.wait(timeoutMs)) << report(child);
        EXPECT_EQ(0, child.exitCode()) << report(child);
        EXPECT_TRUE(contains(child.out(), "cwd=" + dir.string() + "\n")) << report(child);
        EXPECT_TRUE(contains(child.err(), "loading plugin " + c.shownPlugin + "\n")) << report(child);
        EXPECT_FALSE(contains(child.err(), "Could not set current working directory")) << report(child);
        EXPECT_FALSE(contains(child.err(), "couldn't be converted")) << report(child);
    }
}
