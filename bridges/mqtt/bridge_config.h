// BridgeConfig: the settings of the MQTT bridge, read from mqtt-bridge.conf
// beside the plugin. Plain data; parsed once, in Load, on the main thread.
//
// The file is text, one setting a line, `key = value`; blank lines and
// lines starting with '#' are skipped. `export` and `import` may be given
// several times, every other key at most once. See mqtt-bridge.conf for
// each key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvplugin.h"
#include "source_map.h"

struct BridgeConfig {
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string caFile;        // TLS to the broker when set
    std::string user;
    std::string password;      // first line of password_file
    std::string clientId;      // "orvserver-<node>" when not set
    std::string node;          // this server's name in topics; user, else the host name, by default
    std::string prefix = "orv";
    int qos = 1;
    uint32_t id = ORV_MQTT_BRIDGE_ID;  // the bridge's plugin ID
    int keepalive = 10;        // seconds
    int countersEvery = 10;    // seconds between counter reports

    // Export: masks[k] and whether class k was configured at all (a type 0
    // message matches every mask, so class k exports only when named).
    uint32_t exportMasks[ORV_CLASS_COUNT] = {};
    bool exportClass[ORV_CLASS_COUNT] = {};

    std::vector<std::string> imports;  // topic filters
    // The local sources of imported messages (import_ids).
    uint32_t importFirst = ORV_IMPORT_FIRST_ID, importLast = ORV_IMPORT_LAST_ID;
    // What remote nodes may cost this server (import_nodes, import_*).
    ImportLimits importLimits;

    size_t maxQueueMessages = 1000;
    size_t maxQueueBytes = 64u << 20;
    size_t maxMessageBytes = 16u << 20;  // an imported MQTT message, head included

    // What is sound but likely a mistake (a password file others may read,
    // a node that is not the broker user): said at Load, the bridge runs.
    std::vector<std::string> warnings;

    bool exports() const
    {
        for (bool b : exportClass)
            if (b)
                return true;
        return false;
    }
};

// Reads `path` into `config`. On failure returns false and sets `error` to
// "<path>:<line>: <reason>" (or "<path>: <reason>" for the file as a
// whole); `config` is then unspecified. `hostName` is the default node.
bool readBridgeConfig(const std::string& path, const std::string& hostName,
                      BridgeConfig& config, std::string& error);
