// EventHandlerThread: the bus's one dispatch thread and the queue's only
// consumer. Owned by the core object: started at start, stopped at stop (signal,
// Bus::wake, wait for `finished`, delete). It sleeps until messages come
// and, each time it wakes, has the bus drain the queue.
#pragma once

#include "pt/thread.h"

class Bus;

class EventHandlerThread : public pt::thread {
public:
    explicit EventHandlerThread(Bus& bus);
    ~EventHandlerThread() override;

protected:
    void execute() override;
    void cleanup() override {}

private:
    Bus& bus;
};
