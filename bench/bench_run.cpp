#include "bench_run.h"

#include <semaphore.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

namespace {

// Generous: a healthy run takes well under a second.
constexpr int64_t runBoundNs = 120 * int64_t(1000000000);

double contextSwitchesSoFar()
{
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return 0;
    return double(usage.ru_nvcsw) + double(usage.ru_nivcsw);
}

void sleepUntil(int64_t due)
{
    timespec at{time_t(due / 1000000000), long(due % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

void sleepFor(int64_t ns)
{
    sleepUntil(benchNow() + ns);
}

uint32_t share(uint32_t messages, int posters, int poster)
{
    return messages / posters + (uint32_t(poster) < messages % posters ? 1 : 0);
}

// What the poster threads share with the main thread during one run.
struct RunControl {
    std::atomic<bool> abort{false};
    std::mutex errorLock;
    std::string error;

    void fail(const std::string& what)
    {
        {
            std::lock_guard<std::mutex> hold(errorLock);
            if (error.empty())
                error = what;
        }
        abort = true;
    }
};

// The sources of one poster in a video row: a share of the workload's.
uint32_t sourcesOf(const Workload& w, int poster)
{
    return std::max<uint32_t>(1, share(w.sources, w.posters, poster));
}

// One poster: messages seq = i * posters + poster, so that sequence numbers
// are unique across posters and index the latency samples.
void postAll(BenchBoard& board, const RunPlan& plan, int poster, PostPort& port,
             int64_t start, RunControl& control)
{
    const Workload& w = plan.workload;
    std::vector<uint8_t> payload(w.fresh ? 0 : w.payload, 0x5A);
    BusMessage message;
    std::memset(&message, 0, sizeof message);
    message.header = {uint32_t(sizeof(BusMessage)), 1};
    message.source = BENCH_SOURCE + uint32_t(poster);
    message.flags = BENCH_CLASS;
    message.type = BENCH_TYPE;
    message.dataSize = w.payload;
    message.data = w.payload != 0 && !w.fresh ? payload.data() : nullptr;
    // Video rows: this poster's sources are firstSource.. in turn.
    const uint32_t sources = w.sources != 0 ? sourcesOf(w, poster) : 0;
    uint32_t firstSource = 0;
    for (int p = 0; p < poster && w.sources != 0; ++p)
        firstSource += sourcesOf(w, p);
    if (w.sources != 0) {
        message.flags = BENCH_CLASS | ORV_VIDEO_CLASS_BIT;
        message.type = BENCH_VIDEO_TYPE;
    }

    // The last receiver in delivery order lags the first by at most one
    // message, so the first one's count tells what is still in flight.
    const uint32_t* received = &board.slots[0].count;
    const uint32_t mine = share(plan.messages, w.posters, poster);
    std::string error;
    for (uint32_t i = 0; i < mine; ++i) {
        const uint32_t seq = i * uint32_t(w.posters) + uint32_t(poster);
        if ((i & 15) == 0 || plan.window < 256) {
            while (seq >= __atomic_load_n(received, __ATOMIC_ACQUIRE) + plan.window) {
                if (control.abort)
                    return;
                sleepFor(20000);
            }
        }
        if (plan.rate > 0)
            sleepUntil(start + int64_t(double(seq) * 1e9 / plan.rate));
        std::memcpy(message.details + BENCH_SEQ_OFFSET, &seq, sizeof seq);
        if (sources != 0) {
            message.source = BENCH_SOURCE + firstSource + i % sources;
            // A key frame opens each source and comes every 30 frames after
            // (the gate closes a stream that goes 766 frames without one).
            message.details[ORV_KEYFRAME_INDEX] = (i / sources) % 30 == 0 ? 1 : 0;
        }
        uint8_t* buffer = payload.data();
        if (w.fresh && w.payload != 0) {
            buffer = static_cast<uint8_t*>(std::malloc(w.payload));
            if (buffer == nullptr) {
                control.fail("poster " + std::to_string(poster) + ": malloc failed");
                return;
            }
            std::memset(buffer, 0x5A, w.payload);
            message.data = buffer;
        }
        if (w.payload != 0)
            buffer[0] = uint8_t(seq);
        if (plan.rate > 0) {
            const int64_t stamp = benchNow();
            std::memcpy(message.details + BENCH_STAMP_OFFSET, &stamp, sizeof stamp);
        }
        const bool posted = port.post(message, error);
        if (w.fresh && w.payload != 0)
            std::free(buffer);
        if (!posted) {
            control.fail("poster " + std::to_string(poster) + ": " + error);
            return;
        }
    }
}

}  // namespace

RunResult runPosters(BenchBoard& board, const RunPlan& plan, const PortOpener& open)
{
    RunResult result;
    const Workload& w = plan.workload;
    if (w.receivers < 1 || w.receivers > BENCH_MAX_PLUGINS || w.posters < 1 || plan.messages == 0) {
        result.error = "bad workload";
        return result;
    }

    sem_t done;
    if (sem_init(&done, 0, 0) != 0) {
        result.error = std::string("sem_init: ") + std::strerror(errno);
        return result;
    }
    std::vector<std::vector<int64_t>> samples(w.receivers);
    for (int r = 0; r < w.receivers; ++r) {
        BenchSlot& slot = board.slots[r];
        if (plan.rate > 0)
            samples[r].assign(plan.messages, -1);
        // `others` is left alone: the core's dispatch thread may count into
        // it at any time.
        __atomic_store_n(&slot.count, 0, __ATOMIC_RELAXED);
        slot.target = plan.messages;
        slot.size = w.payload;
        slot.faults = 0;
        slot.sampleCount = plan.rate > 0 ? plan.messages : 0;
        slot.samples = plan.rate > 0 ? samples[r].data() : nullptr;
        slot.done = &done;
    }
    // The slots reach the posters through their threads' start, and the
    // receiving thread through the bus's own hand-over of each message.

    RunControl control;
    std::promise<int64_t> go;
    std::shared_future<int64_t> start = go.get_future().share();
    std::promise<void> received;
    std::shared_future<void> allReceived = received.get_future().share();
    std::atomic<int> ready{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < w.posters; ++p) {
        posters.emplace_back([&, p] {
            // Paced posts wake on time, not up to 50 µs late; without it
            // they only wake later, which the stamps taken after the wake
            // do not count against the bus.
            (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
            std::string error;
            std::unique_ptr<PostPort> port = open(p, error);
            if (!port)
                control.fail("poster " + std::to_string(p) + ": " + error);
            ++ready;
            const int64_t t0 = start.get();
            if (port && !control.abort)
                postAll(board, plan, p, *port, t0, control);
            // A port may still carry messages that are on their way.
            allReceived.wait();
        });
    }
    while (ready.load() < w.posters)
        sleepFor(1000000);

    const double switchesBefore = contextSwitchesSoFar();
    const int64_t t0 = benchNow();
    go.set_value(t0);
    const int64_t bound = t0 + runBoundNs;
    int pending = w.receivers;
    while (pending > 0 && !control.abort) {
        timespec at{};
        clock_gettime(CLOCK_REALTIME, &at);
        at.tv_nsec += 100000000;
        if (at.tv_nsec >= 1000000000) {
            at.tv_nsec -= 1000000000;
            ++at.tv_sec;
        }
        if (sem_timedwait(&done, &at) == 0)
            --pending;
        else if (errno != ETIMEDOUT && errno != EINTR)
            control.fail(std::string("sem_timedwait: ") + std::strerror(errno));
        else if (benchNow() > bound)
            control.fail("not every message arrived within 120 s");
    }
    const int64_t t1 = benchNow();
    const double switchesAfter = contextSwitchesSoFar();
    received.set_value();
    for (std::thread& poster : posters)
        poster.join();

    result.seconds = double(t1 - t0) / 1e9;
    result.contextSwitches = switchesAfter - switchesBefore;
    uint32_t faults = 0;
    for (int r = 0; r < w.receivers; ++r) {
        BenchSlot& slot = board.slots[r];
        faults += slot.faults;
        slot.samples = nullptr;
        slot.sampleCount = 0;
        slot.target = 0;
        slot.done = nullptr;
    }
    if (!control.error.empty())
        result.error = control.error;
    else if (faults != 0)
        result.error = std::to_string(faults) + " deliveries with a wrong payload";
    if (result.error.empty() && plan.rate > 0) {
        for (const std::vector<int64_t>& own : samples) {
            for (uint32_t seq = plan.warmup; seq < own.size(); ++seq) {
                if (own[seq] < 0) {
                    result.error = "a delivery without its latency";
                    break;
                }
                result.latencies.push_back(own[seq]);
            }
        }
    }
    sem_destroy(&done);
    return result;
}

RunResult runCopyFloor(const RunPlan& plan)
{
    RunResult result;
    const Workload& w = plan.workload;
    std::atomic<bool> failed{false};
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < w.posters; ++p) {
        threads.emplace_back([&, p] {
            std::vector<uint8_t> source(w.payload, 0x5A);
            const uint32_t mine = share(plan.messages, w.posters, p);
            ++ready;
            start.wait();
            for (uint32_t i = 0; i < mine; ++i) {
                // A fresh row's poster fills a buffer of its own first.
                uint8_t* filled = source.data();
                if (w.fresh) {
                    filled = static_cast<uint8_t*>(std::malloc(w.payload));
                    if (filled == nullptr) {
                        failed = true;
                        return;
                    }
                    std::memset(filled, 0x5A, w.payload);
                }
                void* copy = std::malloc(w.payload);
                if (copy == nullptr) {
                    failed = true;
                    return;
                }
                std::memcpy(copy, filled, w.payload);
                // Keeps the compiler from dropping the pair as dead code.
                asm volatile("" : : "r"(copy) : "memory");
                std::free(copy);
                if (w.fresh)
                    std::free(filled);
            }
        });
    }
    while (ready.load() < w.posters)
        sleepFor(1000000);
    const double switchesBefore = contextSwitchesSoFar();
    const int64_t t0 = benchNow();
    go.set_value();
    for (std::thread& thread : threads)
        thread.join();
    result.seconds = double(benchNow() - t0) / 1e9;
    result.contextSwitches = contextSwitchesSoFar() - switchesBefore;
    if (failed)
        result.error = "malloc failed";
    return result;
}
