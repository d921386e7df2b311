#include "supervision/memory_setting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <new>

#include "pt/fallible_alloc.h"
#include "supervision/atomic_save.h"
#include "supervision/memory_documents.h"

namespace {

// Loads `path` if it is a regular file. TinyXML would take a directory's
// size for the file's and fail to allocate it, and a FIFO would block the
// open: both are no settings file.
bool loadRegularFile(const std::string& path, TiXmlDocument* document)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return false;
    }
    // Closed however the parsing ends, a failed allocation included.
    std::unique_ptr<FILE, int (*)(FILE*)> file(fdopen(fd, "rb"), std::fclose);
    if (!file) {
        close(fd);
        return false;
    }
    // TinyXML's parser may leak what it parsed so far when memory runs out
    // (the failure still reaches the scheduler): its allocations are the
    // library's, not the core's, for the allocation-failure tests.
    pt::foreigncode parser;
    return document->LoadFile(file.get());
}

}  // namespace

bool MemorySetting::read(const std::string& path)
{
    TiXmlDocument document;
    if (!loadRegularFile(path, &document))
        return true;
    const TiXmlElement* root = document.FirstChildElement();
    const TiXmlElement* memory = root != nullptr ? root->FirstChildElement("Memory") : nullptr;
    if (memory == nullptr)
        return true;
    int throttling = 0;
    if (memory->QueryIntAttribute("Throttling", &throttling) != TIXML_SUCCESS)
        return true;
    return throttling != 0;
}

bool MemorySetting::load()
{
    const bool enabled = read(path);
    save(enabled);
    return enabled;
}

bool MemorySetting::save(bool enabled)
{
    try {
        const TiXmlDocument document = memorySettingDocument(enabled);
        const bool saved = saveDocumentAtomically(document, path);
        notices.postDocument(document, SettingFlags);
        return saved;
    } catch (const std::bad_alloc&) {
        // Neither saved nor posted; the file is as it was.
        warnNoticeDropped();
        return false;
    }
}
