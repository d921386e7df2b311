// Discovery and loading: every *.so in plugins/ beside the executable.
#include <chrono>
#include <memory>
#include <set>

#include <wx/dir.h>
#include <wx/dynlib.h>
#include <wx/intl.h>
#include <wx/log.h>

#include "bus/call_blocks.h"
#include "core/core.h"
#include "core/plugin_clock.h"

namespace {

const char* const entryNames[ORV_ENTRY_POINT_COUNT] = {
    "Load", "Unload", "Open", "Close", "Read", "Write", "Seek", "IOCTL"};

// An optional symbol that is missing is no error: look it up quietly.
EntryPoint findEntry(wxDynamicLibrary& library, const char* name)
{
    if (!library.HasSymbol(name))
        return nullptr;
    return reinterpret_cast<EntryPoint>(library.GetSymbol(name));
}

}  // namespace

bool Core::loadPlugins()
{
    const wxString dirName = exePath.GetPath(wxPATH_GET_VOLUME) + wxGetTranslation("/plugins");
    std::set<uint32_t> acceptedIds;

    wxDir dir(dirName);
    if (!dir.IsOpened())
        return false;

    wxString name;
    for (bool more = dir.GetFirst(&name, wxGetTranslation("*.so"), wxDIR_FILES); more;
         more = dir.GetNext(&name)) {
        PluginRecord record;
        record.fileName = name;
        const wxString path = dirName + wxGetTranslation("/") + name;

        // wxDL_NOW as well: a dlopen mode without a binding is invalid.
        // Unloaded when it goes out of scope, unless the table takes it.
        auto library = std::make_unique<wxDynamicLibrary>();
        if (!library->Load(path, wxDL_VERBATIM | wxDL_NOW))
            continue;
        EntryPoint* entries[ORV_ENTRY_POINT_COUNT] = {
            &record.load, &record.unload, &record.open, &record.close,
            &record.read, &record.write, &record.seek, &record.ioctl};
        for (int i = 0; i < ORV_ENTRY_POINT_COUNT; ++i)
            *entries[i] = findEntry(*library, entryNames[i]);
        if (record.load == nullptr)
            continue;

        auto request = makeBlock<LoadRequest>(2);
        request.coreHandle = this;
        request.callback = CoreCallback;
        auto info = makeBlock<PluginInfo>();
        const PluginClock::time_point before = PluginClock::now();
        const int32_t result = record.load(&request, &info);
        record.loadTime = elapsedMilliseconds(before);

        if (result != 0 || info.error != 0) {
            wxLogError("plugin %s load returned %d error %d", name, int(result), int(info.error));
            continue;
        }
        if (acceptedIds.count(info.id) != 0) {
            wxLogWarning("plugin %s ID 0x%08lX already loaded", name, static_cast<unsigned long>(info.id));
            // Its Load ran and it may already run threads of its own: let
            // it unload before its code is unmapped.
            if (record.unload != nullptr) {
                auto unloadRequest = makeBlock<UnloadRequest>();
                auto unloadResponse = makeBlock<UnloadResponse>();
                record.unload(&unloadRequest, &unloadResponse);
            }
            continue;
        }

        acceptedIds.insert(info.id);
        record.library = std::move(library);
        record.info = info;
        if (record.info.usesIoctlThread != 0 && record.ioctl != nullptr)
            bus.startLoadIoctl(record);
        plugins.add(std::move(record));
    }
    return true;
}
