#include "bus/delivery_tracking.h"

void DeliveryTracking::addHolder(void* data, uint32_t holder)
{
    if (data == nullptr)
        return;
    pt::lock_guard guard(deliveriesLock);
    deliveries.emplace_hint(deliveries.upper_bound(data), data, holder);
}

bool DeliveryTracking::dropHolder(void* data, uint32_t holder)
{
    if (data == nullptr)
        return false;
    pt::lock_guard guard(deliveriesLock);
    bool removed = false;
    auto range = deliveries.equal_range(data);
    for (auto it = range.first; it != range.second;) {
        if (it->second == holder) {
            it = deliveries.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    return removed && deliveries.count(data) == 0;
}

std::vector<void*> DeliveryTracking::takeAll()
{
    pt::lock_guard guard(deliveriesLock);
    std::vector<void*> payloads;
    for (auto it = deliveries.begin(); it != deliveries.end();
         it = deliveries.upper_bound(it->first))
        payloads.push_back(it->first);
    deliveries.clear();
    return payloads;
}

size_t DeliveryTracking::holdCount()
{
    pt::lock_guard guard(deliveriesLock);
    return deliveries.size();
}
