// The dispatcher on its own: a queue, the holds, a call registry and a
// plugin set whose one receiver counts its Writes.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "bus/call_registry.h"
#include "bus/delivery_tracking.h"
#include "bus/dispatcher.h"
#include "bus/message_queue.h"
#include "bus/plugin_set.h"
#include "pt/fallible_alloc.h"

namespace {

std::atomic<int> writes{0};

int32_t countingWrite(void*, void*)
{
    ++writes;
    return 0;
}

SharedPluginSet oneReceiver()
{
    PluginRecord receiver;
    receiver.write = countingWrite;
    receiver.info.id = 0x51;
    receiver.info.takesWrites = 1;
    for (uint32_t& mask : receiver.info.masks)
        mask = 0xFFFFFFFFu;
    receiver.fileName = "receiver.so";
    std::vector<PluginRecord> records;
    records.push_back(receiver);
    return std::make_shared<const PluginSet>(std::move(records));
}

BusMessage messageOfType(uint32_t type)
{
    BusMessage message{};
    message.header = {sizeof(BusMessage), 1};
    message.source = 0x61;
    message.flags = 0x02;
    message.type = type;
    return message;
}

// Waits, generously bounded, until `done` holds.
template <class Done>
bool eventually(Done done)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        sched_yield();
    }
    return true;
}

struct Parts {
    MessageQueue queue;
    DeliveryTracking deliveries;
    CallRegistry calls;
};

}  // namespace

// A message accepted after a drain found the queue empty and before the
// queue closed is still delivered by the stop: here it is posted from the
// very window between two drains, and the stop comes before the loop goes
// on.
TEST(BusDispatcher, PostAcceptedBetweenDrainsIsDeliveredAtStop)
{
    struct StopInTheWindow : Dispatcher::LoopObserver {
        Parts* parts = nullptr;
        Dispatcher* dispatcher = nullptr;
        std::atomic<bool> posted{false};
        std::atomic<bool> stopSeen{false};
        void drained() override
        {
            if (posted || writes.load() < 1)
                return;
            // The first message is delivered and the queue is empty.
            EXPECT_EQ(MessageQueue::Queued, parts->queue.push(messageOfType(2)).outcome);
            posted = true;
            // The main thread closes the queue and asks the stop now.
            stopSeen = eventually([&] { return dispatcher->stopRequested(); });
        }
    };

    writes = 0;
    Parts parts;
    StopInTheWindow observer;
    Dispatcher dispatcher(parts.queue, parts.deliveries, parts.calls, &observer);
    observer.parts = &parts;
    observer.dispatcher = &dispatcher;
    parts.queue.open();
    ASSERT_TRUE(dispatcher.start(oneReceiver()));
    ASSERT_EQ(MessageQueue::Queued, parts.queue.push(messageOfType(1)).outcome);
    ASSERT_TRUE(eventually([&] { return observer.posted.load(); }));
    parts.queue.close();
    EXPECT_EQ(Dispatcher::Outcome::Stopped, dispatcher.stop(std::chrono::seconds(20)));
    EXPECT_TRUE(observer.stopSeen);
    EXPECT_EQ(2, writes.load()) << "a message accepted before the close was not delivered";
    EXPECT_TRUE(parts.queue.takeAll().empty());
}

// Without a thread the dispatcher reports that it did not start, runs
// nothing and can be started later.
TEST(BusDispatcher, StartWithoutAThreadIsRefused)
{
    writes = 0;
    Parts parts;
    Dispatcher dispatcher(parts.queue, parts.deliveries, parts.calls);
    parts.queue.open();
    SharedPluginSet plugins = oneReceiver();
    pt::allocfaults::arm(pt::allocfaults::failingall());
    const bool started = dispatcher.start(std::move(plugins));
    pt::allocfaults::disarm();
    EXPECT_FALSE(started);
    EXPECT_FALSE(dispatcher.live());
    EXPECT_EQ(Dispatcher::Outcome::Stopped, dispatcher.stop(std::chrono::seconds(20)));

    ASSERT_TRUE(dispatcher.start(oneReceiver()));
    ASSERT_EQ(MessageQueue::Queued, parts.queue.push(messageOfType(1)).outcome);
    parts.queue.close();
    EXPECT_EQ(Dispatcher::Outcome::Stopped, dispatcher.stop(std::chrono::seconds(20)));
    EXPECT_EQ(1, writes.load());
    EXPECT_FALSE(dispatcher.live());
}
