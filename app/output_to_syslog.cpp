#include "app/output_to_syslog.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <wx/log.h>

#include "app/output_lines.h"
#include "pt/crash_report.h"
#include "pt/thread.h"

namespace {

// A line longer than this is logged in pieces.
constexpr size_t longestLine = 2048;

void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// One of the two streams: the read end of its pipe and the line begun.
struct Stream {
    int fd = -1;
    int priority = LOG_INFO;
    std::string partial;
    bool open = true;

    // Reads what is there; false at the end of the stream.
    bool pull(OutputLines& lines)
    {
        char chunk[4096];
        for (;;) {
            const ssize_t got = read(fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return errno == EAGAIN;
            if (got == 0)
                return false;
            split(lines, chunk, size_t(got));
        }
    }

    void split(OutputLines& lines, const char* data, size_t size)
    {
        for (size_t i = 0; i < size; ++i) {
            if (data[i] == '\n') {
                emit(lines);
                continue;
            }
            partial.push_back(data[i]);
            if (partial.size() == longestLine)
                emit(lines);
        }
    }

    void emit(OutputLines& lines)
    {
        if (!partial.empty() && partial.back() == '\r')
            partial.pop_back();
        lines.push(priority, std::move(partial));
        partial.clear();
    }

    void finish(OutputLines& lines)
    {
        if (!partial.empty())
            emit(lines);
    }
};

class ReaderThread : public pt::thread {
public:
    ReaderThread(OutputLines& lines, int outFd, int errFd, int stopFd)
        : pt::thread(false), lines(lines), stopFd(stopFd)
    {
        streams[0].fd = outFd;
        streams[0].priority = LOG_INFO;
        streams[1].fd = errFd;
        streams[1].priority = LOG_ERR;
    }
    ~ReaderThread() override
    {
        if (started)
            waitfor();
    }
    bool started = false;  // set by the owner once trystart succeeded

protected:
    void execute() override
    {
        bool stopping = false;
        while (!stopping && (streams[0].open || streams[1].open)) {
            pollfd fds[3] = {{streams[0].open ? streams[0].fd : -1, POLLIN, 0},
                             {streams[1].open ? streams[1].fd : -1, POLLIN, 0},
                             {stopFd, POLLIN, 0}};
            if (poll(fds, 3, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            stopping = fds[2].revents != 0;
            for (int i = 0; i < 2; ++i)
                if (streams[i].open && (fds[i].revents != 0 || stopping))
                    streams[i].open = streams[i].pull(lines);
        }
        for (Stream& stream : streams)
            stream.finish(lines);
        lines.close();
    }

private:
    OutputLines& lines;
    Stream streams[2];
    int stopFd;
};

class SenderThread : public pt::thread {
public:
    explicit SenderThread(OutputLines& lines) : pt::thread(false), lines(lines) {}
    ~SenderThread() override
    {
        if (started)
            waitfor();
    }
    bool started = false;  // set by the owner once trystart succeeded

protected:
    void execute() override
    {
        OutputLines::Line line;
        unsigned long dropped = 0;
        while (lines.take(&line, &dropped)) {
            if (dropped != 0)
                syslog(LOG_WARNING,
                       "%lu lines of standard output and error were dropped: "
                       "the system logger did not keep up",
                       dropped);
            if (line.priority >= 0)
                syslog(line.priority, "%s", line.text.c_str());
        }
    }

private:
    OutputLines& lines;
};

// Threads started while it lives block every signal but the fatal ones,
// which a fault raises on the thread whatever its mask.
class QuietThreads {
public:
    QuietThreads()
    {
        sigset_t all;
        sigfillset(&all);
        for (int fatal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
            sigdelset(&all, fatal);
        pthread_sigmask(SIG_BLOCK, &all, &previous);
    }
    ~QuietThreads() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }

private:
    sigset_t previous;
};

}  // namespace

struct OutputToSyslog::Threads {
    OutputLines lines{queueBytes};
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    int stopPipe[2] = {-1, -1};
    std::unique_ptr<ReaderThread> reader;
    std::unique_ptr<SenderThread> sender;

    ~Threads()
    {
        for (int* ends : {outPipe, errPipe, stopPipe}) {
            closeFd(ends[0]);
            closeFd(ends[1]);
        }
    }
};

OutputToSyslog::OutputToSyslog()
{
    auto t = std::make_unique<Threads>();
    if (pipe2(t->outPipe, O_CLOEXEC) != 0 || pipe2(t->errPipe, O_CLOEXEC) != 0
        || pipe2(t->stopPipe, O_CLOEXEC) != 0) {
        wxLogSysError("standard output and error are not logged: no pipe");
        return;
    }
    // Room for bursts while the reader waits for the processor.
    fcntl(t->outPipe[1], F_SETPIPE_SZ, 1 << 20);
    fcntl(t->errPipe[1], F_SETPIPE_SZ, 1 << 20);
    fcntl(t->outPipe[0], F_SETFL, O_NONBLOCK);
    fcntl(t->errPipe[0], F_SETFL, O_NONBLOCK);

    savedOut = fcntl(1, F_DUPFD_CLOEXEC, 3);
    savedErr = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (savedOut < 0 || savedErr < 0) {
        wxLogSysError("standard output and error are not logged");
        closeFd(savedOut);
        closeFd(savedErr);
        return;
    }
    {
        QuietThreads quiet;
        t->reader = std::make_unique<ReaderThread>(t->lines, t->outPipe[0], t->errPipe[0],
                                                   t->stopPipe[0]);
        t->sender = std::make_unique<SenderThread>(t->lines);
        t->reader->started = t->reader->trystart();
        t->sender->started = t->reader->started && t->sender->trystart();
        if (!t->sender->started) {
            wxLogError("standard output and error are not logged: no thread");
            t->lines.close();
            const char stop = 0;
            while (write(t->stopPipe[1], &stop, 1) < 0 && errno == EINTR) {
            }
            t.reset();  // joins what started
            closeFd(savedOut);
            closeFd(savedErr);
            return;
        }
    }
    fflush(stdout);
    fflush(stderr);
    dup2(t->outPipe[1], 1);
    dup2(t->errPipe[1], 2);
    closeFd(t->outPipe[1]);
    closeFd(t->errPipe[1]);
    // Line by line, as the log shows it: a line printed is a line logged,
    // not a block once a buffer fills.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The crash report's own copy for standard error goes where standard
    // error went: through the pipe it would be lost with the process.
    pt::setCrashStandardError(savedErr);
    threads = std::move(t);
}

OutputToSyslog::~OutputToSyslog()
{
    if (!threads)
        return;
    fflush(stdout);
    fflush(stderr);
    pt::setCrashStandardError(2);
    // The pipes' write ends close here, unless a process the plugins
    // started still holds them: the stop request ends the reader anyway,
    // once it has read what is there.
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    closeFd(savedOut);
    closeFd(savedErr);
    const char stop = 0;
    while (write(threads->stopPipe[1], &stop, 1) < 0 && errno == EINTR) {
    }
    threads->reader.reset();
    threads->sender.reset();
    threads.reset();
}
