// Notices: the core's own voice on the bus. Every document and text notice
// that the core posts goes through here, as a message from the core's
// identity (source ORV_CORE_ID) with a payload of narrow text. The types and
// flags are those that the plugin header promises (The core's own
// messages):
//
//   document   type ORV_CORE_DOCUMENT_TYPE, flags as the caller says (below)
//   text       type ORV_CORE_TEXT_TYPE, class bit 0x40 (masks[6])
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
#include "orvplugin.h"

// The flags of the core's messages.
enum CoreMessageFlags : uint32_t {
    // memory setting document, module report: IOCTL code 2 to every plugin
    SettingFlags = ORV_CORE_ANNOUNCE_FLAGS,
    // memory state document: class bit 2
    MemoryStateFlags = ORV_CLASS_BIT(ORV_CORE_MEMORY_STATE_CLASS),
    // text notices: class bit 6
    TextFlags = ORV_CLASS_BIT(ORV_CORE_TEXT_CLASS)
};

constexpr uint32_t CoreDocumentType = ORV_CORE_DOCUMENT_TYPE;
constexpr uint32_t CoreTextType = ORV_CORE_TEXT_TYPE;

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
