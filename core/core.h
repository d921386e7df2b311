// Core: the one central object of the process and the composition root.
//
// It owns the bus (with its dispatcher), the plugin host, the
// supervision's parts (the core's notices, the memory setting) and the
// scheduler thread, and brings them up and down in order. The application
// constructs it on the main thread, calls start(), later stop(), and
// destroys it. start(), stop(), construction and destruction run on the
// main thread; plugins reach the bus through CoreCallback (see
// core/core_callback.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <wx/filename.h>

#include "bus/bus.h"
#include "core/plugin_host.h"
#include "supervision/memory_setting.h"
#include "supervision/notices.h"
#include "supervision/seams.h"
#include "supervision/supervision_stats.h"

struct OrvStats;

class SchedulerThread;

class Core {
public:
    // `exePath`: the executable, absolute; plugins/ and core.xml lie beside
    // it. `seams`: the clock, machine facts and heap sample that the
    // supervision uses (the real ones unless a test gives fakes).
    explicit Core(const wxFileName& exePath, const SupervisionSeams& seams = SupervisionSeams());
    // stop() must have run, or start() never ran; a core whose threads are
    // still alive (hasLiveCallThreads) must not be destroyed.
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Loads and opens the plugins and starts the service threads. False
    // when a service thread could not be started: everything started is
    // stopped again, the plugins closed and unloaded.
    bool start();
    // Stops the service threads, closes and unloads the plugins, discards
    // what is still queued. Safe on a core never started, and twice.
    void stop();

    // Reads core.xml's memory setting again (the scheduler does it on its
    // next pass); nothing while the core is not running.
    void reloadSettings();

    // The bus, for the components that speak on it or watch it.
    Bus& messageBus() { return bus; }

    // True while a plugin call thread is still alive, or the dispatch
    // thread left behind in a plugin at stop has not come back: such a
    // core must be left to the process's exit instead of being destroyed.
    bool hasLiveCallThreads() { return bus.dispatcher().leftBehind() || bus.hasLiveCalls(); }

    // The statistics now (all of `out` but its header; see
    // include/orvstats.h). Any thread; throws std::bad_alloc.
    void statistics(OrvStats& out);

    // How long stop waits for a plugin call that does not return, and in
    // all for call threads to leave their plugins.
    void setCallDrainTimeout(int milliseconds) { callDrainTimeout = milliseconds; }

private:
    void stopSchedulerThread();

    Bus bus;
    PluginHost host;
    Notices notices{bus};
    MemorySetting memorySetting;
    const SupervisionSeams seams;
    std::unique_ptr<SchedulerThread> schedulerThread;
    wxFileName exePath;
    int callDrainTimeout = 5000;
    SupervisionStats supervisionStats;
    // When the last start began: steady-clock nanoseconds and seconds since
    // the epoch (0 before the first start); read by any thread.
    std::atomic<int64_t> startedSteadyNs{0};
    std::atomic<int64_t> startedAt{0};
};
