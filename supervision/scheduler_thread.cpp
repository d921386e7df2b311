#include "supervision/scheduler_thread.h"

SchedulerThread::SchedulerThread(Bus& bus, const PluginTable& plugins)
    : pt::thread(false), bus(bus), plugins(plugins) {}

SchedulerThread::~SchedulerThread()
{
    waitfor();
}

void SchedulerThread::execute()
{
    while (!getsignaled())
        pause(100);
}
