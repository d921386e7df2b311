// The posting operation: routes a BusMessage to release, post, cancel or
// request, and reports the outcome in PostResult.result.
#include <cstdlib>
#include <cstring>
#include <new>

#include "bus/bus.h"
#include "bus/match_words.h"
#include "pt/fallible_alloc.h"

int32_t Bus::post(const BusMessage* message, PostResult* response)
{
    if (message == nullptr) {
        if (response != nullptr)
            response->result = PostNoMemory;
        return 0;
    }
    // A caller that does not want the result still gets its post.
    PostResult unread;
    if (response == nullptr)
        response = &unread;

    try {
        if (message->flags == Release) {
            // The core's own holds are its own: a Release in its name removes
            // nothing, or a plugin could free a payload under the dispatch.
            bool released = false;
            if (message->source != ORV_CORE_ID
                && deliveries.dropHolder(message->data, message->source, &released))
                retirePayload(pluginThreads, message->data);
            if (released)
                pluginThreads.counters().add(message->source, PluginCounters::Releases);
        } else if (message->source != 0) {
            postOrdinary(*message, response);
            if (response->result != PostAccepted)
                pluginThreads.counters().refused(message->source, response->result);
            return 0;
        } else if (message->flags == Cancel) {
            pluginThreads.cancel(message->requestId);
        } else {
            startRequest(*message, response);
            return 0;
        }
    } catch (const std::bad_alloc&) {
        // Every step that allocates leaves the bus as it found it when the
        // allocation fails; the poster learns that nothing was done.
        response->result = PostNoMemory;
        if (message->source != 0 && message->flags != Release)
            pluginThreads.counters().refused(message->source, PostNoMemory);
        return 0;
    }
    // A Release or a Cancel queues nothing: the dispatch thread sleeps on.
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
        void* copy = pt::tryalloc(record.dataSize);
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

    // An admitted frame that is refused from here on closes its stream, as
    // when its copy fails: the receivers must not decode on without it.
    if (record.requestId != 0) {
        HandoffSlot* slot = pluginThreads.replySlot(record.requestId);
        if (slot == nullptr) {
            if (gated)
                streams.close(record.source);
            std::free(record.data);
            response->result = PostReplyRefused;
            return;
        }
        if (record.data != nullptr) {
            // Flow control: blocks while this thread's previous reply
            // payload is still held by somebody.
            slot->gate.wait();
            if (!pluginThreads.setInFlight(slot, record.data)) {
                slot->gate.post();
                if (gated)
                    streams.close(record.source);
                std::free(record.data);
                response->result = PostNoMemory;
                return;
            }
        }
    }

    const MessageQueue::Pushed pushed = queue.push(record);
    if (pushed.warn)
        warnBacklog(pushed.messages, pushed.bytes);
    if (pushed.outcome != MessageQueue::Queued) {
        // Never reached the queue: free the copy and reopen a hand-off
        // gate that was waiting on it.
        const bool noMemory = pushed.outcome == MessageQueue::NoMemory;
        if (gated && noMemory)
            streams.close(record.source);
        retirePayload(pluginThreads, record.data);
        response->result = noMemory ? PostNoMemory : PostBusStopped;
        return;
    }
    response->result = PostAccepted;
}

void Bus::startRequest(const BusMessage& message, PostResult* response)
{
    pluginThreads.uncancel(message.requestId);
    bool open = true;
    bool started = true;
    switch (heldRequests.offer(message)) {
    case HeldRequests::Held:
        break;
    case HeldRequests::NoMemory:
        started = false;
        break;
    case HeldRequests::NotHolding:
        started = startReads(message, &open);
        break;
    }
    response->result = !open ? PostBusStopped
        : started ? PostAccepted : PostNoMemory;
}

bool Bus::startReads(const BusMessage& request, bool* open)
{
    const uint32_t word = requestMatchWord(request.type);
    bool started = true;
    *open = readers.forEachReader([&](const PluginRecord& plugin) {
        if (classMatches(plugin.info, request.flags, word)
            && !startReadCall(plugin, request.dataSize, request.data, request.requestId))
            started = false;
    });
    return started;
}
