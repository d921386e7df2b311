// StatusServer: the status plugin at work. A sampler thread reads the
// core's statistics once a second (orvReadStatistics) and keeps the last
// one rendered and an hour of history; an HTTP server (libmicrohttpd, its
// own thread) answers from what the sampler keeps, so that no client ever
// makes the core do more than one look a second, and the bus never waits
// on a client (the plugin takes no bus messages at all).
//
// Routes, GET (and HEAD) only; anything else 404 or 405:
//   /              the status page (plots of the last hour, the plugins)
//   /chart.js      the charting library the page uses, shipped within
//   /metrics       the Prometheus text format
//   /status.json   the same snapshot as JSON
//   /history.json  the page's data; ?since=<ms> for the samples after it
// Bounded: at most max_connections clients at once, 16 KiB per request,
// 10 s per connection; with credentials configured, every route asks for
// them (HTTP basic authentication).
//
// Main thread: start and stop (the plugin's Open and Close). Any thread:
// the handlers, under `lock`.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "history.h"
#include "orvstats.h"
#include "status_config.h"

struct MHD_Daemon;
struct MHD_Connection;

class StatusServer {
public:
    StatusServer(const StatusConfig& config, OrvReadStatistics read);
    ~StatusServer();
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    // Listens and starts both threads. False with `error` (the address and
    // the reason) when it cannot listen.
    bool start(std::string& error);
    void stop();

    // For the HTTP thread.
    int answer(MHD_Connection* connection, const char* url, const char* method);

private:
    void sampleLoop();
    void sample();
    bool authorized(MHD_Connection* connection) const;

    const StatusConfig config;
    const OrvReadStatistics read;
    MHD_Daemon* daemon = nullptr;
    std::thread sampler;

    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;           // under lock
    std::string metrics;             // under lock: the last sample rendered
    std::string statusJson;          // under lock
    History history;                 // under lock
    OrvStats* scratch = nullptr;     // sampler thread only
};
