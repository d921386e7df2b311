// PluginThread: a self-deleting thread that makes exactly one Read or IOCTL
// call into one plugin, for calls that may run as long as the plugin likes.
//
// Created on any thread (the request path of a post, plugin loading, the
// scheduler) and started at once; the creator never touches it again. The
// request and response blocks are copied into the object at construction,
// and a Read request's payload is copied privately, so the creator's buffers
// are free when the constructor returns. A Read call serving a request
// registers the thread in the core's CallRegistry for its replies. The
// registry also counts the call, so that stop can wait for it to leave the
// plugin before the library is released.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvplugin.h"
#include "pt/thread.h"

class Core;
struct PluginRecord;

class PluginThread : public pt::thread {
public:
    enum Kind : uint32_t { ReadCall = 4, IoctlCall = 7 };

    // `request` and `response` are copied (at most 192 and 64 bytes).
    PluginThread(Core* core, uint32_t pluginId, EntryPoint entry, Kind kind,
                 const void* request, size_t requestSize,
                 const void* response, size_t responseSize);

protected:
    void execute() override;
    void cleanup() override;

private:
    ReadRequest& readRequest() { return *reinterpret_cast<ReadRequest*>(request); }

    Core* core;
    EntryPoint entry;
    Kind kind;
    uint32_t pluginId;
    alignas(8) unsigned char request[192];
    alignas(8) unsigned char response[64];
};

// Starts a Read call with a private copy of the payload. Returns the thread
// (valid only until it finishes), or null when the payload copy could not
// be allocated: then no call is made.
PluginThread* startReadCall(Core* core, const PluginRecord& plugin,
                            uint32_t dataSize, const void* data,
                            uint32_t requestId);

// Starts the load-time IOCTL call (code 1) and stores it in ioctlThread.
void startIoctlCall(Core* core, PluginRecord& plugin);
