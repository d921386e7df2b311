#include "bridge.h"

#include <dlfcn.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <mosquitto.h>

#include "bridge_log.h"
#include "orvenvelope.h"
#include "stats_json.h"
#include "status_topics.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// What may be handed to libmosquitto and not yet have left (QoS 0) or
// been acknowledged: bounds the library's own queue, which has no bound.
constexpr size_t kWindowMessages = 64;
constexpr size_t kWindowBytes = 8u << 20;
// Close: flushing the queue, then the goodbye, then the threads' end.
constexpr milliseconds kFlushWait{2000};
constexpr milliseconds kGoodbyeWait{1000};
constexpr milliseconds kThreadsWait{2000};
constexpr int kMaxBackoffSeconds = 30;

std::string hex8(uint32_t v)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

std::string linkError(int rc)
{
    if (rc == MOSQ_ERR_ERRNO)
        return std::strerror(errno);
    return mosquitto_strerror(rc);
}

}  // namespace

std::string countersJson(const BridgeCounters& c, size_t queueMessages, size_t queueBytes)
{
    char text[640];
    std::snprintf(text, sizeof text,
                  "{\"exported\":%llu,\"imported\":%llu,\"dropped\":{"
                  "\"queue_nonkey\":%llu,\"queue_oldest\":%llu,\"too_large\":%llu,\"link\":%llu,"
                  "\"stop\":%llu,\"malformed\":%llu,\"unknown_version\":%llu,\"oversized\":%llu,"
                  "\"no_source_id\":%llu,\"refused\":%llu},\"skipped\":{\"replies\":%llu},"
                  "\"queue\":{\"messages\":%zu,\"bytes\":%zu},\"reconnects\":%llu}",
                  (unsigned long long)c.exported, (unsigned long long)c.imported,
                  (unsigned long long)c.queueNonKey, (unsigned long long)c.queueOldest,
                  (unsigned long long)c.tooLarge, (unsigned long long)c.link,
                  (unsigned long long)c.stop, (unsigned long long)c.malformed,
                  (unsigned long long)c.unknownVersion, (unsigned long long)c.oversized,
                  (unsigned long long)c.noSourceId, (unsigned long long)c.refused,
                  (unsigned long long)c.replies, queueMessages,
                  queueBytes, (unsigned long long)c.reconnects);
    return text;
}

Bridge::Bridge(const BridgeConfig& config, EntryPoint post)
    : config(config),
      post(post),
      base(config.prefix + "/" + config.node + "/"),
      queue(config.maxQueueMessages, config.maxQueueBytes),
      sources(config.importFirst, config.importLast)
{
    sources.reserve(config.id);
}

Bridge::~Bridge()
{
    if (network.joinable() || publisher.joinable())
        stop();
    if (client != nullptr)
        mosquitto_destroy(client);
    std::free(stats);
}

void Bridge::publishStats()
{
    if (readStats == nullptr || stats == nullptr)
        return;
    std::memset(stats, 0, sizeof *stats);
    stats->header = {sizeof(OrvStats), ORV_STATS_VERSION};
    if (readStats(stats) != 0)
        return;
    const std::string json = statsJson(*stats);
    publish(base + "status/stats", json.data(), json.size(), true);
}

bool Bridge::start(std::string& error)
{
    // The core's statistics, when the program has them (orvstats.h).
    readStats = reinterpret_cast<OrvReadStatistics>(dlsym(RTLD_DEFAULT, ORV_STATS_SYMBOL));
    if (readStats != nullptr && stats == nullptr)
        stats = static_cast<OrvStats*>(std::calloc(1, sizeof(OrvStats)));
    client = mosquitto_new(config.clientId.c_str(), true, this);
    if (client == nullptr) {
        error = std::string("cannot make the MQTT client: ") + std::strerror(errno);
        return false;
    }
    // Several threads of ours call the library; the loop is our own.
    mosquitto_threaded_set(client, true);
    const std::string online = base + "online";
    int rc = mosquitto_will_set(client, online.c_str(), 1, "0", config.qos, true);
    if (rc == MOSQ_ERR_SUCCESS && !config.user.empty())
        rc = mosquitto_username_pw_set(client, config.user.c_str(),
                                       config.password.empty() ? nullptr : config.password.c_str());
    if (rc == MOSQ_ERR_SUCCESS && !config.caFile.empty())
        rc = mosquitto_tls_set(client, config.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        error = "cannot set up the MQTT client: " + linkError(rc);
        return false;
    }
    mosquitto_connect_callback_set(client, onConnect);
    mosquitto_disconnect_callback_set(client, onDisconnect);
    mosquitto_publish_callback_set(client, onPublish);
    mosquitto_subscribe_callback_set(client, onSubscribe);
    mosquitto_message_callback_set(client, onMessage);

    network = std::thread([this] { runNetwork(); });
    publisher = std::thread([this] { runPublisher(); });
    return true;
}

