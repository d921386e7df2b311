// StartErrors: the service's log target, in front of its syslog target,
// that also keeps the error records of the start, so that the reasons of a
// failed start can be told where the operator started it (the daemon's
// calling process prints them on the console). Every record goes on to the
// target behind it unchanged.
//
// The service's main thread creates it and makes it the active target for
// the rest of the process (the framework deletes it at its cleanup, and it
// deletes the target behind it); records may come from any thread (the
// direct writes of logNow): the kept texts are under a lock.
#pragma once

#include <memory>
#include <string>

#include <wx/log.h>

#include "pt/mutex.h"

class StartErrors : public wxLog {
public:
    // Takes `behind` over.
    explicit StartErrors(wxLog* behind) : behind(behind) {}
    StartErrors(const StartErrors&) = delete;
    StartErrors& operator=(const StartErrors&) = delete;

    // The error texts kept so far, one a line.
    std::string texts() const;
    // The start is over: nothing more is kept.
    void stopKeeping();

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg,
                     const wxLogRecordInfo& info) override;

private:
    const std::unique_ptr<wxLog> behind;
    mutable pt::mutex lock;
    std::string kept GUARDED_BY(lock);
    bool keeping GUARDED_BY(lock) = true;
};
