// Requests at the limit of threads: a call thread that the system refuses
// skips its Read, the requester's post answers -1, the other readers still
// get theirs, and the process lives on with the bus intact.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/core.h"
#include "support/bus_harness.h"
#include "support/kernel_threads.h"
#include "support/plugin_world.h"

namespace {

constexpr uint32_t nobody = 65534;
constexpr int readers = 4;

// The body of the check, run in a child process that has dropped root
// (the thread limit does not bind root) under a low limit of threads. Any
// failure is reported on stderr and in the exit status.
int floodAtTheThreadLimit(PluginWorld& world)
{
    std::atomic<bool> releaseReads{false};
    std::mutex lock;
    std::map<uint32_t, int> readsPerRequest;  // request ID -> Reads with intact payload
    int damaged = 0;
    for (int i = 0; i < readers; ++i) {
        auto& r = world.add("reader" + std::to_string(i) + ".so", 0x41 + i);
        r.info.masks[1] = 0xFFFFFFFF;
        r.info.takesReads = 1;
        r.handlers["Read"] = [&](void* rq, void*) {
            const auto* read = static_cast<const ReadRequest*>(rq);
            {
                std::lock_guard<std::mutex> guard(lock);
                if (hasPattern(read->data, read->requestId, read->dataSize))
                    ++readsPerRequest[read->requestId];
                else
                    ++damaged;
            }
            world.notify();
            // Every call stays inside until the flood is over, so the
            // threads add up to the limit.
            world.waitFor([&] { return releaseReads.load(); });
            return 0;
        };
    }
    subscribeAll(world.add("observer.so", 0x51));

    if (chmod(world.dir().c_str(), 0755) != 0 || setgid(nobody) != 0)
        return 10;
    rlimit limit{24, 24};
    if (setrlimit(RLIMIT_NPROC, &limit) != 0 || setuid(nobody) != 0)
        return 11;

    LogCapture log;
    ScopedCore core(world.exePath());
    if (!core.start())
        return 12;
    const size_t threadsBefore = processThreadIds().size();
    std::map<uint32_t, int32_t> results;
    for (uint32_t id = 1; id <= 12; ++id) {
        const std::vector<uint8_t> payload = pattern(id, 64);
        results[id] = postMessage(makeMessage(0, 0x02, 0x10, payload.data(), 64, id));
    }
    releaseReads = true;
    world.notify();
    if (!callsFinished(world, core)) {
        std::fprintf(stderr, "call threads did not finish\n");
        return 13;
    }

    int refused = 0;
    int status = 0;
    for (const auto& [id, result] : results) {
        const int reads = readsPerRequest[id];
        if (result == PostAccepted && reads != readers) {
            std::fprintf(stderr, "request %u accepted with %d reads\n", id, reads);
            status = 14;
        } else if (result == PostNoMemory) {
            ++refused;
            if (reads >= readers) {
                std::fprintf(stderr, "request %u refused with every read made\n", id);
                status = 15;
            }
        } else if (result != PostAccepted) {
            std::fprintf(stderr, "request %u answered %d\n", id, result);
            status = 16;
        }
    }
    if (refused == 0 || results[1] != PostAccepted) {
        std::fprintf(stderr, "refused %d, first request %d\n", refused, results[1]);
        status = 17;
    }
    // The first refusal is told (later ones within the second are not).
    const auto warnings = log.warnings();
    const bool told = std::any_of(warnings.begin(), warnings.end(), [](const std::string& w) {
        return w.find(": no thread for its Read call; the call is not made") != std::string::npos
            && w.rfind("plugin reader", 0) == 0;
    });
    if (!told) {
        std::fprintf(stderr, "no warning named a reader whose call was refused\n");
        status = 23;
    }
    if (damaged != 0) {
        std::fprintf(stderr, "%d reads saw a damaged payload\n", damaged);
        status = 18;
    }

    // The bus goes on: a request with the threads back is served in full,
    // and an ordinary post arrives intact. A call thread is done before
    // the kernel has let go of it: the next request waits for that.
    if (!world.waitUntil([&] { return processThreadIds().size() <= threadsBefore; })) {
        std::fprintf(stderr, "the call threads did not end\n");
        return 22;
    }
    const std::vector<uint8_t> payload = pattern(99, 64);
    if (postMessage(makeMessage(0, 0x02, 0x10, payload.data(), 64, 99)) != PostAccepted
        || !world.waitFor([&] {
               std::lock_guard<std::mutex> guard(lock);
               return readsPerRequest[99] == readers;
           })) {
        std::fprintf(stderr, "the request after the flood was not served\n");
        status = 19;
    }
    const std::vector<uint8_t> frame = pattern(7, 1000);
    if (postMessage(makeMessage(0x61, 0x01, 0x20, frame.data(), 1000)) != PostAccepted
        || !flushBus(world, "observer.so")) {
        std::fprintf(stderr, "the post after the flood was not delivered\n");
        status = 20;
    }
    const auto writes = writesTo(world, "observer.so");
    if (writes.empty() || writes.back().dataSize != 1000) {
        std::fprintf(stderr, "the observer did not get the post\n");
        status = 21;
    }
    return status;
}

}  // namespace

TEST(BusRequests, FloodAtTheThreadLimitRefusesCallsAndKeepsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            PluginWorld world;
            const int status = floodAtTheThreadLimit(world);
            std::fflush(stderr);
            _exit(status);
        },
        testing::ExitedWithCode(0), "");
}
