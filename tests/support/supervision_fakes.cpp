/*
 * Renders one core post as a string a test can compare, or "bad message" when a fixed field is
 * off.
 */
#include "support/supervision_fakes.h"

std::string describeCoreMessage(const BusMessage& message, const std::string& text)
{
    // Any nonzero byte in details makes the message compare unequal and come out as bad.
    static const uint8_t zeros[sizeof message.details] = {};
    if (message.header.size != sizeof(BusMessage) || message.header.version != 1
        || message.source != ORV_CORE_ID || message.requestId != 0
        || message.dataSize != text.size()
        || std::memcmp(message.details, zeros, sizeof zeros) != 0)
        return "bad message";
    if (message.type == 0x1000002u && message.flags == 64)
        return "text: " + text;
    if (message.type == 0x1000010u)
        return "doc " + std::to_string(message.flags) + ": " + text;
    return "bad message";
}
