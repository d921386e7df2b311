// SchedulerThread: the core's supervision thread. Owned by the Core, which
// starts it last at start (after the dispatch thread) and stops it first at
// stop (signal, wait for `finished`, delete; the destructor joins).
//
// At its start it starts the start-up Read call of every plugin that takes
// reads (no payload, request 0; not awaited), works out the memory limit,
// and loads the memory setting (which rewrites core.xml and posts the
// setting). Then, until signalled, one pass every 100 ms:
//  - the wall clock is read; when it moved by more than one second since
//    the previous pass it posts "system time changed by %d seconds";
//  - on the first pass, with throttling enabled, it posts the memory state
//    document (throttling 0, the first reading);
//  - with throttling enabled, on the first pass and whenever the clock
//    shows another second, it samples the allocator once and feeds the
//    throttling decision (over when the allocated bytes exceed the limit);
//  - it asks the bus whether the dispatch thread has been stuck in one
//    plugin call for 5 s, which the dispatcher then logs once;
//  - with a service manager watching (seams.service), it tells it that the
//    core is alive once per its interval, unless the dispatch thread is
//    stuck in a plugin call; and it gives it a status line at the start
//    (the plugins loaded) and when throttling turns on or off.
// After reloadSetting() (any thread; the SIGHUP of the service) the next
// pass reads core.xml again as at the start: a setting turned off releases
// throttling (the plugins are told as when memory recovers), one turned on
// starts as on the first pass.
// A stop never cuts a pass short: the pass whose wait it ended completes.
// When memory runs out in a step, the notice it was making is dropped with
// a warning and the thread goes on (a setting that cannot be loaded counts
// as enabled, as for an unreadable core.xml).
//
// It shares the run's plugin set, which does not change once built. It is the only writer of the
// bus's throttling flag while it runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "bus/plugin_set.h"
#include "pt/thread.h"
#include "supervision/memory_throttling.h"
#include "supervision/seams.h"
#include "supervision/supervision_stats.h"

class Bus;
class MemorySetting;
class Notices;

class SchedulerThread : public pt::thread {
public:
    // Everything but the plugin set (shared) is borrowed and must outlive
    // the thread.
    // `stats` (optional) is told what the thread sees.
    SchedulerThread(Bus& bus, SharedPluginSet plugins, Notices& notices,
                    MemorySetting& setting, const SupervisionSeams& seams,
                    SupervisionStats* stats = nullptr);
    ~SchedulerThread() override;

    // Any thread: core.xml is read again on the next pass.
    void reloadSetting() { reloadRequested.store(true); }

protected:
    void execute() override;
    void cleanup() override {}

private:
    void startReads();
    // One pass after the wait: `first` on the first pass, `previous` the
    // reading of the pass before.
    void pass(bool first, ClockReading previous, ClockReading now);
    // The setting, read (core.xml rewritten, the setting posted); enabled
    // when memory runs out.
    bool loadSetting();
    void reload(ClockReading now);
    void sample(ClockReading now);
    // The service manager's part of a pass.
    void keepAlive();
    void tellStatus();

    Bus& bus;
    const SharedPluginSet plugins;
    Notices& notices;
    MemorySetting& setting;
    const SupervisionSeams seams;
    SupervisionStats ownStats;  // when none was given
    SupervisionStats& stats;
    MemoryThrottling throttling;
    // Set at the thread's start, then read by its passes only.
    uint32_t limit = 0;
    bool throttlingEnabled = false;
    std::atomic<bool> reloadRequested{false};
    // When the service manager was last told that the core is alive.
    std::chrono::steady_clock::time_point lastAlive{};
    bool toldThrottling = false;  // the throttling of the last status line
};
