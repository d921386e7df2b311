#include "bus/bus.h"

#include <cstdlib>
#include <cwchar>

#include "bus/log_now.h"
#include "bus/plugin_thread.h"

Bus::Bus(PluginTable& plugins) : plugins(plugins)
{
    messageQueue.reserve(minQueueRoom);
    drainBatch.reserve(minQueueRoom);
}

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
    dispatchAbandoned.store(false);
    heldRequests.hold();
    plugins.setRequestsOpen(true);
    pluginThreads.setCallsOpen(true);
}

void Bus::startHeldRequests()
{
    for (BusMessage& request : heldRequests.release()) {
        bool open = true;
        startReads(request, &open);
        std::free(request.data);
    }
}

void Bus::close()
{
    {
        pt::lock_guard guard(queueLock);
        queueOpen = false;
    }
    heldRequests.drop();
    plugins.setRequestsOpen(false);
    pluginThreads.setCallsOpen(false);
}

void Bus::discardQueue()
{
    std::vector<BusMessage> left;
    {
        pt::lock_guard guard(queueLock);
        left.swap(messageQueue);
        backlog.cleared();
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

size_t Bus::queuedMessages()
{
    pt::lock_guard guard(queueLock);
    return backlog.queuedMessages();
}

Bus::StalledCall Bus::stalledDispatch(Clock::duration bound)
{
    StalledCall call;
    const DispatchWatch::Stall stall = watch.check(bound);
    if (!stall.stalled)
        return call;
    call.stalled = true;
    call.plugin = plugins.nameAt(stall.index);
    call.entry = stall.entry == DispatchWatch::Write ? "Write" : "IOCTL";
    call.seconds = stall.seconds;
    return call;
}

void Bus::reportStalledDispatch(Clock::duration after)
{
    const DispatchWatch::Stall stall = watch.check(after, true);
    if (!stall.firstReport)
        return;
    logNowIfMemory(wxLOG_Warning, [&](wchar_t* text, size_t size) {
        std::swprintf(text, size, L"plugin %ls has not returned from %s for %d s",
            plugins.nameAt(stall.index).wc_str(),
            stall.entry == DispatchWatch::Write ? "Write" : "IOCTL", stall.seconds);
    });
}

void Bus::warnBacklog(size_t messages, uint64_t bytes)
{
    const std::ptrdiff_t index = watch.callingIndex();
    logNowIfMemory(wxLOG_Warning, [&](wchar_t* text, size_t size) {
        const wxString plugin =
            index < 0 ? wxString() : plugins.nameAt(static_cast<size_t>(index));
        std::swprintf(text, size,
            L"bus backlog: %zu messages with %llu bytes of payload queued; %ls%ls",
            messages, static_cast<unsigned long long>(bytes),
            index < 0 ? L"the dispatch thread is between calls"
                      : L"the dispatch thread is in plugin ",
            plugin.wc_str());
    });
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
