// SourceMap: gives each (remote node, remote source) pair a local source
// ID of its own from the configured range, so that the bus's stream gate
// and the receivers keep remote streams apart and never take them for
// local ones. IDs of local plugins (from the module report) and the
// bridge's own ID are never handed out. Not thread-safe: the bridge
// guards it with its lock.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

class SourceMap {
public:
    SourceMap(uint32_t first, uint32_t last) : first(first), last(last), next(first) {}

    // An ID that must not be handed out (a local plugin's). True when it
    // lies in the range: then it is worth a warning.
    bool reserve(uint32_t id);
    // The local ID of the pair, made on first use (`made` set then); 0
    // when the range is used up.
    uint32_t map(const std::string& node, uint32_t source, bool& made);
    bool inRange(uint32_t id) const { return id >= first && id <= last; }

private:
    uint32_t first, last;
    uint64_t next;   // the next candidate, past `last` when used up
    std::set<uint32_t> reserved;
    std::map<std::pair<std::string, uint32_t>, uint32_t> ids;
};
