// ServiceWatch: what the supervision tells a service manager that watches
// the process (systemd's notify protocol, in the service run): that the
// core is alive, and a one-line status.
//
// The scheduler thread calls alive() once per aliveInterval(), only while
// the dispatch thread is not stalled in a plugin call, so that a core whose
// dispatch thread hangs stops answering and is restarted; and status() at
// its start and when memory throttling turns on or off. Other threads (the
// application's main thread) may call status() too: an implementation is
// safe on any thread. Not owned by the supervision; it outlives the core.
#pragma once

#include <chrono>

class ServiceWatch {
public:
    // How often alive() is due; zero when nobody watches.
    virtual std::chrono::milliseconds aliveInterval() const = 0;
    virtual void alive() = 0;
    // One line, no newline.
    virtual void status(const char* text) = 0;

protected:
    ~ServiceWatch() = default;
};