bool Bridge::stop()
{
    if (!network.joinable() && !publisher.joinable())
        return true;
    std::unique_lock<std::mutex> lk(lock);
    closing = true;
    changed.notify_all();
    // Let the queue go out while the link holds, for a bounded time.
    changed.wait_until(lk, Clock::now() + kFlushWait, [this] {
        return !connected || (queue.empty() && publishing == 0 && inflight.empty());
    });
    const bool linked = connected;
    const std::string json = countersJson(counters, queue.size(), queue.bytes());
    lk.unlock();

    if (linked) {
        // Say goodbye ourselves: a clean disconnect sends no last will.
        publish(base + "status/counters", json.data(), json.size(), true);
        publish(base + "online", "0", 1, true);
        lk.lock();
        changed.wait_until(lk, Clock::now() + kGoodbyeWait, [this] {
            return !connected || (publishing == 0 && inflight.empty());
        });
        lk.unlock();
        // The network thread sends the DISCONNECT and reports the end.
        mosquitto_disconnect(client);
        lk.lock();
        changed.wait_until(lk, Clock::now() + kGoodbyeWait, [this] { return !connected; });
        lk.unlock();
    }

    lk.lock();
    stopping = true;
    changed.notify_all();
    const bool ended = changed.wait_until(lk, Clock::now() + kThreadsWait,
                                          [this] { return networkDone && publisherDone; });
    std::vector<Outgoing> left = queue.takeAll();
    counters.stop += left.size();
    lk.unlock();
    for (const Outgoing& o : left)
        release(o.data);

    if (!ended) {
        // A thread stuck in the system (name resolution): leave it be.
        network.detach();
        publisher.detach();
        return false;
    }
    network.join();
    publisher.join();
    return true;
}

std::string Bridge::summary()
{
    std::lock_guard<std::mutex> lk(lock);
    return countersJson(counters, queue.size(), queue.bytes());
}

// ---- dispatch thread --------------------------------------------------------

