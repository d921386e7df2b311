// Root of the runtime's polymorphic classes, and the runtime's exception.
//
// Contract: a pt::exception is thrown and caught as a pointer to a heap
// object; whoever catches it owns it and deletes it (the thread procedure
// does so for exceptions escaping a thread's cleanup). The message is a
// shared, immutable text, so getmessage() copies are cheap and may outlive
// the exception.
#ifndef PT_EXCEPTION_H
#define PT_EXCEPTION_H

#include "pt/shared_string.h"

namespace pt {

class unknown {
public:
    virtual ~unknown();
};

class exception : public unknown {
public:
    explicit exception(const char* msg);
    explicit exception(const sharedstring& msg);
    ~exception() override;

    virtual sharedstring getmessage();

protected:
    sharedstring message;
};

}  // namespace pt

#endif  // PT_EXCEPTION_H
