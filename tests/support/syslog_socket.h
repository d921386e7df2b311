// SyslogSocket: a datagram socket that plays the system logger for a test.
// Bound at a path of the test's choosing (which a sandbox shows to the
// program under test as /dev/log), it receives the records that syslog(3)
// sends and parses them.
//
// A thread of its own receives all the time: a logger that stops reading
// would block the senders once a few records are queued (the kernel's
// datagram queue is short), and a test that waits for a process would wait
// for nothing. The records are kept under a lock; any thread may ask.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct SyslogRecord {
    int facility = -1;   // LOG_DAEMON, ... (the value of <syslog.h>)
    int priority = -1;   // LOG_ERR, LOG_INFO, ...
    std::string ident;
    pid_t pid = -1;
    std::string text;
    std::string raw;     // the datagram as it came
};

class SyslogSocket {
public:
    // Binds the socket and starts receiving; throws when it cannot.
    explicit SyslogSocket(const std::string& path);
    ~SyslogSocket();
    SyslogSocket(const SyslogSocket&) = delete;
    SyslogSocket& operator=(const SyslogSocket&) = delete;

    // Waits until a record received so far matches, or the timeout
    // passes; true when one matched.
    bool waitFor(const std::function<bool(const SyslogRecord&)>& match, int timeoutMs);
    // A record of process `pid` whose text is `text`.
    bool waitFor(pid_t pid, const std::string& text, int timeoutMs);

    // Waits until every record sent before this call has been received
    // (a marker sent to the socket has come through the queue behind
    // them); false when that takes longer than timeoutMs.
    bool settle(int timeoutMs = 20000);

    // The records received so far, in order.
    std::vector<SyslogRecord> records() const;
    // Those of one process, in order.
    std::vector<SyslogRecord> of(pid_t pid) const;
    // All records as they came, one a line, for failure messages.
    std::string dump() const;

private:
    void receive();

    std::string path;
    int fd = -1;
    int stopFds[2] = {-1, -1};   // a pipe: the receiver ends when it turns readable
    mutable std::mutex lock;
    std::condition_variable arrived;
    std::vector<SyslogRecord> received;   // under lock
    unsigned markersSent = 0;             // under lock
    unsigned markersSeen = 0;             // under lock
    std::thread receiver;
};
