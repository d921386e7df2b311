#include "bus/log_now.h"

#include <ctime>

#include <wx/thread.h>
#include <wx/time.h>

void logNow(wxLogLevel level, const wxString& text)
{
    if (wxThread::IsMain()) {
        wxLogGeneric(level, "%s", text);
        return;
    }
    wxLog* target = wxLog::GetActiveTarget();
    if (target == nullptr || !wxLog::IsLevelEnabled(level, wxLOG_COMPONENT))
        return;
    wxLogRecordInfo info(__FILE__, __LINE__, __func__, wxLOG_COMPONENT);
    info.timestampMS = wxGetUTCTimeMillis().GetValue();
    info.timestamp = std::time(nullptr);
    target->LogRecord(level, text, info);
}
