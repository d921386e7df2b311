// Building the core's XML documents so that running out of memory midway
// leaks nothing: each new node is owned by its parent before anything else
// is allocated for it. (TinyXML's copying inserts, InsertEndChild, clone
// the node first and leak the clone when memory runs out within it.)
//
// Any thread; the document is the caller's.
#pragma once

#include <tinyxml.h>

// A new element `name` at the end of `parent`'s children.
inline TiXmlElement* appendElement(TiXmlNode& parent, const char* name)
{
    // A name that cannot be stored frees the element in the new-expression.
    auto* element = new TiXmlElement(name);
    parent.LinkEndChild(element);
    return element;
}

// The declaration "<?xml ?>" (no version, encoding or standalone) at the
// end of `document`.
inline void appendDeclaration(TiXmlDocument& document)
{
    document.LinkEndChild(new TiXmlDeclaration("", "", ""));
}
