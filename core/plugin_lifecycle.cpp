// Opening, closing and unloading the plugins of the table (main thread).
#include <algorithm>

#include <wx/dynlib.h>
#include <wx/log.h>

#include "core/call_blocks.h"
#include "core/core.h"
#include "core/plugin_clock.h"

void Core::openPlugins()
{
    for (PluginRecord& plugin : plugins) {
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
    if (plugins.size() > 1) {
        std::unique_lock<std::shared_mutex> guard(tableLock);
        std::sort(plugins.begin(), plugins.end(), closeOrder);
    }
    for (PluginRecord& plugin : plugins) {
        plugin.readThread = nullptr;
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
    callsDeadline = CallRegistry::Clock::now() + std::chrono::milliseconds(callDrainTimeout);
    for (PluginRecord& plugin : plugins) {
        plugin.ioctlThread = nullptr;
        if (plugin.unload != nullptr) {
            auto request = makeBlock<UnloadRequest>();
            auto response = makeBlock<UnloadResponse>();
            plugin.unload(&request, &response);
        }
        if (pluginThreads.waitUntilLeft(plugin.info.id, callsDeadline)) {
            plugin.library->Unload();
        } else {
            wxLogWarning("plugin %s did not return from a call in time; its library stays loaded",
                         plugin.fileName);
            plugin.library->Detach();
        }
        delete plugin.library;
        plugin.library = nullptr;
    }
    std::unique_lock<std::shared_mutex> guard(tableLock);
    plugins.clear();
}
