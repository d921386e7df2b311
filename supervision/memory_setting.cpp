#include "supervision/memory_setting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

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
    FILE* file = fdopen(fd, "rb");
    if (file == nullptr) {
        close(fd);
        return false;
    }
    const bool loaded = document->LoadFile(file);
    std::fclose(file);
    return loaded;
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
    const TiXmlDocument document = memorySettingDocument(enabled);
    const bool saved = saveDocumentAtomically(document, path);
    notices.postDocument(document, SettingFlags);
    return saved;
}
