// Call blocks as bytes: what the core must send, for comparison with the
// bytes a fixture plugin recorded (CallRecord::request and ::response).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

// The bytes of a block, padding included.
template <class Block>
std::vector<uint8_t> bytesOf(const Block& block)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&block);
    return std::vector<uint8_t>(p, p + sizeof block);
}

// A block as the core sends it before filling anything in: every byte zero
// but the header {size, version}.
template <class Block>
Block blankBlock(uint32_t version = 1)
{
    Block block;
    std::memset(&block, 0, sizeof block);
    block.header.size = sizeof(Block);
    block.header.version = version;
    return block;
}
