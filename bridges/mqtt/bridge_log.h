// Lines of the bridge for the operator, prefixed "mqtt-bridge: ". A plugin
// has no logging interface of the core's: say() writes what the bridge
// does to standard output, like the example plugins; complain() writes
// faults (bad configuration, an unreachable broker) to standard error.
// Any thread; each line is written whole.
#pragma once

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void complain(const char* format, ...) __attribute__((format(printf, 1, 2)));

#include <chrono>
#include <cstdint>

// LogBudget: bounds the lines of one kind (a refusal cause, the mapping
// lines) to `lines` per `window`; the lines held back are counted and
// told with the next line let through. Not thread-safe: each budget
// belongs to one thread, or to a lock of its owner.
class LogBudget {
public:
    using Clock = std::chrono::steady_clock;
    LogBudget(unsigned lines = 10, std::chrono::seconds window = std::chrono::seconds(60))
        : lines(lines), window(window) {}
    // True when a line may be written at `now`; `held` is then the number
    // of lines held back since the last one written.
    bool take(Clock::time_point now, uint64_t& held);

private:
    unsigned lines;
    std::chrono::seconds window;
    Clock::time_point opened{};
    bool started = false;
    unsigned used = 0;
    uint64_t heldBack = 0;
};
