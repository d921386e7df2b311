// The dispatch thread's life: its start and stop, its loop, and every
// queued message offered, in arrival order, to every plugin in set order.
#include "bus/dispatcher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <new>

#include <sched.h>

#include <wx/log.h>

#include "bus/call_blocks.h"
#include "bus/event_handler_thread.h"
#include "bus/log_now.h"
#include "bus/match_words.h"
#include "pt/plugin_call_mark.h"
#include "pt/thread.h"

namespace {

// What one read of the dispatch clock costs, in nanoseconds (at least 1):
// the least of a few tries, so that a try the thread was preempted in does
// not count.
uint32_t measureClockRead()
{
    constexpr int reads = 16;
    int64_t least = INT64_MAX;
    for (int round = 0; round < 8; ++round) {
        const auto first = Dispatcher::Clock::now();
        auto last = first;
        for (int i = 0; i < reads; ++i)
            last = Dispatcher::Clock::now();
        const int64_t ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(last - first).count();
        if (ns < least)
            least = ns;
    }
    return least > reads ? static_cast<uint32_t>(least / reads) : 1;
}

}  // namespace

Dispatcher::Dispatcher(MessageQueue& queue, DeliveryTracking& deliveries, CallRegistry& calls,
                       LoopObserver* observer)
    : queue(queue), deliveries(deliveries), calls(calls), observer(observer)
{
    batch.reserve(MessageQueue::minRoom);
}

Dispatcher::~Dispatcher()
{
    if (thread && !thread->getfinished()) {
        // Still inside a plugin: it can be neither joined nor freed.
        (void)thread.release();
    }
}

bool Dispatcher::start(SharedPluginSet set)
{
    if (live())
        return false;
    thread.reset();
    plugins = set ? std::move(set) : std::make_shared<const PluginSet>();
    watched.store(plugins.get(), std::memory_order_release);
    stopping.store(false);
    gaveUp.store(false);
    routeKnown = false;
    lastWaitShort = false;
    std::unique_ptr<EventHandlerThread> created;
    std::shared_ptr<DispatchStats> figures;
    try {
        created = std::make_unique<EventHandlerThread>(*this);
        figures = std::make_shared<DispatchStats>(plugins);
    } catch (const std::bad_alloc&) {
        return false;
    }
    counting = figures.get();
    routeMessages = 0;
    unaccounted = 0;
    unaccountedBytes = 0;
    lastSource = 0;
    sourceFigures = &counting->own(counting->slotOf(lastSource));
    untilTimed = 1;
    lastTimed = Clock::time_point{};
    clockReadNs = measureClockRead();
    {
        pt::lock_guard guard(statsLock);
        statsShared = std::move(figures);
    }
    if (!created->trystart())
        return false;
    thread = std::move(created);
    return true;
}

Dispatcher::Outcome Dispatcher::stop(Clock::duration bound)
{
    if (!thread)
        return Outcome::Stopped;
    if (gaveUp.load()) {
        // Given up on before: stopped once it has come back.
        if (!thread->getfinished())
            return Outcome::Abandoned;
        thread.reset();
        return Outcome::Stopped;
    }
    stopping.store(true, std::memory_order_release);
    thread->signal();
    queue.wake();
    // The thread delivers what was accepted before the queue closed,
    // however long that takes, and says how it goes; but a plugin call that
    // does not return within the bound is given up on.
    auto lastProgress = Clock::now();
    while (!thread->getfinished()) {
        pt::msleep(100);
        const StalledCall stall = stalledCall(bound);
        if (stall.stalled) {
            wxLogWarning("plugin %s did not return from %s in time; the dispatch thread "
                         "is left behind and every library stays loaded",
                         stall.plugin, stall.entry);
            gaveUp.store(true);
            return Outcome::Abandoned;
        }
        if (Clock::now() - lastProgress >= std::chrono::seconds(5)) {
            lastProgress = Clock::now();
            wxLogMessage("stopping: %zu messages still to deliver", queue.queuedMessages());
        }
    }
    thread.reset();
    return Outcome::Stopped;
}

