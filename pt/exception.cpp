/*
 * Defines the out-of-line destructors of unknown and exception and keeps the message that
 * getmessage returns.
 */
#include "pt/exception.h"

namespace pt {

unknown::~unknown() = default;

exception::exception(const char* msg)
    : message(msg)
{
}

exception::exception(const sharedstring& msg)
    : message(msg)
{
}

exception::~exception() = default;

sharedstring exception::getmessage()
{
    return message;
}

}  // namespace pt
