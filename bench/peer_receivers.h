// PeerReceivers: how the peer buses reach their receivers. They call the
// same receiver plugin as orvserver does, one copy of the library per
// receiver (each with its own code and data, as separate plugins have),
// loaded with dlopen and given their Load, then called through their Write
// once per message with one delivery block. So every bus pays the same
// cost of calling into many libraries, and the peers' figures show the bus
// alone.
//
// Main thread: load() before the runs of one receiver count, while no run
// is under way (each copy claims its slot of the board in Load, from 0
// on); unload() after them. deliver(): the peer's one delivering thread.
#pragma once

#include <string>
#include <vector>

#include "bench_board.h"
#include "orvplugin.h"
#include "plugin_folder.h"

class PeerReceivers {
public:
    PeerReceivers(BenchBoard& board, std::string receiverPlugin);
    ~PeerReceivers();
    PeerReceivers(const PeerReceivers&) = delete;
    PeerReceivers& operator=(const PeerReceivers&) = delete;

    // Loads `count` copies; false with `error` set when one did not load.
    bool load(int count, std::string& error);
    void unload();
    int count() const { return int(writes.size()); }

    // Offers the message to every receiver, in slot order.
    void deliver(const BusMessage& message, const void* payload) const;

private:
    using Entry = int32_t (*)(void*, void*);

    BenchBoard& board;
    std::string receiverPlugin;
    PluginFolder folder;
    std::vector<void*> libraries;
    std::vector<Entry> writes;
};
