#include "supervision/bounded_xml.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "pt/fallible_alloc.h"

namespace {

bool isAsciiLetter(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Where the parser reads text and quoted values it takes an entity
// reference ("&#...;" may reach over any bytes to a later ';') and, in
// UTF-8, a multi-byte character (up to four bytes whatever they are) as one:
// past these the scan no longer knows where the parser is.
bool unsure(unsigned char c)
{
    return c == '&' || c >= 0x80;
}

bool startsWith(const char* p, const char* prefix)
{
    return std::strncmp(p, prefix, std::strlen(prefix)) == 0;
}

// Just past the first `marker` at or after `p`, or the text's end.
const char* past(const char* p, const char* marker)
{
    const char* found = std::strstr(p, marker);
    return found != nullptr ? found + std::strlen(marker) : p + std::strlen(p);
}

// From `p` on the parser is not followed: each '<' that could open an
// element (one followed by a letter, '_' or a byte from 0x7F up, and so by
// anything but '/', '!' and '?') counts as a level deeper.
size_t countOnward(const char* p, size_t depth, size_t deepest)
{
    for (; *p != '\0'; ++p)
        if (p[0] == '<' && p[1] != '\0' && p[1] != '/' && p[1] != '!' && p[1] != '?')
            deepest = std::max(deepest, ++depth);
    return deepest;
}

}  // namespace

std::string loadFileText(const std::string& bytes)
{
    std::string text;
    text.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size() && bytes[i] != '\0'; ++i) {
        if (bytes[i] == '\r') {
            text += '\n';
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n')
                ++i;
        } else {
            text += bytes[i];
        }
    }
    return text;
}

size_t xmlNestingBound(const char* p)
{
    size_t depth = 0;
    size_t deepest = 0;
    while (*p != '\0') {
        if (*p != '<') {
            // Text up to the next '<'.
            if (unsure(static_cast<unsigned char>(*p)))
                return countOnward(p, depth, deepest);
            ++p;
            continue;
        }
        // Comments and CDATA are read a byte at a time up to their end.
        if (startsWith(p, "<!--")) {
            p = past(p + 4, "-->");
            continue;
        }
        if (startsWith(p, "<![CDATA[")) {
            p = past(p + 9, "]]>");
            continue;
        }
        if (p[1] == '/') {
            // An end tag; the parser stops at one that does not close the
            // open element. Outside any element it is an unknown node.
            if (depth > 0)
                --depth;
            p = past(p + 2, ">");
            continue;
        }
        if (strncasecmp(p, "<?xml", 5) == 0) {
            // A declaration ends at its first '>' unless it has quoted
            // values, which its parser reads by rules of their own.
            const char* end = past(p, ">");
            const size_t length = static_cast<size_t>(end - p);
            if (std::memchr(p, '"', length) != nullptr || std::memchr(p, '\'', length) != nullptr)
                return countOnward(p, depth, deepest);
            p = end;
            continue;
        }
        // The parser takes every byte from 0x7F up for a letter.
        const unsigned char next = static_cast<unsigned char>(p[1]);
        if (next >= 0x7F)
            return countOnward(p, depth, deepest);
        if (!isAsciiLetter(next) && next != '_') {
            // "<!DOCTYPE", "<?name", "< ": an unknown node, up to '>'.
            p = past(p + 1, ">");
            continue;
        }

        // An element's start tag: its name and attributes up to '>' or "/>".
        deepest = std::max(deepest, ++depth);
        p += 2;
        for (;;) {
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c == '\0')
                return deepest;
            if (unsure(c))
                return countOnward(p, depth, deepest);
            if (c == '"' || c == '\'') {
                // A quoted value: '<', '>' and '/' inside are its own.
                const char* close = std::strchr(p + 1, c);
                if (close == nullptr)
                    return deepest;  // the parser fails at the end
                for (const char* q = p + 1; q < close; ++q)
                    if (unsure(static_cast<unsigned char>(*q)))
                        return countOnward(p, depth, deepest);
                p = close + 1;
                continue;
            }
            if (c == '>') {
                ++p;
                break;
            }
            if (c == '/') {
                // Outside a quoted value '/' ends an empty element or fails.
                if (p[1] != '>')
                    return deepest;
                --depth;
                p += 2;
                break;
            }
            ++p;
        }
    }
    return deepest;
}

XmlBounds parseWithinBounds(const std::string& bytes, TiXmlDocument& document)
{
    if (bytes.size() > maxXmlFileBytes)
        return XmlBounds::TooLarge;
    std::string text = loadFileText(bytes);
    if (xmlNestingBound(text.c_str()) > maxXmlNesting)
        return XmlBounds::TooDeep;
    // A multi-byte character cut off by the end makes the parser step up
    // to three bytes past it: these are NULs of the text's own.
    text.append(4, '\0');
    // TinyXML's parser may leak what it parsed so far when memory runs out
    // (the failure still reaches the caller): its allocations are the
    // library's, not the core's, for the allocation-failure tests.
    pt::foreigncode parser;
    document.Parse(text.c_str());
    return XmlBounds::Within;
}
