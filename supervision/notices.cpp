#include "supervision/notices.h"

#include <cstring>

namespace {

std::string printed(const TiXmlDocument& document)
{
    // Stream printing: everything on one line.
    std::string text;
    text << document;
    return text;
}

}  // namespace

void Notices::postDocument(const TiXmlDocument& document, uint32_t flags)
{
    post(printed(document), flags, CoreDocumentType);
}

void Notices::postText(const std::string& text)
{
    post(text, TextFlags, CoreTextType);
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
