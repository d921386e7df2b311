// HeldRequests: requests posted while the plugins are still being loaded
// and opened. Their Read calls would reach plugins that have not been
// opened yet, so they wait here, each with a private copy of its payload,
// and start in order right after the last Open. Any thread holds; the main
// thread releases (or, at stop, drops). `lock` is taken alone.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "orvplugin.h"
#include "pt/mutex.h"

class HeldRequests {
public:
    enum Outcome { NotHolding, Held, NoMemory };

    HeldRequests() = default;
    HeldRequests(const HeldRequests&) = delete;
    HeldRequests& operator=(const HeldRequests&) = delete;
    ~HeldRequests() { drop(); }

    // Requests are held from now on.
    void hold() EXCLUDES(lock);
    // Keeps a copy of the request while holding.
    Outcome offer(const BusMessage& request) EXCLUDES(lock);
    // Stops holding and hands over what was held, in posting order; each
    // message's data is a malloc'd copy that the taker frees.
    std::vector<BusMessage> release() EXCLUDES(lock);
    // Stops holding and frees what was held.
    void drop() EXCLUDES(lock);

private:
    pt::mutex lock;
    bool holding GUARDED_BY(lock) = false;
    std::vector<BusMessage> requests GUARDED_BY(lock);
};
