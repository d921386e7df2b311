// The dispatch side of the bus: every queued message offered, in arrival
// order, to every plugin in table order.
#include <atomic>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <new>

#include <sched.h>

#include "bus/bus.h"
#include "bus/call_blocks.h"
#include "bus/log_now.h"
#include "bus/match_words.h"

void Bus::waitForMessages()
{
    // A dispatch thread that sleeps as soon as the queue is empty is woken by
    // the next post: a futex wake on the poster and a context switch each
    // way, which cost more than the wait when posts come every few
    // microseconds (large payloads, whose copy is slower than their
    // dispatch). So after a short wait it first looks for a while, yielding
    // its core to any thread that wants it (a poster, on a busy machine);
    // after a long wait (an idle bus) it sleeps at once.
    if (lastWaitShort) {
        const Clock::time_point until = Clock::now() + spinBound;
        do {
            if (messagesWaiting.load(std::memory_order_acquire))
                return;
            sched_yield();
        } while (Clock::now() < until);
    }
    const Clock::time_point before = Clock::now();
    queueTrigger.wait();
    lastWaitShort = Clock::now() - before < spinBound;
}

void Bus::drain()
{
    // The whole queue is taken at once, swapped for the empty batch, so
    // that posters and this thread meet on queueLock once per batch and the
    // lock is never held for more than a swap. The messages stay counted as
    // queued until dispatched: the backlog warnings and the stop's progress
    // still see a dispatch that is stuck.
    routeKnown = false;
    pt::unique_lock guard(queueLock);
    for (;;) {
        drainBatch.swap(messageQueue);
        messagesWaiting.store(false, std::memory_order_relaxed);
        if (drainBatch.empty()) {
            // Idle again. The queue keeps the smaller room of the two, and
            // the batch gives back what a burst grew, outside the lock.
            if (messageQueue.capacity() > drainBatch.capacity())
                drainBatch.swap(messageQueue);
            guard.unlock();
            trimBatch();
            return;
        }
        guard.unlock();
        // Accounted every few messages, so that the stop's progress moves
        // through a long batch.
        size_t done = 0;
        uint64_t doneBytes = 0;
        for (size_t i = 0; i < drainBatch.size(); ++i) {
            const BusMessage& message = drainBatch[i];
            if (dispatchAbandoned.load(std::memory_order_relaxed))
                retirePayload(message.data);
            else
                dispatch(message);
            ++done;
            doneBytes += message.dataSize;
            if (done < accountEvery && i + 1 < drainBatch.size())
                continue;
            guard.lock();
            const bool cleared = backlog.taken(done, doneBytes);
            guard.unlock();
            done = 0;
            doneBytes = 0;
            if (cleared)
                logNowIfMemory(wxLOG_Message, [](wchar_t* text, size_t size) {
                    std::swprintf(text, size, L"bus backlog cleared");
                });
        }
        drainBatch.clear();
        guard.lock();
    }
}

void Bus::trimBatch()
{
    if (drainBatch.capacity() <= keptQueueRoom)
        return;
    std::vector<BusMessage> smaller;
    try {
        smaller.reserve(minQueueRoom);
    } catch (const std::bad_alloc&) {
        return;  // keeps the larger room
    }
    drainBatch.swap(smaller);
}

namespace {

// How a plugin is offered a message: through IOCTL with the notice code, or
// through Write, or not at all.
uint32_t offerCode(const PluginRecord& plugin, const BusMessage& message, uint32_t matchWord)
{
    const uint32_t id = plugin.info.id;
    if (((message.flags & NotifyOthers) != 0 && id != message.source)
        || (message.flags & NotifyAll) != 0) {
        if (plugin.ioctl == nullptr)
            return 0;
        return (message.flags & NotifyOthers) != 0 && id != message.source
            ? IoctlNotifyOthers : IoctlNotifyAll;
    }
    if (plugin.info.takesWrites != 0 && plugin.write != nullptr
        && classMatches(plugin.info, message.flags, matchWord))
        return Bus::OfferWrite;
    return 0;
}

// Steady-clock second of the last "no memory to deliver" warning: told
// once a second at most, however many messages are dropped.
std::atomic<int64_t> lastDropWarning{-1};

void warnDropped(const BusMessage& message)
{
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count();
    int64_t last = lastDropWarning.load(std::memory_order_relaxed);
    if (last == now || !lastDropWarning.compare_exchange_strong(last, now))
        return;
    logNowIfMemory(wxLOG_Warning, [&](wchar_t* text, size_t size) {
        std::swprintf(text, size,
                      L"bus: no memory to deliver a message of type 0x%08lX from 0x%08lX; "
                      L"it is dropped",
                      static_cast<unsigned long>(message.type),
                      static_cast<unsigned long>(message.source));
    });
}

}  // namespace

