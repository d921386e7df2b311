/*
 * Runs the Dispatcher's loop as the body of a thread named "orv-dispatch", and waits for that
 * thread before the object is destroyed.
 */
#include "bus/event_handler_thread.h"

#include "bus/dispatcher.h"

EventHandlerThread::EventHandlerThread(Dispatcher& dispatcher)
    : pt::thread(false), dispatcher(dispatcher) {}

EventHandlerThread::~EventHandlerThread()
{
    // The Dispatcher deletes this object only after the thread has finished; one still inside a
    // plugin is released instead of deleted.
    waitfor();
}

void EventHandlerThread::execute()
{
    setname("orv-dispatch");
    dispatcher.run();
}