bool Dispatcher::live() const
{
    return thread && !thread->getfinished();
}

Dispatcher::StalledCall Dispatcher::stalledCall(Clock::duration bound)
{
    StalledCall call;
    const DispatchWatch::Stall stall = watch.check(bound);
    if (!stall.stalled)
        return call;
    call.stalled = true;
    call.plugin = watchedName(stall.index);
    call.entry = entryName(stall.entry);
    call.seconds = stall.seconds;
    return call;
}

void Dispatcher::reportStalled(Clock::duration after)
{
    const DispatchWatch::Stall stall = watch.check(after, true);
    if (!stall.firstReport)
        return;
    const wxString name = watchedName(stall.index);
    logNowIfMemory(wxLOG_Warning, [&](wchar_t* text, size_t size) {
        std::swprintf(text, size, L"plugin %ls has not returned from %s for %d s",
            name.wc_str(), entryName(stall.entry), stall.seconds);
    });
}

wxString Dispatcher::watchedName(size_t index) const
{
    const PluginSet* set = watchedSet();
    return set ? set->nameAt(index) : wxString("?");
}

const char* Dispatcher::entryName(DispatchWatch::Entry entry)
{
    return entry == DispatchWatch::Write ? "Write" : "IOCTL";
}

std::shared_ptr<const DispatchStats> Dispatcher::statistics() const
{
    pt::lock_guard guard(statsLock);
    return statsShared;
}

wxString Dispatcher::callingPlugin() const
{
    const std::ptrdiff_t index = watch.callingIndex();
    const PluginSet* set = watchedSet();
    if (index < 0 || set == nullptr)
        return wxString();
    return set->nameAt(static_cast<size_t>(index));
}

void Dispatcher::run()
{
    // The stop request is read before each drain, never after one: a stop
    // seen here came after the queue was closed, so the drain that follows
    // takes every message accepted before the close, and the loop ends only
    // after such a drain. (Read after the drain, a post accepted between
    // the drain's last look and the close would be left in the queue.)
    for (;;) {
        waitForMessages();
        const bool lastDrain = stopping.load(std::memory_order_acquire);
        drain();
        if (observer != nullptr)
            observer->drained();
        if (lastDrain) {
            account();
            return;
        }
    }
}

void Dispatcher::waitForMessages()
{
    // A dispatch thread that sleeps as soon as the queue is empty is woken by
    // the next post: a futex wake on the poster and a context switch each
    // way, which cost more than the wait when posts come every few
    // microseconds (large payloads, whose copy is slower than their
    // dispatch). So after a short wait it first looks for a while, yielding
    // its core to any thread that wants it (a poster, on a busy machine);
    // after a long wait (an idle bus) it sleeps at once.
    if (lastWaitShort) {
        const Clock::time_point start = Clock::now();
        const Clock::time_point until = start + spinBound;
        do {
            if (queue.messagesWaiting()) {
                timeNextIfDue(start);
                return;
            }
            sched_yield();
        } while (Clock::now() < until);
    }
    // What a reader sees is at most a few dozen messages behind while the
    // bus is busy, and whole while it sleeps.
    if (unaccounted != 0)
        account();
    const Clock::time_point before = Clock::now();
    queue.waitForPost();
    const Clock::time_point after = Clock::now();
    lastWaitShort = after - before < spinBound;
    timeNextIfDue(after);
}

void Dispatcher::timeNextIfDue(Clock::time_point now)
{
    // A bus whose messages come seldom still has its Writes timed about
    // once a second; the clock was read anyway.
    if (now - lastTimed >= timeAtLeastEvery)
        untilTimed = 1;
}

