// EventHandlerThread: the thread object of the bus's dispatch thread. Owned
// by the Dispatcher, which starts, signals, awaits and deletes it; its body
// is the Dispatcher's loop.
#pragma once

#include "pt/thread.h"

class Dispatcher;

class EventHandlerThread : public pt::thread {
public:
    explicit EventHandlerThread(Dispatcher& dispatcher);
    ~EventHandlerThread() override;

protected:
    void execute() override;
    void cleanup() override {}

private:
    Dispatcher& dispatcher;
};
