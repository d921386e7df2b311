#include "supervision/memory_documents.h"

#include "orvplugin.h"

namespace {

// The core's identity through the integer setter: a signed decimal.
constexpr int coreId = static_cast<int>(ORV_CORE_ID);

TiXmlDocument documentWith(const TiXmlElement& root)
{
    TiXmlDocument document;
    document.InsertEndChild(TiXmlDeclaration("", "", ""));
    document.InsertEndChild(root);
    return document;
}

}  // namespace

TiXmlDocument memorySettingDocument(bool enabled)
{
    TiXmlElement memory("Memory");
    memory.SetAttribute("ID", coreId);
    memory.SetAttribute("Throttling", enabled ? 1 : 0);
    TiXmlElement root("Tessra");
    root.SetAttribute("Delta", 0);
    root.InsertEndChild(memory);
    return documentWith(root);
}

TiXmlDocument memoryStateDocument(bool throttling, int32_t time)
{
    TiXmlElement memory("Memory");
    memory.SetAttribute("ID", coreId);
    memory.SetAttribute("Throttling", throttling ? 1 : 0);
    memory.SetAttribute("Time", static_cast<int>(time));
    TiXmlElement root("Tessra");
    root.InsertEndChild(memory);
    return documentWith(root);
}
