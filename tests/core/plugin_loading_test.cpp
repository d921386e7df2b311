// Discovery and loading: which files in plugins/ become plugins, in which
// order the table holds them, and how refused libraries are reported and
// released. Every plugin is a real library loaded by the real loader.
#include <gtest/gtest.h>

#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/core_callback.h"
#include "core/plugin_host.h"
#include "support/bus_harness.h"
#include "support/plugin_world.h"

namespace {

using Names = std::vector<std::string>;

Names sorted(Names names)
{
    std::sort(names.begin(), names.end());
    return names;
}

// Records of the core itself all begin with "plugin "; anything else comes
// from the framework (such as the loader's reason for a failed dlopen).
Names coreRecords(const LogCapture& log)
{
    Names texts;
    for (const std::string& text : log.all())
        if (text.rfind("plugin ", 0) == 0)
            texts.push_back(text);
    return texts;
}

bool anyRecordMentions(const LogCapture& log, const std::string& word)
{
    for (const std::string& text : log.all())
        if (text.find(word) != std::string::npos)
            return true;
    return false;
}

// Index of the first (or last) journal entry of `entry`, -1 when none.
int firstIndex(const std::vector<CallRecord>& calls, const std::string& entry)
{
    for (size_t i = 0; i < calls.size(); ++i)
        if (calls[i].entry == entry)
            return int(i);
    return -1;
}

int lastIndex(const std::vector<CallRecord>& calls, const std::string& entry)
{
    for (size_t i = calls.size(); i-- > 0;)
        if (calls[i].entry == entry)
            return int(i);
    return -1;
}

// Keeps a test from hanging for ever on a FIFO that a broken loader opens
// for reading: if the test has not finished within a generous bound, a
// writer comes and goes, so the reader sees the end of the file.
class FifoWatch {
public:
    explicit FifoWatch(std::string path)
        : path(std::move(path)), watcher([this] { watch(); }) {}
    ~FifoWatch() { finish(); }
    // True when the FIFO had to be released.
    bool finish()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        wake.notify_all();
        if (watcher.joinable())
            watcher.join();
        return released;
    }

private:
    void watch()
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (wake.wait_for(lock, std::chrono::seconds(60), [this] { return done; }))
            return;
        const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) {
            released = true;
            close(writer);
        }
    }

    const std::string path;
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    bool released = false;
    std::thread watcher;
};

}  // namespace

