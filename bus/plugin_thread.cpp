#include "bus/plugin_thread.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <atomic>
#include <chrono>
#include <new>

#include "bus/call_blocks.h"
#include "bus/file_names.h"
#include "bus/log_now.h"
#include "bus/plugin_record.h"
#include "pt/fallible_alloc.h"
#include "pt/plugin_call_mark.h"

namespace {

// Steady-clock second of the last "could not start" warning: a flood of
// refused calls is told once a second, not once a call.
std::atomic<int64_t> lastRefusalWarning{-1};

bool refusalWarningDue()
{
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count();
    int64_t last = lastRefusalWarning.load(std::memory_order_relaxed);
    return last != now && lastRefusalWarning.compare_exchange_strong(last, now);
}

// `lacking`: what the call could not have ("no thread for", "no memory for
// the payload of").
void warnNotStarted(const PluginRecord& plugin, const char* call, const wchar_t* lacking)
{
    if (!refusalWarningDue())
        return;
    logNowIfMemory(wxLOG_Warning, [&](wchar_t* text, size_t size) {
        std::swprintf(text, size, L"plugin %ls: %ls its %s call; the call is not made",
                      shownFileName(plugin.fileName).wc_str(), lacking, call);
    });
}

// On the call thread, which knows the plugin by its ID only.
void warnNoMemory(uint32_t pluginId, const char* call)
{
    if (!refusalWarningDue())
        return;
    logNowIfMemory(wxLOG_Warning, [&](wchar_t* text, size_t size) {
        std::swprintf(text, size,
                      L"plugin 0x%08lX: no memory to record its %s call; the call is not made",
                      static_cast<unsigned long>(pluginId), call);
    });
}

}  // namespace

bool PluginThread::launch(PluginThread* thread)
{
    thread->setstacksize(stackSize);
    if (thread->trystart())
        return true;
    // Never ran: give back what the call would have given back at its end.
    thread->cleanup();
    delete thread;
    return false;
}

void PluginThread::execute()
{
    setname("orv-call");
    try {
        if (kind == ReadCall)
            registry.registerCallThread(readRequest().requestId, gethandle());
        if (!registry.enterPlugin(pluginId)) {
            if (kind == ReadCall)
                registry.counters().add(pluginId, PluginCounters::ReadsRefused);
            return;
        }
    } catch (const std::bad_alloc&) {
        // A call the registry does not know of could outlive its library
        // at stop: it is not made.
        warnNoMemory(pluginId, kind == ReadCall ? "Read" : "IOCTL");
        if (kind == ReadCall)
            registry.counters().add(pluginId, PluginCounters::ReadsRefused);
        return;
    }
    {
        pt::PluginCallScope mark(entry, kind == ReadCall ? "Read" : "IOCTL");
        entry(request, response);
    }
    registry.leftPlugin(pluginId);
    if (kind == ReadCall)
        registry.counters().add(pluginId, PluginCounters::ReadsFinished);
}

void PluginThread::cleanup()
{
    if (kind == ReadCall) {
        ReadRequest& rq = readRequest();
        registry.unregisterCallThread(rq.requestId, gethandle());
        std::free(rq.data);
        rq.data = nullptr;
    }
    // The last touch of the core: stop may destroy it once every call
    // thread has got here.
    registry.callEnded();
}

bool startReadCall(CallRegistry& registry, const PluginRecord& plugin,
                   uint32_t dataSize, const void* data, uint32_t requestId)
{
    auto rq = makeBlock<ReadRequest>();
    rq.ownThread = 1;
    rq.dataSize = dataSize;
    rq.requestId = requestId;
    if (data != nullptr) {
        // malloc(0) may legally return null: copy at least one byte's room.
        rq.data = pt::tryalloc(dataSize != 0 ? dataSize : 1);
        if (rq.data == nullptr) {
            warnNotStarted(plugin, "Read", L"no memory for the payload of");
            registry.counters().add(plugin.info.id, PluginCounters::ReadsRefused);
            return false;
        }
        std::memcpy(rq.data, data, dataSize);
    }
    auto rs = makeBlock<ReadReply>();
    auto* thread = new (std::nothrow) PluginThread(
        registry, plugin.info.id, plugin.read, PluginThread::ReadCall, rq, rs);
    if (thread == nullptr)
        std::free(rq.data);
    if (thread == nullptr) {
        warnNotStarted(plugin, "Read", L"no thread for");
        registry.counters().add(plugin.info.id, PluginCounters::ReadsRefused);
        return false;
    }
    // Counted before the thread runs, so that no look sees it finished
    // and not started; taken back if it never runs.
    registry.counters().add(plugin.info.id, PluginCounters::ReadsStarted);
    if (!PluginThread::launch(thread)) {
        warnNotStarted(plugin, "Read", L"no thread for");
        registry.counters().add(plugin.info.id, PluginCounters::ReadsStarted, ~uint64_t(0));
        registry.counters().add(plugin.info.id, PluginCounters::ReadsRefused);
        return false;
    }
    return true;
}

bool startIoctlCall(CallRegistry& registry, const PluginRecord& plugin)
{
    auto rq = makeBlock<NoticeBlock>();
    rq.code = IoctlLoadThread;
    rq.payload.header = {sizeof(CallHeader), 1};
    auto rs = makeBlock<NoticeReply>();
    rs.code = IoctlLoadThread;
    rs.trailer = {sizeof(CallHeader), 1};
    auto* thread = new (std::nothrow) PluginThread(
        registry, plugin.info.id, plugin.ioctl, PluginThread::IoctlCall, rq, rs);
    if (thread == nullptr || !PluginThread::launch(thread)) {
        warnNotStarted(plugin, "IOCTL", L"no thread for");
        return false;
    }
    return true;
}
