// BacklogMonitor: the bus's queue in numbers (messages and payload bytes
// waiting for the dispatch thread) and when to warn about it: at 10,000
// queued messages or 256 MiB of queued payload, whichever comes first, at
// most once every 10 s, and once more ("cleared") when the queue has
// drained after a warning; and what it has seen in all. Not locked: the
// bus calls it under its queue lock, so a post pays for its totals with
// no more than a compare (the totals of what left the queue are counted a
// batch at a time).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

class BacklogMonitor {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr size_t warnMessages = 10000;
    static constexpr uint64_t warnBytes = 256ull << 20;
    static constexpr Clock::duration warnInterval = std::chrono::seconds(10);

    // A message joined the queue. True when a backlog warning is due now.
    // The clock is read only past a threshold.
    bool queued(uint64_t bytes)
    {
        ++messages;
        payloadBytes += bytes;
        if (messages > peak)
            peak = messages;
        if (messages < warnMessages && payloadBytes < warnBytes)
            return false;
        const Clock::time_point now = Clock::now();
        if (warned && now - lastWarning < warnInterval)
            return false;
        warned = true;
        lastWarning = now;
        ++warnings;
        return true;
    }
    // Messages left the queue. True when the queue is empty again after a
    // warning: time to say the backlog is cleared.
    // A dispatch thread the stop gave up on may come back after the
    // discard counted its messages: none is taken out twice.
    bool taken(size_t count, uint64_t bytes)
    {
        count = std::min(count, messages);
        bytes = std::min(bytes, payloadBytes);
        messages -= count;
        payloadBytes -= bytes;
        delivered += count;
        deliveredBytes += bytes;
        if (messages != 0 || !warned)
            return false;
        warned = false;
        return true;
    }
    // The queue was emptied at once (the stop's discard).
    void cleared()
    {
        discarded += messages;
        discardedBytes += payloadBytes;
        messages = 0;
        payloadBytes = 0;
        warned = false;
    }

    size_t queuedMessages() const { return messages; }
    uint64_t queuedBytes() const { return payloadBytes; }

    // What the queue has seen since it was made.
    struct Totals {
        uint64_t posted = 0;       // messages queued
        uint64_t postedBytes = 0;  // their payload bytes
        uint64_t delivered = 0;    // messages dispatched
        uint64_t warnings = 0;     // backlog warnings due
        size_t peak = 0;           // the most queued at once
    };
    Totals totals() const
    {
        Totals t;
        t.posted = delivered + discarded + messages;
        t.postedBytes = deliveredBytes + discardedBytes + payloadBytes;
        t.delivered = delivered;
        t.warnings = warnings;
        t.peak = peak;
        return t;
    }

private:
    size_t messages = 0;
    uint64_t payloadBytes = 0;
    bool warned = false;
    Clock::time_point lastWarning{};
    size_t peak = 0;
    uint64_t warnings = 0;
    uint64_t delivered = 0, deliveredBytes = 0;
    uint64_t discarded = 0, discardedBytes = 0;
};
