// PluginRecord: one loaded plugin as the bus knows it: its entry points,
// the PluginInfo its Load filled, its file name and how its Load and Open
// went.
//
// The plugin host fills a record while it loads and opens the plugin; from
// then on the record lives in the run's PluginSet and does not change. The
// library itself belongs to the plugin host, which keeps it loaded for as
// long as anything may call these entry points.
#pragma once

#include <cstdint>

#include <wx/string.h>

#include "orvplugin.h"

struct PluginRecord {
    EntryPoint load = nullptr;            // never null in a set
    EntryPoint unload = nullptr;          // the others are null when not exported
    EntryPoint open = nullptr;
    EntryPoint close = nullptr;
    EntryPoint read = nullptr;
    EntryPoint write = nullptr;
    EntryPoint seek = nullptr;            // kept, never called
    EntryPoint ioctl = nullptr;
    PluginInfo info{};                    // copy of what Load filled
    wxString fileName;                    // as listed, without directory
    int32_t openResult = 0;
    int64_t loadTime = 0;                 // ms
    int64_t openTime = 0;                 // ms

    bool takesReads() const { return info.takesReads != 0 && read != nullptr; }
};

// Closing order: descending unsigned masks[5].
inline bool closeOrder(const PluginRecord& a, const PluginRecord& b)
{
    return a.info.masks[5] > b.info.masks[5];
}
