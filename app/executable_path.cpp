#include "app/executable_path.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <wx/filefn.h>
#include <wx/strconv.h>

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
    wxFileName exe(argv0, wxPATH_NATIVE);
    if (!wxIsAbsolutePath(argv0)) {
        if (!argv0.Contains("/")) {
            // Only a bare name was found through PATH.
            wxPathList path;
            path.AddEnvList("PATH");
            const wxString found = path.FindAbsoluteValidPath(argv0);
            if (!found.empty())
                exe.Assign(found, wxPATH_NATIVE);
        } else if (char* cwd = getcwd(nullptr, 0)) {
            // A relative path with a directory in it ("build/x86_64/orvserver")
            // was started from the working directory, as exec does it. Joined
            // here rather than by the framework, whose own look at the working
            // directory is limited to about a thousand characters.
            exe.Assign(wxString(cwd, *wxConvFileName) + "/" + argv0, wxPATH_NATIVE);
            std::free(cwd);
        }
    }
    // Every normalisation but case folding.
    exe.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE | wxPATH_NORM_LONG
                      | wxPATH_NORM_TILDE | wxPATH_NORM_SHORTCUT | wxPATH_NORM_ENV_VARS,
                  wxString(), wxPATH_NATIVE);
    return exe;
}
