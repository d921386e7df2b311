// Opening, closing and unloading the plugins of the table (main thread).
#include <wx/dynlib.h>
#include <wx/log.h>

#include "bus/call_blocks.h"
#include "bus/file_names.h"
#include "core/core.h"
#include "core/plugin_clock.h"

void Core::openPlugins()
{
    for (PluginRecord& plugin : plugins.records()) {
        if (plugin.open == nullptr)
            continue;
        auto request = makeBlock<OpenRequest>();
        auto response = makeBlock<OpenResponse>();
        const PluginClock::time_point before = PluginClock::now();
        plugin.openResult = plugin.open(&request, &response);
        plugin.openTime = elapsedMilliseconds(before);
    }
}

void Core::closePlugins()
{
    if (plugins.records().size() > 1)
        plugins.sortForClosing();
    for (PluginRecord& plugin : plugins.records()) {
        if (plugin.close == nullptr)
            continue;
        auto request = makeBlock<CloseRequest>();
        auto response = makeBlock<CloseResponse>();
        plugin.close(&request, &response);
    }
}

void Core::unloadPlugins()
{
    // One bound for all plugins together: stop never hangs on a call that
    // does not return.
    callsDeadline = Bus::Clock::now() + std::chrono::milliseconds(callDrainTimeout);
    for (PluginRecord& plugin : plugins.records()) {
        if (plugin.unload != nullptr) {
            auto request = makeBlock<UnloadRequest>();
            auto response = makeBlock<UnloadResponse>();
            plugin.unload(&request, &response);
        }
        if (dispatchAbandoned) {
            // The dispatch thread may still come out of a plugin's Write.
            plugin.library->Detach();
        } else if (bus.waitUntilLeft(plugin.info.id, callsDeadline)) {
            plugin.library->Unload();
        } else {
            wxLogWarning("plugin %s did not return from a call in time; its library stays loaded",
                         shownFileName(plugin.fileName));
            plugin.library->Detach();
        }
        plugin.library.reset();
    }
    plugins.clear();
}
