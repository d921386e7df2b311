// Blocks that the core sends across the plugin interface: every byte zero,
// then the CallHeader set to the block's real size and its version.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "orvplugin.h"

template <class Block>
Block makeBlock(uint32_t version = 1)
{
    static_assert(std::is_trivially_copyable<Block>::value, "plain C block");
    Block block;
    std::memset(&block, 0, sizeof block);  // padding included
    block.header.size = sizeof(Block);
    block.header.version = version;
    return block;
}
