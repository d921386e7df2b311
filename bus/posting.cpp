// The posting operation behind CoreCallback: routes a BusMessage to release,
// post, cancel or request, and reports the outcome in PostResult.result.
#include <cstdlib>
#include <cstring>
#include <new>

#include "bus/match_words.h"
#include "bus/plugin_thread.h"
#include "core/core.h"

namespace {

// After each key frame a source may send this many non-key frames.
constexpr uint32_t maxNonKeyFrames = 766;

bool isGatedVideoFrame(const BusMessage& message)
{
    return message.source != 0 && (message.flags & 0x01u) != 0
        && (message.type & ORV_VIDEO_TYPE_BIT) != 0;
}

}  // namespace

extern "C" int32_t CoreCallback(void* message, void* response)
{
    return theCore->post(static_cast<const BusMessage*>(message),
                         static_cast<PostResult*>(response));
}

int32_t Core::post(const BusMessage* message, PostResult* response)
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
    postTrigger();
    response->result = PostAccepted;
    return 0;
}

void Core::postTrigger()
{
    // Under queueLock: stop deletes the trigger, and late posts must not
    // touch it afterwards.
    std::lock_guard<std::mutex> guard(queueLock);
    if (queueTrigger != nullptr)
        queueTrigger->post();
}

bool Core::admitVideoFrame(const BusMessage& message, int32_t* refusal)
{
    std::lock_guard<std::mutex> guard(streamLock);
    auto stream = streamCounters.find(message.source);
    if (message.details[ORV_KEYFRAME_INDEX] == 1) {
        if (stream == streamCounters.end())
            stream = streamCounters.emplace(message.source, 0).first;
        else
            stream->second = 0;
    } else if (stream == streamCounters.end()) {
        *refusal = PostNoStream;
        return false;
    } else if (stream->second >= maxNonKeyFrames) {
        streamCounters.erase(stream);
        *refusal = PostStreamOverrun;
        return false;
    } else {
        ++stream->second;
    }
    if (isThrottling()) {
        streamCounters.erase(stream);
        *refusal = PostThrottled;
        return false;
    }
    return true;
}

void Core::closeStream(uint32_t source)
{
    std::lock_guard<std::mutex> guard(streamLock);
    streamCounters.erase(source);
}

void Core::postOrdinary(const BusMessage& message, PostResult* response)
{
    BusMessage record = message;
    const bool gated = isGatedVideoFrame(record);
    if (gated) {
        int32_t refusal = 0;
        if (!admitVideoFrame(record, &refusal)) {
            response->result = refusal;
            return;
        }
    }

    if (record.data != nullptr && record.dataSize != 0) {
        void* copy = std::malloc(record.dataSize);
        if (copy == nullptr) {
            if (gated)
                closeStream(record.source);  // restarts at its next key frame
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
        std::lock_guard<std::mutex> guard(queueLock);
        if (queueOpen) {
            try {
                messageQueue.push_back(record);
                queued = true;
                queueTrigger->post();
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
    response->result = PostAccepted;
}

void Core::startRequest(const BusMessage& message, PostResult* response)
{
    pluginThreads.uncancel(message.requestId);
    const uint32_t word = requestMatchWord(message.type);
    bool started = true;
    bool open = true;
    {
        std::shared_lock<std::shared_mutex> guard(tableLock);
        open = requestsOpen;
        if (open) {
            for (const PluginRecord& plugin : plugins) {
                if (plugin.library == nullptr || plugin.info.takesReads == 0
                    || plugin.read == nullptr
                    || !classMatches(plugin.info, message.flags, word))
                    continue;
                if (startReadCall(this, plugin, message.dataSize, message.data,
                                  message.requestId) == nullptr)
                    started = false;
            }
        }
    }
    postTrigger();
    response->result = !open ? PostBusStopped
        : started ? PostAccepted : PostNoMemory;
}

void Core::retirePayload(void* data)
{
    if (data == nullptr)
        return;
    // Gates first: once freed, the address may come back from the allocator
    // as another thread's new reply payload.
    pluginThreads.reopenSlots(data);
    std::free(data);
}
