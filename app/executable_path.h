// How the program finds itself and the folder it works in. Its own path is
// the running file as the kernel names it (/proc/self/exe: symbolic links
// resolved, so a link put into PATH finds the installed tree); where that
// cannot be read, argv[0] (found through PATH when it is a bare name), made
// absolute and normalised. The folder holding plugins/ and core.xml is the
// program's own, or the one named on the command line.
// Paths are bytes here: whatever their encoding, the locale (including C,
// as under `env -i`) or the length of the working directory, the path
// found names the executable exactly. Main thread: from OnInit, and
// announceFolder from the start of the foreground and the service run.
#pragma once

#include <wx/filename.h>
#include <wx/string.h>

// Makes the process's file-name conversion byte-exact: UTF-8, with any
// byte that is not UTF-8 carried through a private-use character and back.
// First thing in main, before any argument or path is converted.
void useByteExactFileNames();

// argv[0] exactly as exec gave it, or `fallback` when it cannot be read.
wxString rawProgramName(const wxString& fallback);

// The executable's absolute, normalised path.
wxFileName locateExecutable(const wxString& argv0);

// `folder` (absolute, or relative to the working directory) as the place
// of `exe`: the path handed to the core, whose directory holds plugins/
// and core.xml. False, with nothing changed, when `folder` is not a
// directory.
bool placeInFolder(const wxString& folder, wxFileName& exe);

// Logs "using folder <folder>" for the directory of `path`: the start says
// where it looks for plugins/ and core.xml.
void announceFolder(const wxFileName& path);
