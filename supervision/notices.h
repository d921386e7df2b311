// Notices: the core's own voice on the bus. Every document and text notice
// that the core posts goes through here, as a message from the core's
// identity (source 0x80000000) with a payload of narrow text.
//
//   document   type 0x1000010, flags as the caller says (see below)
//   text       type 0x1000002, flags 64 (class bit 6)
//
// Any thread: the thread that starts the core (the module report) and the
// scheduler thread (memory and clock). No state of its own; the bus copies
// the message and the text before post returns. Whether the bus accepted
// the post is not looked at: a lost notice is not retried. Neither throws:
// a notice that finds no memory to be printed or posted is dropped with a
// warning in the log (warnNoticeDropped), and the caller goes on.
#pragma once

#include <cstdint>
#include <string>

#include <tinyxml.h>

#include "bus/message_poster.h"

// The flags of the core's messages.
enum CoreMessageFlags : uint32_t {
    SettingFlags = NotifyOthers,  // memory setting document, module report
    MemoryStateFlags = 0x04,      // memory state document: class bit 2
    TextFlags = 0x40              // text notices: class bit 6
};

constexpr uint32_t CoreDocumentType = 0x1000010u;
constexpr uint32_t CoreTextType = 0x1000002u;

// Any thread: logs that a notice was dropped for want of memory.
void warnNoticeDropped();

class Notices {
public:
    explicit Notices(MessagePoster& poster) : poster(poster) {}

    // Prints `document` compactly (no indentation, no line breaks) and posts
    // the text, without a terminating NUL.
    void postDocument(const TiXmlDocument& document, uint32_t flags);
    // Posts `text` as it is, without a terminating NUL.
    void postText(const std::string& text);
    // The same for a C string: a literal costs its caller no allocation.
    void postText(const char* text);

private:
    // Allocates nothing: the bus copies the text.
    void post(const char* text, size_t size, uint32_t flags, uint32_t type);

    MessagePoster& poster;
};
