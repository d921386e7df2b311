// The dispatch side of the bus: every queued message offered, in arrival
// order, to every plugin in table order.
#include <cstring>

#include "bus/bus.h"
#include "bus/call_blocks.h"
#include "bus/match_words.h"

void Bus::drain()
{
    pt::unique_lock guard(queueLock);
    while (!messageQueue.empty()) {
        BusMessage message = messageQueue.front();
        messageQueue.pop_front();
        guard.unlock();
        dispatch(message);
        guard.lock();
    }
}

void Bus::dispatch(const BusMessage& message)
{
    const uint32_t word = dispatchMatchWord(message.type);
    // The core's own hold keeps the payload alive while it is offered
    // around, even if a receiver releases it from inside its own call.
    deliveries.addHolder(message.data, ORV_CORE_ID);
    for (const PluginRecord& plugin : plugins.records())
        if (plugin.library)
            deliver(plugin, message, word);
    if (deliveries.dropHolder(message.data, ORV_CORE_ID))
        retirePayload(message.data);
}

void Bus::deliver(const PluginRecord& plugin, const BusMessage& message,
                  uint32_t matchWord)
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
        deliveries.addHolder(message.data, id);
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
        deliveries.addHolder(message.data, id);
        plugin.write(&rq, &rs);
        retain = rs.retain;
    } else {
        return;
    }
    if (retain == 0)
        deliveries.dropHolder(message.data, id);
}
