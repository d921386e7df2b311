// OutputToSyslog: while it lives, what the process writes to standard
// output and error (plugins' printf, the MQTT bridge's reports) reaches
// syslog line by line, output at LOG_INFO and error at LOG_ERR, under the
// ident and facility the log target opened the logger with.
//
// Descriptors 1 and 2 become pipes. A reader thread empties them all the
// time into a bounded queue (OutputLines), and a sender thread hands the
// lines to syslog: a writer waits only for the reader, never for the
// logger. When the logger cannot keep up the queue drops lines, and the
// log says how many. Both threads block every signal but the fatal ones.
//
// The daemon and service runs make one on the main thread once the syslog
// target is active, and keep it until the end of the run; the destructor
// hands on what was written before it, ends the threads and puts the
// descriptors back. If the pipes or threads cannot be had, a warning is
// logged and the descriptors stay as they were.
#pragma once

#include <memory>

class OutputToSyslog {
public:
    OutputToSyslog();
    ~OutputToSyslog();
    OutputToSyslog(const OutputToSyslog&) = delete;
    OutputToSyslog& operator=(const OutputToSyslog&) = delete;

    // The queue's bound, in bytes of text.
    static constexpr size_t queueBytes = 1024 * 1024;

    struct Threads;

private:
    std::unique_ptr<Threads> threads;
    int savedOut = -1;
    int savedErr = -1;
};
