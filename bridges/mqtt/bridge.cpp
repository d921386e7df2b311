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
#include "link_errors.h"
#include "orvenvelope.h"
#include "receipt_log.h"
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

}  // namespace

std::string countersJson(const BridgeCounters& c, const BridgeGauges& g)
{
    std::string json;
    auto field = [&json](const char* name, unsigned long long value) {
        if (json.back() != '{')
            json += ',';
        json += '"';
        json += name;
        json += "\":" + std::to_string(value);
    };
    auto open = [&json](const char* name) {
        json += ",\"";
        json += name;
        json += "\":{";
    };
    json = "{";
    field("exported", c.exported);
    field("imported", c.imported);
    open("dropped");
    field("queue_nonkey", c.queueNonKey);
    field("queue_oldest", c.queueOldest);
    field("too_large", c.tooLarge);
    field("link", c.link);
    field("stop", c.stop);
    field("unacked", c.unacked);
    field("unconfirmed", c.unconfirmed);
    field("malformed", c.malformed);
    field("unknown_version", c.unknownVersion);
    field("oversized", c.oversized);
    field("no_source_id", c.noSourceId);
    field("refused", c.refused);
    field("node_not_allowed", c.nodeNotAllowed);
    field("name_too_long", c.nameTooLong);
    field("import_memory", c.importMemory);
    field("rate", c.rate);
    field("node_cap", c.nodeCap);
    json += "}";
    open("skipped");
    field("replies", c.replies);
    json += "}";
    open("queue");
    field("messages", g.queueMessages);
    field("bytes", g.queueBytes);
    json += "}";
    open("import");
    field("nodes", g.importNodes);
    field("sources", g.importSources);
    field("bytes", g.importBytes);
    field("given_back", c.givenBack);
    json += "}";
    field("reconnects", c.reconnects);
    json += "}";
    return json;
}

Bridge::Bridge(const BridgeConfig& config, EntryPoint post)
    : config(config),
      post(post),
      base(config.prefix + "/" + config.node + "/"),
      queue(config.maxQueueMessages, config.maxQueueBytes),
      sources(config.importFirst, config.importLast, config.importLimits)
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
    // The core has no run's plugins until its start is over (this bridge is
    // one of them): the first report of a connection made from Open would
    // show an empty server and stay retained until the next one.
    if (stats->pluginsLoaded == 0)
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
    // A clean session: a broker keeps neither old import filters nor a
    // backlog for a stopped server. What was in flight when a link dropped
    // libmosquitto keeps and sends again on the next link.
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
        error = "cannot set up the MQTT client: " + linkErrorText(rc, errno);
        return false;
    }
    mosquitto_connect_callback_set(client, onConnect);
    mosquitto_disconnect_callback_set(client, onDisconnect);
    mosquitto_publish_callback_set(client, onPublish);
    mosquitto_subscribe_callback_set(client, onSubscribe);
    mosquitto_message_callback_set(client, onMessage);
    mosquitto_log_callback_set(client, onLog);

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
    const std::string json = countersJson(counters, gauges());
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
    // Handed over and never acknowledged: the link dropped with them, or
    // the stop came first.
    for (const auto& f : inflight)
        counters.unacked += f.second.bus;
    inflight.clear();
    inflightBytes = 0;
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

BridgeGauges Bridge::gauges() const
{
    BridgeGauges g;
    g.queueMessages = queue.size();
    g.queueBytes = queue.bytes();
    g.importNodes = sources.nodes();
    g.importSources = sources.pairs();
    g.importBytes = sources.bytes();
    return g;
}

