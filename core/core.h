// Core: the one central object of the process.
//
// It owns the plugin table, the message queue and its trigger, the two
// service threads and the bus bookkeeping. The application constructs it on
// the main thread, calls start(), later stop(), and destroys it. start(),
// stop(), construction and destruction run on the main thread; post() runs
// on any thread (plugins reach it through CoreCallback).
//
// Locks, each taken alone and never while a plugin runs:
//  - queueLock: messageQueue, queueTrigger (the pointer) and queueOpen;
//  - tableLock: held shared by the request path while it walks `plugins`,
//    exclusively by the main thread while it changes the table; the
//    dispatch and scheduler threads read the table without it, since it
//    changes only before they start and after they have stopped;
//  - streamLock: streamCounters;
//  - deliveries and pluginThreads carry their own locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <wx/filename.h>

#include "orvplugin.h"
#include "bus/call_registry.h"
#include "bus/delivery_tracking.h"
#include "core/plugin_record.h"
#include "pt/trigger.h"

class EventHandlerThread;
class SchedulerThread;

class Core {
public:
    explicit Core(const wxFileName& exePath);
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

    // The posting operation behind CoreCallback; any thread. Writes
    // response->result only. Returns 0.
    int32_t post(const BusMessage* message, PostResult* response);

    // Frees a payload that nobody holds any more, after reopening the
    // hand-off gates that wait on it.
    void retirePayload(void* data);

    // True while a plugin call thread is still alive (one whose plugin did
    // not return in time at stop keeps the core alive).
    bool hasLiveCallThreads() { return pluginThreads.hasLiveCalls(); }

    // How long stop waits, in all, for call threads to leave their plugins.
    void setCallDrainTimeout(int milliseconds) { callDrainTimeout = milliseconds; }

    bool isThrottling() const { return throttling.load(std::memory_order_relaxed); }

    // Plugin host steps (main thread).
    bool loadPlugins();
    void openPlugins();
    void closePlugins();
    void unloadPlugins();

private:
    friend class EventHandlerThread;

    void stopSchedulerThread();
    void stopEventThread();
    void closeBus();
    void discardQueue();
    void releaseHeldPayloads();
    void postTrigger();
    void startRequest(const BusMessage& message, PostResult* response);
    void postOrdinary(const BusMessage& message, PostResult* response);
    bool admitVideoFrame(const BusMessage& message, int32_t* refusal);
    void closeStream(uint32_t source);

    std::mutex queueLock;
    pt::trigger* queueTrigger = nullptr;    // owned; under queueLock
    std::vector<PluginRecord> plugins;      // changed under tableLock (exclusive)
    EventHandlerThread* eventThread = nullptr;
    SchedulerThread* schedulerThread = nullptr;
    std::deque<BusMessage> messageQueue;    // under queueLock
    bool queueOpen = false;                 // under queueLock: posts are queued
public:
    DeliveryTracking deliveries;
    CallRegistry pluginThreads;
private:
    std::mutex streamLock;
    std::map<uint32_t, uint32_t> streamCounters;  // under streamLock
    std::shared_mutex tableLock;
    bool requestsOpen = false;              // under tableLock: requests start calls
    wxFileName exePath;
    std::atomic<bool> throttling{false};    // written by the scheduler only
    int32_t throttleSince = 0;
    int callDrainTimeout = 5000;
    CallRegistry::Clock::time_point callsDeadline{};

    friend class CoreTestAccess;
};

// The one core of the process, set by the Core constructor.
extern Core* theCore;

// The callback handed to every plugin in its LoadRequest: posts `message`
// (a BusMessage) on theCore's bus and fills `response` (a PostResult).
extern "C" int32_t CoreCallback(void* message, void* response);
