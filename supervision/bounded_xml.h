// Parsing a small XML file (core.xml) with TinyXML within bounds on its
// size and on the nesting of its elements. TinyXML's parser, and its
// destructors, recurse once per nested element: a few tens of thousands of
// levels overflow a thread's stack, and its memory grows with the file.
// Text over either bound is not handed to the parser at all.
//
// The nesting is bounded from above by a linear scan that follows the
// parser's reading of elements, end tags, comments, CDATA sections,
// declarations and quoted attribute values. Where it cannot tell how the
// parser reads on (an entity reference, a byte outside ASCII, a quoted
// declaration), it stops following and counts every later '<' that could
// open an element as one level deeper: the bound stays an upper bound, and
// only odd files with many elements are refused.
//
// Any thread; the document is the caller's.
#pragma once

#include <cstddef>
#include <string>

#include <tinyxml.h>

// The settings file is four lines; these leave plenty of room.
constexpr size_t maxXmlFileBytes = 16 * 1024;
constexpr size_t maxXmlNesting = 64;

enum class XmlBounds { Within, TooLarge, TooDeep };

// The file's bytes as TinyXML's LoadFile hands them to its parser: up to
// the first NUL byte, each CR or CR LF made one LF.
std::string loadFileText(const std::string& bytes);

// An upper bound on the element nesting that TinyXML's parser reaches in
// `text` (NUL-terminated, as loadFileText gives it).
size_t xmlNestingBound(const char* text);

// Parses `bytes` (a file's content) into `document` as LoadFile would, when
// they are within the bounds; otherwise leaves `document` untouched and
// says which bound they exceed. Whether the parsing succeeded is
// document.Error(). std::bad_alloc comes through.
XmlBounds parseWithinBounds(const std::string& bytes, TiXmlDocument& document);