void Bridge::write(const DeliveryBlock* m, DeliveryReply* reply)
{
    const std::string name = statusOfMessage(m->source, m->flags, m->type, m->data, m->dataSize);
    if (!name.empty())
        setStatus(name, std::string(static_cast<const char*>(m->data), m->dataSize));

    // Never our own posts, never what came from MQTT: no loops.
    if (m->source == config.id || (m->source >= config.importFirst && m->source <= config.importLast))
        return;
    const uint32_t w = ORV_WRITE_MATCH(m->type);
    bool wanted = false;
    for (int k = 0; k < ORV_CLASS_COUNT && !wanted; ++k) {
        wanted = (m->flags & ORV_CLASS_BIT(k)) && config.exportClass[k]
            && (w & config.exportMasks[k]) == w;
    }
    if (!wanted)
        return;
    // A reply: the importing bus would refuse it from the bridge's network
    // thread, since it takes replies only from the call thread serving the
    // request.
    if (m->requestId != 0) {
        std::lock_guard<std::mutex> lk(lock);
        ++counters.replies;
        return;
    }

    Outgoing o;
    o.data = m->dataSize > 0 ? m->data : nullptr;
    o.dataSize = o.data != nullptr ? m->dataSize : 0;
    OrvEnvelope e{};
    e.dataSize = o.dataSize;
    e.source = m->source;
    // requestId stays 0: replies never get here.
    e.flags = m->flags;
    e.type = m->type;
    std::memcpy(e.details, m->details, sizeof e.details);
    orv_envelope_write(&e, o.head);
    o.topic = base + "bus/" + hex8(m->source) + "/" + hex8(m->type);
    o.nonKeyFrame = ORV_IS_VIDEO_FRAME(m->flags, m->type) && !ORV_IS_KEY_FRAME(m->details);

    OutgoingQueue::Dropped dropped;
    bool queued = false;
    {
        std::lock_guard<std::mutex> lk(lock);
        if (closing)
            return;
        // The publisher waits with messages queued only for the link or the
        // window, which wake it themselves: wake it for the first message.
        const bool wake = queue.empty();
        queued = queue.push(std::move(o), dropped);
        for (const auto& d : dropped) {
            switch (d.second) {
            case OutgoingQueue::Drop::NonKeyFrame: ++counters.queueNonKey; break;
            case OutgoingQueue::Drop::Oldest: ++counters.queueOldest; break;
            case OutgoingQueue::Drop::TooLarge: ++counters.tooLarge; break;
            }
        }
        if (wake)
            changed.notify_all();
    }
    if (queued && m->dataSize > 0 && m->data != nullptr)
        reply->retain = 1;
    // The older messages dropped to make room were kept: let go of them.
    // When this one was dropped it is the last entry, and was never kept.
    const size_t older = queued ? dropped.size() : dropped.size() - 1;
    for (size_t i = 0; i < older; ++i)
        release(dropped[i].first.data);
}

void Bridge::notice(const NoticeBlock* n)
{
    if (n->code != IoctlNotifyOthers)
        return;
    const std::string name = statusOfNotice(n->payload.data, n->payload.dataSize);
    if (name.empty())
        return;
    std::string text(static_cast<const char*>(n->payload.data), n->payload.dataSize);
    if (name == "modules") {
        std::vector<uint32_t> clash;
        {
            std::lock_guard<std::mutex> lk(lock);
            for (uint32_t id : pluginIdsOfReport(text))
                if (id != config.id && sources.reserve(id))
                    clash.push_back(id);
        }
        for (uint32_t id : clash)
            complain("local plugin ID 0x%08X lies in import_ids: it is never given to a remote source", id);
    }
    setStatus(name, std::move(text));
}

void Bridge::setStatus(const std::string& name, std::string payload)
{
    std::lock_guard<std::mutex> lk(lock);
    status[name] = std::move(payload);
    dirty.insert(name);
    changed.notify_all();
}

void Bridge::release(void* data)
{
    if (data == nullptr)
        return;
    BusMessage m;
    std::memset(&m, 0, sizeof m);
    m.header.size = sizeof m;
    m.header.version = 1;
    m.flags = Release;
    m.source = config.id;
    m.data = data;
    PostResult r;
    std::memset(&r, 0, sizeof r);
    r.header.size = sizeof r;
    r.header.version = 1;
    post(&m, &r);
}

// ---- publisher thread -------------------------------------------------------

int Bridge::publish(const std::string& topic, const void* data, size_t size, bool retain)
{
    uint64_t linkGeneration;
    {
        std::lock_guard<std::mutex> lk(lock);
        ++publishing;
        linkGeneration = generation;
    }
    int mid = 0;
    const int rc = mosquitto_publish(client, &mid, topic.c_str(), static_cast<int>(size), data,
                                     config.qos, retain);
    std::lock_guard<std::mutex> lk(lock);
    --publishing;
    // Note it in flight, unless it has left already or the link went down.
    if (rc == MOSQ_ERR_SUCCESS && linkGeneration == generation && early.erase(mid) == 0) {
        inflight[mid] = size;
        inflightBytes += size;
    }
    changed.notify_all();
    return rc;
}

