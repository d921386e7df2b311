#include "pt/crash_report.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "pt/crash_stack.h"
#include "pt/loaded_objects.h"
#include "pt/plugin_call_mark.h"

namespace pt {

namespace {

const int fatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// ---- what the handler needs, made ready in ordinary context ----
char crashFile[4096];
char pidFile[4096];
char syslogIdent[64];
std::atomic<int> syslogSocket{-1};
std::atomic<int> standardError{2};
long utcOffsetSeconds = 0;   // local time at the time of setCrashSyslog
__thread bool coreThread;

// ---- the handler's own buffers (one report at a time) ----
constexpr int maxFrames = 256;
constexpr int shownFrames = 64;
void* frames[maxFrames];

// A line of the report, built without allocating.
class Line {
public:
    Line& text(const char* s)
    {
        while (*s != '\0' && length < sizeof bytes - 1)
            bytes[length++] = *s++;
        bytes[length] = '\0';
        return *this;
    }
    Line& number(unsigned long long value, unsigned base = 10)
    {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value != 0);
        if (base == 16)
            text("0x");
        while (n > 0 && length < sizeof bytes - 1)
            bytes[length++] = digits[--n];
        bytes[length] = '\0';
        return *this;
    }
    Line& hex(uintptr_t value) { return number(value, 16); }
    Line& twoDigits(int value, char pad)
    {
        char d[3] = {value < 10 ? pad : char('0' + value / 10), char('0' + value % 10), 0};
        return text(d);
    }
    // An address as "library+0xoffset", or bare when no object holds it.
    Line& place(uintptr_t address)
    {
        const LoadedObject* object = findLoadedObject(address);
        if (object == nullptr)
            return hex(address);
        return text(object->path).text("+").hex(address - object->bias);
    }
    void clear()
    {
        length = 0;
        bytes[0] = '\0';
    }
    const char* data() const { return bytes; }
    size_t size() const { return length; }

private:
    char bytes[512];
    size_t length = 0;
};

Line line;
Line record;
int reportFile = -1;

void writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        size -= size_t(written);
    }
}

