#include "bus/plugin_thread.h"

#include <cstdlib>
#include <cstring>

#include "core/call_blocks.h"
#include "core/core.h"
#include "core/plugin_record.h"

PluginThread::PluginThread(Core* core, uint32_t pluginId, EntryPoint entry,
                           Kind kind, const void* request, size_t requestSize,
                           const void* response, size_t responseSize)
    : pt::thread(true), core(core), entry(entry), kind(kind), pluginId(pluginId)
{
    std::memset(this->request, 0, sizeof this->request);
    std::memset(this->response, 0, sizeof this->response);
    std::memcpy(this->request, request, std::min(requestSize, sizeof this->request));
    std::memcpy(this->response, response, std::min(responseSize, sizeof this->response));
    core->pluginThreads.callStarted();
}

void PluginThread::execute()
{
    if (kind == ReadCall)
        core->pluginThreads.registerCallThread(readRequest().requestId, gethandle());
    if (!core->pluginThreads.enterPlugin(pluginId))
        return;
    entry(request, response);
    core->pluginThreads.leftPlugin(pluginId);
}

void PluginThread::cleanup()
{
    if (kind == ReadCall) {
        ReadRequest& rq = readRequest();
        core->pluginThreads.unregisterCallThread(rq.requestId, gethandle());
        std::free(rq.data);
        rq.data = nullptr;
    }
    // The last touch of the core: stop may destroy it once every call
    // thread has got here.
    core->pluginThreads.callEnded();
}

PluginThread* startReadCall(Core* core, const PluginRecord& plugin,
                            uint32_t dataSize, const void* data,
                            uint32_t requestId)
{
    auto rq = makeBlock<ReadRequest>();
    rq.ownThread = 1;
    rq.dataSize = dataSize;
    rq.requestId = requestId;
    if (data != nullptr) {
        // malloc(0) may legally return null: copy at least one byte's room.
        rq.data = std::malloc(dataSize != 0 ? dataSize : 1);
        if (rq.data == nullptr)
            return nullptr;
        std::memcpy(rq.data, data, dataSize);
    }
    auto rs = makeBlock<ReadReply>();
    auto* thread = new PluginThread(core, plugin.info.id, plugin.read,
                                    PluginThread::ReadCall, &rq, sizeof rq,
                                    &rs, sizeof rs);
    thread->start();
    return thread;
}

void startIoctlCall(Core* core, PluginRecord& plugin)
{
    auto rq = makeBlock<NoticeBlock>();
    rq.code = IoctlLoadThread;
    rq.payload.header = {sizeof(CallHeader), 1};
    auto rs = makeBlock<NoticeReply>();
    rs.code = IoctlLoadThread;
    rs.trailer = {sizeof(CallHeader), 1};
    auto* thread = new PluginThread(core, plugin.info.id, plugin.ioctl,
                                    PluginThread::IoctlCall, &rq, sizeof rq,
                                    &rs, sizeof rs);
    plugin.ioctlThread = thread;
    thread->start();
}
