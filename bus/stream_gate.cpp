#include "bus/stream_gate.h"

bool StreamGate::isGated(const BusMessage& message)
{
    return message.source != 0 && ORV_IS_VIDEO_FRAME(message.flags, message.type);
}

bool StreamGate::admit(const BusMessage& message, bool throttling, int32_t* refusal)
{
    pt::lock_guard guard(streamLock);
    if (ORV_IS_KEY_FRAME(message.details)) {
        streamCounters.open(message.source);
    } else {
        uint32_t* counter = streamCounters.find(message.source);
        if (counter == nullptr) {
            *refusal = PostNoStream;
            return false;
        }
        if (*counter >= maxNonKeyFrames) {
            streamCounters.close(message.source);
            *refusal = PostStreamOverrun;
            return false;
        }
        ++*counter;
    }
    if (throttling) {
        streamCounters.close(message.source);
        *refusal = PostThrottled;
        return false;
    }
    return true;
}

void StreamGate::close(uint32_t source)
{
    pt::lock_guard guard(streamLock);
    streamCounters.close(source);
}
