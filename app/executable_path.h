// How the program finds itself: its own path, taken from argv[0] (found
// through PATH when argv[0] is a bare name), made absolute and normalised.
// Paths are bytes here: whatever their encoding, the locale (including C,
// as under `env -i`) or the length of the working directory, the path
// found names the executable exactly. Main thread, from OnInit.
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
