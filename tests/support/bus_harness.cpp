/*
 * Builds typed views over PluginWorld's journal of plugin calls for the bus tests. callsOf filters
 * the recorded calls by plugin and entry point, and writesTo, noticesTo and readsOf decode each
 * call's request bytes into a block with blockOf. flushBus posts a numbered marker message and
 * waits until the observer's Writes show that same number, so everything queued earlier has been
 * dispatched. coreStartupDelivered first waits for the core's memory-state Write and then flushes.
 * pattern and hasPattern make and check seeded payload bytes.
 */
#include "support/bus_harness.h"

#include <atomic>

#include "support/details_tag.h"

std::vector<CallRecord> callsOf(PluginWorld& world, const std::string& plugin,
                                const std::string& entry, bool withCore)
{
    std::vector<CallRecord> found;
    // withCore picks allCalls(), which also covers the core's own calls, instead of calls().
    for (CallRecord& call : withCore ? world.allCalls() : world.calls())
        if (call.plugin == plugin && call.entry == entry)
            found.push_back(std::move(call));
    return found;
}

std::vector<DeliveryBlock> writesTo(PluginWorld& world, const std::string& plugin)
{
    std::vector<DeliveryBlock> blocks;
    for (const CallRecord& call : world.calls()) {
        // An empty plugin name skips the plugin test, so Writes to every plugin are taken.
        if (call.entry != "Write" || (!plugin.empty() && call.plugin != plugin))
            continue;
        auto block = blockOf<DeliveryBlock>(call.request);
        // Markers posted by flushBus are dropped, so tests count only their own deliveries.
        if (!isMarker(block))
            blocks.push_back(block);
    }
    return blocks;
}

std::vector<NoticeBlock> noticesTo(PluginWorld& world, const std::string& plugin)
{
    std::vector<NoticeBlock> blocks;
    for (const CallRecord& call : callsOf(world, plugin, "IOCTL")) {
        auto block = blockOf<NoticeBlock>(call.request);
        // Only the two notify codes are kept; any other IOCTL code is ignored.
        if (block.code == IoctlNotifyOthers || block.code == IoctlNotifyAll)
            blocks.push_back(block);
    }
    return blocks;
}

std::vector<ReadRequest> readsOf(PluginWorld& world, const std::string& plugin)
{
    std::vector<ReadRequest> blocks;
    for (const CallRecord& call : callsOf(world, plugin, "Read"))
        blocks.push_back(blockOf<ReadRequest>(call.request));
    return blocks;
}

void subscribeAll(PluginWorld::Behaviour& b, bool writes, bool reads)
{
    for (uint32_t& mask : b.info.masks)
        mask = 0xFFFFFFFFu;
    b.info.takesWrites = writes ? 1 : 0;
    b.info.takesReads = reads ? 1 : 0;
}

std::vector<uint8_t> pattern(uint32_t seed, size_t size)
{
    std::vector<uint8_t> bytes(size);
    // The seed sets the start state; each byte is then bits 16 to 23 of the next linear
    // congruential step, so the same seed and size always give the same bytes.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

bool hasPattern(const void* data, uint32_t seed, size_t size)
{
    // Zero bytes match anything, even null data; a nonzero size with null data never matches.
    if (size == 0)
        return true;
    if (data == nullptr)
        return false;
    const std::vector<uint8_t> expected = pattern(seed, size);
    return std::memcmp(data, expected.data(), size) == 0;
}

bool isMarker(const DeliveryBlock& block)
{
    return block.source == markerSource && block.type == markerType;
}

bool flushBus(PluginWorld& world, const std::string& observer)
{
    // One process-wide atomic counter gives each marker its own number, even across worlds and
    // concurrent flushes, so a late marker from an earlier flush cannot end this wait.
    static std::atomic<uint32_t> counter{0};
    const uint32_t number = ++counter;
    BusMessage marker = makeMessage(markerSource, 0x80, markerType);
    setDetailsTag(marker, number);
    if (postMessage(marker) != PostAccepted)
        return false;
    return world.waitFor([&] {
        for (const CallRecord& call : callsOf(world, observer, "Write")) {
            auto block = blockOf<DeliveryBlock>(call.request);
            if (isMarker(block) && detailsTag(block) == number)
                return true;
        }
        return false;
    });
}

int32_t postRelease(uint32_t holder, void* data)
{
    return postMessage(makeMessage(holder, Release, 0, data, 0));
}

bool callsFinished(PluginWorld& world, Core& core)
{
    return world.waitUntil([&] { return !core.hasLiveCallThreads(); });
}

bool noHoldsLeft(PluginWorld& world, Core& core)
{
    return world.waitUntil([&] { return core.messageBus().holdCount() == 0; });
}

bool coreStartupDelivered(PluginWorld& world, const std::string& observer)
{
    const bool stateSeen = world.waitFor([&] {
        for (const CallRecord& call : callsOf(world, observer, "Write", true))
            if (call.fromCore && call.text().rfind("<?xml ?><Tessra><Memory ", 0) == 0)
                return true;
        return false;
    });
    // The flush runs only when the state was seen, and makes sure dispatch is finished with all
    // start-up messages before the test goes on.
    return stateSeen && flushBus(world, observer);
}
