#include "core/core.h"

#include "bus/event_handler_thread.h"
#include "pt/thread.h"
#include "supervision/scheduler_thread.h"

Core* theCore = nullptr;

extern "C" int32_t CoreCallback(void* message, void* response)
{
    return theCore->post(static_cast<const BusMessage*>(message),
                         static_cast<PostResult*>(response));
}

Core::Core(const wxFileName& path)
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

    eventThread = std::make_unique<EventHandlerThread>(bus);
    eventThread->start();
    return true;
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
