/*
 * The bounded line queue. push charges each line at least 64 bytes against maxBytes and counts a
 * refusal. take waits for a line, a drop count or close, and hands back the count with the line.
 */
#include "app/output_lines.h"

#include <chrono>
#include <utility>

bool OutputLines::push(int priority, std::string text)
{
    pt::lock_guard guard(lock);
    const size_t size = cost(text);
    if (bytes + size > maxBytes) {
        ++dropped;
        // The taker is woken even on a refusal: a line too big for an empty queue leaves nothing
        // queued, and only the drop count tells take to report it.
        filled.notify_one();
        return false;
    }
    bytes += size;
    lines.push_back({priority, std::move(text)});
    filled.notify_one();
    return true;
}

bool OutputLines::take(Line* line, unsigned long* droppedLines)
{
    pt::unique_lock guard(lock);
    while (lines.empty() && !closed && dropped == 0)
        guard.wait_until(filled, std::chrono::steady_clock::now() + std::chrono::hours(1));
    *droppedLines = dropped;
    dropped = 0;
    if (lines.empty()) {
        line->priority = -1;
        line->text.clear();
        return *droppedLines != 0;
    }
    *line = std::move(lines.front());
    lines.pop_front();
    bytes -= cost(line->text);
    return true;
}

void OutputLines::close()
{
    pt::lock_guard guard(lock);
    closed = true;
    filled.notify_all();
}
