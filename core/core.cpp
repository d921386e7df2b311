#include "core/core.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include <wx/intl.h>
#include <wx/log.h>

#include "core/core_callback.h"
#include "core/statistics.h"
#include "orvstats.h"
#include "pt/thread.h"
#include "supervision/module_report.h"
#include "supervision/scheduler_thread.h"

namespace {

// The one core of the process, set by the Core constructor and cleared by
// its destructor; CoreCallback reaches the bus through it.
std::atomic<Core*> theCore{nullptr};

// Callbacks under way: the core's destructor waits until none is, after it
// has cleared theCore, so that no callback touches a core being freed. Each
// thread counts on one of several counters, each on a cache line of its
// own: with one counter, posting threads on different cores would pass its
// line back and forth twice per post.
struct alignas(64) CallbackCount {
    std::atomic<int> inside{0};
};
constexpr unsigned callbackCounts = 16;
CallbackCount callbacksInside[callbackCounts];
std::atomic<unsigned> countsHandedOut{0};

std::atomic<int>& callbackCountOfThisThread()
{
    thread_local std::atomic<int>& mine =
        callbacksInside[countsHandedOut.fetch_add(1, std::memory_order_relaxed) % callbackCounts]
            .inside;
    return mine;
}

bool callbacksUnderWay()
{
    for (const CallbackCount& count : callbacksInside) {
        if (count.inside.load() != 0)
            return true;
    }
    return false;
}

}  // namespace

extern "C" int32_t CoreCallback(void* message, void* response)
{
    auto* result = static_cast<PostResult*>(response);
    std::atomic<int>& inside = callbackCountOfThisThread();
    inside.fetch_add(1);
    Core* core = theCore.load();
    int32_t status = 0;
    if (core == nullptr) {
        if (result != nullptr && message != nullptr)
            result->result = PostBusStopped;
    } else {
        try {
            status = core->messageBus().post(static_cast<const BusMessage*>(message), result);
        } catch (...) {
            // Nothing may unwind into a plugin; the post is refused as one
            // without memory.
            if (result != nullptr)
                result->result = PostNoMemory;
        }
    }
    inside.fetch_sub(1);
    return status;
}

extern "C" __attribute__((visibility("default"))) int32_t orvReadStatistics(OrvStats* stats)
{
    if (stats == nullptr || stats->header.size < sizeof(CallHeader))
        return -1;
    // The snapshot is made whole first, then copied out as far as the
    // caller's block reaches.
    std::unique_ptr<OrvStats> full(new (std::nothrow) OrvStats);
    if (full == nullptr)
        return -1;
    full->header = {static_cast<uint32_t>(sizeof(OrvStats)), ORV_STATS_VERSION};
    std::atomic<int>& inside = callbackCountOfThisThread();
    inside.fetch_add(1);
    Core* core = theCore.load();
    int32_t status = 0;
    try {
        if (core != nullptr) {
            core->statistics(*full);
        } else {
            const CallHeader header = full->header;
            std::memset(full.get(), 0, sizeof *full);
            full->header = header;
        }
    } catch (...) {
        status = -1;
    }
    inside.fetch_sub(1);
    if (status != 0)
        return status;
    const uint32_t filled = stats->header.size < sizeof(OrvStats)
        ? stats->header.size : static_cast<uint32_t>(sizeof(OrvStats));
    std::memcpy(reinterpret_cast<char*>(stats) + sizeof(CallHeader),
                reinterpret_cast<const char*>(full.get()) + sizeof(CallHeader),
                filled - sizeof(CallHeader));
    stats->header.size = filled;
    stats->header.version = ORV_STATS_VERSION;
    return 0;
}

namespace {

// core.xml in the executable's directory: the working directory of the
// process, but named whole so that it does not depend on it.
std::string settingsPathBeside(const wxFileName& exePath)
{
    const wxString dir = exePath.GetPath(wxPATH_GET_VOLUME | wxPATH_GET_SEPARATOR);
    return std::string((dir + "core.xml").mb_str(wxConvFile));
}

}  // namespace

Core::Core(const wxFileName& path, const SupervisionSeams& seams)
    : host(bus, CoreCallback, this), memorySetting(settingsPathBeside(path), notices), seams(seams)
{
    exePath.Clear();
    theCore.store(this);
    exePath = path;
}

Core::~Core()
{
    Core* self = this;
    theCore.compare_exchange_strong(self, nullptr);
    // A callback that found this core finishes before it goes; after the
    // stop none of them can wait for long (every hand-off gate is open).
    while (callbacksUnderWay())
        pt::msleep(1);
}

bool Core::start()
{
    startedSteadyNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count());
    startedAt.store(static_cast<int64_t>(std::time(nullptr)));
    bus.open();
    host.load(exePath.GetPath(wxPATH_GET_VOLUME) + wxGetTranslation("/plugins"));
    const SharedPluginSet plugins = host.open();
    bus.startHeldRequests(plugins);
    // Waits in the queue, with whatever plugins posted from Load and Open,
    // until the dispatch thread starts. Without memory for it, the start
    // goes on without the report.
    try {
        publishModules(notices, *plugins, std::string(exePath.GetFullName().mb_str(wxConvFile)));
    } catch (const std::bad_alloc&) {
        warnNoticeDropped();
    }

    if (!bus.dispatcher().start(plugins)) {
        wxLogError("cannot start the dispatch thread; the core does not start");
        stop();
        return false;
    }
    schedulerThread = std::make_unique<SchedulerThread>(bus, plugins, notices, memorySetting, seams,
                                                        &supervisionStats);
    if (!schedulerThread->trystart()) {
        schedulerThread.reset();
        wxLogError("cannot start the scheduler thread; the core does not start");
        stop();
        return false;
    }
    return true;
}

void Core::stop()
{
    stopSchedulerThread();
    // From here on posts are refused, so that every message accepted so far
    // is delivered by the dispatch thread's last drain and none is lost.
    bus.close();
    const Dispatcher::Outcome dispatch =
        bus.dispatcher().stop(std::chrono::milliseconds(callDrainTimeout));
    const bool abandoned = dispatch == Dispatcher::Outcome::Abandoned;
    host.close();
    // One bound for all plugins together: stop never hangs on a call that
    // does not return.
    const Bus::Clock::time_point callsDeadline =
        Bus::Clock::now() + std::chrono::milliseconds(callDrainTimeout);
    host.unload(callsDeadline, abandoned);
    bus.discardQueue();
    // A dispatch thread left behind may still offer a payload around.
    if (!abandoned)
        bus.releaseHeldPayloads(callsDeadline);
}

void Core::reloadSettings()
{
    if (schedulerThread)
        schedulerThread->reloadSetting();
}

void Core::stopSchedulerThread()
{
    if (!schedulerThread)
        return;
    // The owner's side of a service thread's stop: wait for `finished`,
    // then delete (the destructor joins).
    schedulerThread->signal();
    while (!schedulerThread->getfinished())
        pt::msleep(100);
    schedulerThread.reset();
}

void Core::statistics(OrvStats& out)
{
    StatisticsSources sources;
    sources.bus = &bus;
    sources.supervision = &supervisionStats;
    sources.startedAt = startedAt.load();
    sources.startedSteady = std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(startedSteadyNs.load())));
    composeStatistics(sources, out);
}
