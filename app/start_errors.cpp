/*
 * Keeps each error record's text, one a line, under the lock until stopKeeping, and passes every
 * record on.
 */
#include "app/start_errors.h"

std::string StartErrors::texts() const
{
    pt::lock_guard guard(lock);
    return kept;
}

void StartErrors::stopKeeping()
{
    pt::lock_guard guard(lock);
    keeping = false;
    kept.clear();
}

void StartErrors::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info)
{
    // Lower levels are more severe, so fatal errors and errors are kept.
    if (level <= wxLOG_Error) {
        pt::lock_guard guard(lock);
        if (keeping) {
            kept += msg.utf8_string();
            kept += '\n';
        }
    }
    behind->LogRecord(level, msg, info);
}
