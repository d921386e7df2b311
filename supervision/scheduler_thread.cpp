#include "supervision/scheduler_thread.h"

SchedulerThread::SchedulerThread(Core* core) : pt::thread(false), core(core) {}

SchedulerThread::~SchedulerThread()
{
    waitfor();
}

void SchedulerThread::execute()
{
    while (!getsignaled())
        pause(100);
}
