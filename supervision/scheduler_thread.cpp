#include "supervision/scheduler_thread.h"

#include <cstdio>
#include <limits>
#include <new>
#include <utility>

#include "bus/bus.h"
#include "supervision/memory_limit.h"
#include "supervision/memory_setting.h"
#include "supervision/notices.h"
#include "supervision/service_watch.h"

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
    setname("orv-scheduler");
    startReads();
    limit = memoryLimit(*seams.machine);
    throttlingEnabled = loadSetting();
    stats.started(throttlingEnabled, limit);
    tellStatus();

    bool first = true;
    ClockReading previous = {0, 0};
    while (!getsignaled()) {
        // Whether the wait timed out or a stop ended it, the pass runs.
        pause(100);
        const ClockReading now = seams.clock->now();
        try {
            if (reloadRequested.exchange(false))
                reload(now);
            pass(first, previous, now);
        } catch (const std::bad_alloc&) {
            // The notices catch their own failures; whatever else ran out
            // of memory, the next pass runs as usual.
            warnNoticeDropped();
        }
        // The dispatch thread's watchdog: a Write or notice IOCTL that does
        // not return is told once, after 5 s.
        bus.dispatcher().reportStalled();
        keepAlive();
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

void SchedulerThread::pass(bool first, ClockReading previous, ClockReading now)
{
    if (!first) {
        // Clamped: a jump of any size prints sanely.
        int64_t jump = now.wall - previous.wall;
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
        throttling.postState(now.wall);
    }

    if (throttlingEnabled && (first || now.wall != previous.wall))
        sample(now);
}

void SchedulerThread::sample(ClockReading now)
{
    size_t allocated = 0;
    if (seams.heap->allocatedBytes(&allocated)) {
        stats.sampled(allocated, now.wall);
        const bool wasThrottled = throttling.decision().throttled();
        throttling.update(allocated > limit, now);
        // From the "low" notice to the "ok" one.
        if (throttling.decision().throttled() != wasThrottled)
            stats.throttlingFrom(wasThrottled ? 0 : now.wall);
    }
    if (bus.isThrottling() != toldThrottling)
        tellStatus();
}

bool SchedulerThread::loadSetting()
{
    try {
        return setting.load();
    } catch (const std::bad_alloc&) {
        // As with a core.xml that cannot be read: enabled.
        warnNoticeDropped();
        return true;
    }
}

void SchedulerThread::reload(ClockReading now)
{
    const bool enabled = loadSetting();
    if (enabled == throttlingEnabled)
        return;
    throttlingEnabled = enabled;
    stats.enabledNow(enabled);
    if (enabled) {
        // As on a first pass.
        throttling.postState(now.wall);
        sample(now);
    } else {
        throttling.release(now.wall);
        stats.throttlingFrom(0);
        tellStatus();
    }
}

void SchedulerThread::keepAlive()
{
    if (seams.service == nullptr)
        return;
    const std::chrono::milliseconds interval = seams.service->aliveInterval();
    if (interval.count() <= 0)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastAlive < interval)
        return;
    // A dispatch thread stuck in a plugin for as long as the stall warning
    // waits leaves the pings out: the service manager restarts the process.
    if (bus.dispatcher().stalledCall(std::chrono::seconds(5)).stalled)
        return;
    seams.service->alive();
    lastAlive = now;
}

void SchedulerThread::tellStatus()
{
    toldThrottling = bus.isThrottling();
    if (seams.service == nullptr)
        return;
    char text[128];
    std::snprintf(text, sizeof text, "plugins loaded: %zu%s", plugins->size(),
                  toldThrottling ? "; memory low, throttling video" : "");
    seams.service->status(text);
}