void Bridge::runPublisher()
{
    const auto every = seconds(config.countersEvery);
    auto nextCounters = Clock::now() + every;
    std::unique_lock<std::mutex> lk(lock);
    while (!stopping) {
        if (!connected) {
            changed.wait(lk);
            continue;
        }
        if (onlinePending) {
            onlinePending = false;
            lk.unlock();
            publish(base + "online", "1", 1, true);
            lk.lock();
            continue;
        }
        if (!dirty.empty()) {
            const std::string name = *dirty.begin();
            dirty.erase(dirty.begin());
            const std::string payload = status[name];
            lk.unlock();
            publish(base + "status/" + name, payload.data(), payload.size(), true);
            lk.lock();
            continue;
        }
        if (!closing && Clock::now() >= nextCounters) {
            nextCounters = Clock::now() + every;
            const std::string json = countersJson(counters, queue.size(), queue.bytes());
            lk.unlock();
            publish(base + "status/counters", json.data(), json.size(), true);
            publishStats();
            lk.lock();
            continue;
        }
        if (!queue.empty() && inflight.size() + publishing < kWindowMessages
            && inflightBytes < kWindowBytes) {
            Outgoing o = queue.pop();
            lk.unlock();
            scratch.resize(o.bytes());
            std::memcpy(scratch.data(), o.head, ORV_ENVELOPE_HEAD_SIZE);
            if (o.dataSize > 0)
                std::memcpy(scratch.data() + ORV_ENVELOPE_HEAD_SIZE, o.data, o.dataSize);
            const int rc = publish(o.topic, scratch.data(), scratch.size(), false);
            // libmosquitto has its own copy now.
            release(o.data);
            lk.lock();
            if (rc == MOSQ_ERR_SUCCESS)
                ++counters.exported;
            else
                ++counters.link;
            continue;
        }
        changed.wait_until(lk, closing ? Clock::now() + milliseconds(100) : nextCounters);
    }
    publisherDone = true;
    changed.notify_all();
}

// ---- network thread ---------------------------------------------------------

void Bridge::runNetwork()
{
    int backoff = 1;
    bool told = false;  // the current outage was reported
    std::unique_lock<std::mutex> lk(lock);
    while (!stopping) {
        const int before = connections;
        lk.unlock();
        int rc = mosquitto_connect_async(client, config.host.c_str(), config.port, config.keepalive);
        if (rc == MOSQ_ERR_SUCCESS) {
            for (;;) {
                rc = mosquitto_loop(client, 100, 1);
                if (rc != MOSQ_ERR_SUCCESS)
                    break;
                std::lock_guard<std::mutex> guard(lock);
                if (stopping)
                    break;
            }
        }
        const std::string why = linkError(rc);
        linkDown();
        lk.lock();
        if (stopping || closing)
            break;
        if (connections != before) {
            // The link was up: a new outage, retried soon.
            backoff = 1;
            told = false;
        }
        if (!told) {
            complain("broker %s:%d: %s; trying again with backoff", config.host.c_str(), config.port,
                     why.c_str());
            told = true;
        }
        changed.wait_for(lk, seconds(backoff), [this] { return stopping || closing; });
        backoff = backoff * 2 > kMaxBackoffSeconds ? kMaxBackoffSeconds : backoff * 2;
    }
    networkDone = true;
    changed.notify_all();
}

void Bridge::linkDown()
{
    std::lock_guard<std::mutex> lk(lock);
    connected = false;
    inflight.clear();
    early.clear();
    inflightBytes = 0;
    ++generation;
    changed.notify_all();
}

// ---- libmosquitto callbacks (network thread) --------------------------------

void Bridge::onConnect(mosquitto* client, void* self, int rc)
{
    Bridge* b = static_cast<Bridge*>(self);
    if (rc != 0) {
        complain("broker %s:%d refused the connection: %s", b->config.host.c_str(), b->config.port,
                 mosquitto_connack_string(rc));
        return;
    }
    int number;
    {
        std::lock_guard<std::mutex> lk(b->lock);
        b->connected = true;
        b->onlinePending = true;
        for (const auto& s : b->status)
            b->dirty.insert(s.first);
        number = ++b->connections;
        if (number > 1)
            ++b->counters.reconnects;
        b->changed.notify_all();
    }
    say("connected to %s:%d as %s (connection %d)", b->config.host.c_str(), b->config.port,
        b->config.clientId.c_str(), number);
    if (!b->config.imports.empty()) {
        std::vector<char*> filters;
        for (const std::string& f : b->config.imports)
            filters.push_back(const_cast<char*>(f.c_str()));
        const int sub = mosquitto_subscribe_multiple(client, nullptr, static_cast<int>(filters.size()),
                                                     filters.data(), b->config.qos, 0, nullptr);
        if (sub != MOSQ_ERR_SUCCESS)
            complain("cannot subscribe: %s", mosquitto_strerror(sub));
    }
}

