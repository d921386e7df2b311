/*
 * Builds the core's two memory documents, the saved setting and the posted state, each with a
 * declaration, a Tessra root and one Memory element that carries the core's ID and a Throttling
 * flag of 1 or 0.
 */
#include "supervision/memory_documents.h"

#include "orvplugin.h"
#include "supervision/xml_nodes.h"

namespace {

// The core's identity through the integer setter: a signed decimal.
constexpr int coreId = static_cast<int>(ORV_CORE_ID);

}  // namespace

TiXmlDocument memorySettingDocument(bool enabled)
{
    TiXmlDocument document;
    appendDeclaration(document);
    TiXmlElement* root = appendElement(document, "Tessra");
    // Only the setting document carries Delta; the state document's root has no attributes.
    root->SetAttribute("Delta", 0);
    TiXmlElement* memory = appendElement(*root, "Memory");
    memory->SetAttribute("ID", coreId);
    memory->SetAttribute("Throttling", enabled ? 1 : 0);
    return document;
}

TiXmlDocument memoryStateDocument(bool throttling, int64_t time)
{
    TiXmlDocument document;
    appendDeclaration(document);
    TiXmlElement* root = appendElement(document, "Tessra");
    TiXmlElement* memory = appendElement(*root, "Memory");
    memory->SetAttribute("ID", coreId);
    memory->SetAttribute("Throttling", throttling ? 1 : 0);
    // Keeps the low 32 bits and reads them as signed, because SetAttribute takes an int:
    // 2147483648 becomes -2147483648, and 4294967301 becomes 5.
    memory->SetAttribute("Time", static_cast<int>(static_cast<int32_t>(static_cast<uint32_t>(time))));
    return document;
}
