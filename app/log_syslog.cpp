#include "app/log_syslog.h"

#include <syslog.h>

wxLogSyslog::wxLogSyslog() : ident("UNKNOWN")
{
    open();
}

wxLogSyslog::wxLogSyslog(const char* text) : ident(text != nullptr ? text : "")
{
    open();
}

wxLogSyslog::~wxLogSyslog()
{
    closelog();
}

void wxLogSyslog::open()
{
    identBytes = ident.utf8_string();
    openlog(identBytes.c_str(), LOG_PID | LOG_CONS, LOG_DAEMON);
}

int wxLogSyslog::priorityOf(wxLogLevel level)
{
    // A status line ranks below a message in the framework, yet reaches the
    // log above it: LOG_NOTICE against LOG_INFO.
    switch (level) {
    case wxLOG_FatalError: return LOG_CRIT;
    case wxLOG_Error:      return LOG_ERR;
    case wxLOG_Warning:    return LOG_WARNING;
    case wxLOG_Message:    return LOG_INFO;
    case wxLOG_Status:     return LOG_NOTICE;
    case wxLOG_Info:       return LOG_INFO;
    case wxLOG_Debug:      return LOG_DEBUG;
    case wxLOG_Trace:      return LOG_DEBUG;
    default:               return LOG_INFO;
    }
}

void wxLogSyslog::send(wxLogLevel level, const wxString& msg)
{
    // UTF-8 whatever the locale: a conversion to the C locale's character
    // set would drop a record with a non-ASCII file name in it.
    syslog(priorityOf(level), "%s", msg.utf8_str().data());
}

void wxLogSyslog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&)
{
    send(level, msg);
}

void wxLogSyslog::DoLogTextAtLevel(wxLogLevel level, const wxString& msg)
{
    send(level, msg);
}

void wxLogSyslog::DoLogText(const wxString& msg)
{
    send(wxLOG_Message, msg);
}
