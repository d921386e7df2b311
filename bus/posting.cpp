// The posting operation: routes a BusMessage to release, post, cancel or
// request, and reports the outcome in PostResult.result.
#include <cstdlib>
#include <cstring>
#include <new>

#include "bus/bus.h"
#include "bus/match_words.h"

int32_t Bus::post(const BusMessage* message, PostResult* response)
{
    if (message->flags == Release) {
        if (deliveries.dropHolder(message->data, message->source))
            retirePayload(message->data);
    } else if (message->source != 0) {
        postOrdinary(*message, response);
        return 0;
    } else if (message->flags == Cancel) {
        pluginThreads.cancel(message->requestId);
    } else {
        startRequest(*message, response);
        return 0;
    }
    queueTrigger.post();
    response->result = PostAccepted;
    return 0;
}

void Bus::postOrdinary(const BusMessage& message, PostResult* response)
{
    BusMessage record = message;
    const bool gated = StreamGate::isGated(record);
    if (gated) {
        int32_t refusal = 0;
        if (!streams.admit(record, isThrottling(), &refusal)) {
            response->result = refusal;
            return;
        }
    }

    if (record.data != nullptr && record.dataSize != 0) {
        void* copy = std::malloc(record.dataSize);
        if (copy == nullptr) {
            if (gated)
                streams.close(record.source);  // restarts at its next key frame
            response->result = PostNoMemory;
            return;
        }
        std::memcpy(copy, record.data, record.dataSize);
        record.data = copy;
    } else {
        record.data = nullptr;
        record.dataSize = 0;
    }

    if (record.requestId != 0) {
        HandoffSlot* slot = pluginThreads.replySlot(record.requestId);
        if (slot == nullptr) {
            std::free(record.data);
            response->result = PostReplyRefused;
            return;
        }
        if (record.data != nullptr) {
            // Flow control: blocks while this thread's previous reply
            // payload is still held by somebody.
            slot->gate.wait();
            pluginThreads.setInFlight(slot, record.data);
        }
    }

    bool queued = false;
    bool noMemory = false;
    {
        pt::lock_guard guard(queueLock);
        if (queueOpen) {
            try {
                messageQueue.push_back(record);
                queued = true;
            } catch (const std::bad_alloc&) {
                noMemory = true;
            }
        }
    }
    if (!queued) {
        // Never reached the queue: free the copy and reopen a hand-off
        // gate that was waiting on it.
        retirePayload(record.data);
        response->result = noMemory ? PostNoMemory : PostBusStopped;
        return;
    }
    // After the lock is released, so that the woken dispatch thread does
    // not block on it at once.
    queueTrigger.post();
    response->result = PostAccepted;
}

void Bus::startRequest(const BusMessage& message, PostResult* response)
{
    pluginThreads.uncancel(message.requestId);
    const uint32_t word = requestMatchWord(message.type);
    bool started = true;
    const bool open = plugins.forEachReader([&](const PluginRecord& plugin) {
        if (classMatches(plugin.info, message.flags, word)
            && !startReadCall(plugin, message.dataSize, message.data, message.requestId))
            started = false;
    });
    queueTrigger.post();
    response->result = !open ? PostBusStopped
        : started ? PostAccepted : PostNoMemory;
}
