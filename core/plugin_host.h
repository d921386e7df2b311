// PluginHost: the plugins of one run, from their libraries to the run's
// plugin set.
//
// Main thread only, one call into one plugin at a time, no core lock held:
//  - load: every *.so of the plugins folder, in listing order; its Load is
//    called and timed, duplicate IDs and the core's own ID are refused, and
//    the plugin with ID 0x60000 goes to the front;
//  - open: every Open in table order, timed; then the run's PluginSet is
//    built, immutable from then on, and shared with whoever reads it;
//  - close: every Close in the closing order, descending unsigned
//    masks[5] (an order of its own: the set itself never moves);
//  - unload: every Unload in the closing order, and each library released
//    once no call thread is inside it.
// The host owns the libraries; the set holds no library, so a thread that
// still reads the set never keeps one loaded, and the host never frees a
// record that such a thread reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <wx/dynlib.h>
#include <wx/string.h>

#include "bus/bus.h"
#include "bus/plugin_set.h"
#include "orvplugin.h"

class PluginHost {
public:
    // `callback` and `coreHandle` go to every plugin in its LoadRequest.
    PluginHost(Bus& bus, EntryPoint callback, void* coreHandle);
    // Unload must have run (or nothing was loaded); libraries still held are
    // released here without their Unload.
    ~PluginHost() = default;
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    // Loads the plugins of `folder`. False when the folder is missing or
    // cannot be read (nothing is loaded; the warning says which).
    bool load(const wxString& folder);
    // Opens every loaded plugin and builds the run's set.
    SharedPluginSet open();
    // The run's set: empty before open, kept after unload.
    SharedPluginSet plugins() const { return set; }
    // Closes every plugin of the set in the closing order.
    void close();
    // Unloads every plugin in the closing order. A library is released once
    // no call is inside it, or kept mapped when `deadline` comes first (with
    // a warning) or when `keepLibraries` (a dispatch thread left behind in
    // a plugin may yet come back through any of them).
    void unload(Bus::Clock::time_point deadline, bool keepLibraries);

private:
    struct Loaded {
        PluginRecord record;
        std::unique_ptr<wxDynamicLibrary> library;
    };
    // The loaded plugin whose library has this handle, or null.
    const Loaded* withLibrary(wxDllType handle) const;
    // Ends the loading: the records go into the set, the libraries stay
    // here in the same order, and the closing order is worked out.
    void buildSet();

    Bus& bus;
    const EntryPoint callback;
    void* const coreHandle;
    std::vector<Loaded> loading;  // until the set is built
    SharedPluginSet set;
    std::vector<std::unique_ptr<wxDynamicLibrary>> libraries;  // in set order
    std::vector<size_t> closingOrder;  // indices into the set
    bool closed = false;
};