// The plugin with ID 0x60000 goes to the front of the table (and so opens
// first); the others keep the order in which the directory lists them.
TEST(PluginLoading, FirstPluginIdLeadsTheTableOthersKeepListingOrder)
{
    struct Case {
        const char* what;
        std::vector<uint32_t> idsByListing;
        std::vector<int> openOrder;  // listing positions
    };
    const Case cases[] = {
        {"0x60000 listed second", {5, 0x60000, 7}, {1, 0, 2}},
        {"0x60000 listed first", {0x60000, 5, 7}, {0, 1, 2}},
        {"0x60000 listed last", {5, 7, 0x60000}, {2, 0, 1}},
        {"no 0x60000", {9, 0x60001, 0x6000}, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PluginWorld world;
        const Names files = {"a.so", "b.so", "c.so"};
        for (const std::string& name : files)
            world.add(name, 0);
        const Names listing = world.listed(files);
        ASSERT_EQ(3u, listing.size());
        for (size_t i = 0; i < listing.size(); ++i)
            world.behaviour(listing[i]).info.id = c.idsByListing[i];

        Names expectedOpen;
        for (int position : c.openOrder)
            expectedOpen.push_back(listing[position]);
        {
            Core core(world.exePath());
            EXPECT_TRUE(core.start());
            core.stop();
        }
        EXPECT_EQ(listing, world.sequence("Load"));
        EXPECT_EQ(expectedOpen, world.sequence("Open"));
        const std::vector<CallRecord> calls = world.calls();
        EXPECT_LT(lastIndex(calls, "Load"), firstIndex(calls, "Open"));
    }
}

// A failed Load (nonzero result or nonzero error) is reported and released
// without Unload; a duplicate ID is reported, unloaded (its Load ran) and
// released, and the plugin listed first keeps the ID. Neither gets a
// load-time IOCTL call or any later call.
TEST(PluginLoading, RefusedPluginsAreReportedAndReleased)
{
    PluginWorld world;
    struct Failure {
        const char* name;
        int32_t result;
        int32_t error;
        const char* line;
    };
    const Failure failures[] = {
        {"fails.so", 7, 0, "plugin fails.so load returned 7 error 0"},
        {"errs.so", 0, 3, "plugin errs.so load returned 0 error 3"},
        {"both.so", -2, 9, "plugin both.so load returned -2 error 9"},
    };
    for (const Failure& f : failures) {
        PluginWorld::Behaviour& b = world.add(f.name, 0x100);
        b.loadResult = f.result;
        b.info.error = f.error;
        b.info.usesIoctlThread = 1;
        b.info.takesReads = 1;
    }
    world.add("twin1.so", 0xBEEF).info.usesIoctlThread = 1;
    world.add("twin2.so", 0xBEEF).info.usesIoctlThread = 1;
    world.add("ok.so", 0x100);  // the failed ones reported 0x100 too: not taken
    // The core's own identity is never a plugin's: refused like a failed Load.
    world.add("imposter.so", ORV_CORE_ID).info.usesIoctlThread = 1;

    const Names twins = world.listed({"twin1.so", "twin2.so"});
    ASSERT_EQ(2u, twins.size());
    const std::string keeper = twins[0];
    const std::string loser = twins[1];
    const Names accepted = world.listed({keeper, "ok.so"});

    LogCapture log;
    Core core(world.exePath());
    EXPECT_TRUE(core.start());

    // Refused libraries are gone already; accepted ones are loaded.
    for (const Failure& f : failures)
        EXPECT_FALSE(world.mapped(f.name)) << f.name;
    EXPECT_FALSE(world.mapped(loser));
    EXPECT_FALSE(world.mapped("imposter.so"));
    EXPECT_TRUE(world.mapped(keeper));
    EXPECT_TRUE(world.mapped("ok.so"));
    // The loser's Unload ran during the load pass, before any Open.
    const std::vector<CallRecord> atStart = world.calls();
    int loserUnload = -1;
    for (size_t i = 0; i < atStart.size(); ++i)
        if (atStart[i].plugin == loser && atStart[i].entry == "Unload")
            loserUnload = int(i);
    EXPECT_GE(loserUnload, 0);
    EXPECT_LT(loserUnload, firstIndex(atStart, "Open"));

    // A load-time call that has not entered its plugin when the stop begins
    // is skipped: let the keeper's call arrive first.
    EXPECT_TRUE(world.waitFor([&] {
        const Names entries = world.entriesOf(keeper);
        return std::count(entries.begin(), entries.end(), "IOCTL") == 1;
    }));
    core.stop();

    Names expectedErrors;
    for (const Failure& f : failures)
        expectedErrors.push_back(f.line);
    EXPECT_EQ(sorted(expectedErrors), sorted(log.errors()));
    EXPECT_EQ(sorted({"plugin " + loser + " ID 0x0000BEEF already loaded",
                      "plugin imposter.so uses the core's own ID 0x80000000; not loaded"}),
              sorted(log.warnings()));
    EXPECT_EQ(expectedErrors.size() + 2, coreRecords(log).size());
    EXPECT_EQ(Names{"Load"}, world.entriesOf("imposter.so"));

    for (const Failure& f : failures)
        EXPECT_EQ(Names{"Load"}, world.entriesOf(f.name)) << f.name;
    EXPECT_EQ((Names{"Load", "Unload"}), world.entriesOf(loser));
    const Names lifecycle = {"Load", "IOCTL", "Open", "Close", "Unload"};
    Names keeperEntries = world.entriesOf(keeper);
    EXPECT_EQ(lifecycle.size(), keeperEntries.size());
    EXPECT_TRUE(std::is_permutation(keeperEntries.begin(), keeperEntries.end(), lifecycle.begin()));
    EXPECT_EQ((Names{"Load", "Open", "Close", "Unload"}), world.entriesOf("ok.so"));
    EXPECT_EQ(accepted, world.sequence("Open"));

    // The loser's Unload got the usual blocks.
    for (const CallRecord& call : world.calls()) {
        if (call.plugin != loser || call.entry != "Unload")
            continue;
        EXPECT_EQ((std::vector<uint8_t>{8, 0, 0, 0, 1, 0, 0, 0}), call.request);
        EXPECT_EQ((std::vector<uint8_t>{12, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}), call.response);
    }
    // The keeper's load-time call returned at once; stop waited for it.
    EXPECT_FALSE(core.hasLiveCallThreads());
}

// Only regular files (or links to them) named "*.so", case-sensitively and
// not hidden, are tried; a file that is no library for this process, a
// library without Load, a folder, a FIFO or a device named *.so are
// skipped, and the core says so. Each plugin opened is named first.
TEST(PluginLoading, OnlyLoadableLibrariesNamedSoBecomePlugins)
{
    PluginWorld world;
    world.add("good.so", 1);

    // A link to a library elsewhere is loaded under the link's name.
    const std::string elsewhere = world.dir() + "/elsewhere";
    ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0755));
    world.add("real.so", 2);
    ASSERT_EQ(0, rename((world.pluginDir() + "/real.so").c_str(), (elsewhere + "/real.so").c_str()));
    ASSERT_EQ(0, symlink((elsewhere + "/real.so").c_str(), (world.pluginDir() + "/link.so").c_str()));
    world.behaviour("link.so").info.id = 2;

    // Not libraries for this process.
    std::mt19937 random(20240611);
    std::string noise(4096, '\0');
    for (char& byte : noise)
        byte = char(random());
    world.writeFile("x.so", noise);
    world.writeFile("notes.so", "This is a plain text file, not a library.\n");
    const std::string foreign = sizeof(void*) == 8 ? "/usr/lib/i386-linux-gnu/libdaemon.so.0"
                                                   : "/usr/lib/x86_64-linux-gnu/libdaemon.so.0";
    std::ifstream foreignLibrary(foreign, std::ios::binary);
    ASSERT_TRUE(foreignLibrary.good()) << foreign;
    world.writeFile("foreign.so", std::string(std::istreambuf_iterator<char>(foreignLibrary), {}));
    ASSERT_EQ(0, symlink((world.dir() + "/nowhere.so").c_str(), (world.pluginDir() + "/dangling.so").c_str()));
    // A library without Load.
    world.add("no_load.so", 3, "no_load");
    // Real plugins under names that do not match.
    world.add("lib.so.1", 4);
    world.add("lib.SO", 5);
    world.add(".hidden.so", 6);
    ASSERT_EQ(0, mkdir((world.pluginDir() + "/d.so").c_str(), 0755));
    // Neither regular files: opening either for a load would block (the
    // FIFO) or read what is no file.
    const std::string fifo = world.pluginDir() + "/fifo.so";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
    ASSERT_EQ(0, symlink("/dev/null", (world.pluginDir() + "/device.so").c_str()));

    LogCapture log;
    Core core(world.exePath());
    FifoWatch watch(fifo);
    EXPECT_TRUE(core.start());
    EXPECT_FALSE(watch.finish()) << "the start waited on the FIFO";
    EXPECT_TRUE(world.mapped("good.so"));
    EXPECT_TRUE(world.mapped("link.so"));
    for (const char* name : {"no_load.so", "lib.so.1", "lib.SO", ".hidden.so", "x.so", "notes.so", "foreign.so"})
        EXPECT_FALSE(world.mapped(name)) << name;
    core.stop();

    EXPECT_EQ(world.listed({"good.so", "link.so"}), world.sequence("Load"));
    EXPECT_EQ(world.listed({"good.so", "link.so"}), world.sequence("Open"));
    EXPECT_EQ((Names{"Load", "Open", "Close", "Unload"}), world.entriesOf("good.so"));
    EXPECT_EQ((Names{"Load", "Open", "Close", "Unload"}), world.entriesOf("link.so"));
    EXPECT_FALSE(world.mapped("good.so"));
    EXPECT_FALSE(world.mapped("link.so"));

    // The core says what it skipped and why.
    const Names skipped = {"plugin d.so is not a file; not loaded",
                           "plugin device.so is not a regular file; not loaded",
                           "plugin fifo.so is not a regular file; not loaded",
                           "plugin no_load.so has no Load entry point; not loaded"};
    EXPECT_EQ(skipped, sorted(coreRecords(log)));
    EXPECT_EQ(skipped, sorted(log.warnings()));
    // Every name it tries is logged before the library is opened.
    const Names tried = {"dangling.so", "device.so", "fifo.so", "foreign.so", "good.so",
                         "link.so", "no_load.so", "notes.so", "x.so"};
    Names loading;
    Names opening;
    Names framework;
    for (const std::string& text : log.all()) {
        if (text.rfind("loading plugin ", 0) == 0)
            loading.push_back(text.substr(std::strlen("loading plugin ")));
        else if (text.rfind("opening plugin ", 0) == 0)
            opening.push_back(text.substr(std::strlen("opening plugin ")));
        else if (text.rfind("plugin ", 0) != 0)
            framework.push_back(text);
    }
    EXPECT_EQ(tried, sorted(loading));
    // And every plugin opened, in the order of the Opens.
    EXPECT_EQ(world.sequence("Open"), opening);
    // And the framework adds one record per file that could not be loaded,
    // naming the file.
    const Names unloadable = {"x.so", "notes.so", "foreign.so", "dangling.so"};
    EXPECT_EQ(unloadable.size(), framework.size());
    for (const std::string& name : unloadable)
        EXPECT_TRUE(anyRecordMentions(log, "/plugins/" + name)) << name;
    // Names that do not match are never even tried.
    for (const char* name : {"lib.so.1", "lib.SO", ".hidden.so"})
        EXPECT_FALSE(anyRecordMentions(log, name)) << name;
}

