/*
 * Posts core notices on the bus. Documents are printed as one-line text, and texts go as they are.
 * Both go through post, which fills a BusMessage from the core and hands it to the poster. A
 * failed allocation while printing drops the notice with a warning instead of throwing.
 */
#include "supervision/notices.h"

#include <cstring>
#include <cwchar>
#include <new>

#include "bus/log_now.h"

namespace {

std::string printed(const TiXmlDocument& document)
{
    // Stream printing: everything on one line.
    std::string text;
    text << document;
    return text;
}

}  // namespace

void warnNoticeDropped()
{
    logNowIfMemory(wxLOG_Warning, [](wchar_t* text, size_t size) {
        std::swprintf(text, size, L"core: no memory to post a notice; it is dropped");
    });
}

void Notices::postDocument(const TiXmlDocument& document, uint32_t flags)
{
    // The printing is the only step that allocates.
    try {
        const std::string text = printed(document);
        post(text.data(), text.size(), flags, CoreDocumentType);
    } catch (const std::bad_alloc&) {
        warnNoticeDropped();
    }
}

void Notices::postText(const std::string& text)
{
    post(text.data(), text.size(), TextFlags, CoreTextType);
}

void Notices::postText(const char* text)
{
    post(text, std::strlen(text), TextFlags, CoreTextType);
}

void Notices::post(const char* text, size_t size, uint32_t flags, uint32_t type)
{
    BusMessage message;
    // Zeroed first, so any field not set below, and any padding, holds zero.
    std::memset(&message, 0, sizeof message);
    message.header = {sizeof(BusMessage), 1};
    message.dataSize = static_cast<uint32_t>(size);
    // The message points at the caller's text and no copy is made here, so the text must live
    // until the poster's call returns.
    message.data = const_cast<char*>(text);
    message.source = ORV_CORE_ID;
    message.requestId = 0;
    message.flags = flags;
    message.type = type;
    PostResult result;
    // Zeroed and given its header for the bus to fill; this code does not look at it afterwards.
    std::memset(&result, 0, sizeof result);
    result.header = {sizeof(PostResult), 1};
    // The bus answers a post it has no memory for; it does not throw.
    poster.post(&message, &result);
}
