// Replaces a file with a printed TinyXML document so that a crash, a full
// disk or a failing write never leaves it truncated or empty: the document
// goes to a temporary file in the same directory, which is flushed to the
// disk and then renamed over the old file. Readers see the old file or the
// new one, never a part.
//
// The bytes are TinyXML's file form (SaveFile's): one node a line,
// children indented by four blanks. The new file keeps the old one's
// permission bits (0777; never set-user-ID, set-group-ID or sticky); a
// first file gets 0666 less the process's umask, as a file opened for
// writing would.
//
// Any thread; two saves to the same path at once leave one of the two.
#pragma once

#include <string>

#include <tinyxml.h>

// False when the file could not be replaced; then the old file is as it
// was, no temporary file is left behind and `error`, when given, is the
// errno of the step that failed. The same holds when the printing runs out
// of memory and std::bad_alloc comes through (`error` is then not set).
bool saveDocumentAtomically(const TiXmlDocument& document, const std::string& path,
                            int* error = nullptr);
