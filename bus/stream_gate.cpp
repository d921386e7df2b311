/*
 * Gates video frames per source: admit opens a counter on each key frame and counts non-key
 * frames, refusing a frame with no open stream or one past maxNonKeyFrames. Overrun and throttling
 * also close the stream. close and figures take the same lock, so the figures agree with the
 * table.
 */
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
            ++refusedNoKey;
            return false;
        }
        // The counter is 0 just after a key frame, so once maxNonKeyFrames non-key frames have
        // been admitted, the next one finds the counter at the limit and is refused.
        if (*counter >= maxNonKeyFrames) {
            streamCounters.close(message.source);
            *refusal = PostStreamOverrun;
            ++refusedOverrun;
            return false;
        }
        ++*counter;
    }
    // This check comes after the counter update, so while throttling even a key frame is refused,
    // and the stream it just opened is closed again.
    if (throttling) {
        streamCounters.close(message.source);
        *refusal = PostThrottled;
        ++refusedThrottled;
        return false;
    }
    return true;
}

void StreamGate::close(uint32_t source)
{
    pt::lock_guard guard(streamLock);
    streamCounters.close(source);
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
