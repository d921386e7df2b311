// Discovery and loading: every *.so in plugins/ beside the executable.
#include <chrono>
#include <memory>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/dir.h>
#include <wx/dynlib.h>
#include <wx/intl.h>
#include <wx/log.h>

#include "bus/call_blocks.h"
#include "bus/file_names.h"
#include "core/plugin_clock.h"
#include "core/plugin_host.h"
#include "pt/loaded_objects.h"
#include "pt/plugin_call_mark.h"

namespace {

// The crash report's mark of a plugin's library, taken back when the
// library is refused (before it is unmapped) unless kept.
class PluginMark {
public:
    explicit PluginMark(EntryPoint entry) : address(reinterpret_cast<const void*>(entry))
    {
        pt::markPlugin(address);
    }
    ~PluginMark()
    {
        if (!kept)
            pt::forgetPlugin(address);
    }
    PluginMark(const PluginMark&) = delete;
    PluginMark& operator=(const PluginMark&) = delete;
    void keep() { kept = true; }

private:
    const void* address;
    bool kept = false;
};

const char* const entryNames[ORV_ENTRY_POINT_COUNT] = {
    "Load", "Unload", "Open", "Close", "Read", "Write", "Seek", "IOCTL"};

// An optional symbol that is missing is no error: look it up quietly.
EntryPoint findEntry(wxDynamicLibrary& library, const char* name)
{
    if (!library.HasSymbol(name))
        return nullptr;
    return reinterpret_cast<EntryPoint>(library.GetSymbol(name));
}

// An entry point that a plugin's PluginInfo asks for but that it does not
// export: the plugin gets no such call, and its author should hear why.
void warnMissingEntries(const PluginRecord& record, const wxString& shown)
{
    if (record.info.takesWrites != 0 && record.write == nullptr)
        wxLogWarning("plugin %s takes writes but has no Write entry point; it gets no Write",
                     shown);
    if (record.info.takesReads != 0 && record.read == nullptr)
        wxLogWarning("plugin %s takes reads but has no Read entry point; it gets no Read",
                     shown);
    if (record.info.usesIoctlThread != 0 && record.ioctl == nullptr)
        wxLogWarning("plugin %s asks for an IOCTL thread but has no IOCTL entry point; "
                     "it gets no IOCTL", shown);
}

// Whether `path` is a regular file (or a link to one): the loader would
// block for ever opening a FIFO, or read a device. Checked on a descriptor
// opened without blocking and without taking a controlling terminal. A
// path that cannot be opened counts as regular: the load then fails and
// the framework says why, as for any unloadable file.
bool isRegularFile(const wxString& path)
{
    const int descriptor = ::open(path.fn_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0)
        return true;
    struct stat status;
    const bool regular = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
    ::close(descriptor);
    return regular;
}

}  // namespace

PluginHost::PluginHost(Bus& bus, EntryPoint callback, void* coreHandle)
    : bus(bus), callback(callback), coreHandle(coreHandle) {}

const PluginHost::Loaded* PluginHost::withLibrary(wxDllType handle) const
{
    for (const Loaded& loaded : loading)
        if (loaded.library->GetLibHandle() == handle)
            return &loaded;
    return nullptr;
}

bool PluginHost::load(const wxString& dirName)
{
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

        if (!isRegularFile(path)) {
            wxLogWarning("plugin %s is not a regular file; not loaded", shown);
            continue;
        }
        // wxDL_NOW as well: a dlopen mode without a binding is invalid.
        // Unloaded when it goes out of scope, unless the table takes it.
        auto library = std::make_unique<wxDynamicLibrary>();
        if (!library->Load(path, wxDL_VERBATIM | wxDL_NOW))
            continue;
        // The same library under a second name (a link) is the same loaded
        // instance: loading it again would run Load twice in it.
        if (const Loaded* twin = withLibrary(library->GetLibHandle())) {
            wxLogWarning("plugin %s is the same library as plugin %s; not loaded",
                         shown, shownFileName(twin->record.fileName));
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
        // A crash from here on names the plugin.
        PluginMark pluginMark(record.load);

        auto request = makeBlock<LoadRequest>(2);
        request.coreHandle = coreHandle;
        request.callback = callback;
        auto info = makeBlock<PluginInfo>();
        const PluginClock::time_point before = PluginClock::now();
        int32_t result;
        {
            pt::PluginCallScope mark(record.load, "Load");
            result = record.load(&request, &info);
        }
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
                pt::PluginCallScope mark(record.unload, "Unload");
                record.unload(&unloadRequest, &unloadResponse);
            }
            continue;
        }

        acceptedIds.insert(info.id);
        pluginMark.keep();
        record.info = info;
        warnMissingEntries(record, shown);
        if (record.info.usesIoctlThread != 0 && record.ioctl != nullptr)
            bus.startLoadIoctl(record);
        Loaded loaded{std::move(record), std::move(library)};
        if (loaded.record.info.id == ORV_FIRST_PLUGIN_ID)
            loading.insert(loading.begin(), std::move(loaded));
        else
            loading.push_back(std::move(loaded));
    }
    // Folders are never libraries; say so rather than pass them over.
    for (bool more = dir.GetFirst(&name, wxGetTranslation("*.so"), wxDIR_DIRS); more;
         more = dir.GetNext(&name))
        wxLogWarning("plugin %s is not a file; not loaded", shownFileName(name));
    return true;
}
