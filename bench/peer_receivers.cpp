#include "peer_receivers.h"

namespace {

// Out of line, like the plugin's Write behind its function pointer.
__attribute__((noinline)) void receive(BenchSlot* slot, const BusMessage& message,
                                       const void* payload)
{
    if (BENCH_IS_OWN(message.type))
        benchReceive(slot, payload, message.dataSize, message.details);
    else
        benchCountOther(slot);
}

}  // namespace

void deliverToReceivers(BenchBoard& board, int receivers, const BusMessage& message,
                        const void* payload)
{
    for (int r = 0; r < receivers; ++r)
        receive(&board.slots[r], message, payload);
}
