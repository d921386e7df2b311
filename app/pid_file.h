// PidFile: the service's PID file, held by a lock for the service's life.
//
// Whether another instance runs is decided by the lock alone (a POSIX
// record lock, fcntl F_SETLK, on the whole file), never by the pid that
// the file names: the kernel drops the lock when its holder ends, so a
// killed service not yet reaped (a zombie), a file naming a pid that now
// belongs to another program, or a file left by a crash does not refuse a
// start; of two starts at the same moment exactly one takes the lock. A
// record lock is not inherited across fork, so a process that a plugin
// forks does not hold the server's file after the server has gone.
//
// The file holds the pid in decimal and a newline. It is removed when the
// holder ends normally (destructor), and only while it still is the file
// this process locked. Nothing else in the process may open the file: a
// record lock goes with the first close of any descriptor of the file.
// Main thread of the service.
#pragma once

#include <sys/types.h>

#include <string>

class PidFile {
public:
    explicit PidFile(std::string path) : path(std::move(path)) {}
    ~PidFile();
    PidFile(const PidFile&) = delete;
    PidFile& operator=(const PidFile&) = delete;

    // Takes the lock and writes this process's pid. False with errno set
    // and failure() saying why when it cannot: EEXIST when another live
    // process holds the file (holder() names it where the kernel tells).
    bool create();

    // What create found: a stale file (a pid of a process that ended
    // without removing it, or a symbolic link) that it replaced.
    bool replacedStale() const { return stale; }
    // Why create failed, for the operator.
    const std::string& failure() const { return reason; }
    // The process holding the lock when create failed with EEXIST; 0 when
    // the kernel does not say (it holds in another pid namespace).
    pid_t holder() const { return lockHolder; }
    const std::string& name() const { return path; }

private:
    // One attempt; `retry` set when the file changed under it.
    bool take(bool* retry);
    void fail(const std::string& why);

    const std::string path;
    int fd = -1;
    bool stale = false;
    pid_t lockHolder = 0;
    std::string reason;
};
