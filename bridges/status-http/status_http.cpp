// The status plugin's entry points: Load reads status-http.conf beside the
// library (a bad one refuses the load, naming the file, the line and the
// reason), Open starts the server, Close stops it. It subscribes to
// nothing: it reads the core's statistics, never the bus.
#include <dlfcn.h>

#include <string>

#include "orvplugin.h"
#include "orvstats.h"
#include "status_config.h"
#include "status_log.h"
#include "status_server.h"

#if ORV_ABI_VERSION != 1
#error "written for plugin ABI 1"
#endif

namespace {

StatusConfig config;                // main thread: Load
StatusServer* server = nullptr;     // made in Open, gone in Close

std::string ownFolder()
{
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&ownFolder), &info) == 0 || info.dli_fname == nullptr)
        return ".";
    const std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

ORV_ENTRY Load(void*, void* rs)
{
    PluginInfo* info = static_cast<PluginInfo*>(rs);
    info->id = ORV_STATUS_HTTP_ID;
    std::string error;
    config = StatusConfig{};
    if (!readStatusConfig(ownFolder() + "/status-http.conf", config, error)) {
        statusComplain("%s; the status page does not start", error.c_str());
        info->error = 1;
        return 1;
    }
    return 0;
}

ORV_ENTRY Open(void*, void*)
{
    const OrvReadStatistics read =
        reinterpret_cast<OrvReadStatistics>(dlsym(RTLD_DEFAULT, ORV_STATS_SYMBOL));
    if (read == nullptr) {
        statusComplain("this server has no statistics (%s); the status page does not start",
                 ORV_STATS_SYMBOL);
        return 1;
    }
    server = new StatusServer(config, read);
    std::string error;
    if (!server->start(error)) {
        statusComplain("%s; the status page does not start", error.c_str());
        delete server;
        server = nullptr;
        return 1;
    }
    statusSay("status page on http://%s/, metrics at http://%s/metrics%s", config.listen().c_str(),
        config.listen().c_str(), config.user.empty() ? "" : " (with credentials)");
    return 0;
}

ORV_ENTRY Close(void*, void*)
{
    delete server;
    server = nullptr;
    return 0;
}

ORV_ENTRY Unload(void*, void*)
{
    return 0;
}