// A plugin whose PluginInfo asks for calls it does not export is loaded all
// the same, and the operator is told which calls it will never get; one
// that exports what it asks for draws no warning.
TEST(PluginLoading, InfoAskingForEntryPointsNotExportedIsNamed)
{
    PluginWorld world;
    PluginWorld::Behaviour& only = world.add("only.so", 0x31, "load_only");
    only.info.takesWrites = 1;
    only.info.takesReads = 1;
    only.info.usesIoctlThread = 1;
    PluginWorld::Behaviour& full = world.add("full.so", 0x32);
    full.info.takesWrites = 1;
    full.info.takesReads = 1;

    LogCapture log;
    {
        Core core(world.exePath());
        EXPECT_TRUE(core.start());
        EXPECT_TRUE(world.mapped("only.so"));
        core.stop();
    }
    const Names expected = {
        "plugin only.so asks for an IOCTL thread but has no IOCTL entry point; it gets no IOCTL",
        "plugin only.so takes reads but has no Read entry point; it gets no Read",
        "plugin only.so takes writes but has no Write entry point; it gets no Write"};
    EXPECT_EQ(expected, sorted(log.warnings()));
}

// Whatever state plugins/ is in, start goes on with an empty table and
// stop calls nothing; only a folder that cannot be opened makes the load
// pass report failure.
TEST(PluginLoading, PluginFolderStates)
{
    struct Case {
        const char* what;
        bool opens;
        const char* warning;  // what the operator is told, empty for nothing
        void (*prepare)(PluginWorld&);
    };
    const Case cases[] = {
        {"empty", true, "", [](PluginWorld&) {}},
        {"missing", false, "no plugins folder at ",
         [](PluginWorld& w) { ASSERT_EQ(0, rmdir(w.pluginDir().c_str())); }},
        {"a regular file", false, "no plugins folder at ", [](PluginWorld& w) {
             ASSERT_EQ(0, rmdir(w.pluginDir().c_str()));
             std::ofstream(w.pluginDir()) << "not a folder\n";
         }},
        {"unreadable", false, "cannot read the plugins folder ", [](PluginWorld& w) {
             w.add("hidden_behind.so", 1);
             ASSERT_EQ(0, chmod(w.pluginDir().c_str(), 0));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PluginWorld world;
        c.prepare(world);
        if (std::string(c.what) == "unreadable") {
            DIR* probe = opendir(world.pluginDir().c_str());
            if (probe != nullptr) {
                // Privileged users read it anyway: nothing to learn here.
                closedir(probe);
                chmod(world.pluginDir().c_str(), 0755);
                continue;
            }
        }
        LogCapture log;
        {
            Bus bus;
            PluginHost host(bus, CoreCallback, nullptr);
            EXPECT_EQ(c.opens, host.load(world.pluginDir()));
            host.unload(Bus::Clock::now(), false);
        }
        {
            Core core(world.exePath());
            EXPECT_TRUE(core.start());
            core.stop();
        }
        EXPECT_TRUE(world.calls().empty());
        EXPECT_EQ(Names{}, coreRecords(log));
        const Names warnings = log.warnings();
        if (*c.warning == '\0') {
            EXPECT_EQ(Names{}, warnings);
        } else {
            // Once per pass (two cores), naming the folder.
            ASSERT_EQ(2u, warnings.size());
            for (const std::string& text : warnings)
                EXPECT_EQ(std::string(c.warning) + world.pluginDir() + "; no plugin is loaded", text);
        }
        chmod(world.pluginDir().c_str(), 0755);
    }
}

// One library reachable under three names (itself, a symbolic link, a hard
// link) is loaded once: the names listed after the first are refused
// without a call into the library, whose one instance goes on working.
TEST(PluginLoading, OneLibraryUnderSeveralNamesLoadsOnce)
{
    PluginWorld world;
    subscribeAll(world.add("state.so", 0x41));
    const std::string dir = world.pluginDir();
    ASSERT_EQ(0, symlink("state.so", (dir + "/state-link.so").c_str()));
    ASSERT_EQ(0, link((dir + "/state.so").c_str(), (dir + "/state-hard.so").c_str()));
    const Names names = world.listed({"state.so", "state-link.so", "state-hard.so"});
    ASSERT_EQ(3u, names.size());
    // The library knows itself by the name that opened it: the first listed.
    world.behaviour("state-link.so") = world.behaviour("state.so");
    world.behaviour("state-hard.so") = world.behaviour("state.so");

    LogCapture log;
    ScopedCore core(world.exePath());
    ASSERT_TRUE(core.start());
    const std::vector<uint8_t> payload = pattern(8, 100);
    EXPECT_EQ(PostAccepted, postMessage(makeMessage(0x61, 0x02, 0x10, payload.data(), 100)));
    ASSERT_TRUE(flushBus(world, names[0]));
    core.stop();

    // One Load, one Unload, the Write delivered (and the marker's).
    EXPECT_EQ((Names{"Load", "Open", "Write", "Write", "Close", "Unload"}), world.entriesOf(names[0]));
    for (size_t i = 1; i < names.size(); ++i)
        EXPECT_EQ(Names{}, world.entriesOf(names[i])) << names[i];
    const Names warnings = log.warnings();
    ASSERT_EQ(2u, warnings.size());
    for (size_t i = 1; i < names.size(); ++i)
        EXPECT_NE(warnings.end(), std::find(warnings.begin(), warnings.end(),
            "plugin " + names[i] + " is the same library as plugin " + names[0] + "; not loaded"))
            << names[i];
    EXPECT_FALSE(world.mapped("state.so"));
}
