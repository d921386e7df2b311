/*
 * Reads the throttling setting from the settings file and writes it back. read opens the file
 * without blocking, checks that it is regular, and reads at most one byte past the size bound. It
 * hands the bytes to fromBytes, which parses them within the bounds and passes the document to
 * fromDocument. Every failure along the way yields enabled, and some also give a warning. load
 * chains read and save; save builds the setting document, replaces the file atomically and posts
 * the document whether or not the save worked.
 */
#include "supervision/memory_setting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include <wx/string.h>

#include "bus/file_names.h"
#include "bus/log_now.h"
#include "supervision/atomic_save.h"
#include "supervision/bounded_xml.h"
#include "supervision/memory_documents.h"

namespace {

enum class FileRead { Read, Missing, NotRegular, TooLarge, Failed };

// Closes the descriptor on every return of readSettingsFile; a negative descriptor from a failed
// open is left alone.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor()
    {
        if (fd >= 0)
            close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    const int fd;
};

// Reads `path` into `bytes` if it is a regular file of at most
// maxXmlFileBytes; `error` is errno when the answer is Failed. A FIFO would
// block the open (hence O_NONBLOCK) and a directory has no bytes: both are
// no settings file. The size is what the reading finds, not what fstat
// said: the file may be growing.
FileRead readSettingsFile(const std::string& path, std::string& bytes, int& error)
{
    const Descriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0) {
        error = errno;
        // Only ENOENT counts as absent and passes silently; any other open failure, such as
        // EACCES, is warned about.
        return error == ENOENT ? FileRead::Missing : FileRead::Failed;
    }
    struct stat info;
    if (fstat(file.fd, &info) != 0) {
        error = errno;
        return FileRead::Failed;
    }
    if (!S_ISREG(info.st_mode))
        return FileRead::NotRegular;
    // Room for one byte past the bound tells an over-large file apart from one exactly at it
    // without reading the rest: a 20000-byte file fills all 16385 bytes and is TooLarge, while a
    // 16384-byte file stops when read returns 0 and is Read.
    bytes.resize(maxXmlFileBytes + 1);
    size_t size = 0;
    while (size < bytes.size()) {
        const ssize_t got = ::read(file.fd, &bytes[size], bytes.size() - size);
        // A read interrupted by a signal is retried, not treated as a failure.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = errno;
            return FileRead::Failed;
        }
        if (got == 0)
            break;
        size += static_cast<size_t>(got);
    }
    bytes.resize(size);
    return size > maxXmlFileBytes ? FileRead::TooLarge : FileRead::Read;
}

// A warning naming the settings file, "core: <what><path><after>", or with
// the system's reason, "core: <what><path>: <reason><after>".
void warnAbout(const char* what, const std::string& path, const char* after)
{
    logNowIfMemory(wxLOG_Warning, [&](wchar_t* text, size_t size) {
        const wxString shown = shownFileName(wxString(path.c_str(), wxConvFile));
        // In swprintf, %s takes the narrow `what` and `after` strings and %ls the wide shown name.
        std::swprintf(text, size, L"core: %s%ls%s", what, shown.wc_str(), after);
    });
}

void warnAbout(const char* what, const std::string& path, const char* after, int error)
{
    logNowIfMemory(wxLOG_Warning, [&](wchar_t* text, size_t size) {
        const wxString shown = shownFileName(wxString(path.c_str(), wxConvFile));
        std::swprintf(text, size, L"core: %s%ls: %s%s", what, shown.wc_str(), std::strerror(error),
                      after);
    });
}

}  // namespace

bool MemorySetting::fromDocument(const TiXmlDocument& document)
{
    // The root is the first child element, whatever its name.
    const TiXmlElement* root = document.FirstChildElement();
    const TiXmlElement* memory = root != nullptr ? root->FirstChildElement("Memory") : nullptr;
    if (memory == nullptr)
        return true;
    int throttling = 0;
    // A missing attribute or one that is not an integer fails the query and means enabled: "0"
    // disables, while "2" and "yes" both leave throttling enabled.
    if (memory->QueryIntAttribute("Throttling", &throttling) != TIXML_SUCCESS)
        return true;
    return throttling != 0;
}

bool MemorySetting::fromBytes(const std::string& bytes, XmlBounds* bounds)
{
    TiXmlDocument document;
    const XmlBounds within = parseWithinBounds(bytes, document);
    if (bounds != nullptr)
        *bounds = within;
    // A file over either bound is never parsed, and a parse error is silent; both read as enabled.
    if (within != XmlBounds::Within || document.Error())
        return true;
    return fromDocument(document);
}

bool MemorySetting::read(const std::string& path)
{
    std::string bytes;
    int error = 0;
    switch (readSettingsFile(path, bytes, error)) {
    case FileRead::Read:
        break;
    case FileRead::Missing:
        return true;
    case FileRead::NotRegular:
        warnAbout("", path, " is not a regular file; memory throttling stays enabled");
        return true;
    case FileRead::TooLarge: {
        // 80 bytes hold the message with any size_t value.
        char after[80];
        std::snprintf(after, sizeof after, " is larger than %zu bytes; read as malformed",
                      maxXmlFileBytes);
        warnAbout("", path, after);
        return true;
    }
    case FileRead::Failed:
        warnAbout("cannot read ", path, "; memory throttling stays enabled", error);
        return true;
    }
    XmlBounds bounds = XmlBounds::Within;
    const bool enabled = fromBytes(bytes, &bounds);
    // Only the depth bound is warned about here, because fromBytes logs nothing; the size bound
    // was already caught by the read.
    if (bounds == XmlBounds::TooDeep) {
        char after[80];
        std::snprintf(after, sizeof after,
                      " may nest its elements more than %zu deep; read as malformed", maxXmlNesting);
        warnAbout("", path, after);
    }
    return enabled;
}

bool MemorySetting::load()
{
    // Saving even after a fallback rewrites a missing or malformed file into the four-line form.
    const bool enabled = read(path);
    save(enabled);
    return enabled;
}

bool MemorySetting::save(bool enabled)
{
    try {
        const TiXmlDocument document = memorySettingDocument(enabled);
        int error = 0;
        const bool saved = saveDocumentAtomically(document, path, &error);
        if (!saved)
            warnAbout("cannot save ", path, "", error);
        // Posted even when the save failed, so plugins still learn the setting held for the run.
        notices.postDocument(document, SettingFlags);
        return saved;
    } catch (const std::bad_alloc&) {
        // Neither saved nor posted; the file is as it was.
        warnNoticeDropped();
        return false;
    }
}
