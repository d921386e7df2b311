// The MQTT bridge plugin's entry points: Load reads mqtt-bridge.conf beside
// the library and subscribes from it, Open starts the bridge, Write and
// IOCTL feed it, Close stops it. A missing or bad configuration leaves the
// plugin loaded and idle: it subscribes to nothing and does nothing.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <mosquitto.h>

#include "bridge.h"
#include "bridge_config.h"
#include "bridge_log.h"
#include "orvplugin.h"
#include "status_topics.h"

#if ORV_ABI_VERSION != 1
#error "written for plugin ABI 1"
#endif

namespace {

BridgeConfig config;        // main thread: Load
Bridge* bridge = nullptr;   // made in Load, used until Unload
bool libraryStarted = false;

std::string ownPath()
{
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&ownPath), &info) == 0 || info.dli_fname == nullptr)
        return "";
    return info.dli_fname;
}

std::string ownFolder()
{
    const std::string path = ownPath();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string hostName()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return "";
    return name;
}

}  // namespace

ORV_ENTRY Load(void* rq, void* rs)
{
    const LoadRequest* request = static_cast<const LoadRequest*>(rq);
    PluginInfo* info = static_cast<PluginInfo*>(rs);
    const std::string path = ownFolder() + "/mqtt-bridge.conf";
    std::string error;
    if (!readBridgeConfig(path, hostName(), config, error)) {
        complain("%s; the bridge stays idle", error.c_str());
        info->id = BridgeConfig{}.id;
        return 0;
    }
    for (const std::string& warning : config.warnings)
        complain("warning: %s", warning.c_str());
    mosquitto_lib_init();
    libraryStarted = true;
    info->id = config.id;
    for (int k = 0; k < ORV_CLASS_COUNT; ++k)
        info->masks[k] = config.exportMasks[k];
    // The core's memory state document (class bit 2) and its texts (class
    // bit 6) make the status topics; its other documents come as notices.
    info->masks[ORV_CORE_MEMORY_STATE_CLASS] |= ORV_WRITE_MATCH(ORV_CORE_DOCUMENT_TYPE);
    info->masks[ORV_CORE_TEXT_CLASS] |= ORV_WRITE_MATCH(ORV_CORE_TEXT_TYPE);
    info->takesWrites = 1;
    bridge = new Bridge(config, request->callback);
    return 0;
}

ORV_ENTRY Open(void*, void*)
{
    if (bridge == nullptr)
        return 0;
    std::string error;
    if (!bridge->start(error)) {
        complain("%s; the bridge stays idle", error.c_str());
        return 1;
    }
    say("node %s, broker %s:%d, ID 0x%08X, %s, %zu import filter(s)", config.node.c_str(),
        config.host.c_str(), config.port, config.id, config.exports() ? "exporting" : "not exporting",
        config.imports.size());
    return 0;
}

ORV_ENTRY Write(void* rq, void* rs)
{
    if (bridge != nullptr)
        bridge->write(static_cast<const DeliveryBlock*>(rq), static_cast<DeliveryReply*>(rs));
    return 0;
}

ORV_ENTRY IOCTL(void* rq, void*)
{
    if (bridge != nullptr)
        bridge->notice(static_cast<const NoticeBlock*>(rq));
    return 0;
}

ORV_ENTRY Close(void*, void*)
{
    if (bridge == nullptr)
        return 0;
    const bool ended = bridge->stop();
    say("counters %s", bridge->summary().c_str());
    if (!ended) {
        // A thread of ours is still in the system: keep our code mapped
        // and the bridge alive for it; the process is stopping anyway.
        complain("a thread did not end in time; the library stays loaded");
        dlopen(ownPath().c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        bridge = nullptr;
        libraryStarted = false;
    }
    return 0;
}

ORV_ENTRY Unload(void*, void*)
{
    delete bridge;
    bridge = nullptr;
    if (libraryStarted)
        mosquitto_lib_cleanup();
    libraryStarted = false;
    return 0;
}
