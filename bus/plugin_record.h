// PluginRecord: one loaded plugin, held by value in the PluginTable.
//
// Written by the main thread only (loading, opening, closing); read by the
// dispatch and scheduler threads while the table is stable, and by posting
// threads on the request path under the table's lock. Records move when the
// table grows, gains a front entry or is sorted: keep no pointer to one.
// Move-only: the record owns its library.
#pragma once

#include <cstdint>
#include <memory>

#include <wx/dynlib.h>
#include <wx/string.h>

#include "orvplugin.h"

struct PluginRecord {
    std::unique_ptr<wxDynamicLibrary> library;  // never null in the table until unload
    EntryPoint load = nullptr;            // never null in the table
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

    PluginRecord() = default;
    PluginRecord(PluginRecord&&) = default;
    PluginRecord& operator=(PluginRecord&&) = default;
    PluginRecord(const PluginRecord&) = delete;
    PluginRecord& operator=(const PluginRecord&) = delete;

    bool takesReads() const { return library && info.takesReads != 0 && read != nullptr; }
};

// Closing order: descending unsigned masks[5].
inline bool closeOrder(const PluginRecord& a, const PluginRecord& b)
{
    return a.info.masks[5] > b.info.masks[5];
}
