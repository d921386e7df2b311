#include "bus/bus.h"

#include <cstdlib>

#include "bus/plugin_thread.h"

Bus::Bus(PluginTable& plugins) : plugins(plugins) {}

Bus::~Bus()
{
    discardQueue();
}

void Bus::open()
{
    {
        pt::lock_guard guard(queueLock);
        queueOpen = true;
    }
    plugins.setRequestsOpen(true);
    pluginThreads.setCallsOpen(true);
}

void Bus::close()
{
    {
        pt::lock_guard guard(queueLock);
        queueOpen = false;
    }
    plugins.setRequestsOpen(false);
    pluginThreads.setCallsOpen(false);
}

void Bus::discardQueue()
{
    std::deque<BusMessage> left;
    {
        pt::lock_guard guard(queueLock);
        left.swap(messageQueue);
    }
    for (const BusMessage& message : left)
        retirePayload(message.data);
}

void Bus::releaseHeldPayloads(Clock::time_point deadline)
{
    // Every plugin is gone, so nobody can release what is still held; but a
    // call thread that is still alive might yet touch it.
    if (!pluginThreads.waitUntilNoCalls(deadline))
        return;
    for (void* data : deliveries.takeAll())
        retirePayload(data);
}

bool Bus::startReadCall(const PluginRecord& plugin, uint32_t dataSize,
                        const void* data, uint32_t requestId)
{
    return ::startReadCall(pluginThreads, plugin, dataSize, data, requestId);
}

bool Bus::startLoadIoctl(const PluginRecord& plugin)
{
    return startIoctlCall(pluginThreads, plugin);
}

bool Bus::waitUntilLeft(uint32_t pluginId, Clock::time_point deadline)
{
    return pluginThreads.waitUntilLeft(pluginId, deadline);
}

void Bus::retirePayload(void* data)
{
    if (data == nullptr)
        return;
    // Gates first: once freed, the address may come back from the allocator
    // as another thread's new reply payload.
    pluginThreads.reopenSlots(data);
    std::free(data);
}
