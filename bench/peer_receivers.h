// How the peer buses hand a message to their receivers: the same receiving
// code as the receiver plugin, called out of line as a plugin's Write is,
// once per receiver slot, on the peer's one delivering thread.
#pragma once

#include "bench_board.h"
#include "orvplugin.h"

void deliverToReceivers(BenchBoard& board, int receivers, const BusMessage& message,
                        const void* payload);
