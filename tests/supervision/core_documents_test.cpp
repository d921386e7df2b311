// The core's documents byte for byte: as the report builder makes them, and
// as fixture plugins receive them through the real bus (IOCTL notices for
// the module report and the memory setting, a Write for the memory state).
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "bus/match_words.h"
#include "bus/plugin_set.h"
#include "core/core.h"
#include "support/bus_harness.h"
#include "support/plugin_world.h"
#include "support/supervision_fakes.h"
#include "supervision/module_report.h"
#include "supervision/notices.h"

namespace {

const std::string reportHead =
    "<?xml ?><Tessra Delta=\"0\"><Modules><Module Name=\"Core\" Version=\"5.2.2.37121\" ID=\"-2147483648\">"
    "<Plugin Filename=\"orvserver\" Opened=\"1\" OpenCode=\"0\" ID=\"-2147483648\" />";
const std::string reportTail = "</Module></Modules></Tessra>";

std::string pluginElement(const std::string& file, int openCode, const std::string& loadTime,
                          const std::string& openTime, const std::string& id)
{
    return "<Plugin Filename=\"" + file + "\" Opened=\"1\" OpenCode=\"" + std::to_string(openCode)
        + "\" LoadTime=\"" + loadTime + "\" OpenTime=\"" + openTime + "\" ID=\"" + id + "\" />";
}

std::string settingDocument(int throttling)
{
    return "<?xml ?><Tessra Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\""
        + std::to_string(throttling) + "\" /></Tessra>";
}

// The durations are the machine's: every one must be a plain decimal
// number of milliseconds, and is then written as "*".
std::string withoutDurations(const std::string& text)
{
    static const std::regex duration(R"(((?:Load|Open)Time)="\d+")");
    return std::regex_replace(text, duration, "$1=\"*\"");
}

PluginRecord record(const char* file, uint32_t id, int32_t openResult, int64_t loadTime,
                    int64_t openTime)
{
    PluginRecord r;
    r.fileName = file;
    r.info.id = id;
    r.openResult = openResult;
    r.loadTime = loadTime;
    r.openTime = openTime;
    return r;
}

// IOCTL notices (codes 2 and 3) that `plugin` received, as text, in order;
// the block's own fields must match its payload.
std::vector<std::string> noticeTexts(PluginWorld& world, const std::string& plugin)
{
    std::vector<std::string> texts;
    for (const CallRecord& call : callsOf(world, plugin, "IOCTL", true)) {
        const auto block = blockOf<NoticeBlock>(call.request);
        if (block.code != IoctlNotifyOthers && block.code != IoctlNotifyAll)
            continue;
        EXPECT_EQ(uint32_t(IoctlNotifyOthers), block.code);
        EXPECT_EQ(sizeof(DataRef), block.payload.header.size);
        EXPECT_EQ(block.payload.dataSize, call.payload.size());
        texts.push_back(call.text());
    }
    return texts;
}

}  // namespace

