#include "core/core.h"

#include <cstdlib>

#include <wx/log.h>

#include "bus/event_handler_thread.h"
#include "pt/thread.h"
#include "supervision/scheduler_thread.h"

Core* theCore = nullptr;

Core::Core(const wxFileName& path)
{
    exePath.Clear();
    theCore = this;
    exePath = path;
}

Core::~Core()
{
    delete queueTrigger;
}

bool Core::start()
{
    {
        std::lock_guard<std::mutex> guard(queueLock);
        if (queueTrigger == nullptr)
            queueTrigger = new pt::trigger(true, false);
        queueOpen = true;
    }
    {
        std::unique_lock<std::shared_mutex> guard(tableLock);
        plugins.clear();
        requestsOpen = true;
    }
    pluginThreads.setCallsOpen(true);
    loadPlugins();
    openPlugins();

    eventThread = new EventHandlerThread(this);
    eventThread->start();
    return true;
}

void Core::stop()
{
    stopSchedulerThread();
    closeBus();
    stopEventThread();
    closePlugins();
    unloadPlugins();
    discardQueue();
    releaseHeldPayloads();

    std::lock_guard<std::mutex> guard(queueLock);
    delete queueTrigger;
    queueTrigger = nullptr;
}

namespace {

// The owner's side of a service thread's stop: wait for `finished`, then
// delete (the destructor joins).
template <class Thread>
void awaitAndDelete(Thread*& thread)
{
    while (!thread->getfinished())
        pt::msleep(100);
    delete thread;
    thread = nullptr;
}

}  // namespace

void Core::stopSchedulerThread()
{
    if (schedulerThread == nullptr)
        return;
    schedulerThread->signal();
    awaitAndDelete(schedulerThread);
}

void Core::stopEventThread()
{
    if (eventThread == nullptr)
        return;
    eventThread->signal();
    {
        std::lock_guard<std::mutex> guard(queueLock);
        queueTrigger->post();
    }
    awaitAndDelete(eventThread);
}

void Core::closeBus()
{
    // From here on posts are refused, so that every message accepted so far
    // is delivered by the dispatch thread's last drain and none is lost;
    // requests no longer start calls into plugins that are about to close.
    {
        std::lock_guard<std::mutex> guard(queueLock);
        queueOpen = false;
    }
    {
        std::unique_lock<std::shared_mutex> guard(tableLock);
        requestsOpen = false;
    }
    // A call thread started earlier but not yet inside its plugin will not
    // enter it any more: no plugin sees a Read or IOCTL after its Close.
    pluginThreads.setCallsOpen(false);
}

void Core::discardQueue()
{
    std::deque<BusMessage> left;
    {
        std::lock_guard<std::mutex> guard(queueLock);
        left.swap(messageQueue);
    }
    for (const BusMessage& message : left)
        retirePayload(message.data);
}

void Core::releaseHeldPayloads()
{
    // Every plugin is gone, so nobody can release what is still held; but a
    // call thread that is still alive might yet touch it.
    if (!pluginThreads.waitUntilNoCalls(callsDeadline))
        return;
    for (void* data : deliveries.takeAll())
        retirePayload(data);
}
