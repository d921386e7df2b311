#include "core/core.h"

#include <chrono>
#include <new>

#include <wx/log.h>

#include "bus/event_handler_thread.h"
#include "pt/thread.h"
#include "supervision/memory_throttling.h"
#include "supervision/module_report.h"
#include "supervision/scheduler_thread.h"

std::atomic<Core*> theCore{nullptr};

namespace {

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
            status = core->post(static_cast<const BusMessage*>(message), result);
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
    : memorySetting(settingsPathBeside(path), notices), seams(seams)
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
    plugins.clear();
    bus.open();
    loadPlugins();
    openPlugins();
    bus.startHeldRequests();
    // Waits in the queue, with whatever plugins posted from Load and Open,
    // until the dispatch thread starts. Without memory for it, the start
    // goes on without the report.
    try {
        publishModules();
    } catch (const std::bad_alloc&) {
        warnNoticeDropped();
    }

    eventThread = std::make_unique<EventHandlerThread>(bus);
    eventThread->start();
    startSchedulerThread();
    return true;
}

bool Core::publishModules()
{
    return ::publishModules(notices, plugins,
                            std::string(exePath.GetFullName().mb_str(wxConvFile)));
}

void Core::postMemoryState(int32_t time)
{
    ::postMemoryState(notices, bus, time);
}

void Core::startSchedulerThread()
{
    schedulerThread = std::make_unique<SchedulerThread>(bus, plugins, notices, memorySetting, seams);
    schedulerThread->start();
}

void Core::stop()
{
    stopSchedulerThread();
    // From here on posts are refused, so that every message accepted so far
    // is delivered by the dispatch thread's last drain and none is lost.
    bus.close();
    stopEventThread();
    closePlugins();
    unloadPlugins();
    bus.discardQueue();
    if (!dispatchAbandoned)
        bus.releaseHeldPayloads(callsDeadline);
}

namespace {

// The owner's side of a service thread's stop: wait for `finished`, then
// delete (the destructor joins).
template <class Thread>
void awaitAndDelete(std::unique_ptr<Thread>& thread)
{
    while (!thread->getfinished())
        pt::msleep(100);
    thread.reset();
}


}  // namespace

void Core::stopSchedulerThread()
{
    if (!schedulerThread)
        return;
    schedulerThread->signal();
    awaitAndDelete(schedulerThread);
}

void Core::stopEventThread()
{
    if (!eventThread)
        return;
    eventThread->signal();
    bus.wake();
    // The thread delivers what was accepted before the bus closed, however
    // long that takes, and says how it goes; but a plugin call that does
    // not return within the bound is given up on.
    const auto bound = std::chrono::milliseconds(callDrainTimeout);
    auto lastProgress = Bus::Clock::now();
    while (!eventThread->getfinished()) {
        pt::msleep(100);
        const Bus::StalledCall stall = bus.stalledDispatch(bound);
        if (stall.stalled) {
            wxLogWarning("plugin %s did not return from %s in time; the dispatch thread "
                         "is left behind and every library stays loaded",
                         stall.plugin, stall.entry);
            bus.abandonDispatch();
            dispatchAbandoned = true;
            // Still running inside the plugin: neither joined nor freed.
            eventThread.release();
            return;
        }
        if (Bus::Clock::now() - lastProgress >= std::chrono::seconds(5)) {
            lastProgress = Bus::Clock::now();
            wxLogMessage("stopping: %zu messages still to deliver", bus.queuedMessages());
        }
    }
    eventThread.reset();
}