// "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT", as syslog(3) sends it; the time
// is converted by hand, localtime being unsafe here.
void sendToSyslog(const Line& text)
{
    const int fd = syslogSocket.load();
    if (fd < 0)
        return;
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long long local = static_cast<long long>(now.tv_sec) + utcOffsetSeconds;
    long long days = local / 86400;
    const long secondOfDay = long(local % 86400);
    // Days since 1970-01-01 to a civil date (proleptic Gregorian).
    days += 719468;
    const long long era = days / 146097;
    const unsigned dayOfEra = unsigned(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;

    record.clear();
    record.text("<").number(LOG_DAEMON | LOG_CRIT).text(">").text(months[month - 1]).text(" ")
        .twoDigits(int(day), ' ').text(" ").twoDigits(int(secondOfDay / 3600), '0').text(":")
        .twoDigits(int(secondOfDay / 60 % 60), '0').text(":").twoDigits(int(secondOfDay % 60), '0')
        .text(" ").text(syslogIdent).text("[").number(unsigned(getpid())).text("]: ")
        .text(text.data());
    sockaddr_un logger{};
    logger.sun_family = AF_UNIX;
    std::memcpy(logger.sun_path, "/dev/log", sizeof "/dev/log");
    // A logger that does not read must not hold the process up for long:
    // its death (and a restart) matter more than the record.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (sendto(fd, record.data(), record.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<sockaddr*>(&logger), sizeof logger) >= 0)
            return;
        if (errno != EAGAIN && errno != ENOBUFS && errno != EINTR)
            return;
        const timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// One line of the report to every destination.
void emit(Line& text)
{
    sendToSyslog(text);
    text.text("\n");
    writeAll(standardError.load(), text.data(), text.size());
    if (reportFile >= 0)
        writeAll(reportFile, text.data(), text.size());
    text.clear();
}

const char* signalName(int signal)
{
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "?";
    }
}

uintptr_t instructionOf(const void* context)
{
    const ucontext_t* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return uintptr_t(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return uintptr_t(uc->uc_mcontext.gregs[REG_EIP]);
#else
    (void)uc;
    return 0;
#endif
}

bool isFault(int signal, const siginfo_t* info)
{
    return signal != SIGABRT && info != nullptr && info->si_code > 0;
}

// Names the thread: the plugin call it was in; else, for a thread the core
// did not start, the plugin whose code it started in (its outermost frame
// in a plugin's library: the start routine of a plugin's own thread). A
// core thread outside any call (say in a library's destructors as it is
// unloaded) is named as the core's: the faulting instruction's line names
// the library.
void describeThread(int frameCount)
{
    const PluginCallMark mark = currentPluginCall;
    line.text("Crash: the thread ");
    if (mark.function != nullptr) {
        const LoadedObject* object = findLoadedObject(reinterpret_cast<uintptr_t>(mark.function));
        line.text("was in ").text(mark.entry != nullptr ? mark.entry : "a call").text(" of plugin ")
            .text(object != nullptr ? fileNameOf(*object) : "(library unknown)");
        emit(line);
        return;
    }
    for (int i = coreThread ? -1 : frameCount - 1; i >= 0; --i) {
        const LoadedObject* object = findLoadedObject(reinterpret_cast<uintptr_t>(frames[i]));
        if (object != nullptr && object->plugin) {
            line.text("is a thread of plugin ").text(fileNameOf(*object));
            emit(line);
            return;
        }
    }
    line.text(coreThread ? "is a thread of the core, in no plugin call"
                         : "is not the core's and runs no known plugin");
    emit(line);
}

void report(int signal, siginfo_t* info, void* context)
{
    if (crashFile[0] != '\0')
        reportFile = open(crashFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);

    line.text("Crash: signal ").number(unsigned(signal)).text(" (").text(signalName(signal)).text(")");
    if (isFault(signal, info))
        line.text(", fault address ").hex(reinterpret_cast<uintptr_t>(info->si_addr));
    else if (info != nullptr && info->si_code <= 0)
        line.text(", sent by process ").number(unsigned(info->si_pid));
    emit(line);

    const uintptr_t pc = context != nullptr ? instructionOf(context) : 0;
    const LoadedObject* faulting = findLoadedObject(pc);
    line.text("Crash: the instruction at ").hex(pc).text(" is ");
    if (faulting == nullptr)
        line.text("in no known library");
    else if (faulting->plugin)
        line.text("in plugin ").text(fileNameOf(*faulting)).text(" (").place(pc).text(")");
    else
        line.text("in ").place(pc);
    emit(line);

    const int count = backtrace(frames, maxFrames);
    describeThread(count);

    // The frames of the handler and the signal's return path come first:
    // the backtrace starts at the faulting instruction when it is found.
    int first = 0;
    for (int i = 0; i < count && i < 8; ++i) {
        if (reinterpret_cast<uintptr_t>(frames[i]) == pc) {
            first = i;
            break;
        }
    }
    line.text("Crash: backtrace:");
    emit(line);
    for (int i = first; i < count && i - first < shownFrames; ++i) {
        line.text("Crash:   #").number(unsigned(i - first)).text(" ")
            .place(reinterpret_cast<uintptr_t>(frames[i]));
        emit(line);
    }
    if (count - first > shownFrames) {
        line.text("Crash:   ... ").number(unsigned(count - first - shownFrames)).text(" more frames");
        emit(line);
    }

    if (reportFile >= 0) {
        close(reportFile);
        reportFile = -1;
    }
    if (pidFile[0] != '\0')
        unlink(pidFile);
}

std::atomic<int> reporting{0};

void onFatalSignal(int signal, siginfo_t* info, void* context)
{
    if (reporting.exchange(1) != 0) {
        // Another thread reports and then ends the process.
        for (;;)
            pause();
    }
    const int savedErrno = errno;
    report(signal, info, context);
    // The default action, once this handler returns and the signal is no
    // longer blocked: a core dump, and the death a supervisor sees.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
    errno = savedErrno;
}

void copyText(char* to, size_t size, const char* from)
{
    if (from == nullptr)
        from = "";
    const size_t length = std::min(std::strlen(from), size - 1);
    std::memcpy(to, from, length);
    to[length] = '\0';
}

}  // namespace

void installCrashReport()
{
    // backtrace loads the unwinder at its first call, which allocates.
    void* primer[2];
    backtrace(primer, 2);
    refreshLoadedObjects();
    markCoreThread();
    static CrashStack mainStack;

    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // While one report is written, no other fatal signal interrupts it:
    // a second fault in the handler ends the process at once.
    sigemptyset(&action.sa_mask);
    for (int signal : fatalSignals)
        sigaddset(&action.sa_mask, signal);
    for (int signal : fatalSignals)
        sigaction(signal, &action, nullptr);
}

void setCrashFile(const char* path)
{
    copyText(crashFile, sizeof crashFile, path);
}

void setCrashSyslog(const char* ident)
{
    const int old = syslogSocket.exchange(-1);
    if (old >= 0)
        close(old);
    if (ident == nullptr)
        return;
    copyText(syslogIdent, sizeof syslogIdent, ident);
    const time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) != nullptr)
        utcOffsetSeconds = local.tm_gmtoff;
    syslogSocket.store(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

void setCrashPidFile(const char* path)
{
    copyText(pidFile, sizeof pidFile, path);
}

void setCrashStandardError(int fd)
{
    standardError.store(fd);
}

void markCoreThread()
{
    coreThread = true;
}

}  // namespace pt
