/*
 * Runs the bus through its life and moves payloads out of it. Open queues posts and holds requests
 * until startHeldRequests publishes the plugin set and replays them. Close refuses posts, drops
 * held requests and closes calls. Payloads leave through retirePayload, which reopens any hand-off
 * gate waiting on the address before freeing it. The call helpers forward to the call registry.
 * Statistics copies each part's figures in turn, then the per-plugin rows in the order of the
 * dispatch set.
 */
#include "bus/bus.h"

#include <cstdlib>
#include <cwchar>

#include "bus/log_now.h"
#include "bus/plugin_thread.h"

Bus::Bus(Dispatcher::LoopObserver* observer)
    : dispatch(queue, deliveries, pluginThreads, observer) {}

Bus::~Bus()
{
    discardQueue();
}

void Bus::open()
{
    queue.open();
    heldRequests.hold();
    pluginThreads.setCallsOpen(true);
}

void Bus::startHeldRequests(SharedPluginSet plugins)
{
    // The set is published before the held requests are replayed, so their Reads start against it.
    readers.publish(std::move(plugins));
    for (BusMessage& request : heldRequests.release()) {
        bool open = true;
        startReads(request, &open);
        // Each Read works on a private copy of the payload (see startReadCall), so the held
        // payload can be freed as soon as its Reads are started.
        std::free(request.data);
    }
}

void Bus::close()
{
    queue.close();
    heldRequests.drop();
    readers.withdraw();
    pluginThreads.setCallsOpen(false);
}

void Bus::discardQueue()
{
    for (const BusMessage& message : queue.takeAll())
        retirePayload(pluginThreads, message.data);
}

void Bus::releaseHeldPayloads(Clock::time_point deadline)
{
    // Every plugin is gone, so nobody can release what is still held; but a
    // call thread that is still alive might yet touch it.
    if (!pluginThreads.waitUntilNoCalls(deadline))
        return;
    for (void* data : deliveries.takeAll())
        retirePayload(pluginThreads, data);
}

void Bus::warnBacklog(size_t messages, uint64_t bytes)
{
    // This is the plugin the dispatch thread is inside now, or empty between calls; the warning
    // names it as where the queue is stuck.
    const wxString plugin = dispatch.callingPlugin();
    logNowIfMemory(wxLOG_Warning, [&](wchar_t* text, size_t size) {
        std::swprintf(text, size,
            L"bus backlog: %zu messages with %llu bytes of payload queued; %ls%ls",
            messages, static_cast<unsigned long long>(bytes),
            plugin.empty() ? L"the dispatch thread is between calls"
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

BusStatistics Bus::statistics()
{
    BusStatistics figures;
    figures.queue = queue.figures();
    figures.streams = streams.figures();
    figures.holds = deliveries.figures();
    figures.calls = pluginThreads.figures();
    figures.dispatch = dispatch.statistics();
    // Before the first start there is no dispatch set, so the per-plugin vectors are left empty.
    if (!figures.dispatch)
        return figures;
    figures.delivered = figures.dispatch->read();
    const PluginSet& set = *figures.dispatch->plugins();
    std::vector<uint32_t> ids;
    ids.reserve(set.size());
    for (const PluginRecord& record : set) {
        ids.push_back(record.info.id);
        figures.counted.push_back(pluginThreads.counters().read(record.info.id));
    }
    // heldNow and heldBytes are indexed like ids, which follows the set's order; heldBy zeroes
    // them before it counts.
    figures.heldNow.resize(ids.size());
    figures.heldBytes.resize(ids.size());
    deliveries.heldBy(ids.data(), ids.size(), figures.heldNow.data(), figures.heldBytes.data());
    return figures;
}