void Dispatcher::drain()
{
    // The whole queue is taken at once, swapped for the empty batch, so
    // that posters and this thread meet on the queue's lock once per batch
    // and the lock is never held for more than a swap. The messages stay
    // counted as queued until dispatched (and accounted, see account): the
    // backlog warnings and the stop's progress still see a dispatch that
    // is stuck.
    //
    // Taken a chunk at a time: the chunk's messages are dispatched, then
    // counted (by source, per run of one source) in a pass of their own, so
    // that the loop around the calls out keeps nothing but its place.
    // Accounted every chunk, so that the stop's progress moves through a
    // long batch.
    while (queue.take(batch)) {
        for (size_t from = 0; from < batch.size();) {
            const size_t to = std::min(batch.size(), from + accountEvery);
            for (size_t i = from; i < to; ++i) {
                if (gaveUp.load(std::memory_order_relaxed))
                    retirePayload(calls, batch[i].data);
                else
                    dispatch(batch[i]);
            }
            countPosts(from, to);
            if (unaccounted >= accountEvery)
                account();
            from = to;
        }
        batch.clear();
    }
    trimBatch();
}

void Dispatcher::countPosts(size_t from, size_t to)
{
    uint32_t source = lastSource;
    DispatchStats::Figures* figures = sourceFigures;
    const BusMessage* const first = batch.data() + from;
    const BusMessage* const end = batch.data() + to;
    const BusMessage* runFrom = first;
    uint64_t bytes = 0;
    uint64_t runFromBytes = 0;
    // The run of `source` ends before `next`.
    const auto countRun = [&](const BusMessage* next) {
        figures->accepted += static_cast<uint64_t>(next - runFrom);
        figures->bytes += bytes - runFromBytes;
        counting->changed(*figures);
        runFrom = next;
        runFromBytes = bytes;
    };
    for (const BusMessage* message = first; message != end; ++message) {
        if (message->source != source) {
            countRun(message);
            source = message->source;
            figures = &counting->own(counting->slotOf(source));
        }
        bytes += message->dataSize;
    }
    countRun(end);
    lastSource = source;
    sourceFigures = figures;
    unaccounted += to - from;
    unaccountedBytes += bytes;
}

