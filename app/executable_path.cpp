#include "app/executable_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <wx/filefn.h>
#include <wx/log.h>
#include <wx/strconv.h>

#include "bus/file_names.h"

namespace {

// The running program's file from /proc/self/exe; empty when it cannot be
// read or no longer names a file (the program was replaced or removed).
wxString runningFile()
{
    std::string target(256, '\0');
    for (;;) {
        const ssize_t length = readlink("/proc/self/exe", &target[0], target.size());
        if (length < 0)
            return wxString();
        if (static_cast<size_t>(length) < target.size()) {
            target.resize(static_cast<size_t>(length));
            break;
        }
        if (target.size() >= 1u << 16)
            return wxString();
        target.resize(target.size() * 2);
    }
    struct stat st;
    if (target.empty() || target[0] != '/' || stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return wxString();
    return wxString(target.c_str(), *wxConvFileName);
}

// `name` made absolute against the working directory. Joined here rather
// than by the framework, whose own look at the working directory is
// limited to about a thousand characters.
wxString absolute(const wxString& name)
{
    if (wxIsAbsolutePath(name))
        return name;
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr)
        return name;
    const wxString joined = wxString(cwd, *wxConvFileName) + "/" + name;
    std::free(cwd);
    return joined;
}

// Every normalisation but case folding.
void normalise(wxFileName& path)
{
    path.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE | wxPATH_NORM_LONG
                       | wxPATH_NORM_TILDE | wxPATH_NORM_SHORTCUT | wxPATH_NORM_ENV_VARS,
                   wxString(), wxPATH_NATIVE);
}

}  // namespace

void useByteExactFileNames()
{
    static wxMBConvUTF8 byteExact(wxMBConvUTF8::MAP_INVALID_UTF8_TO_PUA);
    wxConvFileName = &byteExact;
}

wxString rawProgramName(const wxString& fallback)
{
    // The framework converts the arguments with the locale's encoding and
    // may mangle argv[0]; the kernel keeps the bytes.
    FILE* cmdline = std::fopen("/proc/self/cmdline", "rb");
    if (cmdline == nullptr)
        return fallback;
    std::string first;
    for (int c; (c = std::fgetc(cmdline)) != EOF && c != '\0';)
        first.push_back(static_cast<char>(c));
    std::fclose(cmdline);
    if (first.empty())
        return fallback;
    return wxString(first.c_str(), *wxConvFileName);
}

wxFileName locateExecutable(const wxString& argv0)
{
    // Already absolute and free of links and dots: taken as it is, since
    // the normalisation below would also expand a "$" or "~" in its name.
    const wxString running = runningFile();
    if (!running.empty())
        return wxFileName(running, wxPATH_NATIVE);

    wxFileName exe(argv0, wxPATH_NATIVE);
    if (!wxIsAbsolutePath(argv0)) {
        if (!argv0.Contains("/")) {
            // Only a bare name was found through PATH.
            wxPathList path;
            path.AddEnvList("PATH");
            const wxString found = path.FindAbsoluteValidPath(argv0);
            if (!found.empty())
                exe.Assign(found, wxPATH_NATIVE);
        } else {
            // A relative path with a directory in it ("build/x86_64/orvserver")
            // was started from the working directory, as exec does it.
            exe.Assign(absolute(argv0), wxPATH_NATIVE);
        }
    }
    normalise(exe);
    return exe;
}

bool placeInFolder(const wxString& folder, wxFileName& exe)
{
    // Dots only: a folder named on the command line is taken literally.
    wxFileName placed(absolute(folder), exe.GetFullName(), wxPATH_NATIVE);
    placed.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE, wxString(), wxPATH_NATIVE);
    if (folder.empty() || !wxDirExists(placed.GetPath(wxPATH_GET_VOLUME, wxPATH_NATIVE)))
        return false;
    exe = placed;
    return true;
}

void announceFolder(const wxFileName& path)
{
    wxLogMessage("using folder %s", shownFileName(path.GetPath(wxPATH_GET_VOLUME, wxPATH_NATIVE)));
}
