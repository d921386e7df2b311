#include "core/core.h"

#include "bus/event_handler_thread.h"
#include "pt/thread.h"
#include "supervision/memory_throttling.h"
#include "supervision/module_report.h"
#include "supervision/scheduler_thread.h"

Core* theCore = nullptr;

extern "C" int32_t CoreCallback(void* message, void* response)
{
    return theCore->post(static_cast<const BusMessage*>(message),
                         static_cast<PostResult*>(response));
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
    theCore = this;
    exePath = path;
}

Core::~Core() = default;

bool Core::start()
{
    plugins.clear();
    bus.open();
    loadPlugins();
    openPlugins();
    // Waits in the queue, with whatever plugins posted from Load and Open,
    // until the dispatch thread starts.
    publishModules();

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
    awaitAndDelete(eventThread);
}
