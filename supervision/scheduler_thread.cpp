#include "supervision/scheduler_thread.h"

#include <cstdio>
#include <limits>
#include <new>
#include <utility>

#include "bus/bus.h"
#include "supervision/memory_limit.h"
#include "supervision/memory_setting.h"
#include "supervision/notices.h"

SchedulerThread::SchedulerThread(Bus& bus, SharedPluginSet plugins, Notices& notices,
                                 MemorySetting& setting, const SupervisionSeams& seams,
                                 SupervisionStats* stats)
    : pt::thread(false), bus(bus), plugins(std::move(plugins)), notices(notices), setting(setting),
      seams(seams), stats(stats != nullptr ? *stats : ownStats), throttling(bus, notices) {}

SchedulerThread::~SchedulerThread()
{
    waitfor();
}

void SchedulerThread::execute()
{
    startReads();
    limit = memoryLimit(*seams.machine);
    try {
        throttlingEnabled = setting.load();
    } catch (const std::bad_alloc&) {
        // As with a core.xml that cannot be read: enabled.
        throttlingEnabled = true;
        warnNoticeDropped();
    }
    stats.started(throttlingEnabled, limit);

    bool first = true;
    int32_t previous = 0;
    while (!getsignaled()) {
        // Whether the wait timed out or a stop ended it, the pass runs.
        pause(100);
        const int32_t now = seams.clock->now();
        try {
            pass(first, previous, now);
        } catch (const std::bad_alloc&) {
            // The notices catch their own failures; whatever else ran out
            // of memory, the next pass runs as usual.
            warnNoticeDropped();
        }
        // The dispatch thread's watchdog: a Write or notice IOCTL that does
        // not return is told once, after 5 s.
        bus.dispatcher().reportStalled();
        first = false;
        previous = now;
    }
}

void SchedulerThread::startReads()
{
    for (const PluginRecord& record : *plugins)
        if (record.takesReads())
            bus.startReadCall(record, 0, nullptr, 0);
}

void SchedulerThread::pass(bool first, int32_t previous, int32_t now)
{
    if (!first) {
        // In 64 bits, then clamped: a jump of any size prints sanely.
        int64_t jump = int64_t(now) - int64_t(previous);
        if (jump > 1 || jump < -1) {
            if (jump > std::numeric_limits<int32_t>::max())
                jump = std::numeric_limits<int32_t>::max();
            if (jump < std::numeric_limits<int32_t>::min())
                jump = std::numeric_limits<int32_t>::min();
            char text[64];
            std::snprintf(text, sizeof text, "system time changed by %d seconds", int(jump));
            stats.clockJumped();
            notices.postText(text);
        }
    } else if (throttlingEnabled) {
        throttling.postState(now);
    }

    if (throttlingEnabled && (first || now != previous)) {
        size_t allocated = 0;
        if (seams.heap->allocatedBytes(&allocated)) {
            stats.sampled(allocated, now);
            const bool wasThrottled = throttling.decision().throttled();
            throttling.update(allocated > limit, now);
            // From the "low" notice to the "ok" one.
            if (throttling.decision().throttled() != wasThrottled)
                stats.throttlingFrom(wasThrottled ? 0 : now);
        }
    }
}
