// Plugin file names in log texts and documents. Names are bytes: the
// process converts file names as UTF-8 that carries any byte that is not
// UTF-8 through a private-use character, so every name reaches the file
// system exactly as it was listed. When a name is shown, such bytes are
// written as \xNN, so that a log line stays valid text and still tells the
// operator which file it means. Any thread.
#pragma once

#include <wx/string.h>

wxString shownFileName(const wxString& name);
