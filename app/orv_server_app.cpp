#include "app/orv_server_app.h"

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <wx/filefn.h>
#include <wx/log.h>

#include "app/daemon_run.h"
#include "app/executable_path.h"
#include "app/foreground_run.h"
#include "app/service_run.h"
#include "app/standard_descriptors.h"
#include "app/systemd_notify.h"
#include "bus/file_names.h"
#include "core/core.h"
#include "pt/crash_report.h"

const char crashFileName[] = "crash.txt";

wxIMPLEMENT_DYNAMIC_CLASS(orvServerApp, wxAppConsole);
wxIMPLEMENT_APP_NO_MAIN(orvServerApp);

// The arguments reach the framework converted byte-exactly, as file names
// are: its own conversion follows the locale and drops, with a warning, an
// argument it cannot convert, so that a program in a folder whose name is
// not in the locale's encoding lost argv[0] and took "--debug" for it.
int main(int argc, char** argv)
{
    holdStandardDescriptors();
    // A plugin writing to a socket or pipe whose reader has gone gets
    // EPIPE; the signal would end the whole server.
    std::signal(SIGPIPE, SIG_IGN);
    // Before any other thread runs: each thread the core starts inherits
    // the handlers and gets its own stack for them.
    pt::installCrashReport();
    useByteExactFileNames();
    std::vector<std::wstring> args;
    args.reserve(argc);
    for (int i = 0; i < argc; ++i)
        args.push_back(wxString(argv[i], *wxConvFileName).ToStdWstring());
    std::vector<wchar_t*> wide;
    for (std::wstring& arg : args)
        wide.push_back(arg.data());
    wide.push_back(nullptr);
    return wxEntry(argc, wide.data());
}

namespace {

// The application's core: set in OnInit, destroyed and cleared in OnExit.
Core* appCore = nullptr;
// The service manager's link of the service run; it outlives the core.
std::unique_ptr<SystemdNotify> serviceManager;

#ifndef ORV_VERSION
#define ORV_VERSION "unknown"
#endif

const wxCmdLineEntryDesc commandLine[] = {
    {wxCMD_LINE_SWITCH, "d", "debug", "do not daemonize",
     wxCMD_LINE_VAL_NONE, wxCMD_LINE_PARAM_OPTIONAL},
    // Several instances may share one installed program, each with a
    // folder of its own.
    {wxCMD_LINE_OPTION, "", "folder",
     "the folder holding plugins/ and core.xml (default: the program's own folder)",
     wxCMD_LINE_VAL_STRING, wxCMD_LINE_PARAM_OPTIONAL},
    {wxCMD_LINE_SWITCH, "", "service",
     "run as a service in the foreground, for a service manager (systemd: Type=notify)",
     wxCMD_LINE_VAL_NONE, wxCMD_LINE_PARAM_OPTIONAL},
    {wxCMD_LINE_OPTION, "", "pid-file",
     "the PID file of the service (default: /var/run/vedazizidevu.pid)",
     wxCMD_LINE_VAL_STRING, wxCMD_LINE_PARAM_OPTIONAL},
    {wxCMD_LINE_SWITCH, "", "version", "print the version and exit",
     wxCMD_LINE_VAL_NONE, wxCMD_LINE_PARAM_OPTIONAL},
    {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
};

}  // namespace

orvServerApp::orvServerApp() : debugMode(false)
{
    exePath.Clear();
}

orvServerApp::~orvServerApp() = default;

void orvServerApp::OnInitCmdLine(wxCmdLineParser& parser)
{
    wxAppConsole::OnInitCmdLine(parser);
    parser.SetDesc(commandLine);
}

bool orvServerApp::OnCmdLineParsed(wxCmdLineParser& parser)
{
    if (!wxAppConsole::OnCmdLineParsed(parser))
        return false;
    if (parser.Found("version")) {
        std::printf("orvserver %s\n", ORV_VERSION);
        std::fflush(stdout);
        answered = true;
        return true;
    }
    debugMode = parser.Found("debug");
    serviceMode = parser.Found("service");
    if (debugMode && serviceMode) {
        wxLogError("--debug and --service exclude each other");
        return false;
    }
    folderGiven = parser.Found("folder", &folderOption);
    if (parser.Found("pid-file", &pidFileOption) && pidFileOption.empty()) {
        wxLogError("--pid-file needs a path");
        return false;
    }
    return true;
}

bool orvServerApp::OnCmdLineHelp(wxCmdLineParser& parser)
{
    // Asked for, the usage is the answer: on standard output, exit 0.
    std::fputs(parser.GetUsageString().utf8_str().data(), stdout);
    std::fflush(stdout);
    answered = true;
    return true;
}

bool orvServerApp::OnInit()
{
    if (!wxAppConsole::OnInit())
        return false;
    if (answered)
        return true;

    exePath = locateExecutable(rawProgramName(argc > 0 ? wxString(argv[0]) : wxString()));
    // With a folder named, the core is given the program's name inside it:
    // plugins/ and core.xml are looked for there.
    if (folderGiven && !placeInFolder(folderOption, exePath)) {
        wxLogError("--folder %s: no such folder", shownFileName(folderOption));
        return false;
    }
    callerDirectory = wxGetCwd();
    wxSetWorkingDirectory(exePath.GetPath(wxPATH_GET_VOLUME, wxPATH_NATIVE));
    // The crash report's file goes beside core.xml.
    pt::setCrashFile(wxFileName(exePath.GetPath(wxPATH_GET_VOLUME, wxPATH_NATIVE), crashFileName)
                         .GetFullPath().fn_str());

    SupervisionSeams seams;
    if (serviceMode) {
        // Before any thread runs: it takes its variables out of the
        // environment.
        serviceManager = std::make_unique<SystemdNotify>();
        seams.service = serviceManager.get();
    }
    appCore = new Core(exePath, seams);
    return true;
}

int orvServerApp::OnRun()
{
    if (answered)
        return 0;
    if (debugMode) {
        announceFolder(exePath);
        return runForeground(*appCore);
    }
    // A relative --pid-file names a file from the caller's directory.
    std::string pidFile = defaultPidFile();
    if (!pidFileOption.empty()) {
        wxFileName named(pidFileOption);
        named.MakeAbsolute(callerDirectory);
        pidFile = std::string(named.GetFullPath().mb_str(wxConvFile));
    }
    if (serviceMode)
        return runService(*appCore, exePath, pidFile, *serviceManager);
    return runDaemon(*appCore, exePath, pidFile);
}

int orvServerApp::OnExit()
{
    if (appCore != nullptr) {
        // A plugin call that never returned may still reach the core: such
        // a core is left to the process's exit instead of being freed.
        if (!appCore->hasLiveCallThreads())
            delete appCore;
        appCore = nullptr;
    }
    return wxAppConsole::OnExit();
}
