#include "support/kernel_threads.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

// A settled wait: asleep on the same futex across at least this long.
constexpr auto settling = std::chrono::milliseconds(50);

bool isFutexCall(long number)
{
    if (number == SYS_futex)
        return true;
#ifdef SYS_futex_time64
    // 32-bit builds wait through the 64-bit time variant.
    if (number == SYS_futex_time64)
        return true;
#endif
    return false;
}

constexpr unsigned long long gone = ~0ull;

// The futex address the thread sleeps on; 0 when it is not asleep in a
// futex wait, `gone` when it no longer exists.
unsigned long long futexSleptOn(pid_t tid)
{
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream stat(task + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return gone;
    // "tid (name) S ...": the name may hold anything, so look past its end.
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'S')
        return 0;
    // "number arg1 ..." while the thread is inside a system call.
    std::ifstream syscall(task + "/syscall");
    long number = -1;
    std::string address;
    if (!(syscall >> number >> address) || !isFutexCall(number))
        return 0;
    return std::strtoull(address.c_str(), nullptr, 16);
}

}  // namespace

pid_t currentThreadId()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

std::set<pid_t> processThreadIds()
{
    std::set<pid_t> ids;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return ids;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ids.insert(static_cast<pid_t>(std::atoi(entry->d_name)));
    closedir(dir);
    return ids;
}

bool settlesInFutexWait(pid_t tid, int timeoutMs)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
    unsigned long long address = 0;
    clock::time_point since;
    while (true) {
        const unsigned long long now = futexSleptOn(tid);
        if (now == gone)
            return false;
        if (now == 0 || now != address) {
            address = now;
            since = clock::now();
        } else if (clock::now() - since >= settling) {
            return true;
        }
        if (clock::now() >= deadline)
            return false;
        // Polling: the kernel tells nobody when a thread falls asleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
