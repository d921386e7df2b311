// Fuzz target of the core.xml reader: a file's bytes, as MemorySetting
// reads them within the bounds on size and nesting.
//
// Checked for every input: bytes over the size bound and bytes the nesting
// scan refuses read as enabled; the nesting scan never answers less than
// the depth TinyXML's parser reaches in the text the reader would hand it
// (so the parser never meets deeper input than the bound); and bytes
// within the bounds read exactly as the document of TinyXML's own LoadFile
// says. Memory errors are the sanitizers'. A failed check aborts with a
// line on stderr.
//
// The parser runs on every input up to the size bound unguarded here: the
// fuzz program's inputs stay far below the depth that would exhaust its
// stack.
#include <stdio.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <tinyxml.h>

#include "supervision/bounded_xml.h"
#include "supervision/memory_setting.h"

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "core.xml fuzz: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

// The deepest element of `document`, counted from 1 for a root element;
// walked without recursion.
size_t elementDepth(const TiXmlDocument& document)
{
    size_t deepest = 0;
    size_t depth = 0;  // the ancestors of `node` below the document
    const TiXmlNode* node = document.FirstChild();
    while (node != nullptr) {
        if (node->Type() == TiXmlNode::TINYXML_ELEMENT)
            deepest = std::max(deepest, depth + 1);
        if (node->FirstChild() != nullptr) {
            node = node->FirstChild();
            ++depth;
            continue;
        }
        while (node != nullptr && node->NextSibling() == nullptr) {
            node = node->Parent();
            if (node == &document)
                node = nullptr;
            else
                --depth;
        }
        if (node != nullptr)
            node = node->NextSibling();
    }
    return deepest;
}

// TinyXML's LoadFile on the bytes; false when there are none (LoadFile
// refuses an empty file). Its parser steps up to three bytes past the
// text's end after a cut multi-byte character: four NULs after the bytes
// keep that within the buffer (LoadFile reads only up to the first NUL).
bool loadReference(const std::string& bytes, TiXmlDocument& document)
{
    if (bytes.empty())
        return false;
    std::string padded = bytes;
    padded.append(4, '\0');
    FILE* file = fmemopen(&padded[0], padded.size(), "rb");
    if (file == nullptr)
        fail("fmemopen failed");
    const bool loaded = document.LoadFile(file);
    std::fclose(file);
    return loaded;
}

// LoadFile ends the text in place, at a NUL byte or after folding CR LF
// pairs, before bytes of the file: its parser's step past the end then
// reads those. The reader hands the parser a text of its own, so LoadFile
// is its reference only where no such bytes are left.
bool loadFileIsReference(const std::string& bytes)
{
    return bytes.find('\0') == std::string::npos && bytes.find("\r\n") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    XmlBounds bounds = XmlBounds::Within;
    const bool enabled = MemorySetting::fromBytes(bytes, &bounds);

    if (size > maxXmlFileBytes) {
        if (bounds != XmlBounds::TooLarge || !enabled)
            fail("bytes over the size bound were read");
        return 0;
    }
    if (bounds == XmlBounds::TooLarge)
        fail("bytes within the size bound were refused as too large");

    const std::string text = loadFileText(bytes);
    const size_t bound = xmlNestingBound(text.c_str());
    TiXmlDocument parsed;
    std::string padded = text;
    padded.append(4, '\0');
    parsed.Parse(padded.c_str());
    if (elementDepth(parsed) > bound)
        fail("the nesting bound is below the depth the parser reached");

    if (bounds == XmlBounds::TooDeep) {
        if (bound <= maxXmlNesting || !enabled)
            fail("bytes refused as too deep were read, or were not too deep");
        return 0;
    }
    if (bound > maxXmlNesting)
        fail("bytes over the nesting bound were parsed");
    if (loadFileIsReference(bytes)) {
        TiXmlDocument reference;
        const bool expected = loadReference(bytes, reference)
            ? MemorySetting::fromDocument(reference) : true;
        if (enabled != expected)
            fail("the setting differs from what LoadFile's document says");
    }
    return 0;
}