void Bridge::onDisconnect(mosquitto*, void* self, int)
{
    Bridge* b = static_cast<Bridge*>(self);
    std::lock_guard<std::mutex> lk(b->lock);
    b->connected = false;
    b->changed.notify_all();
}

void Bridge::onPublish(mosquitto*, void* self, int mid)
{
    Bridge* b = static_cast<Bridge*>(self);
    std::lock_guard<std::mutex> lk(b->lock);
    auto at = b->inflight.find(mid);
    if (at != b->inflight.end()) {
        b->inflightBytes -= at->second;
        b->inflight.erase(at);
    } else if (b->publishing > 0) {
        b->early.insert(mid);  // acknowledged before publish() noted it
    }
    b->changed.notify_all();
}

void Bridge::onSubscribe(mosquitto*, void* self, int, int, const int*)
{
    Bridge* b = static_cast<Bridge*>(self);
    std::string all;
    for (const std::string& f : b->config.imports)
        all += (all.empty() ? "" : " ") + f;
    say("importing %s", all.c_str());
}

void Bridge::onMessage(mosquitto*, void* self, const mosquitto_message* message)
{
    static_cast<Bridge*>(self)->importMessage(message);
}

void Bridge::importMessage(const mosquitto_message* message)
{
    // <prefix>/<node>/bus/<source>/<type>: the node is the fourth level
    // from the end.
    const std::string topic = message->topic != nullptr ? message->topic : "";
    std::vector<std::string> levels;
    for (size_t from = 0;;) {
        const size_t slash = topic.find('/', from);
        levels.push_back(topic.substr(from, slash - from));
        if (slash == std::string::npos)
            break;
        from = slash + 1;
    }
    const size_t n = levels.size();
    if (n >= 4 && levels[n - 3] == "bus" && levels[n - 4] == config.node)
        return;  // our own export

    OrvEnvelope e;
    int check = OrvEnvelopeMalformed;
    const size_t size = message->payloadlen > 0 ? static_cast<size_t>(message->payloadlen) : 0;
    const bool oversized = size > config.maxMessageBytes;
    if (!oversized && n >= 4 && levels[n - 3] == "bus")
        check = orv_envelope_read(message->payload, size, &e);

    uint32_t local = 0;
    bool made = false;
    {
        std::lock_guard<std::mutex> lk(lock);
        if (oversized) {
            ++counters.oversized;
            return;
        }
        if (check == OrvEnvelopeUnknownVersion) {
            ++counters.unknownVersion;
            return;
        }
        if (check != OrvEnvelopeOk) {
            ++counters.malformed;
            return;
        }
        local = sources.map(levels[n - 4], e.source, made);
        if (local == 0) {
            ++counters.noSourceId;
            return;
        }
    }
    if (made)
        say("node %s source 0x%08X is local source 0x%08X", levels[n - 4].c_str(), e.source, local);

    BusMessage m;
    std::memset(&m, 0, sizeof m);
    m.header.size = sizeof m;
    m.header.version = 1;
    m.dataSize = e.dataSize;
    m.data = e.dataSize > 0 ? static_cast<uint8_t*>(message->payload) + ORV_ENVELOPE_HEAD_SIZE : nullptr;
    m.source = local;
    m.requestId = e.requestId;
    m.flags = e.flags;
    m.type = e.type;
    std::memcpy(m.details, e.details, sizeof m.details);
    PostResult r;
    std::memset(&r, 0, sizeof r);
    r.header.size = sizeof r;
    r.header.version = 1;
    post(&m, &r);
    std::lock_guard<std::mutex> lk(lock);
    if (r.result == PostAccepted)
        ++counters.imported;
    else
        ++counters.refused;
}
