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
    try {
        post(printed(document), flags, CoreDocumentType);
    } catch (const std::bad_alloc&) {
        warnNoticeDropped();
    }
}

void Notices::postText(const std::string& text)
{
    try {
        post(text, TextFlags, CoreTextType);
    } catch (const std::bad_alloc&) {
        warnNoticeDropped();
    }
}

void Notices::postText(const char* text)
{
    try {
        post(text, TextFlags, CoreTextType);
    } catch (const std::bad_alloc&) {
        warnNoticeDropped();
    }
}

void Notices::post(const std::string& text, uint32_t flags, uint32_t type)
{
    BusMessage message;
    std::memset(&message, 0, sizeof message);
    message.header = {sizeof(BusMessage), 1};
    message.dataSize = static_cast<uint32_t>(text.size());
    message.data = const_cast<char*>(text.data());
    message.source = ORV_CORE_ID;
    message.requestId = 0;
    message.flags = flags;
    message.type = type;
    PostResult result;
    std::memset(&result, 0, sizeof result);
    result.header = {sizeof(PostResult), 1};
    poster.post(&message, &result);
}
