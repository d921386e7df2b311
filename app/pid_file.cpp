#include "app/pid_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pt/crash_report.h"

namespace {

// The whole file, for writing.
struct flock wholeFile()
{
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

PidFile::~PidFile()
{
    if (fd < 0)
        return;
    pt::setCrashPidFile(nullptr);
    // Removed while locked, and only when it is still ours: a start that
    // opened it meanwhile finds it gone once it has the lock, and tries
    // again on a new one.
    struct stat mine, named;
    if (fstat(fd, &mine) == 0 && lstat(path.c_str(), &named) == 0 && sameFile(mine, named))
        unlink(path.c_str());
    close(fd);
}

bool PidFile::create()
{
    // The file can change under an attempt only when its holder ends at
    // that moment; a few attempts are plenty.
    for (int attempt = 0; attempt < 8; ++attempt) {
        bool retry = false;
        if (take(&retry)) {
            // A crash removes it, so that the next start finds none.
            pt::setCrashPidFile(path.c_str());
            return true;
        }
        if (!retry)
            return false;
    }
    fail("it keeps changing");
    errno = EAGAIN;
    return false;
}

void PidFile::fail(const std::string& why)
{
    reason = "PID file " + path + ": " + why;
}

bool PidFile::take(bool* retry)
{
    const int opened = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (opened < 0) {
        const int error = errno;
        // A symbolic link there (one that leads nowhere, say) is removed
        // itself, never followed.
        struct stat st;
        if (error == ELOOP && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)
            && unlink(path.c_str()) == 0) {
            stale = true;
            *retry = true;
            return false;
        }
        fail(std::strerror(error));
        errno = error;
        return false;
    }

    struct flock lock = wholeFile();
    if (fcntl(opened, F_SETLK, &lock) != 0) {
        const int error = errno;
        if (error == EACCES || error == EAGAIN) {
            struct flock probe = wholeFile();
            if (fcntl(opened, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK)
                lockHolder = probe.l_pid;
            fail(lockHolder > 0 ? "held by process " + std::to_string(lockHolder) + ", which runs"
                                : std::string("held by another process, which runs"));
            close(opened);
            errno = EEXIST;
            return false;
        }
        fail(std::string("cannot lock it: ") + std::strerror(error));
        close(opened);
        errno = error;
        return false;
    }

    // Locked; but if the holder before us removed the file between our
    // open and our lock, the lock guards a file nobody sees any more.
    struct stat mine, named;
    if (fstat(opened, &mine) != 0 || lstat(path.c_str(), &named) != 0 || !sameFile(mine, named)) {
        close(opened);
        *retry = true;
        return false;
    }
    if (!S_ISREG(mine.st_mode)) {
        close(opened);
        fail("not a regular file");
        errno = EEXIST;
        return false;
    }
    // Anything in it was left by a service that ended without removing it.
    if (mine.st_size > 0)
        stale = true;

    char text[32];
    const int length = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    if (ftruncate(opened, 0) != 0 || pwrite(opened, text, length, 0) != length) {
        const int error = errno != 0 ? errno : EIO;
        unlink(path.c_str());
        close(opened);
        fail(std::string("cannot write it: ") + std::strerror(error));
        errno = error;
        return false;
    }
    fd = opened;
    return true;
}
