// RequestReaders: the plugins that a bus request reaches, as posting
// threads see them.
//
// The main thread publishes the run's plugin set after the last Open and
// withdraws it at stop before any plugin closes. Posting threads walk it
// under `lock` held shared, so once withdraw has returned no request starts
// a call into the set. Under `lock` a request may start call threads: the
// call registry's lock is then taken inside this one (the only order in
// which the two nest).
#pragma once

#include <utility>

#include "bus/plugin_set.h"
#include "pt/mutex.h"

class RequestReaders {
public:
    // Main thread.
    void publish(SharedPluginSet plugins) EXCLUDES(lock)
    {
        pt::exclusive_lock guard(lock);
        set = std::move(plugins);
    }
    void withdraw() EXCLUDES(lock)
    {
        pt::exclusive_lock guard(lock);
        set.reset();
    }

    // Any thread: calls `visit` on each plugin that takes reads, under the
    // lock held shared. False (and nothing visited) when no set is
    // published.
    template <class Visit>
    bool forEachReader(Visit visit) EXCLUDES(lock)
    {
        pt::shared_lock guard(lock);
        if (!set)
            return false;
        for (const PluginRecord& record : *set)
            if (record.takesReads())
                visit(record);
        return true;
    }

private:
    pt::shared_mutex lock;
    SharedPluginSet set GUARDED_BY(lock);
};
