#include "supervision/atomic_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// Only the permission bits carry over: the set-user-ID, set-group-ID and
// sticky bits of an old file (or of a symbolic link's target) would give
// the new file powers its writer never chose.
mode_t modeFor(const std::string& path)
{
    struct stat old;
    if (stat(path.c_str(), &old) == 0)
        return old.st_mode & 0777;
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

// The temporary file until it is renamed into place: closed, and removed
// unless it was renamed, on every way out (a failed allocation inside the
// printing included).
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& beside) : name(beside.begin(), beside.end())
    {
        static const char suffix[] = ".XXXXXX";
        name.insert(name.end(), suffix, suffix + sizeof suffix);  // with the NUL
        fd = mkostemp(name.data(), O_CLOEXEC);
        exists = fd >= 0;
        if (!exists)
            failed();
    }
    ~TemporaryFile()
    {
        closeFile();
        if (exists)
            unlink(name.data());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    bool created() const { return exists; }
    // The document, with `mode`, flushed to the disk; the file is closed.
    bool write(const TiXmlDocument& document, mode_t mode)
    {
        file = fdopen(fd, "w");
        if (file == nullptr)
            return failed();
        const bool written = fchmod(fd, mode) == 0
            && document.SaveFile(file)
            && std::fflush(file) == 0
            && std::ferror(file) == 0
            && fsync(fd) == 0;
        if (!written)
            failed();
        const bool closed = closeFile();
        if (!closed && written)
            failed();
        return closed && written;
    }
    bool renameTo(const std::string& path)
    {
        if (std::rename(name.data(), path.c_str()) != 0)
            return failed();
        exists = false;
        return true;
    }
    // errno of the step that failed first.
    int failure() const { return error; }

private:
    // Keeps the first failure's errno (a write that failed in the C
    // library without one is an I/O error); answers false.
    bool failed()
    {
        if (error == 0)
            error = errno != 0 ? errno : EIO;
        return false;
    }
    // True when nothing was open or it closed cleanly.
    bool closeFile()
    {
        bool closed = true;
        if (file != nullptr)
            closed = std::fclose(file) == 0;
        else if (fd >= 0)
            closed = close(fd) == 0;
        file = nullptr;
        fd = -1;
        return closed;
    }

    std::vector<char> name;
    int fd = -1;
    FILE* file = nullptr;  // owns fd once made
    bool exists = false;   // created and not renamed away
    int error = 0;
};

}  // namespace

bool saveDocumentAtomically(const TiXmlDocument& document, const std::string& path, int* error)
{
    // Everything that allocates before the file exists.
    const mode_t mode = modeFor(path);
    const std::string dir = directoryOf(path);
    // A step that fails without setting errno is told as an I/O error, not
    // by some older errno.
    errno = 0;
    TemporaryFile temp(path);
    if (!temp.created() || !temp.write(document, mode) || !temp.renameTo(path)) {
        if (error != nullptr)
            *error = temp.failure();
        return false;
    }
    syncDirectory(dir);
    return true;
}
