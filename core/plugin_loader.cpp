// Discovery and loading: every *.so in plugins/ beside the executable.
#include <chrono>
#include <memory>
#include <set>

#include <wx/dir.h>
#include <wx/dynlib.h>
#include <wx/intl.h>
#include <wx/log.h>

#include "bus/call_blocks.h"
#include "bus/file_names.h"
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

    if (!wxDirExists(dirName)) {
        wxLogWarning("no plugins folder at %s; no plugin is loaded", shownFileName(dirName));
        return false;
    }
    wxDir dir;
    {
        wxLogNull quiet;  // its own message would not say what follows
        dir.Open(dirName);
    }
    if (!dir.IsOpened()) {
        wxLogWarning("cannot read the plugins folder %s; no plugin is loaded", shownFileName(dirName));
        return false;
    }

    wxString name;
    for (bool more = dir.GetFirst(&name, wxGetTranslation("*.so"), wxDIR_FILES); more;
         more = dir.GetNext(&name)) {
        PluginRecord record;
        record.fileName = name;
        const wxString shown = shownFileName(name);
        const wxString path = dirName + wxGetTranslation("/") + name;

        // Said, and written out, before the library's own start-up code
        // runs: if that crashes the process, the log names the library.
        wxLogMessage("loading plugin %s", shown);
        wxLog::FlushActive();

        // wxDL_NOW as well: a dlopen mode without a binding is invalid.
        // Unloaded when it goes out of scope, unless the table takes it.
        auto library = std::make_unique<wxDynamicLibrary>();
        if (!library->Load(path, wxDL_VERBATIM | wxDL_NOW))
            continue;
        // The same library under a second name (a link) is the same loaded
        // instance: loading it again would run Load twice in it.
        if (const PluginRecord* twin = plugins.withLibrary(library->GetLibHandle())) {
            wxLogWarning("plugin %s is the same library as plugin %s; not loaded",
                         shown, shownFileName(twin->fileName));
            continue;  // unloading this name only takes back its count
        }
        EntryPoint* entries[ORV_ENTRY_POINT_COUNT] = {
            &record.load, &record.unload, &record.open, &record.close,
            &record.read, &record.write, &record.seek, &record.ioctl};
        for (int i = 0; i < ORV_ENTRY_POINT_COUNT; ++i)
            *entries[i] = findEntry(*library, entryNames[i]);
        if (record.load == nullptr) {
            wxLogWarning("plugin %s has no Load entry point; not loaded", shown);
            continue;
        }

        auto request = makeBlock<LoadRequest>(2);
        request.coreHandle = this;
        request.callback = CoreCallback;
        auto info = makeBlock<PluginInfo>();
        const PluginClock::time_point before = PluginClock::now();
        const int32_t result = record.load(&request, &info);
        record.loadTime = elapsedMilliseconds(before);

        if (result != 0 || info.error != 0) {
            wxLogError("plugin %s load returned %d error %d", shown, int(result), int(info.error));
            continue;
        }
        // The core's own identity: the plugin's holds would be the core's,
        // and dropping them would free payloads under the dispatch.
        if (info.id == ORV_CORE_ID) {
            wxLogWarning("plugin %s uses the core's own ID 0x%08lX; not loaded",
                         shown, static_cast<unsigned long>(info.id));
            continue;
        }
        if (acceptedIds.count(info.id) != 0) {
            wxLogWarning("plugin %s ID 0x%08lX already loaded", shown, static_cast<unsigned long>(info.id));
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
    // Folders are never libraries; say so rather than pass them over.
    for (bool more = dir.GetFirst(&name, wxGetTranslation("*.so"), wxDIR_DIRS); more;
         more = dir.GetNext(&name))
        wxLogWarning("plugin %s is not a file; not loaded", shownFileName(name));
    return true;
}
