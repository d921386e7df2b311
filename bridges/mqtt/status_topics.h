// Which of the core's documents and notices a message is, and so under
// which `<prefix>/<node>/status/...` topic the bridge keeps it as a
// retained message. Pure functions; called on the dispatch thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Types and flags of the core's own messages (source ORV_CORE_ID).
constexpr uint32_t kCoreDocumentType = 0x1000010u;  // XML documents
constexpr uint32_t kCoreTextType = 0x1000002u;      // text notices
constexpr uint32_t kMemoryStateFlags = 0x04u;       // class bit 2
constexpr uint32_t kCoreTextFlags = 0x40u;          // class bit 6

// A notice (IOCTL code 2) carries only its payload: the module report
// ("modules") and the memory setting ("memory-setting") are told apart by
// their content; anything else gives "".
std::string statusOfNotice(const void* data, size_t size);

// A message delivered through Write: the memory state document ("memory"),
// a clock-jump text ("clock") or another text of the core ("notice");
// "" for anything else.
std::string statusOfMessage(uint32_t source, uint32_t flags, uint32_t type,
                            const void* data, size_t size);

// The plugin IDs listed in a module report (ID attributes, written as
// signed decimals).
std::vector<uint32_t> pluginIdsOfReport(const std::string& report);
