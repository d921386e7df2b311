#include "bus/file_names.h"

#include <cwchar>

// The file-name conversion carries each byte that is not UTF-8 as the
// private-use character U+100000 + byte. Undoing it here needs no
// conversion of the framework's, whose buffers leak when memory runs out.
static constexpr wxUint32 byteCarrier = 0x100000;

wxString shownFileName(const wxString& name)
{
    wxString shown;
    shown.reserve(name.length());
    for (wxString::const_iterator it = name.begin(); it != name.end(); ++it) {
        const wxUint32 c = (*it).GetValue();
        if (c >= byteCarrier && c <= byteCarrier + 0xFF) {
            wchar_t escaped[8];
            std::swprintf(escaped, sizeof escaped / sizeof escaped[0], L"\\x%02X",
                          static_cast<unsigned>(c - byteCarrier));
            shown += escaped;
        } else {
            shown += *it;
        }
    }
    return shown;
}
