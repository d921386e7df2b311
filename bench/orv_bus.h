// OrvBus: orvserver's bus as a plugin author meets it. A real Core,
// started on a folder of receiver plugin copies loaded by the real loader;
// the benchmark's poster threads post through CoreCallback, the callback
// that every plugin gets in Load.
//
// Main thread: start() before the runs of one receiver count, stop() after
// them; the core stays idle between runs (and while the peers run).
#pragma once

#include <memory>
#include <string>

#include "bench_run.h"
#include "plugin_folder.h"

class Core;

class OrvBus : public BenchBus {
public:
    OrvBus(BenchBoard& board, std::string receiverPlugin, std::string idlePlugin);
    ~OrvBus() override;

    // Starts a core with `receivers` receiver plugins and `idle` plugins
    // that take none of the benchmark's messages; false with `error` set
    // when the core did not start or not every plugin loaded.
    bool start(int receivers, int idle, std::string& error);
    void stop();

    std::string name() const override { return "orvserver"; }
    RunResult run(const RunPlan& plan) override;

private:
    BenchBoard& board;
    std::string receiverPlugin;
    std::string idlePlugin;
    PluginFolder folder;
    std::unique_ptr<Core> core;
    int receivers = 0;
    int idle = 0;
};