void Bus::dispatch(const BusMessage& message)
{
    const std::vector<PluginRecord>& table = plugins.records();

    // Who gets the message, worked out before any call: the core, whose own
    // hold keeps the payload alive while it is offered around (even if a
    // receiver releases it from inside its own call), then each receiver,
    // who holds it from before its call so that a Release it posts during
    // the call finds its hold. The table does not change during a drain, so
    // the list stays good for the next message of the same flags, type and
    // (for NotifyOthers) source.
    const RouteKey key{message.flags, message.type,
                       (message.flags & NotifyOthers) != 0 ? message.source : 0};
    try {
        if (!routeKnown || !(key == routeKey)) {
            routeKnown = false;
            const uint32_t word = dispatchMatchWord(message.type);
            offers.clear();
            holders.clear();
            holders.push_back(ORV_CORE_ID);
            for (size_t i = 0; i < table.size(); ++i) {
                if (!table[i].library)
                    continue;
                const uint32_t code = offerCode(table[i], message, word);
                if (code == 0)
                    continue;
                offers.emplace_back(i, code);
                holders.push_back(table[i].info.id);
            }
            kept.reserve(offers.size());
            routeKey = key;
            routeKnown = true;
        }
        if (!offers.empty())
            deliveries.prepareOffer(holders.size());
    } catch (const std::bad_alloc&) {
        // Without room to record the holds, a receiver that keeps the
        // payload would keep a freed one: the message reaches nobody.
        warnDropped(message);
        retirePayload(message.data);
        return;
    }
    if (offers.empty()) {
        retirePayload(message.data);
        return;
    }
    deliveries.beginOffer(message.data, holders.data(), holders.size());

    // The Write block is the same for every receiver: built once, copied.
    auto write = makeBlock<DeliveryBlock>();
    write.dataSize = message.dataSize;
    write.data = message.data;
    write.source = message.source;
    write.requestId = message.requestId;
    write.flags = message.flags;
    write.type = message.type;
    std::memcpy(write.details, message.details, sizeof write.details);

    // The receivers that answered retain keep their holds past the offer;
    // room for all of them was reserved with the route.
    kept.clear();
    for (const Offer& offer : offers) {
        const PluginRecord& plugin = table[offer.index];
        if (dispatchAbandoned.load(std::memory_order_relaxed)) {
            // The stop gave up on this thread: no more calls, no holds.
            continue;
        }
        if (offer.code == OfferWrite) {
            DeliveryBlock rq = write;
            auto rs = makeBlock<DeliveryReply>();
            watch.enter(offer.index, DispatchWatch::Write);
            plugin.write(&rq, &rs);
            watch.leave();
            if (rs.retain != 0)
                kept.push_back(plugin.info.id);
        } else {
            auto rq = makeBlock<NoticeBlock>();
            rq.code = offer.code;
            // Field by field: the padding of a 64-bit build stays zero.
            rq.payload.header = {sizeof(DataRef), 1};
            rq.payload.dataSize = message.dataSize;
            rq.payload.data = message.data;
            auto rs = makeBlock<NoticeReply>();
            rs.code = offer.code;
            rs.trailer = {sizeof(CallHeader), 1};
            watch.enter(offer.index, DispatchWatch::Ioctl);
            plugin.ioctl(&rq, &rs);
            watch.leave();
            if (rs.retain != 0)
                kept.push_back(plugin.info.id);
        }
    }
    if (deliveries.settleOffer(kept.data(), kept.size()))
        retirePayload(message.data);
}
