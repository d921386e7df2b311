#include "bus/plugin_thread.h"

#include <cstdlib>
#include <cstring>

#include "bus/call_blocks.h"
#include "bus/plugin_record.h"

void PluginThread::execute()
{
    if (kind == ReadCall)
        registry.registerCallThread(readRequest().requestId, gethandle());
    if (!registry.enterPlugin(pluginId))
        return;
    entry(request, response);
    registry.leftPlugin(pluginId);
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
        rq.data = std::malloc(dataSize != 0 ? dataSize : 1);
        if (rq.data == nullptr)
            return false;
        std::memcpy(rq.data, data, dataSize);
    }
    auto rs = makeBlock<ReadReply>();
    (new PluginThread(registry, plugin.info.id, plugin.read,
                      PluginThread::ReadCall, rq, rs))->start();
    return true;
}

void startIoctlCall(CallRegistry& registry, const PluginRecord& plugin)
{
    auto rq = makeBlock<NoticeBlock>();
    rq.code = IoctlLoadThread;
    rq.payload.header = {sizeof(CallHeader), 1};
    auto rs = makeBlock<NoticeReply>();
    rs.code = IoctlLoadThread;
    rs.trailer = {sizeof(CallHeader), 1};
    (new PluginThread(registry, plugin.info.id, plugin.ioctl,
                      PluginThread::IoctlCall, rq, rs))->start();
}
