/*
 * A receiver thread drains the bound datagram socket into a locked list of parsed records, waking
 * waiters after each datagram. settle sends a one-byte marker through the same socket and waits
 * until the receiver has counted it, so everything queued before it is in the list. The destructor
 * stops the receiver through a pipe, then closes the descriptors.
 */
#include "support/syslog_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <stdexcept>

namespace {

// Sent by settle(); never a syslog record, which starts with '<'.
const char marker = '\x01';

// "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT", as syslog(3) sends it.
SyslogRecord parse(const std::string& datagram)
{
    static const std::regex format(
        R"(^<(\d+)>[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d ([^\[]*)\[(\d+)\]: ([\s\S]*)$)");
    SyslogRecord record;
    record.raw = datagram;
    std::smatch m;
    // A datagram outside this form keeps only raw; the other fields stay at their defaults, so a
    // search by a real pid skips it.
    if (std::regex_match(datagram, m, format)) {
        const int pri = std::stoi(m[1].str());
        // PRI 30, for example, gives facility 24 (LOG_DAEMON) and priority 6 (LOG_INFO).
        record.facility = pri & LOG_FACMASK;
        record.priority = LOG_PRI(pri);
        record.ident = m[2].str();
        record.pid = static_cast<pid_t>(std::stol(m[3].str()));
        record.text = m[4].str();
    }
    return record;
}

}  // namespace

SyslogSocket::SyslogSocket(const std::string& socketPath) : path(socketPath)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path and its terminating null must both fit, hence >=.
    if (path.size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || pipe2(stopFds, O_CLOEXEC) != 0) {
        const std::string reason = std::strerror(errno);
        if (fd >= 0)
            close(fd);
        throw std::runtime_error("cannot bind " + path + ": " + reason);
    }
    receiver = std::thread([this] { receive(); });
}

SyslogSocket::~SyslogSocket()
{
    const char stop = 0;
    // One byte makes the receiver's poll report the pipe readable; the write is retried only when
    // a signal interrupts it.
    while (write(stopFds[1], &stop, 1) < 0 && errno == EINTR) {
    }
    // Joined before any close, so the receiver never polls a closed descriptor.
    receiver.join();
    close(stopFds[0]);
    close(stopFds[1]);
    close(fd);
}

void SyslogSocket::receive()
{
    char buffer[8192];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFds[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The stop pipe wins over pending datagrams: records still queued then are dropped.
        if (fds[1].revents != 0)
            return;
        // Nonblocking, so an empty queue cannot stall the loop; a failed receive just polls again.
        const ssize_t size = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (size < 0)
            continue;
        const std::string datagram(buffer, static_cast<size_t>(size));
        std::lock_guard<std::mutex> guard(lock);
        // Markers are counted, not kept, so records() holds only syslog datagrams.
        if (!datagram.empty() && datagram[0] == marker)
            ++markersSeen;
        else
            received.push_back(parse(datagram));
        arrived.notify_all();
    }
}

bool SyslogSocket::waitFor(const std::function<bool(const SyslogRecord&)>& match, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> guard(lock);
    size_t seen = 0;
    for (;;) {
        for (; seen < received.size(); ++seen)
            if (match(received[seen]))
                return true;
        // seen carries over wakeups, so each record is matched once; after a timeout, records that
        // arrived during the last wait are still checked before false.
        if (arrived.wait_until(guard, deadline) == std::cv_status::timeout && seen == received.size())
            return false;
    }
}

bool SyslogSocket::waitFor(pid_t pid, const std::string& text, int timeoutMs)
{
    return waitFor([&](const SyslogRecord& r) { return r.pid == pid && r.text == text; },
                   timeoutMs);
}

bool SyslogSocket::settle(int timeoutMs)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    unsigned mine;
    {
        std::lock_guard<std::mutex> guard(lock);
        // The receiver's count reaches mine only once this marker, and by the queue's order every
        // earlier datagram, has come through.
        mine = ++markersSent;
    }
    // Sent without the lock: with the queue full the send waits for the
    // receiver, which takes the lock.
    const int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool sent = sender >= 0
                      && sendto(sender, &marker, 1, 0, reinterpret_cast<sockaddr*>(&address),
                                sizeof address) == 1;
    if (sender >= 0)
        close(sender);
    std::unique_lock<std::mutex> guard(lock);
    // False when the send failed or the marker did not arrive in time.
    return sent && arrived.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                    [&] { return markersSeen >= mine; });
}

std::vector<SyslogRecord> SyslogSocket::records() const
{
    std::lock_guard<std::mutex> guard(lock);
    return received;
}

std::vector<SyslogRecord> SyslogSocket::of(pid_t pid) const
{
    std::vector<SyslogRecord> mine;
    for (const SyslogRecord& r : records())
        if (r.pid == pid)
            mine.push_back(r);
    return mine;
}

std::string SyslogSocket::dump() const
{
    std::string all;
    for (const SyslogRecord& r : records())
        all += r.raw + "\n";
    return all.empty() ? "(no syslog records)\n" : all;
}
