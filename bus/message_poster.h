// MessagePoster: what a component needs to speak on the bus, and no more.
// The bus implements it; the core's own senders (the notices, the module
// report, the scheduler) hold one, so that they post without knowing the
// bus's other parts and tests can stand in for it.
#pragma once

#include <cstdint>

#include "orvplugin.h"

class MessagePoster {
public:
    // Any thread. Copies what it keeps: `message`, its payload and
    // `response` belong to the caller and may go once this returns. Writes
    // response->result only; returns 0.
    virtual int32_t post(const BusMessage* message, PostResult* response) = 0;

protected:
    ~MessagePoster() = default;
};
