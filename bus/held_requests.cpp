/*
 * Keeps copies of requests offered while holding, all under one lock: offer copies each request
 * and its payload, and release or drop ends holding and empties the list, handing it over in order
 * or freeing every payload.
 */
#include "bus/held_requests.h"

#include <cstring>
#include <new>

#include "pt/fallible_alloc.h"

void HeldRequests::hold()
{
    pt::lock_guard guard(lock);
    holding = true;
}

HeldRequests::Outcome HeldRequests::offer(const BusMessage& request)
{
    pt::lock_guard guard(lock);
    if (!holding)
        return NotHolding;
    BusMessage copy = request;
    if (request.data != nullptr) {
        // At least one byte, as for a Read's own copy: a request with a
        // payload pointer keeps a non-null one.
        copy.data = pt::tryalloc(request.dataSize != 0 ? request.dataSize : 1);
        if (copy.data == nullptr)
            return NoMemory;
        std::memcpy(copy.data, request.data, request.dataSize);
    }
    try {
        requests.push_back(copy);
    } catch (const std::bad_alloc&) {
        // The copy is not in the list, so its payload is freed here; it is null when the request
        // had none.
        std::free(copy.data);
        return NoMemory;
    }
    return Held;
}

std::vector<BusMessage> HeldRequests::release()
{
    pt::lock_guard guard(lock);
    holding = false;
    std::vector<BusMessage> taken;
    taken.swap(requests);
    return taken;
}

void HeldRequests::drop()
{
    for (BusMessage& request : release())
        std::free(request.data);
}
