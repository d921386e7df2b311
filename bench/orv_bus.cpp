/*
 * Benchmarks a real Core: start() builds a plugin folder of receiver copies plus optional idle
 * copies, starts a Core on it and checks through the shared board how many copies loaded. run()
 * hands runPosters a factory of CorePort objects that post through CoreCallback. stop() drops the
 * core and zeroes the counts, so run() refuses any plan whose counts differ from those of the last
 * successful start().
 */
#include "orv_bus.h"

#include <wx/filename.h>

#include "core/core.h"
#include "core/core_callback.h"

namespace {

class CorePort : public PostPort {
public:
    bool post(const BusMessage& message, std::string& error) override
    {
        // The header carries the struct's size and version 1. The post counts as accepted only
        // when CoreCallback returns 0 and also sets PostAccepted; anything else reports both
        // numbers.
        PostResult result{{uint32_t(sizeof(PostResult)), 1}, 0};
        const int32_t rc = CoreCallback(const_cast<BusMessage*>(&message), &result);
        if (rc == 0 && result.result == PostAccepted)
            return true;
        error = "CoreCallback returned " + std::to_string(rc) + ", result "
            + std::to_string(result.result);
        return false;
    }
};

}  // namespace

OrvBus::OrvBus(BenchBoard& board, std::string receiverPlugin, std::string idlePlugin)
    : board(board), receiverPlugin(std::move(receiverPlugin)), idlePlugin(std::move(idlePlugin))
{
}

OrvBus::~OrvBus()
{
    stop();
}

bool OrvBus::start(int count, int idleCount, std::string& error)
{
    stop();
    if (!folder.create(receiverPlugin, count, error)
        || (idleCount > 0 && !folder.add(idlePlugin, idleCount, error)))
        return false;
    // Both counters are reset before the Core exists, because each receiver copy's Load claims the
    // next index from claimed. After start() they hold how many copies loaded.
    __atomic_store_n(&board.claimed, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&board.idleClaimed, 0, __ATOMIC_RELAXED);
    core = std::make_unique<Core>(wxFileName(folder.exePath()));
    if (!core->start()) {
        error = "the core did not start";
        return false;
    }
    const uint32_t loaded = __atomic_load_n(&board.claimed, __ATOMIC_RELAXED);
    if (loaded != uint32_t(count)) {
        error = std::to_string(loaded) + " of " + std::to_string(count) + " receivers loaded";
        return false;
    }
    const uint32_t idleLoaded = __atomic_load_n(&board.idleClaimed, __ATOMIC_RELAXED);
    if (idleLoaded != uint32_t(idleCount)) {
        error = std::to_string(idleLoaded) + " of " + std::to_string(idleCount) + " idle plugins loaded";
        return false;
    }
    // These are set only after every check has passed, and they are what run() compares each plan
    // against.
    receivers = count;
    idle = idleCount;
    return true;
}

void OrvBus::stop()
{
    if (core) {
        core->stop();
        core.reset();
    }
    receivers = 0;
    idle = 0;
}

RunResult OrvBus::run(const RunPlan& plan)
{
    if (!core || plan.workload.receivers != receivers || plan.workload.idle != idle) {
        RunResult result;
        result.error = "the core is not running with " + std::to_string(plan.workload.receivers)
            + " receivers and " + std::to_string(plan.workload.idle) + " idle plugins";
        return result;
    }
    return runPosters(board, plan, [](int, std::string&) {
        return std::unique_ptr<PostPort>(new CorePort);
    });
}
