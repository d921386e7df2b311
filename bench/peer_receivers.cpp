/*
 * Loads one dlopen'ed copy of the receiver plugin per slot and calls each copy's Write directly,
 * with no bus between. load() rebuilds the folder and resets board.claimed, so the Load calls
 * claim slots in path order. deliver() walks the Write pointers in that same order. unload() drops
 * the pointers before closing their libraries.
 */
#include "peer_receivers.h"

#include <dlfcn.h>

#include <cstring>

PeerReceivers::PeerReceivers(BenchBoard& board, std::string receiverPlugin)
    : board(board), receiverPlugin(std::move(receiverPlugin))
{
}

PeerReceivers::~PeerReceivers()
{
    unload();
}

bool PeerReceivers::load(int count, std::string& error)
{
    unload();
    if (!folder.create(receiverPlugin, count, error))
        return false;
    // The copies claim slots 0.. as the core's receivers did.
    __atomic_store_n(&board.claimed, 0, __ATOMIC_RELAXED);
    for (const std::string& path : folder.paths()) {
        // RTLD_LOCAL keeps each copy's symbols to itself, so dlsym on this handle finds this
        // copy's Load and Write, each with its own static slot.
        void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            error = dlerror();
            return false;
        }
        // The handle is kept before the checks, so unload() also closes a copy whose Load failed.
        libraries.push_back(library);
        const Entry load = reinterpret_cast<Entry>(dlsym(library, "Load"));
        const Entry write = reinterpret_cast<Entry>(dlsym(library, "Write"));
        PluginInfo info;
        std::memset(&info, 0, sizeof info);
        info.header = {uint32_t(sizeof info), 1};
        // Load gets a null request and a zeroed PluginInfo with only its header set. A missing
        // entry point or a non-zero return stops the whole load.
        if (load == nullptr || write == nullptr || load(nullptr, &info) != 0) {
            error = "the receiver " + path + " did not load";
            return false;
        }
        writes.push_back(write);
    }
    return true;
}

void PeerReceivers::unload()
{
    // The Write pointers are cleared first, since they point into the libraries closed next.
    writes.clear();
    for (void* library : libraries)
        dlclose(library);
    libraries.clear();
    folder.remove();
}

void PeerReceivers::deliver(const BusMessage& message, const void* payload) const
{
    // One block is built per message and shared by every receiver. The payload is passed
    // separately from message.data, so the caller decides which copy the receivers see.
    DeliveryBlock block;
    std::memset(&block, 0, sizeof block);
    block.header = {uint32_t(sizeof block), 1};
    block.dataSize = message.dataSize;
    block.data = const_cast<void*>(payload);
    block.source = message.source;
    block.requestId = message.requestId;
    block.flags = message.flags;
    block.type = message.type;
    std::memcpy(block.details, message.details, sizeof block.details);
    for (const Entry write : writes) {
        DeliveryReply reply;
        // Each receiver gets a fresh zeroed reply. Both the reply and Write's return value are
        // ignored.
        std::memset(&reply, 0, sizeof reply);
        write(&block, &reply);
    }
}
