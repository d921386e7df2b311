#include "bus/event_handler_thread.h"

#include "bus/bus.h"

EventHandlerThread::EventHandlerThread(Bus& bus) : pt::thread(false), bus(bus) {}

EventHandlerThread::~EventHandlerThread()
{
    waitfor();
}

void EventHandlerThread::execute()
{
    // Drains at least once even when stopped before it first ran: the stop
    // wakes it after signalling, and every message accepted before the bus
    // closed is delivered, none discarded.
    for (;;) {
        bus.waitForMessages();
        bus.drain();
        if (getsignaled())
            return;
    }
}
