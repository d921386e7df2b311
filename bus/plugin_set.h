// PluginSet: the plugins of one run, in table order (the plugin with ID
// 0x60000 first, then load order).
//
// The plugin host builds it once, after the last Open; from then on it is
// immutable and shared (std::shared_ptr<const PluginSet>) by the dispatch
// thread, the scheduler and the request path, which read it without a lock.
// Whoever holds it keeps its records alive: a dispatch thread given up on at
// stop that comes back from its plugin still finds them where they were.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <wx/string.h>

#include "bus/plugin_record.h"

class PluginSet {
public:
    PluginSet() = default;
    explicit PluginSet(std::vector<PluginRecord> records) : records(std::move(records)) {}
    PluginSet(const PluginSet&) = delete;
    PluginSet& operator=(const PluginSet&) = delete;

    size_t size() const { return records.size(); }
    bool empty() const { return records.empty(); }
    const PluginRecord& operator[](size_t index) const { return records[index]; }
    std::vector<PluginRecord>::const_iterator begin() const { return records.begin(); }
    std::vector<PluginRecord>::const_iterator end() const { return records.end(); }

    // The file name of the record at `index` as shown in log texts ("?"
    // when there is none).
    wxString nameAt(size_t index) const;

private:
    const std::vector<PluginRecord> records{};
};

using SharedPluginSet = std::shared_ptr<const PluginSet>;
