// Bridge: joins this server's bus to an MQTT broker. Made in Load once the
// configuration is good, started by Open, stopped by Close.
//
// Threads:
// - the dispatch thread calls write() and notice(): they copy what they
//   need or keep the payload (retain), queue it and return; they never
//   call into libmosquitto and never wait for the network;
// - the network thread connects in the background, runs libmosquitto's
//   loop (its callbacks run there: connection state, acknowledgements and
//   imported messages, which it posts on the bus) and reconnects with
//   backoff;
// - the publisher thread publishes the queue, the status documents and the
//   counters while connected, and releases each payload once libmosquitto
//   has its copy;
// - the main thread calls start() and stop(); stop() waits for the broker
//   at most a few seconds in all.
// `lock` guards every member marked so; libmosquitto is never called with
// `lock` held (its callbacks take it).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge_config.h"
#include "bridge_log.h"
#include "orvplugin.h"
#include "orvstats.h"
#include "outgoing_queue.h"
#include "source_map.h"

struct mosquitto;
struct mosquitto_message;

// What the bridge counts; published as JSON every countersEvery seconds.
struct BridgeCounters {
    // Exported: acknowledged by the broker (QoS 1 and 2; QoS 0: written).
    uint64_t exported = 0, imported = 0, reconnects = 0;
    // Exports dropped: queue full (non-key frame, oldest), larger than the
    // queue, refused by libmosquitto as they were handed over or lost with
    // the link at QoS 0 (link), still queued at stop, handed over but not
    // acknowledged at stop (unacked: in flight when the link dropped and
    // not yet sent again). Unconfirmed: at QoS 2, received (PUBREC) by the
    // broker of one connection and completed (PUBCOMP) on a later one; the
    // broker may have lost it (killed, or the clean session dropped with
    // the link) before reading the release, and completes the repeated
    // release all the same. Every message
    // the bridge took ends in exported or in exactly one of these.
    uint64_t queueNonKey = 0, queueOldest = 0, tooLarge = 0, link = 0, stop = 0, unacked = 0;
    uint64_t unconfirmed = 0;
    // Imports dropped: malformed, unknown version, over max_message_bytes,
    // no local ID left, refused by the local bus.
    uint64_t malformed = 0, unknownVersion = 0, oversized = 0, noSourceId = 0, refused = 0;
    // Imports refused by the import limits: a node not in import_nodes, a
    // node name over import_name_bytes, the table at import_memory, a node
    // over import_rate, a node holding import_ids_per_node IDs.
    uint64_t nodeNotAllowed = 0, nameTooLong = 0, importMemory = 0, rate = 0, nodeCap = 0;
    // Local source IDs given back by remote sources gone idle.
    uint64_t givenBack = 0;
    // Not exported although the masks match: replies (a nonzero
    // requestId). A bus takes a reply only from the call thread serving its
    // request, so the importing bridge could never post one.
    uint64_t replies = 0;
};

// What the counters report beside the counts: the queue and the import table now.
struct BridgeGauges {
    size_t queueMessages = 0, queueBytes = 0;
    size_t importNodes = 0, importSources = 0, importBytes = 0;
};

std::string countersJson(const BridgeCounters& c, const BridgeGauges& g);

class Bridge {
public:
    Bridge(const BridgeConfig& config, EntryPoint post);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Open: sets up the client and starts both threads. False (with
    // `error`) when the client cannot be made; the bridge is idle then.
    bool start(std::string& error);
    // Close: flushes the queue while connected, says "0" on the online
    // topic, disconnects and ends the threads, all within a bound; lets go
    // of every payload still queued. False when a thread did not end in
    // time: it is left running and the bridge must not be destroyed.
    bool stop();

    void write(const DeliveryBlock* m, DeliveryReply* reply);  // dispatch thread
    void notice(const NoticeBlock* n);                          // dispatch thread

    // The counters line printed at stop.
    std::string summary();

private:
    void runNetwork();
    void runPublisher();
    // Publishes the core's statistics under status/stats (retained), with
    // the counters; nothing when the program has none. Publisher thread.
    void publishStats();
    // Publishes and tracks the message until libmosquitto says it left
    // (QoS 0) or was acknowledged. Called without `lock`.
    // `bus`: a bus message, counted as exported once acknowledged.
    int publish(const std::string& topic, const void* data, size_t size, bool retain, bool bus = false);
    void linkDown();
    void release(void* data);
    void setStatus(const std::string& name, std::string payload);
    void importMessage(const mosquitto_message* message);
    // Network thread: gives back the IDs of idle remote sources.
    void expireIdle();
    void tellRefusal(SourceMap::Refusal why, const std::string& node);
    // Under lock.
    BridgeGauges gauges() const;

    static void onConnect(mosquitto*, void* self, int rc);
    static void onDisconnect(mosquitto*, void* self, int rc);
    static void onPublish(mosquitto*, void* self, int mid);
    static void onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void onLog(mosquitto*, void* self, int level, const char* line);
    // The broker received `mid` (PUBREC). Network thread, without `lock`.
    void received(int mid);

    const BridgeConfig config;
    const EntryPoint post;
    const std::string base;      // "<prefix>/<node>/"
    mosquitto* client = nullptr;

    std::mutex lock;
    std::condition_variable changed;
    // Under lock:
    OutgoingQueue queue;
    BridgeCounters counters;
    SourceMap sources;
    std::map<std::string, std::string> status;  // name under status/ -> payload
    std::set<std::string> dirty;                // statuses to publish
    bool connected = false;
    bool onlinePending = false;                 // "1" to publish
    bool stopping = false;                      // the threads end
    bool closing = false;                       // Close began: nothing more is queued
    int connections = 0;
    bool networkDone = false, publisherDone = false;
    // Publishes handed to libmosquitto and not yet acknowledged: mid ->
    // size, kind and the connection on which the broker last received it
    // (PUBREC, QoS 2; 0: not yet). They outlive a dropped link at QoS 1
    // and 2: the library sends them again on the next connection.
    struct InFlight {
        size_t bytes;
        bool bus;
        int receivedOn;
    };
    std::map<int, InFlight> inflight;
    // Mids the broker received or acknowledged before publish() noted
    // them: the connection of the receipt (0: none yet) and, once
    // acknowledged, whether unconfirmed. What is left of them when no
    // publish() is under way belongs to no message.
    struct Early {
        int receivedOn = 0;
        bool completed = false;
        bool unconfirmed = false;
    };
    std::map<int, Early> early;
    size_t inflightBytes = 0;
    int publishing = 0;          // publish() calls under way
    bool countersDue = false;    // publish the counters now (a new connection)
    // Why the current connection attempt failed, when the TLS layer or the
    // broker's refusal said more than libmosquitto's result.
    std::string linkCause;

    // Network thread only: the bounds on its import lines, by refusal
    // cause (SourceMap::Refusal) and for the mapping lines.
    LogBudget refusalLines[7], mappingLines;
    SourceMap::Clock::time_point nextExpiry{};

    std::thread network, publisher;
    std::vector<uint8_t> scratch;  // publisher thread: head + payload
    OrvReadStatistics readStats = nullptr;  // set by start
    OrvStats* stats = nullptr;              // publisher thread: its copy
};
