#include "bus/log_now.h"

#include <ctime>

#include <wx/thread.h>
#include <wx/time.h>

void logNow(wxLogLevel level, const wxString& text)
{
    wxLogRecordInfo info(__FILE__, __LINE__, __func__, wxLOG_COMPONENT);
    info.timestampMS = wxGetUTCTimeMillis().GetValue();
    info.timestamp = std::time(nullptr);
    if (wxThread::IsMain()) {
        // As wxLogGeneric does, without formatting the text again.
        wxLog::OnLog(level, text, info);
        return;
    }
    wxLog* target = wxLog::GetActiveTarget();
    if (target == nullptr || !wxLog::IsLevelEnabled(level, wxLOG_COMPONENT))
        return;
    target->LogRecord(level, text, info);
}
