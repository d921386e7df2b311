// A log target that keeps nothing, for tests that run a path hundreds of
// times and would otherwise fill their output with its records. Installed
// for its lifetime on the test thread; the previous target comes back.
#pragma once

#include <wx/log.h>

class QuietLog : public wxLog {
public:
    QuietLog() : previous(wxLog::SetActiveTarget(this)) {}
    ~QuietLog() override { wxLog::SetActiveTarget(previous); }
    QuietLog(const QuietLog&) = delete;
    QuietLog& operator=(const QuietLog&) = delete;

protected:
    void DoLogRecord(wxLogLevel, const wxString&, const wxLogRecordInfo&) override {}

private:
    wxLog* previous;
};
