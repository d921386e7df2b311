// PluginWorld: a temporary installation for one test: a folder holding
// "orvserver" (only its path is used) and plugins/, into which the test
// copies fixture plugins under names of its choosing. Each fixture forwards
// its calls here: the world records every call (plugin, entry point,
// thread, the bytes of the request and of the response as the core sent
// them) and runs the behaviour the test gave that plugin.
//
// The core speaks on the bus too (the module report, its memory setting and
// memory state, text notices) and starts a start-up Read of every plugin
// that takes reads. Those calls are journalled like every other call but
// marked `fromCore`, and answered by default (0, nothing kept) unless the
// plugin's Behaviour asks for them (`seesCoreCalls`); calls() and the
// helpers built on it leave them out, so that a test about what plugins
// send each other is not thrown by the core's own traffic. allCalls() has
// them. A start-up Read looks exactly like a request without payload or ID:
// a test that posts one sets `seesCoreCalls` and reads allCalls().
//
// One world at a time per test process. Handlers run on whatever thread
// the core calls the plugin on.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <wx/filename.h>
#include <wx/log.h>

#include "orvplugin.h"

struct CallRecord {
    std::string plugin;   // file name
    std::string entry;    // "Load", "Open", ...
    pthread_t thread;
    std::vector<uint8_t> request;   // header.size bytes, as sent
    std::vector<uint8_t> response;  // header.size bytes, as sent
    // The payload of a Write, an IOCTL notice (codes 2 and 3) or a Read, as
    // the plugin saw it during the call; empty for other calls.
    std::vector<uint8_t> payload;
    // A Write from the core's identity, an IOCTL notice carrying one of the
    // core's documents, or a Read without payload or request ID (the
    // start-up Read).
    bool fromCore = false;
    std::string text() const { return std::string(payload.begin(), payload.end()); }
};

class PluginWorld {
public:
    using Handler = std::function<int32_t(void* request, void* response)>;

    struct Behaviour {
        PluginInfo info{};       // what Load reports (header left as sent)
        int32_t loadResult = 0;
        std::map<std::string, Handler> handlers;  // replaces the default
        bool seesCoreCalls = false;  // the handlers get the core's calls too
    };

    PluginWorld();
    ~PluginWorld();
    PluginWorld(const PluginWorld&) = delete;
    PluginWorld& operator=(const PluginWorld&) = delete;

    static PluginWorld* current();

    std::string dir() const { return root; }
    std::string pluginDir() const { return root + "/plugins"; }
    wxFileName exePath() const { return wxFileName(root + "/orvserver"); }

    // Copies fixtures/<fixture>.so to plugins/<name> and gives it `id`.
    Behaviour& add(const std::string& name, uint32_t id,
                   const std::string& fixture = "recorder");
    Behaviour& behaviour(const std::string& name);
    // Writes a file of the given bytes into plugins/.
    void writeFile(const std::string& name, const std::string& bytes);
    // The names in plugins/ in the order in which the directory yields
    // them (not sorted), restricted to `names`.
    std::vector<std::string> listed(const std::vector<std::string>& names) const;
    // True while plugins/<name> (a symbolic link: its target) is mapped
    // into this process, i.e. while its library is loaded.
    bool mapped(const std::string& name) const;

    // Every call but the deliveries of the core's own messages.
    std::vector<CallRecord> calls();
    // Every call.
    std::vector<CallRecord> allCalls();
    // Plugin names in call order, for one entry point.
    std::vector<std::string> sequence(const std::string& entry);
    // Entry points in call order, for one plugin.
    std::vector<std::string> entriesOf(const std::string& plugin);
    // Waits (generously bounded) until `done` holds; true if it did.
    bool waitFor(const std::function<bool()>& done, int milliseconds = 20000);
    // Wakes waitFor after a handler changed state of its own.
    void notify();
    // Like waitFor, for conditions that change without a plugin call (core
    // state): `done` is also checked again every few milliseconds.
    bool waitUntil(const std::function<bool()>& done, int milliseconds = 20000);

    int32_t handle(const char* plugin, const char* entry, void* request, void* response);

private:
    std::string root;
    std::mutex lock;
    std::condition_variable changed;
    uint64_t generation = 0;  // under lock: bumped by every change waitFor heeds
    std::map<std::string, Behaviour> behaviours;
    std::vector<CallRecord> journal;
};

// For a Load handler: reports `info` in Load's response, keeping the header
// that the core sent.
void reportInfo(void* response, const PluginInfo& info);

// Posts through the core's callback; returns PostResult.result.
int32_t postMessage(const BusMessage& message);
BusMessage makeMessage(uint32_t source, uint32_t flags, uint32_t type = 0,
                       const void* data = nullptr, uint32_t dataSize = 0,
                       uint32_t requestId = 0);

// Captures the framework's log records while it lives (installed and
// removed on the main thread; records may come from any thread).
class LogCapture : public wxLog {
public:
    LogCapture();
    ~LogCapture() override;
    std::vector<std::string> errors() const { return byLevel(wxLOG_Error); }
    std::vector<std::string> warnings() const { return byLevel(wxLOG_Warning); }
    std::vector<std::string> all() const;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    std::vector<std::string> byLevel(wxLogLevel level) const;
    wxLog* previous;
    mutable std::mutex recordsLock;
    std::vector<std::pair<wxLogLevel, std::string>> records;  // under recordsLock
};
