/*
 * Classifies core messages by source, type, flags and substrings of their content, and pulls
 * plugin IDs from the module report with strtoll.
 */
#include "status_topics.h"

#include <cstdlib>

#include "orvplugin.h"

namespace {

bool startsWith(const std::string& text, const char* start)
{
    return text.compare(0, std::char_traits<char>::length(start), start) == 0;
}

}  // namespace

std::string statusOfNotice(const void* data, size_t size)
{
    if (data == nullptr)
        return "";
    const std::string text(static_cast<const char*>(data), size);
    // Both notice kinds must be XML with the expected root element; anything else, including a
    // payload shorter than five bytes, gives "".
    if (!startsWith(text, "<?xml") || text.find("<Tessra") == std::string::npos)
        return "";
    if (text.find("<Modules>") != std::string::npos)
        return "modules";
    // A Memory element with a Time attribute does not count as the setting and falls through to
    // "".
    if (text.find("<Memory ") != std::string::npos && text.find(" Time=") == std::string::npos)
        return "memory-setting";
    return "";
}

std::string statusOfMessage(uint32_t source, uint32_t flags, uint32_t type,
                            const void* data, size_t size)
{
    if (source != ORV_CORE_ID || data == nullptr)
        return "";
    if (type == kCoreDocumentType && (flags & kMemoryStateFlags))
        return "memory";
    if (type == kCoreTextType && (flags & kCoreTextFlags)) {
        const std::string text(static_cast<const char*>(data), size);
        return startsWith(text, "system time changed by ") ? "clock" : "notice";
    }
    return "";
}

std::vector<uint32_t> pluginIdsOfReport(const std::string& report)
{
    std::vector<uint32_t> ids;
    const std::string attribute = " ID=\"";
    for (size_t at = report.find(attribute); at != std::string::npos;
         at = report.find(attribute, at + 1)) {
        const char* start = report.c_str() + at + attribute.size();
        char* end = nullptr;
        const long long value = std::strtoll(start, &end, 10);
        // A value counts only when its digits are followed directly by the closing quote; a
        // negative value such as -5 becomes 4294967291 through the cast to uint32_t.
        if (end != start && *end == '"')
            ids.push_back(static_cast<uint32_t>(value));
    }
    return ids;
}
