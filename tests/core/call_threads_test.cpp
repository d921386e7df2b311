// Plugin call threads as the plugin host sees them: the load-time IOCTL
// call, and stop's wait for Read and IOCTL calls that are still inside a
// plugin, whether they return in time or not.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/core.h"
#include "support/block_bytes.h"
#include "support/plugin_world.h"

namespace {

using Names = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

bool allZero(const void* from, size_t size)
{
    const auto* p = static_cast<const uint8_t*>(from);
    for (size_t i = 0; i < size; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

bool entered(PluginWorld& world, const std::string& plugin, const std::string& entry)
{
    for (const CallRecord& call : world.calls())
        if (call.plugin == plugin && call.entry == entry)
            return true;
    return false;
}

// Sizes of the two areas that a call thread hands to the plugin.
constexpr size_t requestArea = 192;
constexpr size_t responseArea = 64;

}  // namespace

// A plugin that asks for it gets its IOCTL call (code 1, no payload) on a
// thread of its own as soon as its Load has been accepted: before the next
// library is loaded and before any plugin is opened.
TEST(CallThreads, LoadTimeIoctlStartsDuringTheLoadPass)
{
    PluginWorld world;
    const Names files = {"a.so", "b.so", "c.so"};
    for (size_t i = 0; i < files.size(); ++i)
        world.add(files[i], uint32_t(i + 1));
    const Names listing = world.listed(files);
    ASSERT_EQ(3u, listing.size());
    const std::string asker = listing[0];
    const std::string next = listing[1];

    PluginWorld::Behaviour& a = world.behaviour(asker);
    a.info.usesIoctlThread = 1;
    std::atomic<bool> areasClean{false};
    a.handlers["IOCTL"] = [&](void* request, void* response) {
        // Beyond the blocks, both areas are zero as well.
        areasClean = allZero(static_cast<uint8_t*>(request) + sizeof(NoticeBlock), requestArea - sizeof(NoticeBlock))
            && allZero(static_cast<uint8_t*>(response) + sizeof(NoticeReply), responseArea - sizeof(NoticeReply));
        return 0;
    };
    // The next library's Load holds the load pass until the call is in.
    const PluginInfo nextInfo = world.behaviour(next).info;
    std::atomic<bool> ioctlSeenFromLoad{false};
    world.behaviour(next).handlers["Load"] = [&](void*, void* response) {
        ioctlSeenFromLoad = world.waitFor([&] { return entered(world, asker, "IOCTL"); });
        reportInfo(response, nextInfo);
        return 0;
    };

    const pthread_t mainThread = pthread_self();
    Core core(world.exePath());
    EXPECT_TRUE(core.start());
    core.stop();
    EXPECT_FALSE(core.hasLiveCallThreads());

    EXPECT_TRUE(ioctlSeenFromLoad);
    EXPECT_TRUE(areasClean);
    EXPECT_EQ(Names{asker}, world.sequence("IOCTL"));
    EXPECT_EQ((Names{"Load", "IOCTL", "Open", "Close", "Unload"}), world.entriesOf(asker));

    auto request = blankBlock<NoticeBlock>();
    request.code = 1;
    request.payload.header = {8, 1};
    auto reply = blankBlock<NoticeReply>();
    reply.code = 1;
    reply.trailer = {8, 1};
    EXPECT_EQ(sizeof(void*) == 4 ? 28u : 40u, sizeof(NoticeBlock));
    EXPECT_EQ((Bytes{28, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0}),
              bytesOf(reply));
    for (const CallRecord& call : world.calls()) {
        if (call.entry != "IOCTL")
            continue;
        EXPECT_EQ(bytesOf(request), call.request);
        EXPECT_EQ(bytesOf(reply), call.response);
        EXPECT_FALSE(pthread_equal(mainThread, call.thread));
    }
}

// Stop waits for Read and IOCTL calls that are still inside a plugin before
// it releases the plugin's library. A call that ends when the plugin is
// closed is simply awaited. A call that never ends holds stop back only
// for the drain bound: each such plugin is named in a warning and keeps its
// library loaded, and the core stays alive until the call has returned.
enum class CallKind { LoadTimeIoctl, RequestRead };
enum class Ending { AtClose, Never };

struct StopCase {
    CallKind kind;
    Ending ending;
};

std::string describe(const StopCase& c)
{
    return std::string(c.kind == CallKind::LoadTimeIoctl ? "LoadTimeIoctl" : "RequestRead")
        + (c.ending == Ending::AtClose ? "EndingAtClose" : "NeverEnding");
}

void PrintTo(const StopCase& c, std::ostream* os)
{
    *os << describe(c);
}

class AtStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(AtStop, StopWaitsForCallsWithinItsBound)
{
    const StopCase c = GetParam();
    PluginWorld world;
    const Names busy = {"s1.so", "s2.so"};  // closed in this order
    world.add("calm.so", 0x30).info.masks[5] = 1;

    std::atomic<bool> closed{false};
    std::atomic<bool> released{false};
    std::atomic<int> gaveUp{0};
    std::atomic<int> badRequests{0};
    const char payload[] = "frame";
    const std::string entry = c.kind == CallKind::LoadTimeIoctl ? "IOCTL" : "Read";
    const pthread_t mainThread = pthread_self();
    auto busyCall = [&](void* request, void*) {
        if (c.kind == CallKind::RequestRead) {
            const auto* rq = static_cast<const ReadRequest*>(request);
            if (rq->header.size != sizeof(ReadRequest) || rq->header.version != 1 || rq->code != 0
                || rq->ownThread != 1 || rq->dataSize != sizeof payload || rq->requestId != 42
                || rq->data == nullptr || rq->data == payload
                || std::memcmp(rq->data, payload, sizeof payload) != 0 || pthread_equal(mainThread, pthread_self()))
                ++badRequests;
        }
        std::atomic<bool>& until = c.ending == Ending::AtClose ? closed : released;
        // Generous, yet shorter than the drain bound of the calls that end
        // at Close: only a stop that hangs, or that waits for the calls
        // before it closes the plugins, lets this run out.
        if (!world.waitFor([&] { return until.load(); }, 20000))
            ++gaveUp;
        return 0;
    };
    for (size_t i = 0; i < busy.size(); ++i) {
        PluginWorld::Behaviour& b = world.add(busy[i], uint32_t(0x10 + i));
        b.info.masks[5] = uint32_t(3 - i);
        b.info.masks[0] = 0xFFFFFFFF;
        b.info.usesIoctlThread = c.kind == CallKind::LoadTimeIoctl;
        b.info.takesReads = c.kind == CallKind::RequestRead;
        b.handlers[entry] = busyCall;
        b.handlers["Close"] = [&](void*, void*) {
            closed = true;
            return 0;
        };
    }

    LogCapture log;
    Core core(world.exePath());
    core.setCallDrainTimeout(c.ending == Ending::Never ? 300 : 60000);
    // Whatever happens below, the calls are let go and have returned
    // before the core is destroyed.
    struct LetGo {
        PluginWorld& world;
        Core& core;
        std::atomic<bool>& released;
        ~LetGo()
        {
            released = true;
            world.notify();
            EXPECT_TRUE(world.waitFor([&] { return !core.hasLiveCallThreads(); }));
        }
    } letGo{world, core, released};

    EXPECT_TRUE(core.start());
    if (c.kind == CallKind::RequestRead) {
        EXPECT_EQ(PostAccepted, postMessage(makeMessage(0, 0x01, 0x10, payload, sizeof payload, 42)));
    }
    EXPECT_TRUE(world.waitFor([&] { return entered(world, busy[0], entry) && entered(world, busy[1], entry); }));
    EXPECT_TRUE(core.hasLiveCallThreads());

    core.stop();

    EXPECT_EQ(0, gaveUp.load()) << "the calls gave up waiting for stop";
    EXPECT_EQ(0, badRequests.load());
    for (const std::string& name : busy) {
        // A load-time call may be entered before or after its plugin opens.
        Names entries = world.entriesOf(name);
        if (entries.size() == 5 && entries[1] == entry)
            std::swap(entries[1], entries[2]);
        EXPECT_EQ((Names{"Load", "Open", entry, "Close", "Unload"}), entries) << name;
    }
    EXPECT_FALSE(world.mapped("calm.so"));
    if (c.ending == Ending::AtClose) {
        EXPECT_EQ(Names{}, log.warnings());
        EXPECT_FALSE(core.hasLiveCallThreads());
        for (const std::string& name : busy)
            EXPECT_FALSE(world.mapped(name)) << name;
    } else {
        Names expected;
        for (const std::string& name : busy)
            expected.push_back("plugin " + name + " did not return from a call in time; its library stays loaded");
        EXPECT_EQ(expected, log.warnings());
        EXPECT_TRUE(core.hasLiveCallThreads());
        for (const std::string& name : busy)
            EXPECT_TRUE(world.mapped(name)) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    CallThreads, AtStop,
    ::testing::Values(StopCase{CallKind::LoadTimeIoctl, Ending::AtClose},
                      StopCase{CallKind::LoadTimeIoctl, Ending::Never},
                      StopCase{CallKind::RequestRead, Ending::AtClose},
                      StopCase{CallKind::RequestRead, Ending::Never}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return describe(info.param); });
