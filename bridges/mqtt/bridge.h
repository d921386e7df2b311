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
#include "orvplugin.h"
#include "orvstats.h"
#include "outgoing_queue.h"
#include "source_map.h"

struct mosquitto;
struct mosquitto_message;

// What the bridge counts; published as JSON every countersEvery seconds.
struct BridgeCounters {
    uint64_t exported = 0, imported = 0, reconnects = 0;
    // Exports dropped: queue full (non-key frame, oldest), larger than the
    // queue, refused by libmosquitto as they were handed over (the link
    // went down between taking them from the queue and publishing them),
    // still queued at stop.
    uint64_t queueNonKey = 0, queueOldest = 0, tooLarge = 0, link = 0, stop = 0;
    // Imports dropped: malformed, unknown version, over max_message_bytes,
    // no local ID left, refused by the local bus.
    uint64_t malformed = 0, unknownVersion = 0, oversized = 0, noSourceId = 0, refused = 0;
    // Not exported although the masks match: replies (a nonzero
    // requestId). A bus takes a reply only from the call thread serving its
    // request, so the importing bridge could never post one.
    uint64_t replies = 0;
};

std::string countersJson(const BridgeCounters& c, size_t queueMessages, size_t queueBytes);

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
    int publish(const std::string& topic, const void* data, size_t size, bool retain);
    void linkDown();
    void release(void* data);
    void setStatus(const std::string& name, std::string payload);
    void importMessage(const mosquitto_message* message);

    static void onConnect(mosquitto*, void* self, int rc);
    static void onDisconnect(mosquitto*, void* self, int rc);
    static void onPublish(mosquitto*, void* self, int mid);
    static void onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);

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
    // Publishes in flight: mid -> bytes; acknowledgements that came before
    // their mid was noted; the one being published; link generation.
    std::map<int, size_t> inflight;
    std::set<int> early;
    size_t inflightBytes = 0;
    int publishing = 0;          // publish() calls under way
    uint64_t generation = 0;

    std::thread network, publisher;
    std::vector<uint8_t> scratch;  // publisher thread: head + payload
    OrvReadStatistics readStats = nullptr;  // set by start
    OrvStats* stats = nullptr;              // publisher thread: its copy
};
