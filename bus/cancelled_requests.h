// CancelledRequests: the request IDs whose replies are refused, bounded to
// the most recently cancelled ones, so that a plugin that cancels without
// end cannot grow the core without end. An ID cancelled longer ago than
// `capacity` later cancels is forgotten, and replies with it are accepted
// again. Not locked: the call registry guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <new>
#include <unordered_map>
#include <utility>

class CancelledRequests {
public:
    static constexpr size_t defaultCapacity = 65536;

    explicit CancelledRequests(size_t capacity = defaultCapacity) : capacity(capacity) {}

    // Throws std::bad_alloc, with nothing changed, when there is no memory
    // to record the ID.
    void insert(uint32_t id)
    {
        // Every ID in `ids` has its entry in `order`, or forgetOldest would
        // run out of entries: the entry goes in first.
        const uint64_t stamp = clock + 1;
        order.emplace_back(id, stamp);
        try {
            ids[id] = stamp;
        } catch (...) {
            order.pop_back();
            throw;
        }
        clock = stamp;
        while (ids.size() > capacity)
            forgetOldest();
        // Entries of IDs cancelled again or uncancelled since stay behind in
        // `order`; sweep them before they outnumber the live ones.
        if (order.size() > 2 * capacity + 16)
            compact();
    }
    void erase(uint32_t id) { ids.erase(id); }
    bool contains(uint32_t id) const { return ids.count(id) != 0; }
    size_t size() const { return ids.size(); }

private:
    void forgetOldest()
    {
        const auto [id, stamp] = order.front();
        order.pop_front();
        auto it = ids.find(id);
        if (it != ids.end() && it->second == stamp)
            ids.erase(it);
    }
    // Housekeeping: without memory for the sweep it is tried again at the
    // next insert, and the ID just recorded stays recorded.
    void compact()
    {
        try {
            std::deque<std::pair<uint32_t, uint64_t>> live;
            for (const auto& entry : order) {
                auto it = ids.find(entry.first);
                if (it != ids.end() && it->second == entry.second)
                    live.push_back(entry);
            }
            order.swap(live);
        } catch (const std::bad_alloc&) {
        }
    }

    size_t capacity;
    uint64_t clock = 0;
    std::unordered_map<uint32_t, uint64_t> ids;         // ID -> when cancelled
    std::deque<std::pair<uint32_t, uint64_t>> order;    // oldest first
};
