// A tag in the first four bytes of a message's details, which the bus
// carries unchanged: tests number their messages with it and read the
// number back from what a receiver got.
#pragma once

#include <cstdint>
#include <cstring>

#include "orvplugin.h"

inline void setDetailsTag(BusMessage& message, uint32_t tag)
{
    std::memcpy(message.details, &tag, sizeof tag);
}

inline uint32_t detailsTag(const DeliveryBlock& block)
{
    uint32_t tag;
    std::memcpy(&tag, block.details, sizeof tag);
    return tag;
}
