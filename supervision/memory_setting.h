// MemorySetting: the one persisted setting, whether memory throttling is
// enabled (default: enabled), kept in core.xml beside the executable:
//
//   <?xml ?>
//   <Tessra Delta="0">
//       <Memory ID="-2147483648" Throttling="1" />
//   </Tessra>
//
// Reading takes the first child element of the document as the root,
// whatever its name, and its first child element "Memory"; only the
// integer attribute "Throttling" counts, nonzero for enabled. A missing,
// unreadable or malformed file (or one that is no regular file), a missing
// element or attribute, or a value that is not an integer all mean
// enabled. Every load rewrites the file in
// the four-line form above and posts the setting document, so plugins learn
// the setting at every start.
//
// The scheduler thread loads it once at its start; the file is replaced
// atomically (see atomic_save.h). A failed save is not logged and not
// retried; the setting read still holds for the run and is still posted.
#pragma once

#include <string>
#include <utility>

#include "supervision/notices.h"

class MemorySetting {
public:
    // `path`: the settings file; `notices`: where the setting is posted.
    MemorySetting(std::string path, Notices& notices)
        : path(std::move(path)), notices(notices) {}

    // Reads the setting, saves it (which also posts it), returns it.
    bool load();
    // Writes the setting document for `enabled` to the file and posts it
    // with SettingFlags. False when the file could not be replaced.
    bool save(bool enabled);

    // The setting as the file states it, without saving or posting.
    static bool read(const std::string& path);

private:
    const std::string path;
    Notices& notices;
};
