// PluginRecord: one loaded plugin, held by value in Core::plugins.
//
// Written by the main thread only (loading, opening, closing); read by the
// dispatch and scheduler threads while the table is stable, and by posting
// threads on the request path under the Core's table lock. Records move when
// the table grows, gains a front entry or is sorted: keep no pointer to one.
#pragma once

#include <cstdint>

#include <wx/string.h>

#include "orvplugin.h"

class wxDynamicLibrary;
class PluginThread;

struct PluginRecord {
    wxDynamicLibrary* library = nullptr;  // owned; never null in the table
    EntryPoint load = nullptr;            // never null in the table
    EntryPoint unload = nullptr;          // the others are null when not exported
    EntryPoint open = nullptr;
    EntryPoint close = nullptr;
    EntryPoint read = nullptr;
    EntryPoint write = nullptr;
    EntryPoint seek = nullptr;            // kept, never called
    EntryPoint ioctl = nullptr;
    PluginThread* ioctlThread = nullptr;  // not owned; only ever set to null
    PluginThread* readThread = nullptr;   // not owned; only ever set to null
    PluginInfo info{};                    // copy of what Load filled
    wxString fileName;                    // as listed, without directory
    int32_t openResult = 0;
    int64_t loadTime = 0;                 // ms
    int64_t openTime = 0;                 // ms
};

// Closing order: descending unsigned masks[5].
inline bool closeOrder(const PluginRecord& a, const PluginRecord& b)
{
    return a.info.masks[5] > b.info.masks[5];
}
