// The plugin call the calling thread is making, for the crash report: a
// fatal signal on a thread with a mark names the plugin (the library that
// holds `function`) and the entry point (`entry`).
//
// Each thread has its own mark, set around every call into a plugin by the
// thread that makes it (main thread: Load, Open, Close, Unload; dispatch
// thread: Write and the notice IOCTLs; call threads: Read and IOCTL). Only
// that thread and a signal handler running on it read it: no lock, and the
// mark costs two thread-local stores before the call and two after (one
// after, in a run of calls: see PluginCallRun).
#ifndef PT_PLUGIN_CALL_MARK_H
#define PT_PLUGIN_CALL_MARK_H

#include <atomic>

namespace pt {

struct PluginCallMark {
    const void* function;  // the entry point being called; null: no call
    const char* entry;     // "Write", "Read", ... (a literal)
};

// Plain thread-local storage: no constructor, so a signal handler may read
// it without anything being set up first.
extern __thread PluginCallMark currentPluginCall;

// Marks the calling thread as inside `entry` of the plugin whose entry
// point is `function` for the scope; the mark before it comes back after.
class PluginCallScope {
public:
    template <class Function>
    PluginCallScope(Function function, const char* entry) : saved(currentPluginCall)
    {
        currentPluginCall.function = reinterpret_cast<const void*>(function);
        currentPluginCall.entry = entry;
        // A handler on this thread sees the mark before the call begins.
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    ~PluginCallScope()
    {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        currentPluginCall = saved;
    }
    PluginCallScope(const PluginCallScope&) = delete;
    PluginCallScope& operator=(const PluginCallScope&) = delete;

private:
    PluginCallMark saved;
};

// The same marks for a run of calls made one after another by a thread
// whose calls never nest (the dispatch thread offering a message to its
// receivers): the thread's mark is looked up once for the run, not at each
// call, and since there is no outer call to come back to, leaving a call
// only clears the mark. Between enter and leave the thread is in the call;
// outside, it is in none.
class PluginCallRun {
public:
    PluginCallRun() : mark(&currentPluginCall) {}
    PluginCallRun(const PluginCallRun&) = delete;
    PluginCallRun& operator=(const PluginCallRun&) = delete;

    template <class Function>
    void enter(Function function, const char* entry)
    {
        mark->function = reinterpret_cast<const void*>(function);
        mark->entry = entry;
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    void leave()
    {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        mark->function = nullptr;
    }

private:
    PluginCallMark* const mark;
};

}  // namespace pt

#endif  // PT_PLUGIN_CALL_MARK_H
