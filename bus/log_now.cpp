#include "bus/log_now.h"

#include <ctime>

#include <wx/thread.h>
#include <wx/time.h>

#include "pt/fallible_alloc.h"

void logNow(wxLogLevel level, const wxString& text)
{
    // The record is the framework's and the log target's from here on.
    pt::foreigncode framework;
    if (!wxLog::IsLevelEnabled(level, wxLOG_COMPONENT))
        return;
    wxLogRecordInfo info(__FILE__, __LINE__, __func__, wxLOG_COMPONENT);
    info.timestampMS = wxGetUTCTimeMillis().GetValue();
    info.timestamp = std::time(nullptr);
    if (wxThread::IsMain()) {
        // As wxLogGeneric does, without formatting the text once more.
        wxLog::OnLog(level, text, info);
        return;
    }
    wxLog* target = wxLog::GetActiveTarget();
    if (target != nullptr)
        target->LogRecord(level, text, info);
}
