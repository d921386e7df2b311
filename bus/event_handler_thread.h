// EventHandlerThread: the bus's one dispatch thread and the queue's only
// consumer. Owned by the Core: started by Core::start, stopped by
// Core::stop (signal, post the queue trigger, wait for `finished`, delete).
// It sleeps on the queue trigger and, each time it wakes, empties the queue,
// offering every message in arrival order to every plugin through IOCTL
// (NotifyOthers: code 2, NotifyAll: code 3) or Write (class and type match).
// It reads the plugin table without a lock: the table does not change while
// this thread runs. No core lock is held while a plugin runs.
#pragma once

#include <cstdint>

#include "orvplugin.h"
#include "pt/thread.h"

class Core;
struct PluginRecord;

class EventHandlerThread : public pt::thread {
public:
    explicit EventHandlerThread(Core* core);
    ~EventHandlerThread() override;

protected:
    void execute() override;
    void cleanup() override {}

private:
    void drain();
    void dispatch(const BusMessage& message);
    void deliver(const PluginRecord& plugin, const BusMessage& message,
                 uint32_t matchWord);

    Core* core;
};
