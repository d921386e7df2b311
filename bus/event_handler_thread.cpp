#include "bus/event_handler_thread.h"

#include <cstring>

#include "bus/match_words.h"
#include "core/call_blocks.h"
#include "core/core.h"

EventHandlerThread::EventHandlerThread(Core* core) : pt::thread(false), core(core) {}

EventHandlerThread::~EventHandlerThread()
{
    waitfor();
}

void EventHandlerThread::execute()
{
    // Drains at least once even when stopped before it first ran: the stop
    // posts the trigger after signalling, and every message accepted before
    // the bus closed is delivered, none discarded.
    for (;;) {
        core->queueTrigger->wait();
        drain();
        if (getsignaled())
            return;
    }
}

void EventHandlerThread::drain()
{
    std::unique_lock<std::mutex> guard(core->queueLock);
    while (!core->messageQueue.empty()) {
        BusMessage message = core->messageQueue.front();
        core->messageQueue.pop_front();
        guard.unlock();
        dispatch(message);
        guard.lock();
    }
}

void EventHandlerThread::dispatch(const BusMessage& message)
{
    const uint32_t word = dispatchMatchWord(message.type);
    // The core's own hold keeps the payload alive while it is offered
    // around, even if a receiver releases it from inside its own call.
    core->deliveries.addHolder(message.data, ORV_CORE_ID);
    for (size_t i = 0; i < core->plugins.size(); ++i) {
        const PluginRecord& plugin = core->plugins[i];
        if (plugin.library != nullptr)
            deliver(plugin, message, word);
    }
    if (core->deliveries.dropHolder(message.data, ORV_CORE_ID))
        core->retirePayload(message.data);
}

void EventHandlerThread::deliver(const PluginRecord& plugin,
                                 const BusMessage& message, uint32_t matchWord)
{
    const uint32_t id = plugin.info.id;
    uint32_t retain = 0;
    if (((message.flags & NotifyOthers) != 0 && id != message.source)
        || (message.flags & NotifyAll) != 0) {
        if (plugin.ioctl == nullptr)
            return;
        const uint32_t code = (message.flags & NotifyOthers) != 0 && id != message.source
            ? IoctlNotifyOthers : IoctlNotifyAll;
        auto rq = makeBlock<NoticeBlock>();
        rq.code = code;
        // Field by field: the padding of a 64-bit build stays zero.
        rq.payload.header = {sizeof(DataRef), 1};
        rq.payload.dataSize = message.dataSize;
        rq.payload.data = message.data;
        auto rs = makeBlock<NoticeReply>();
        rs.code = code;
        rs.trailer = {sizeof(CallHeader), 1};
        core->deliveries.addHolder(message.data, id);
        plugin.ioctl(&rq, &rs);
        retain = rs.retain;
    } else if (plugin.info.takesWrites != 0 && plugin.write != nullptr
               && classMatches(plugin.info, message.flags, matchWord)) {
        auto rq = makeBlock<DeliveryBlock>();
        rq.dataSize = message.dataSize;
        rq.data = message.data;
        rq.source = message.source;
        rq.requestId = message.requestId;
        rq.flags = message.flags;
        rq.type = message.type;
        std::memcpy(rq.details, message.details, sizeof rq.details);
        auto rs = makeBlock<DeliveryReply>();
        core->deliveries.addHolder(message.data, id);
        plugin.write(&rq, &rs);
        retain = rs.retain;
    } else {
        return;
    }
    if (retain == 0)
        core->deliveries.dropHolder(message.data, id);
}
