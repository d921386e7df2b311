// Which of the core's documents and notices a message is, and so under
// which `<prefix>/<node>/status/...` topic the bridge keeps it as a
// retained message. Pure functions; called on the dispatch thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orvplugin.h"

// Types and flags of the core's own messages (source ORV_CORE_ID), as the
// plugin header gives them.
constexpr uint32_t kCoreDocumentType = ORV_CORE_DOCUMENT_TYPE;  // XML documents
constexpr uint32_t kCoreTextType = ORV_CORE_TEXT_TYPE;          // text notices
constexpr uint32_t kMemoryStateFlags = ORV_CLASS_BIT(ORV_CORE_MEMORY_STATE_CLASS);
constexpr uint32_t kCoreTextFlags = ORV_CLASS_BIT(ORV_CORE_TEXT_CLASS);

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