void Dispatcher::trimBatch()
{
    if (batch.capacity() <= keptRoom)
        return;
    std::vector<BusMessage> smaller;
    try {
        smaller.reserve(MessageQueue::minRoom);
    } catch (const std::bad_alloc&) {
        return;  // keeps the larger room
    }
    batch.swap(smaller);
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
        return Dispatcher::OfferWrite;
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

void Dispatcher::dispatch(const BusMessage& message)
{
    const PluginSet& table = *plugins;

    // Who gets the message, worked out before any call: the core, whose own
    // hold keeps the payload alive while it is offered around (even if a
    // receiver releases it from inside its own call), then each receiver,
    // who holds it from before its call so that a Release it posts during
    // the call finds its hold. The set does not change while the thread runs, so
    // the list stays good for the next message of the same flags, type and
    // (for NotifyOthers) source.
    const RouteKey key{message.flags, message.type,
                       (message.flags & NotifyOthers) != 0 ? message.source : 0};
    try {
        if (!routeKnown || !(key == routeKey)) {
            flushRoute();
            routeKnown = false;
            const uint32_t word = dispatchMatchWord(message.type);
            offers.clear();
            holders.clear();
            holders.push_back(ORV_CORE_ID);
            for (size_t i = 0; i < table.size(); ++i) {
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
        retirePayload(calls, message.data);
        return;
    }
    if (offers.empty()) {
        retirePayload(calls, message.data);
        return;
    }
    deliveries.beginOffer(message.data, holders.data(), holders.size(), message.dataSize);

    // Timed one message in so many: a branch per message, nothing per
    // delivery.
    kept.clear();
    if (__builtin_expect(--untilTimed == 0, 0))
        deliver<true>(table, message);
    else
        deliver<false>(table, message);
    ++routeMessages;
    if (deliveries.settleOffer(kept.data(), kept.size()))
        retirePayload(calls, message.data);
}

template <bool Timed>
void Dispatcher::deliver(const PluginSet& table, const BusMessage& message)
{
    // The Write block is the same for every receiver: built once, copied.
    auto write = makeBlock<DeliveryBlock>();
    write.dataSize = message.dataSize;
    write.data = message.data;
    write.source = message.source;
    write.requestId = message.requestId;
    write.flags = message.flags;
    write.type = message.type;
    std::memcpy(write.details, message.details, sizeof write.details);

    // Each call is timed from the clock read after the one before it: one
    // read per call, the small work between two calls counted with the
    // second.
    Clock::time_point start{}, previous{};
    if (Timed)
        start = previous = Clock::now();

    // The receivers that answered retain keep their holds past the offer;
    // room for all of them was reserved with the route.
    pt::PluginCallRun marks;
    for (const Offer& offer : offers) {
        const PluginRecord& plugin = table[offer.index];
        if (gaveUp.load(std::memory_order_relaxed)) {
            // The stop gave up on this thread: no more calls, no holds.
            continue;
        }
        uint32_t retain;
        if (offer.code == OfferWrite) {
            DeliveryBlock rq = write;
            auto rs = makeBlock<DeliveryReply>();
            watch.enter(offer.index, DispatchWatch::Write);
            marks.enter(plugin.write, "Write");
            plugin.write(&rq, &rs);
            marks.leave();
            watch.leave();
            retain = rs.retain;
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
            marks.enter(plugin.ioctl, "IOCTL");
            plugin.ioctl(&rq, &rs);
            marks.leave();
            watch.leave();
            retain = rs.retain;
        }
        if (retain != 0) {
            kept.push_back(plugin.info.id);
            ++counting->own(offer.index).retained;
        }
        if (Timed) {
            const Clock::time_point now = Clock::now();
            if (offer.code == OfferWrite) {
                const uint64_t ns = static_cast<uint64_t>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(now - previous).count());
                // It counts for the plugin's Writes since its last timed
                // one (this route's not yet in `writes`, this one included).
                DispatchStats::Figures& figures = counting->own(offer.index);
                const uint64_t upTo = figures.writes + routeMessages + 1;
                const uint64_t weight = upTo - figures.timedUpTo;
                figures.timedUpTo = upTo;
                const size_t bucket = writeTimeBucket(ns);
                figures.writeBuckets[bucket] += weight;
                figures.changedBuckets |= uint64_t(1) << bucket;
                figures.writeTimeNs += ns * weight;
            }
            previous = now;
        }
    }
    if (Timed) {
        // The next timed message: the clock reads of one (a read per call
        // and one before) should cost about 1/costShare of the calls.
        const uint64_t reads = uint64_t(offers.size() + 1) * clockReadNs;
        const uint64_t round = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(previous - start).count());
        const uint64_t calls = round > reads ? round - reads : 1;
        const uint64_t next = (costShare * reads + calls - 1) / calls;
        untilTimed = next < 1 ? 1 : next > maxStride ? maxStride : static_cast<uint32_t>(next);
        lastTimed = previous;
    }
}

void Dispatcher::flushRoute()
{
    if (routeMessages == 0 || !routeKnown)
        return;
    for (const Offer& offer : offers) {
        DispatchStats::Figures& figures = counting->own(offer.index);
        if (offer.code == OfferWrite)
            figures.writes += routeMessages;
        else
            figures.notices += routeMessages;
        // The retains and Write times of the route's receivers changed
        // only while it had messages: they are listed here too.
        counting->changed(figures);
    }
    routeMessages = 0;
}

void Dispatcher::account()
{
    // The figures first: a reader that sees a message delivered sees what
    // its delivery counted.
    flushRoute();
    counting->publish();
    // Once the stop has given up on this thread, what it took from the
    // queue is the stop's to count (as discarded).
    const bool cleared = !gaveUp.load(std::memory_order_relaxed)
        && queue.dispatched(unaccounted, unaccountedBytes);
    unaccounted = 0;
    unaccountedBytes = 0;
    if (cleared)
        logNowIfMemory(wxLOG_Message, [](wchar_t* text, size_t size) {
            std::swprintf(text, size, L"bus backlog cleared");
        });
}
