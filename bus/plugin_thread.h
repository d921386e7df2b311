// PluginThread: a self-deleting thread that makes exactly one Read or IOCTL
// call into one plugin, for calls that may run as long as the plugin likes.
//
// Created on any thread (the request path of a post, plugin loading, the
// scheduler) and started at once; the creator never touches it again. The
// request and response blocks are copied into the object at construction,
// and a Read request's payload is copied privately, so the creator's buffers
// are free when the constructor returns. A Read call serving a request
// registers the thread in the CallRegistry for its replies. The registry
// also counts the call, so that stop can wait for it to leave the plugin
// before the library is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bus/call_registry.h"
#include "orvplugin.h"
#include "pt/thread.h"

struct PluginRecord;

class PluginThread : public pt::thread {
public:
    enum Kind : uint32_t { ReadCall = 4, IoctlCall = 7 };

    // A modest stack, so that thousands of calls in flight fit in a 32-bit
    // address space; plugin authors are told the size.
    static constexpr size_t stackSize = ORV_CALL_THREAD_STACK_SIZE;

    // Starts the thread, which from then on owns itself. When the system
    // cannot create it, the call is not made: the thread's payload copy and
    // its accounting are given back, the object is deleted, and the answer
    // is false.
    static bool launch(PluginThread* thread);

    // `request` and `response` are copied into the thread's own areas.
    template <class Request, class Response>
    PluginThread(CallRegistry& registry, uint32_t pluginId, EntryPoint entry,
                 Kind kind, const Request& request, const Response& response)
        : pt::thread(true), registry(registry), entry(entry), kind(kind), pluginId(pluginId)
    {
        static_assert(sizeof(Request) <= sizeof this->request, "request block fits its area");
        static_assert(sizeof(Response) <= sizeof this->response, "response block fits its area");
        std::memset(this->request, 0, sizeof this->request);
        std::memset(this->response, 0, sizeof this->response);
        std::memcpy(this->request, &request, sizeof request);
        std::memcpy(this->response, &response, sizeof response);
        registry.callStarted();
    }

protected:
    void execute() override;
    void cleanup() override;

private:
    ReadRequest& readRequest() { return *reinterpret_cast<ReadRequest*>(request); }

    CallRegistry& registry;
    EntryPoint entry;
    Kind kind;
    uint32_t pluginId;
    alignas(8) unsigned char request[192];
    alignas(8) unsigned char response[64];
};

// Starts a Read call with a private copy of the payload. False when the
// payload copy or the thread could not be had: then no call is made (and a
// warning names the plugin, at most once a second).
bool startReadCall(CallRegistry& registry, const PluginRecord& plugin,
                   uint32_t dataSize, const void* data, uint32_t requestId);

// Starts the load-time IOCTL call (code 1). The thread is the plugin's own
// from then on; nobody keeps a pointer to it. False (with a warning naming
// the plugin) when the thread could not be had: the call is skipped.
bool startIoctlCall(CallRegistry& registry, const PluginRecord& plugin);
