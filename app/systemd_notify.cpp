/*
 * Takes the manager's notify variables out of the environment and, when NOTIFY_SOCKET names a
 * usable socket, opens a non-blocking datagram socket that ready, stopping, alive and status all
 * send through.
 */
#include "app/systemd_notify.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// The variable's value, or an empty text.
std::string variable(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

SystemdNotify::SystemdNotify()
{
    const std::string socketName = variable("NOTIFY_SOCKET");
    const std::string watchdogUsec = variable("WATCHDOG_USEC");
    const std::string watchdogPid = variable("WATCHDOG_PID");
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");

    // At least two bytes, a leading '/' or '@', and shorter than sun_path, so that a path name
    // keeps the zeroed terminator.
    if (socketName.size() < 2 || socketName.size() >= sizeof address.sun_path
        || (socketName[0] != '/' && socketName[0] != '@'))
        return;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketName.data(), socketName.size());
    // An abstract name starts with a zero byte in place of '@'.
    if (socketName[0] == '@')
        address.sun_path[0] = '\0';
    // The length counts exactly the name, so an abstract name carries no trailing zeros.
    addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size());
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return;

    char* end = nullptr;
    const unsigned long long usec = std::strtoull(watchdogUsec.c_str(), &end, 10);
    const bool forUs = watchdogPid.empty() || std::strtol(watchdogPid.c_str(), nullptr, 10) == getpid();
    // Half the interval, from microseconds to milliseconds: a WATCHDOG_USEC of 30000000 gives
    // 15000 ms, and anything under 2000 microseconds rounds up to 1 ms.
    if (!watchdogUsec.empty() && *end == '\0' && usec > 0 && forUs)
        interval = std::chrono::milliseconds(usec / 2000 > 0 ? usec / 2000 : 1);
}

SystemdNotify::~SystemdNotify()
{
    if (fd >= 0)
        close(fd);
}

void SystemdNotify::ready()
{
    send("READY=1");
}

void SystemdNotify::stopping()
{
    send("STOPPING=1");
}

void SystemdNotify::alive()
{
    send("WATCHDOG=1");
}

void SystemdNotify::status(const char* text)
{
    std::string line = text;
    // One line: a newline would start another assignment.
    for (char& c : line)
        if (c == '\n')
            c = ' ';
    send("STATUS=" + line);
}

void SystemdNotify::send(const std::string& text)
{
    if (fd < 0)
        return;
    ssize_t sent;
    // Retried only when a signal interrupts it; any other failure is dropped.
    do
        sent = sendto(fd, text.data(), text.size(), MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&address), addressLength);
    while (sent < 0 && errno == EINTR);
}
