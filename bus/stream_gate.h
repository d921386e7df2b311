// StreamGate: the video-stream gate of the posting path. Per source, a
// stream opens with a key frame and admits at most 766 non-key frames after
// each key frame; a refused frame closes its source's stream until the next
// key frame. Any thread; `streamLock` guards the counters (and the counts
// of refusals), is taken alone and only for the counter update.
#pragma once

#include <cstdint>

#include "bus/stream_table.h"
#include "orvplugin.h"
#include "pt/mutex.h"

class StreamGate {
public:
    // After each key frame a source may send this many non-key frames.
    static constexpr uint32_t maxNonKeyFrames = ORV_MAX_NON_KEY_FRAMES;

    // True for a frame the gate governs: a video frame (class bit 0x01 and
    // the video type bit) from a nonzero source.
    static bool isGated(const BusMessage& message);

    // Admits a gated frame, or refuses it with PostNoStream,
    // PostStreamOverrun or (while `throttling`) PostThrottled in *refusal.
    bool admit(const BusMessage& message, bool throttling, int32_t* refusal)
        EXCLUDES(streamLock);
    // Closes a source's stream: it reopens at its next key frame.
    void close(uint32_t source) EXCLUDES(streamLock);

    // Streams open now, and the frames refused so far by reason.
    struct Figures {
        size_t open = 0;
        uint64_t noKey = 0;      // PostNoStream
        uint64_t overrun = 0;    // PostStreamOverrun
        uint64_t throttled = 0;  // PostThrottled
    };
    Figures figures() EXCLUDES(streamLock);

private:
    pt::mutex streamLock;
    // source -> non-key frames since its last key frame
    StreamTable streamCounters GUARDED_BY(streamLock);
    uint64_t refusedNoKey GUARDED_BY(streamLock) = 0;
    uint64_t refusedOverrun GUARDED_BY(streamLock) = 0;
    uint64_t refusedThrottled GUARDED_BY(streamLock) = 0;
};
