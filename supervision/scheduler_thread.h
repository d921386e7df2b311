// SchedulerThread: the core's supervision thread. Owned by the Core, which
// stops it first at stop (signal, wait for `finished`, delete). Its body
// paces itself with pause(100) until signalled.
#pragma once

#include "pt/thread.h"

class Bus;
class PluginTable;

class SchedulerThread : public pt::thread {
public:
    SchedulerThread(Bus& bus, const PluginTable& plugins);
    ~SchedulerThread() override;

protected:
    void execute() override;
    void cleanup() override {}

private:
    Bus& bus;
    const PluginTable& plugins;
};