// The report as built and posted: flags 256, the document type, the core's
// source, and the printed length without a NUL.
TEST(CoreDocuments, ModuleReportFromThePluginSet)
{
    struct Case {
        const char* name;
        std::vector<PluginRecord (*)()> records;
        std::string plugins;
    };
    const std::vector<Case> cases = {
        {"no plugins", {}, ""},
        {"times keep their low 32 bits, signed",
         {[] { return record("x.so", 0x10, 0, 4294967297LL, 0x1FFFFFFFFLL); }},
         pluginElement("x.so", 0, "1", "-1", "16")},
        {"IDs are signed, Open results as they came",
         {[] { return record("a.so", 0xFFFFFFFFu, 5, 12, 3); },
          [] { return record("b&b.so", 0x7FFFFFFF, -2, 0, 0); }},
         pluginElement("a.so", 5, "12", "3", "-1")
             + pluginElement("b&amp;b.so", -2, "0", "0", "2147483647")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PluginRecord> records;
        for (auto make : c.records)
            records.push_back(make());
        const PluginSet table(std::move(records));
        RecordingPoster poster;
        Notices notices(poster);
        EXPECT_TRUE(publishModules(notices, table, "orvserver"));
        const auto posts = poster.all();
        ASSERT_EQ(1u, posts.size());
        EXPECT_EQ("doc 256: " + reportHead + c.plugins + reportTail,
                  describeCoreMessage(posts[0].message, posts[0].text));
    }
}

// Every plugin hears the module report first (the 0x60000 plugin listed
// first, an Open that returned 5 listed as opened with its code, an ID with
// the top bit set as a negative number), then the memory setting as read
// from core.xml.
TEST(CoreDocuments, EveryPluginReceivesTheReportThenTheSetting)
{
    struct Case {
        const char* name;
        const char* coreXml;  // nullptr: none
        int throttling;
    };
    const Case cases[] = {
        {"no core.xml", nullptr, 1},
        {"throttling disabled", "<Tessra><Memory Throttling=\"0\" /></Tessra>", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PluginWorld world;
        world.add("a.so", 0x10).handlers["Open"] = [](void*, void*) { return 5; };
        world.add("b.so", 0xFFFFFFFFu);
        world.add("c.so", ORV_FIRST_PLUGIN_ID);
        if (c.coreXml)
            std::ofstream(world.dir() + "/core.xml") << c.coreXml;
        ScopedCore core(world.exePath());
        ASSERT_TRUE(core.start());
        const std::vector<std::string> all = {"a.so", "b.so", "c.so"};
        ASSERT_TRUE(world.waitFor([&] {
            for (const std::string& name : all)
                if (noticeTexts(world, name).size() < 2)
                    return false;
            return true;
        }));
        core.stop();

        std::string plugins = pluginElement("c.so", 0, "*", "*", "393216");
        for (const std::string& name : world.listed({"a.so", "b.so"}))
            plugins += name == "a.so" ? pluginElement("a.so", 5, "*", "*", "16")
                                      : pluginElement("b.so", 0, "*", "*", "-1");
        for (const std::string& name : all) {
            SCOPED_TRACE(name);
            auto texts = noticeTexts(world, name);
            ASSERT_EQ(2u, texts.size());
            EXPECT_EQ(reportHead + plugins + reportTail, withoutDurations(texts[0]));
            EXPECT_EQ(settingDocument(c.throttling), texts[1]);
        }
    }
}

// The memory state document reaches a subscriber of class bit 2 whose mask
// covers the document type, through Write, with the core's fields.
TEST(CoreDocuments, MemoryStateReachesClassBit2Subscribers)
{
    PluginWorld world;
    auto& state = world.add("state.so", 0x81);
    state.info.takesWrites = 1;
    state.info.masks[2] = dispatchMatchWord(0x1000010u);
    state.info.masks[7] = 0xFFFFFFFF;  // for the marker
    auto& other = world.add("other.so", 0x82);
    other.info.takesWrites = 1;
    other.info.masks[2] = dispatchMatchWord(0x1000010u) & ~0x2000000u;  // type bit 24 not covered
    ScriptedClock clock({1234567, 1234567});
    FixedMachine machine(1ull << 30, "x86_64");
    ScriptedHeap heap({1000});
    ScopedCore core(world.exePath(), SupervisionSeams{&clock, &machine, &heap});
    ASSERT_TRUE(core.start());
    ASSERT_TRUE(world.waitUntil([&] { return clock.readings() > clock.length(); }));
    ASSERT_TRUE(flushBus(world, "state.so"));
    core.stop();

    const std::string text =
        "<?xml ?><Tessra><Memory ID=\"-2147483648\" Throttling=\"0\" Time=\"1234567\" /></Tessra>";
    const auto writes = callsOf(world, "state.so", "Write", true);
    std::vector<CallRecord> fromCore;
    for (const CallRecord& call : writes)
        if (call.fromCore)
            fromCore.push_back(call);
    ASSERT_EQ(1u, fromCore.size());
    EXPECT_EQ(text, fromCore[0].text());
    DeliveryBlock expected;
    std::memset(&expected, 0, sizeof expected);
    expected.header = {sizeof(DeliveryBlock), 1};
    expected.dataSize = text.size();
    expected.source = ORV_CORE_ID;
    expected.flags = 4;
    expected.type = 0x1000010u;
    auto got = blockOf<DeliveryBlock>(fromCore[0].request);
    EXPECT_NE(nullptr, got.data);
    got.data = nullptr;
    EXPECT_EQ(0, std::memcmp(&expected, &got, sizeof expected));
    EXPECT_TRUE(callsOf(world, "other.so", "Write", true).empty());
}
