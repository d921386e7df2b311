// Helpers for the bus tests, on top of PluginWorld: typed copies of the
// delivery blocks that the journal recorded, subscriptions of fixture
// plugins, payload patterns, and a marker message that tells a test when
// the dispatch thread has finished with everything posted before it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "orvplugin.h"
#include "support/plugin_world.h"

// A Core that stops when it goes out of scope (stop is safe twice), so that
// a failed assertion never leaves the bus running behind the test. Declare
// it after the PluginWorld.
class ScopedCore : public Core {
public:
    using Core::Core;
    ~ScopedCore() { stop(); }
};

// A block of the given type from the bytes the journal kept (zero-filled
// where the journal has fewer bytes).
template <class Block>
Block blockOf(const std::vector<uint8_t>& bytes)
{
    Block block;
    std::memset(&block, 0, sizeof block);
    std::memcpy(&block, bytes.data(), std::min(bytes.size(), sizeof block));
    return block;
}

// Calls of one plugin through one entry point, in call order; the core's
// own calls (see PluginWorld) only `withCore`.
std::vector<CallRecord> callsOf(PluginWorld& world, const std::string& plugin,
                                const std::string& entry, bool withCore = false);

// Write deliveries to `plugin` (or to every plugin when empty), in call
// order, marker messages left out.
std::vector<DeliveryBlock> writesTo(PluginWorld& world, const std::string& plugin = "");
// IOCTL deliveries with code 2 or 3 to `plugin`, in call order.
std::vector<NoticeBlock> noticesTo(PluginWorld& world, const std::string& plugin);
// Read calls of `plugin`, in call order.
std::vector<ReadRequest> readsOf(PluginWorld& world, const std::string& plugin);

// Makes `b` take writes and reads (as asked) with every mask all ones.
void subscribeAll(PluginWorld::Behaviour& b, bool writes = true, bool reads = false);

// Bytes derived from `seed`, so that a receiver can check a payload.
std::vector<uint8_t> pattern(uint32_t seed, size_t size);
bool hasPattern(const void* data, uint32_t seed, size_t size);

// The marker: a message without payload on class bit 7 with a type of its
// own, from a source that no fixture uses. flushBus posts one and waits
// until `observer` (which must take writes on masks[7]) has received it:
// by then the dispatch thread has finished with every message queued
// before it, holds and retirement included.
constexpr uint32_t markerType = 0x00FEED00u;
constexpr uint32_t markerSource = 0x7E7E7E7Eu;
bool isMarker(const DeliveryBlock& block);
bool flushBus(PluginWorld& world, const std::string& observer);

// Waits until `observer` (which must take every Write, class bit 2 and the
// marker's included) has received the core's start-up messages (the module
// report, the memory setting and the first memory state, about 100 ms after
// the start) and the dispatch thread is done with them: from then on the
// core posts nothing unless the clock jumps or memory runs short, so a test
// may count holds.
bool coreStartupDelivered(PluginWorld& world, const std::string& observer);

// Waits until the bus holds no payload any more: true once holdCount() is
// 0. A payload the core posts itself (a memory document from the
// scheduler) is held while it is being offered, so a test that flushed
// its own messages may still see one in flight for a moment; a hold that
// leaked stays, and the generous bound runs out.
bool noHoldsLeft(PluginWorld& world, Core& core);

// Waits until every call thread started so far (the Read calls of the
// requests posted before) has finished: a call that has not entered its
// plugin when the stop begins is skipped, so tests wait before stopping.
bool callsFinished(PluginWorld& world, Core& core);

// A Release of `data` by `holder`; returns PostResult.result.
int32_t postRelease(uint32_t holder, void* data);

// The calling thread's identity as the journal records it.
inline bool sameThread(pthread_t a, pthread_t b) { return pthread_equal(a, b) != 0; }
