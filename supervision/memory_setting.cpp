#include "supervision/memory_setting.h"

#include "supervision/atomic_save.h"
#include "supervision/memory_documents.h"

bool MemorySetting::read(const std::string& path)
{
    TiXmlDocument document(path);
    if (!document.LoadFile())
        return true;
    const TiXmlElement* root = document.FirstChildElement();
    const TiXmlElement* memory = root != nullptr ? root->FirstChildElement("Memory") : nullptr;
    if (memory == nullptr)
        return true;
    int throttling = 0;
    if (memory->QueryIntAttribute("Throttling", &throttling) != TIXML_SUCCESS)
        return true;
    return throttling != 0;
}

bool MemorySetting::load()
{
    const bool enabled = read(path);
    save(enabled);
    return enabled;
}

bool MemorySetting::save(bool enabled)
{
    const TiXmlDocument document = memorySettingDocument(enabled);
    const bool saved = saveDocumentAtomically(document, path);
    notices.postDocument(document, SettingFlags);
    return saved;
}
