#include "bus/stream_gate.h"

bool StreamGate::isGated(const BusMessage& message)
{
    return message.source != 0 && ORV_IS_VIDEO_FRAME(message.flags, message.type);
}

bool StreamGate::admit(const BusMessage& message, bool throttling, int32_t* refusal)
{
    pt::lock_guard guard(streamLock);
    auto stream = streamCounters.find(message.source);
    if (ORV_IS_KEY_FRAME(message.details)) {
        if (stream == streamCounters.end())
            stream = streamCounters.emplace(message.source, 0).first;
        else
            stream->second = 0;
    } else if (stream == streamCounters.end()) {
        *refusal = PostNoStream;
        ++refusedNoKey;
        return false;
    } else if (stream->second >= maxNonKeyFrames) {
        streamCounters.erase(stream);
        *refusal = PostStreamOverrun;
        ++refusedOverrun;
        return false;
    } else {
        ++stream->second;
    }
    if (throttling) {
        streamCounters.erase(stream);
        *refusal = PostThrottled;
        ++refusedThrottled;
        return false;
    }
    return true;
}

void StreamGate::close(uint32_t source)
{
    pt::lock_guard guard(streamLock);
    streamCounters.erase(source);
}

StreamGate::Figures StreamGate::figures()
{
    pt::lock_guard guard(streamLock);
    Figures f;
    f.open = streamCounters.size();
    f.noKey = refusedNoKey;
    f.overrun = refusedOverrun;
    f.throttled = refusedThrottled;
    return f;
}
