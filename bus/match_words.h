// The two match words of the bus and the class match, shared by the
// dispatch thread (Write deliveries) and the request path (Read calls).
// The rules are the plugin header's (Subscribing): these only name its
// macros for the core.
#pragma once

#include <cstdint>

#include "orvplugin.h"

// Dispatch: the type's top byte moves up one bit (bit 31 drops out), so a
// type with bit 24 set needs bit 25 in the subscriber's mask.
constexpr uint32_t dispatchMatchWord(uint32_t type)
{
    return ORV_WRITE_MATCH(type);
}

// Requests: the type's top byte moves down one bit, so type bit 24 needs
// mask bit 23.
constexpr uint32_t requestMatchWord(uint32_t type)
{
    return ORV_READ_MATCH(type);
}

// True when, for at least one class bit set in `flags` (0x01..0x80 with
// masks[0..7], 0x400 with masks[8]), the mask covers the whole match word.
inline bool classMatches(const PluginInfo& info, uint32_t flags, uint32_t word)
{
    for (int k = 0; k < ORV_CLASS_COUNT; ++k)
        if ((flags & ORV_CLASS_BIT(k)) != 0 && (word & info.masks[k]) == word)
            return true;
    return false;
}
