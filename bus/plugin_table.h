// PluginTable: the loaded plugins, in table order (load order, the plugin
// with ID 0x60000 first; closing order once sorted for the stop).
//
// The main thread fills, sorts and empties the table, taking `lock`
// exclusively for every change of its shape, and changes records in place
// (Open results, the release of libraries) only while no other thread walks
// it. The dispatch and scheduler threads read it without the lock: it does
// not change while they run. Posting threads walk it on the request path
// under `lock` shared (forEachReader), so a plugin that posts a request from
// Open, Close or a thread of its own never sees the table move. Under
// `lock`, a request may start call threads: the call registry's lock is
// then taken inside this one (the only order in which the two nest).
#pragma once

#include <utility>
#include <vector>

#include "bus/file_names.h"
#include "bus/plugin_record.h"
#include "pt/mutex.h"

class PluginTable {
public:
    // Main thread.
    void clear() EXCLUDES(lock)
    {
        pt::exclusive_lock guard(lock);
        table.clear();
    }
    // Appends a record; the plugin with ID 0x60000 goes to the front.
    void add(PluginRecord record) EXCLUDES(lock)
    {
        pt::exclusive_lock guard(lock);
        if (record.info.id == ORV_FIRST_PLUGIN_ID && !table.empty())
            table.insert(table.begin(), std::move(record));
        else
            table.push_back(std::move(record));
    }
    // Sorts by the closing key, descending unsigned masks[5].
    void sortForClosing() EXCLUDES(lock);
    // Whether requests still start calls: opened by start, closed by stop
    // before any plugin closes.
    void setRequestsOpen(bool open) EXCLUDES(lock)
    {
        pt::exclusive_lock guard(lock);
        requestsOpen = open;
    }

    // The records in table order, for the main thread and for the service
    // threads while the table is stable (see above).
    std::vector<PluginRecord>& records() { return table; }
    const std::vector<PluginRecord>& records() const { return table; }

    // Any thread: calls `visit` on each record that takes reads, under the
    // lock held shared. False (and nothing visited) once requests are
    // closed.
    template <class Visit>
    bool forEachReader(Visit visit) EXCLUDES(lock)
    {
        pt::shared_lock guard(lock);
        if (!requestsOpen)
            return false;
        for (const PluginRecord& record : table)
            if (record.takesReads())
                visit(record);
        return true;
    }

    // Main thread: the record whose library has this handle, or null.
    const PluginRecord* withLibrary(wxDllType handle) const
    {
        for (const PluginRecord& record : table)
            if (record.library && record.library->GetLibHandle() == handle)
                return &record;
        return nullptr;
    }

    // Any thread: the file name of the record at `index` as shown in log
    // texts ("?" when there is none).
    wxString nameAt(size_t index) EXCLUDES(lock)
    {
        pt::shared_lock guard(lock);
        return index < table.size() ? shownFileName(table[index].fileName) : wxString("?");
    }

private:
    pt::shared_mutex lock;
    std::vector<PluginRecord> table;  // its shape changes under `lock`, exclusive
    bool requestsOpen GUARDED_BY(lock) = false;
};
