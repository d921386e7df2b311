// Opening, closing and unloading the plugins of one run (main thread).
#include <algorithm>
#include <numeric>

#include <wx/dynlib.h>
#include <wx/log.h>

#include "bus/call_blocks.h"
#include "bus/file_names.h"
#include "core/plugin_clock.h"
#include "core/plugin_host.h"
#include "pt/loaded_objects.h"
#include "pt/plugin_call_mark.h"

SharedPluginSet PluginHost::open()
{
    for (Loaded& loaded : loading) {
        PluginRecord& plugin = loaded.record;
        if (plugin.open == nullptr)
            continue;
        // Written out before the call: if Open brings the process down,
        // the log names the plugin.
        wxLogMessage("opening plugin %s", shownFileName(plugin.fileName));
        wxLog::FlushActive();
        auto request = makeBlock<OpenRequest>();
        auto response = makeBlock<OpenResponse>();
        const PluginClock::time_point before = PluginClock::now();
        {
            pt::PluginCallScope mark(plugin.open, "Open");
            plugin.openResult = plugin.open(&request, &response);
        }
        plugin.openTime = elapsedMilliseconds(before);
    }
    buildSet();
    return set;
}

void PluginHost::buildSet()
{
    std::vector<PluginRecord> records;
    records.reserve(loading.size());
    libraries.clear();
    libraries.reserve(loading.size());
    for (Loaded& loaded : loading) {
        records.push_back(std::move(loaded.record));
        libraries.push_back(std::move(loaded.library));
    }
    loading.clear();
    set = std::make_shared<const PluginSet>(std::move(records));
    closed = false;

    // Plugins close, and then unload, in descending order of masks[5],
    // compared unsigned; equal words end in no particular order.
    closingOrder.resize(set->size());
    std::iota(closingOrder.begin(), closingOrder.end(), size_t(0));
    std::sort(closingOrder.begin(), closingOrder.end(), [this](size_t a, size_t b) {
        return closeOrder((*set)[a], (*set)[b]);
    });
}

void PluginHost::close()
{
    if (!set || closed)
        return;
    closed = true;
    for (size_t index : closingOrder) {
        const PluginRecord& plugin = (*set)[index];
        if (plugin.close == nullptr)
            continue;
        auto request = makeBlock<CloseRequest>();
        auto response = makeBlock<CloseResponse>();
        pt::PluginCallScope mark(plugin.close, "Close");
        plugin.close(&request, &response);
    }
}

void PluginHost::unload(Bus::Clock::time_point deadline, bool keepLibraries)
{
    // Plugins loaded but never opened (a start cut short) unload too.
    if (!loading.empty())
        buildSet();
    if (!set)
        return;
    for (size_t index : closingOrder) {
        std::unique_ptr<wxDynamicLibrary>& library = libraries[index];
        if (!library)
            continue;  // unloaded by an earlier stop
        const PluginRecord& plugin = (*set)[index];
        if (plugin.unload != nullptr) {
            auto request = makeBlock<UnloadRequest>();
            auto response = makeBlock<UnloadResponse>();
            pt::PluginCallScope mark(plugin.unload, "Unload");
            plugin.unload(&request, &response);
        }
        if (keepLibraries) {
            // The dispatch thread may still come out of a plugin's Write.
            library->Detach();
        } else if (bus.waitUntilLeft(plugin.info.id, deadline)) {
            library->Unload();
            pt::forgetPlugin(reinterpret_cast<const void*>(plugin.load));
        } else {
            wxLogWarning("plugin %s did not return from a call in time; its library stays loaded",
                         shownFileName(plugin.fileName));
            library->Detach();
        }
        library.reset();
    }
    libraries.clear();
    closingOrder.clear();
}