std::string Bridge::summary()
{
    std::lock_guard<std::mutex> lk(lock);
    return countersJson(counters, gauges());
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

int Bridge::publish(const std::string& topic, const void* data, size_t size, bool retain, bool bus)
{
    {
        std::lock_guard<std::mutex> lk(lock);
        ++publishing;
    }
    int mid = 0;
    const int rc = mosquitto_publish(client, &mid, topic.c_str(), static_cast<int>(size), data,
                                     config.qos, retain);
    std::lock_guard<std::mutex> lk(lock);
    --publishing;
    const auto e = early.find(mid);
    const Early got = e != early.end() ? e->second : Early{};
    if (rc != MOSQ_ERR_SUCCESS) {
        if (bus)
            ++counters.link;
    } else if (got.completed) {
        if (bus)
            ++(got.unconfirmed ? counters.unconfirmed : counters.exported);
    } else {
        // The library has it, on this link or, should it drop, the next.
        inflight[mid] = InFlight{size, bus, got.receivedOn};
        inflightBytes += size;
    }
    // What was noted for the mid is used up or, after a failure, belongs
    // to no message.
    if (e != early.end())
        early.erase(e);
    if (publishing == 0)
        early.clear();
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
        // At every new connection at once: the retained counters must not
        // fall back to an older report.
        if (!closing && (countersDue || Clock::now() >= nextCounters)) {
            countersDue = false;
            nextCounters = Clock::now() + every;
            const std::string json = countersJson(counters, gauges());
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
            publish(o.topic, scratch.data(), scratch.size(), false, true);
            // libmosquitto has its own copy now.
            release(o.data);
            lk.lock();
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
    std::string told;  // the cause last reported in this outage
    std::unique_lock<std::mutex> lk(lock);
    while (!stopping) {
        const int before = connections;
        linkCause.clear();
        lk.unlock();
        int rc = mosquitto_connect_async(client, config.host.c_str(), config.port, config.keepalive);
        int savedErrno = errno;
        if (rc == MOSQ_ERR_SUCCESS) {
            for (;;) {
                rc = mosquitto_loop(client, 100, 1);
                savedErrno = errno;
                if (rc != MOSQ_ERR_SUCCESS)
                    break;
                expireIdle();
                std::lock_guard<std::mutex> guard(lock);
                if (stopping)
                    break;
            }
        }
        linkDown();
        lk.lock();
        if (stopping || closing)
            break;
        // What the TLS layer or the broker said beats the bare result.
        const std::string why = !linkCause.empty() ? linkCause : linkErrorText(rc, savedErrno);
        if (connections != before) {
            // The link was up: a new outage, retried soon.
            backoff = 1;
            told.clear();
        }
        if (why != told) {
            lk.unlock();
            complain("broker %s:%d: %s; trying again with backoff", config.host.c_str(), config.port,
                     why.c_str());
            lk.lock();
            told = why;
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
    // At QoS 0 the library forgets what it had not written yet; at QoS 1
    // and 2 it keeps it for the next connection.
    if (config.qos == 0) {
        for (const auto& f : inflight)
            counters.link += f.second.bus;
        inflight.clear();
        early.clear();
        inflightBytes = 0;
    }
    changed.notify_all();
}

// ---- libmosquitto callbacks (network thread) --------------------------------

void Bridge::onConnect(mosquitto* client, void* self, int rc)
{
    Bridge* b = static_cast<Bridge*>(self);
    if (rc != 0) {
        std::lock_guard<std::mutex> lk(b->lock);
        b->linkCause = "refused the connection: " + refusalText(rc);
        return;
    }
    int number;
    {
        std::lock_guard<std::mutex> lk(b->lock);
        b->connected = true;
        b->onlinePending = true;
        for (const auto& s : b->status)
            b->dirty.insert(s.first);
        b->countersDue = true;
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
    // Received on an earlier connection and completed on this one: whether
    // the broker passed it on is unknown (it completes a repeated release
    // of a message it lost with the link all the same).
    auto unconfirmed = [b](int receivedOn) { return receivedOn != 0 && receivedOn != b->connections; };
    auto at = b->inflight.find(mid);
    if (at != b->inflight.end()) {
        b->inflightBytes -= at->second.bytes;
        if (at->second.bus)
            ++(unconfirmed(at->second.receivedOn) ? b->counters.unconfirmed : b->counters.exported);
        b->inflight.erase(at);
    } else if (b->publishing > 0) {
        // Acknowledged before publish() noted it; that spends its receipt.
        Early& e = b->early[mid];
        e = Early{0, true, unconfirmed(e.receivedOn)};
    }
    b->changed.notify_all();
}

void Bridge::received(int mid)
{
    std::lock_guard<std::mutex> lk(lock);
    auto at = inflight.find(mid);
    if (at != inflight.end())
        at->second.receivedOn = connections;
    else if (publishing > 0)
        early[mid].receivedOn = connections;  // before publish() noted it
}

void Bridge::onSubscribe(mosquitto*, void* self, int, int, const int*)
{
    Bridge* b = static_cast<Bridge*>(self);
    std::string all;
    for (const std::string& f : b->config.imports)
        all += (all.empty() ? "" : " ") + f;
    int number;
    {
        std::lock_guard<std::mutex> lk(b->lock);
        number = b->connections;
    }
    say("importing %s (connection %d)", all.c_str(), number);
}

void Bridge::onLog(mosquitto* client, void* self, int level, const char* line)
{
    Bridge* b = static_cast<Bridge*>(self);
    // libmosquitto passes every level; only its receipts (debug lines) and
    // its errors matter here.
    if (level == MOSQ_LOG_DEBUG) {
        if (b->config.qos == 2)
            if (const int mid = receiptMidOfLog(line); mid != 0)
                b->received(mid);
        return;
    }
    if (level != MOSQ_LOG_ERR)
        return;
    const std::string cause = tlsCauseOfLog(client, line);
    std::lock_guard<std::mutex> lk(b->lock);
    if (!cause.empty() && b->linkCause.empty())
        b->linkCause = cause;
}

void Bridge::onMessage(mosquitto*, void* self, const mosquitto_message* message)
{
    static_cast<Bridge*>(self)->importMessage(message);
}

namespace {

// A topic level that is 8 upper-case hex digits giving `value`.
bool hexLevel(const std::string& level, uint32_t value)
{
    return level.size() == 8 && level == hex8(value);
}

}  // namespace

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
    // The topic names the source and the type the envelope carries: what a
    // broker's rules allow by topic is what is posted.
    if (check == OrvEnvelopeOk && (!hexLevel(levels[n - 2], e.source) || !hexLevel(levels[n - 1], e.type)))
        check = OrvEnvelopeMalformed;

    const std::string& node = check == OrvEnvelopeOk ? levels[n - 4] : topic;
    SourceMap::Admission a;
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
        a = sources.admit(node, e.source, SourceMap::Clock::now());
        switch (a.refused) {
        case SourceMap::Refusal::None: break;
        case SourceMap::Refusal::NodeNotAllowed: ++counters.nodeNotAllowed; break;
        case SourceMap::Refusal::NameTooLong: ++counters.nameTooLong; break;
        case SourceMap::Refusal::Memory: ++counters.importMemory; break;
        case SourceMap::Refusal::Rate: ++counters.rate; break;
        case SourceMap::Refusal::NodeCap: ++counters.nodeCap; break;
        case SourceMap::Refusal::NoSourceId: ++counters.noSourceId; break;
        }
    }
    if (a.refused != SourceMap::Refusal::None) {
        tellRefusal(a.refused, node);
        return;
    }
    uint64_t held = 0;
    if (a.made && mappingLines.take(SourceMap::Clock::now(), held)) {
        if (held > 0)
            say("%llu more lines of new or given-back source IDs were held back",
                static_cast<unsigned long long>(held));
        say("node %.64s source 0x%08X is local source 0x%08X", node.c_str(), e.source, a.id);
    }

    BusMessage m;
    std::memset(&m, 0, sizeof m);
    m.header.size = sizeof m;
    m.header.version = 1;
    m.dataSize = e.dataSize;
    m.data = e.dataSize > 0 ? static_cast<uint8_t*>(message->payload) + ORV_ENVELOPE_HEAD_SIZE : nullptr;
    m.source = a.id;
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

void Bridge::tellRefusal(SourceMap::Refusal why, const std::string& node)
{
    uint64_t held = 0;
    if (!refusalLines[static_cast<int>(why)].take(SourceMap::Clock::now(), held))
        return;
    const ImportLimits& l = config.importLimits;
    // A remote name may be long: the lines show its start.
    const int shown = 64;
    const char* more = node.size() > static_cast<size_t>(shown) ? "..." : "";
    char reason[160];
    switch (why) {
    case SourceMap::Refusal::NodeNotAllowed:
        std::snprintf(reason, sizeof reason, "not in import_nodes");
        break;
    case SourceMap::Refusal::NameTooLong:
        std::snprintf(reason, sizeof reason, "name of %zu bytes, over import_name_bytes (%zu)", node.size(),
                      l.maxNameBytes);
        break;
    case SourceMap::Refusal::Memory:
        std::snprintf(reason, sizeof reason, "the import table is at import_memory (%zu bytes)", l.maxBytes);
        break;
    case SourceMap::Refusal::Rate:
        std::snprintf(reason, sizeof reason, "over import_rate (%u messages a second)", l.ratePerNode);
        break;
    case SourceMap::Refusal::NodeCap:
        std::snprintf(reason, sizeof reason, "holds import_ids_per_node source IDs (%zu) already",
                      sources.idsPerNode());
        break;
    case SourceMap::Refusal::NoSourceId:
    default:
        std::snprintf(reason, sizeof reason, "no source ID left in import_ids");
        break;
    }
    complain("node %.*s%s: %s; its message is dropped and counted%s", shown, node.c_str(), more, reason,
             held > 0 ? (" (" + std::to_string(held) + " more such lines held back)").c_str() : "");
}

void Bridge::expireIdle()
{
    const auto now = SourceMap::Clock::now();
    if (now < nextExpiry)
        return;
    nextExpiry = now + seconds(1);
    std::vector<SourceMap::GivenBack> gone;
    {
        std::lock_guard<std::mutex> lk(lock);
        gone = sources.expire(now);
        counters.givenBack += gone.size();
    }
    const long long idle = config.importLimits.idle.count();
    for (const SourceMap::GivenBack& g : gone) {
        uint64_t held = 0;
        if (!mappingLines.take(now, held))
            continue;
        if (held > 0)
            say("%llu more lines of new or given-back source IDs were held back",
                static_cast<unsigned long long>(held));
        say("node %.64s source 0x%08X idle for %llds: local source 0x%08X given back", g.node.c_str(),
            g.source, idle, g.id);
    }
}
