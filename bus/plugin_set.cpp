/*
 * Shows a record's file name, or "?" for an index past the end.
 */
#include "bus/plugin_set.h"

#include "bus/file_names.h"

wxString PluginSet::nameAt(size_t index) const
{
    return index < records.size() ? shownFileName(records[index].fileName) : wxString("?");
}
