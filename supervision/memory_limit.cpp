/*
 * Picks the heap limit from the machine's total memory and its name, and falls back to 2 GiB when
 * either cannot be learned.
 */
#include "supervision/memory_limit.h"

#include <string>

namespace {

constexpr uint64_t twoGiB = 0x80000000u;
constexpr uint64_t threeGiB = 0xC0000000u;

}  // namespace

uint32_t memoryLimit(MachineFacts& machine)
{
    uint64_t total = 0;
    if (!machine.totalMemory(&total))
        return twoGiB;
    std::string name;
    if (!machine.machineName(&name))
        return twoGiB;
    // At or under 2 GiB the total fits in uint32_t, so the cast loses nothing.
    if (total <= twoGiB)
        return static_cast<uint32_t>(total);
    if (total <= threeGiB)
        return twoGiB;
    // The whole name: "x86_64 " or "x86_64-foo" is another machine.
    return name == "x86_64" ? threeGiB : twoGiB;
}
