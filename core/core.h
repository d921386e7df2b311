// Core: the one central object of the process and the composition root.
//
// It owns the plugin table, the bus, the supervision's parts (the core's
// notices, the memory setting) and the two service threads, and brings
// them up and down in order. The application constructs it on the main
// thread, calls start(), later stop(), and destroys it. start(), stop(),
// construction and destruction run on the main thread; post() runs on any
// thread (plugins reach it through CoreCallback).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <wx/filename.h>

#include "bus/bus.h"
#include "bus/plugin_table.h"
#include "orvplugin.h"
#include "supervision/memory_setting.h"
#include "supervision/notices.h"
#include "supervision/seams.h"

class EventHandlerThread;
class SchedulerThread;

class Core {
public:
    // `exePath`: the executable, absolute; plugins/ and core.xml lie beside
    // it. `seams`: the clock, machine facts and heap sample that the
    // supervision uses (the real ones unless a test gives fakes).
    explicit Core(const wxFileName& exePath, const SupervisionSeams& seams = SupervisionSeams());
    // stop() must have run, or start() never ran; a core whose call threads
    // are still alive (hasLiveCallThreads) must not be destroyed.
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Loads and opens the plugins and starts the service threads.
    bool start();
    // Stops the service threads, closes and unloads the plugins, discards
    // what is still queued. Safe on a core never started, and twice.
    void stop();

    // The posting operation behind CoreCallback; any thread.
    int32_t post(const BusMessage* message, PostResult* response)
    {
        return bus.post(message, response);
    }

    // The bus, for the components that speak on it or watch it.
    Bus& messageBus() { return bus; }

    // True while a plugin call thread is still alive, or the dispatch
    // thread was left behind in a plugin at stop: such a core must be left
    // to the process's exit instead of being destroyed.
    bool hasLiveCallThreads() { return dispatchAbandoned || bus.hasLiveCalls(); }

    // How long stop waits, in all, for call threads to leave their plugins.
    void setCallDrainTimeout(int milliseconds) { callDrainTimeout = milliseconds; }

    bool isThrottling() const { return bus.isThrottling(); }

    // Plugin host steps (main thread).
    bool loadPlugins();
    void openPlugins();
    // Posts the module status report; before the dispatch thread starts.
    bool publishModules();
    void closePlugins();
    void unloadPlugins();

    // The core's own voice (any thread; see supervision/notices.h).
    void postDocument(const TiXmlDocument& document, uint32_t flags)
    {
        notices.postDocument(document, flags);
    }
    void postText(const std::string& text) { notices.postText(text); }
    // The memory setting in core.xml (see supervision/memory_setting.h); the
    // scheduler thread loads it at its start.
    bool loadMemorySetting() { return memorySetting.load(); }
    bool saveMemorySetting(bool enabled) { return memorySetting.save(enabled); }
    // Posts the memory state document: throttling in force now, and `time`.
    void postMemoryState(int32_t time);

private:
    void startSchedulerThread();
    void stopSchedulerThread();
    void stopEventThread();

    PluginTable plugins;
    Bus bus{plugins};
    Notices notices{bus};
    MemorySetting memorySetting;
    const SupervisionSeams seams;
    std::unique_ptr<EventHandlerThread> eventThread;
    std::unique_ptr<SchedulerThread> schedulerThread;
    wxFileName exePath;
    int callDrainTimeout = 5000;
    bool dispatchAbandoned = false;  // main thread
    Bus::Clock::time_point callsDeadline{};
};

// The one core of the process, set by the Core constructor and cleared by
// its destructor.
extern std::atomic<Core*> theCore;

// The callback handed to every plugin in its LoadRequest: posts `message`
// (a BusMessage) on theCore's bus and fills `response` (a PostResult).
// Nothing thrown inside crosses it; once the core is gone it answers 2
// (a plugin's own thread may outlive the core when its library stays
// mapped after a call that never returned).
extern "C" int32_t CoreCallback(void* message, void* response);
