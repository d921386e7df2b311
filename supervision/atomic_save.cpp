#include "supervision/atomic_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace {

// The process's umask, read without changing it (umask() would, for a
// moment, for every thread).
mode_t currentUmask()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "Umask:") == 0)
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    return 022;
}

mode_t modeFor(const std::string& path)
{
    struct stat old;
    if (stat(path.c_str(), &old) == 0)
        return old.st_mode & 07777;
    return 0666 & ~currentUmask();
}

std::string directoryOf(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The directory entry of the rename reaches the disk too; a failure here
// is not the save's: the new file is in place.
void syncDirectory(const std::string& dir)
{
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    fsync(fd);
    close(fd);
}

}  // namespace

bool saveDocumentAtomically(const TiXmlDocument& document, const std::string& path)
{
    std::string pattern = path + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    const std::string temp(name.data());

    FILE* file = fdopen(fd, "w");
    if (file == nullptr) {
        close(fd);
        unlink(temp.c_str());
        return false;
    }
    bool written = fchmod(fd, modeFor(path)) == 0
        && document.SaveFile(file)
        && std::fflush(file) == 0
        && std::ferror(file) == 0
        && fsync(fd) == 0;
    if (std::fclose(file) != 0)
        written = false;
    if (!written || std::rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    syncDirectory(directoryOf(path));
    return true;
}
