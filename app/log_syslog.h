// wxLogSyslog: the framework log target of the daemon. It hands every log
// record of the process to the system logger, with the facility LOG_DAEMON
// and the process id in each record.
//
// The daemon's service process creates the one instance and makes it the
// active target (wxLog::SetActiveTarget); the framework calls it on the main
// thread (records of other threads are played back there). syslog itself
// is safe on any thread. The system logger keeps a pointer to the ident it
// was opened with: the target keeps that text alive for its whole life and
// closes the logger when it is destroyed.
#pragma once

#include <string>

#include <wx/log.h>

class wxLogSyslog : public wxLog {
public:
    // The ident "UNKNOWN".
    wxLogSyslog();
    // `ident` names the records; a null pointer gives the empty ident.
    explicit wxLogSyslog(const char* ident);
    ~wxLogSyslog() override;
    wxLogSyslog(const wxLogSyslog&) = delete;
    wxLogSyslog& operator=(const wxLogSyslog&) = delete;

    // The syslog priority of a framework log level.
    static int priorityOf(wxLogLevel level);

protected:
    // The record's text goes out as it stands: no time stamp, no level word,
    // and never used as a format.
    void DoLogRecord(wxLogLevel level, const wxString& msg,
                     const wxLogRecordInfo& info) override;
    void DoLogTextAtLevel(wxLogLevel level, const wxString& msg) override;
    // Plain text, as a message: LOG_INFO.
    void DoLogText(const wxString& msg) override;

private:
    void open();
    static void send(wxLogLevel level, const wxString& msg);

    wxString ident;
    std::string identBytes;  // the bytes openlog points to
};
