#include "bus/file_names.h"

#include <wx/strconv.h>

wxString shownFileName(const wxString& name)
{
    const wxCharBuffer bytes = name.mb_str(*wxConvFileName);
    if (bytes.data() == nullptr)
        return name;
    const char* p = bytes.data();
    const size_t length = bytes.length();
    wxString shown;
    wxMBConvStrictUTF8 strict;
    size_t i = 0;
    while (i < length) {
        // The longest valid UTF-8 sequence starting here, if any.
        size_t take = 0;
        const unsigned char lead = static_cast<unsigned char>(p[i]);
        const size_t want = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                          : (lead >> 3) == 0x1E ? 4 : 0;
        if (want != 0 && i + want <= length) {
            const wxWCharBuffer one = strict.cMB2WC(p + i, want, nullptr);
            if (one.data() != nullptr && one.length() == 1)
                take = want;
        }
        if (take == 0) {
            shown += wxString::Format("\\x%02X", lead);
            ++i;
        } else {
            shown += wxString(p + i, strict, take);
            i += take;
        }
    }
    return shown;
}
