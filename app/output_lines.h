// OutputLines: the bounded queue between the reader of the process's
// standard output and error and the thread that hands their lines to
// syslog. The reader never waits for the logger: when the queue is full a
// line is dropped and counted, and the count comes out with the next line
// taken, so the log says how much it missed.
//
// Any thread may call any operation; the queue's own lock is held only
// for the queue's own work.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <string>

#include "pt/mutex.h"

class OutputLines {
public:
    struct Line {
        int priority = -1;  // LOG_INFO, LOG_ERR; -1: no line, only a count
        std::string text;
    };

    // At most `maxBytes` of text queued (a line counts at least 64).
    explicit OutputLines(size_t maxBytes) : maxBytes(maxBytes) {}

    // Queues a line; false (and counted as dropped) when the queue is full.
    bool push(int priority, std::string text) EXCLUDES(lock);
    // Waits for a line, a count of dropped lines, or close(). `dropped`
    // receives the lines dropped since the last take (0 when none); the
    // line has priority -1 when there is only the count. False once closed
    // with nothing left to tell.
    bool take(Line* line, unsigned long* dropped) EXCLUDES(lock);
    // Wakes the taker; what is queued can still be taken.
    void close() EXCLUDES(lock);

private:
    static size_t cost(const std::string& text) { return text.size() < 64 ? 64 : text.size(); }

    const size_t maxBytes;
    pt::mutex lock;
    std::condition_variable filled;
    std::deque<Line> lines GUARDED_BY(lock);
    size_t bytes GUARDED_BY(lock) = 0;
    unsigned long dropped GUARDED_BY(lock) = 0;
    bool closed GUARDED_BY(lock) = false;
};
