// orvServerApp: the application object. The framework creates it, calls
// OnInit (command line, locating the executable, the working directory, the
// Core), OnRun (foreground or daemon run; its result is the exit status) and
// OnExit (the Core is destroyed), all on the main thread. The runs live in
// foreground_run.h (--debug), daemon_run.h (no switch) and service_run.h
// (--service). --help and --version print and end with 0, no Core made.
#pragma once

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/filename.h>

class Core;

class orvServerApp : public wxAppConsole {
public:
    orvServerApp();
    ~orvServerApp() override;

    bool OnInit() override;
    int OnRun() override;
    int OnExit() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;
    bool OnCmdLineHelp(wxCmdLineParser& parser) override;

private:
    // The executable's path; with "--folder", its name inside that folder:
    // the core finds plugins/ and core.xml beside it.
    wxFileName exePath;
    bool debugMode;
    bool serviceMode = false;
    bool answered = false;  // --help or --version: printed, nothing runs
    wxString pidFileOption;  // --pid-file; empty: the default
    wxString callerDirectory;  // the working directory the program met
    bool folderGiven = false;  // "--folder" was given, with folderOption
    wxString folderOption;

    wxDECLARE_DYNAMIC_CLASS(orvServerApp);
};
