// BacklogMonitor: the bus's queue in numbers (messages and payload bytes
// waiting for the dispatch thread) and when to warn about it: at 10,000
// queued messages or 256 MiB of queued payload, whichever comes first, at
// most once every 10 s, and once more ("cleared") when the queue has
// drained after a warning. Not locked: the bus calls it under its queue
// lock.
#pragma once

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
        if (messages < warnMessages && payloadBytes < warnBytes)
            return false;
        const Clock::time_point now = Clock::now();
        if (warned && now - lastWarning < warnInterval)
            return false;
        warned = true;
        lastWarning = now;
        return true;
    }
    // Messages left the queue. True when the queue is empty again after a
    // warning: time to say the backlog is cleared.
    bool taken(size_t count, uint64_t bytes)
    {
        messages -= count;
        payloadBytes -= bytes;
        if (messages != 0 || !warned)
            return false;
        warned = false;
        return true;
    }
    // The queue was emptied at once (the stop's discard).
    void cleared()
    {
        messages = 0;
        payloadBytes = 0;
        warned = false;
    }

    size_t queuedMessages() const { return messages; }
    uint64_t queuedBytes() const { return payloadBytes; }

private:
    size_t messages = 0;
    uint64_t payloadBytes = 0;
    bool warned = false;
    Clock::time_point lastWarning{};
};
