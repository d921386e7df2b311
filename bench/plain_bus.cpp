/*
 * Implements PlainBus as a mutex-guarded deque drained by one dispatch thread. Each
 * QueuePort::post copies the payload into a malloc'd record. dispatch() pops records one at a time
 * and hands them to PeerReceivers::deliver with the lock released. run() starts the dispatcher,
 * lets runPosters post through QueuePorts, then closes the queue and joins, so every accepted
 * record is delivered before run() returns.
 */
#include "plain_bus.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>


namespace {

class Queue {
public:
    // Any thread: false when the payload could not be copied.
    bool post(const BusMessage& message)
    {
        BusMessage record = message;
        // A null pointer or a zero size gives a record with no payload: data null and dataSize 0.
        // The receivers then see neither.
        if (message.data != nullptr && message.dataSize != 0) {
            record.data = std::malloc(message.dataSize);
            if (record.data == nullptr)
                return false;
            std::memcpy(record.data, message.data, message.dataSize);
        } else {
            record.data = nullptr;
            record.dataSize = 0;
        }
        {
            std::lock_guard<std::mutex> hold(lock);
            records.push_back(record);
        }
        // The notification comes after the lock is released, so the woken dispatcher can take the
        // lock at once.
        wake.notify_one();
        return true;
    }

    // The dispatch thread: delivers until close() and the queue is empty.
    void dispatch(const PeerReceivers& receivers)
    {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            // The predicate also covers wake-ups that came before the wait. The dispatcher returns
            // only when the queue is empty and closed, so records posted before close() are still
            // delivered.
            wake.wait(hold, [this] { return !records.empty() || closed; });
            if (records.empty())
                return;
            const BusMessage record = records.front();
            records.pop_front();
            // The lock is released during delivery, so posters can keep queueing while the
            // receivers run. The record was already popped, so only this thread owns it and its
            // payload.
            hold.unlock();
            receivers.deliver(record, record.data);
            std::free(record.data);
            hold.lock();
        }
    }

    void close()
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            // closed is set under the lock so the dispatcher's predicate cannot miss it between
            // checking and sleeping.
            closed = true;
        }
        wake.notify_one();
    }

private:
    std::mutex lock;
    std::condition_variable wake;
    std::deque<BusMessage> records;  // guarded by lock
    bool closed = false;             // guarded by lock
};

class QueuePort : public PostPort {
public:
    explicit QueuePort(Queue& queue) : queue(queue) {}
    bool post(const BusMessage& message, std::string& error) override
    {
        if (queue.post(message))
            return true;
        error = "malloc failed";
        return false;
    }

private:
    Queue& queue;
};

}  // namespace

RunResult PlainBus::run(const RunPlan& plan)
{
    if (receivers.count() != plan.workload.receivers) {
        RunResult result;
        result.error = std::to_string(receivers.count()) + " receivers loaded, not "
            + std::to_string(plan.workload.receivers);
        return result;
    }
    Queue queue;
    // The dispatcher starts before any poster, so records never wait for a consumer to exist.
    std::thread dispatcher([&] { queue.dispatch(receivers); });
    RunResult result = runPosters(board, plan, [&](int, std::string&) {
        return std::unique_ptr<PostPort>(new QueuePort(queue));
    });
    // close() comes only after runPosters has returned, so no post can arrive after the queue is
    // closed. join() then waits for the remaining records to drain.
    queue.close();
    dispatcher.join();
    return result;
}
