#include "source_map.h"

bool SourceMap::reserve(uint32_t id)
{
    reserved.insert(id);
    return inRange(id);
}

uint32_t SourceMap::map(const std::string& node, uint32_t source, bool& made)
{
    made = false;
    auto key = std::make_pair(node, source);
    auto found = ids.find(key);
    if (found != ids.end())
        return found->second;
    while (next <= last && reserved.count(static_cast<uint32_t>(next)))
        ++next;
    if (next > last)
        return 0;
    const uint32_t id = static_cast<uint32_t>(next++);
    ids.emplace(key, id);
    made = true;
    return id;
}
