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
// enabled. A file over the bounds of bounded_xml.h (its size, the nesting
// of its elements) counts as malformed and is never parsed. Every load
// rewrites the file in the four-line form above and posts the setting
// document, so plugins learn the setting at every start.
//
// A missing file and a malformed one pass silently; a file that cannot be
// read, is no regular file or is over the bounds is told by a warning that
// names it (and the reason, where the system gives one).
//
// The scheduler thread loads it once at its start; the file is replaced
// atomically (see atomic_save.h). A failed save is told by a warning with
// the path and the reason and is not retried; the setting read still holds
// for the run and is still posted.
#pragma once

#include <string>
#include <utility>

#include "supervision/bounded_xml.h"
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

    // The setting as the file states it, without saving or posting; warns
    // of a file that cannot be read or is over the bounds.
    static bool read(const std::string& path);
    // The setting as a file's bytes state it; `bounds`, when given, says
    // whether they were within the bounds. Logs nothing.
    static bool fromBytes(const std::string& bytes, XmlBounds* bounds = nullptr);
    // The setting as a parsed document states it.
    static bool fromDocument(const TiXmlDocument& document);

private:
    const std::string path;
    Notices& notices;
};
