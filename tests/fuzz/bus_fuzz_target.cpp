// Fuzz target of the posting path: one started Core with three fixture
// plugins (a keeper that retains some payloads, a viewer, a reader that
// answers requests with replies), driven through CoreCallback by one or two
// threads with what the input spells out: ordinary posts with arbitrary
// flags, types, sources, request IDs, key-frame bytes and payloads, runs of
// video frames, releases of kept and of made-up payloads, cancels, requests
// and the throttling switch.
//
// Checked for every input: each post answers what the bus's rules say (the
// video gate is followed by a model of its own, so its counts stay within
// 0..766 per stream); every payload that reaches a plugin is intact (the
// poster seals it); after the input, with every kept payload released, no
// hold is left and every call thread has ended. Leaks and memory errors are
// the sanitizers'. A failed check aborts with a line on stderr.
//
// Input: one byte of settings (bit 0: a second posting thread takes the
// second half of the input), then operations, each a byte and its operands;
// operands past the end read as zero, and payload bytes are taken from the
// input only as far as it goes.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <wx/init.h>
#include <wx/log.h>

#include "core/core.h"
#include "core/core_callback.h"

namespace {

constexpr uint32_t keeperId = 0x100;
constexpr uint32_t viewerId = 0x200;
constexpr uint32_t readerId = 0x300;
constexpr uint32_t markerSource = 0x7E7E7E7Eu;
constexpr uint32_t markerType = 0x00FEED00u;
constexpr uint32_t replyType = 0x10;
constexpr uint32_t maxPayload = 4096;
constexpr uint32_t streamsPerThread = 16;
constexpr uint32_t nonKeyFramesPerKeyFrame = 766;
constexpr auto patience = std::chrono::seconds(20);

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "bus fuzz: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

// ---- sealed payloads: the first 8 bytes say the size and the sum of the rest

uint32_t sumOf(const uint8_t* p, size_t n)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

void seal(std::vector<uint8_t>& payload)
{
    if (payload.size() < 8)
        return;
    const uint32_t size = static_cast<uint32_t>(payload.size());
    const uint32_t sum = sumOf(payload.data() + 8, payload.size() - 8);
    std::memcpy(payload.data(), &size, 4);
    std::memcpy(payload.data() + 4, &sum, 4);
}

// Every byte is read (ASan sees a payload that is too short or freed); a
// payload of 8 bytes or more must carry its seal.
void checkPayload(const void* data, uint32_t size, const char* where)
{
    if (size == 0)
        return;
    if (data == nullptr)
        fail(where);
    const auto* p = static_cast<const uint8_t*>(data);
    const uint32_t sum = sumOf(p, size);
    if (size < 8) {
        volatile uint32_t read = sum;  // the bytes were read all the same
        (void)read;
        return;
    }
    uint32_t sealedSize, sealedSum;
    std::memcpy(&sealedSize, p, 4);
    std::memcpy(&sealedSum, p + 4, 4);
    if (sealedSize != size || sealedSum != sumOf(p + 8, size - 8))
        fail(where);
}

// ---- the input

class Input {
public:
    Input(const uint8_t* data, size_t size) : p(data), end(data + size) {}

    bool more() const { return p < end; }
    uint8_t u8() { return p < end ? *p++ : 0; }
    // Little-endian; one read after the other, whatever the compiler.
    uint16_t u16()
    {
        const uint16_t low = u8();
        return static_cast<uint16_t>(low | u8() << 8);
    }
    uint32_t u32()
    {
        const uint32_t low = u16();
        return low | static_cast<uint32_t>(u16()) << 16;
    }
    // Up to `n` bytes, as far as the input goes.
    std::vector<uint8_t> bytes(size_t n)
    {
        const size_t take = std::min(n, static_cast<size_t>(end - p));
        std::vector<uint8_t> out(p, p + take);
        p += take;
        return out;
    }
    // The rest of the input from its middle on, for a second thread.
    Input splitOff()
    {
        const uint8_t* middle = p + (end - p) / 2;
        Input rest(middle, static_cast<size_t>(end - middle));
        end = middle;
        return rest;
    }

private:
    const uint8_t* p;
    const uint8_t* end;
};

// ---- the plugins' side, behind the fixtures' orvFixtureHost

class Plugins {
public:
    // The keeper's holds, for the posting threads to release.
    std::mutex keptLock;
    std::vector<void*> kept;

    std::mutex markerLock;
    std::condition_variable markerSeen;
    uint32_t lastMarker = 0;  // under markerLock

    int32_t handle(const char* plugin, const char* entry, void* rq, void* rs)
    {
        const std::string name = plugin;
        const uint32_t id = name == "keeper.so" ? keeperId
            : name == "viewer.so" ? viewerId : readerId;
        if (std::strcmp(entry, "Load") == 0)
            load(id, static_cast<PluginInfo*>(rs));
        else if (std::strcmp(entry, "Write") == 0)
            write(id, *static_cast<const DeliveryBlock*>(rq), static_cast<DeliveryReply*>(rs));
        else if (std::strcmp(entry, "IOCTL") == 0)
            notice(id, *static_cast<const NoticeBlock*>(rq), static_cast<NoticeReply*>(rs));
        else if (std::strcmp(entry, "Read") == 0)
            read(*static_cast<const ReadRequest*>(rq));
        return 0;
    }

private:
    static void load(uint32_t id, PluginInfo* info)
    {
        info->id = id;
        for (int k = 0; k < 9; ++k)
            info->masks[k] = 0xFFFFFFFFu;
        if (id == viewerId) {
            // Some masks that a match word can miss.
            info->masks[0] = ORV_WRITE_MATCH(ORV_VIDEO_TYPE_BIT) | 0x0000FFFFu;
            info->masks[1] = 0x00FF00FFu;
            info->masks[3] = 0;
            info->masks[8] = 0x80000000u;
        }
        info->takesWrites = id != readerId ? 1 : 0;
        info->takesReads = id == readerId ? 1 : 0;
    }

    void keep(void* data)
    {
        std::lock_guard<std::mutex> guard(keptLock);
        kept.push_back(data);
    }

    void write(uint32_t id, const DeliveryBlock& rq, DeliveryReply* rs)
    {
        // The core's own documents and notices are not the fuzzer's.
        if (rq.source == ORV_CORE_ID)
            return;
        checkPayload(rq.data, rq.dataSize, "a Write payload is damaged");
        if (id == viewerId && rq.source == markerSource && rq.type == markerType) {
            uint32_t number;
            std::memcpy(&number, rq.details, sizeof number);
            std::lock_guard<std::mutex> guard(markerLock);
            lastMarker = std::max(lastMarker, number);
            markerSeen.notify_all();
        }
        if (id == keeperId && rq.data != nullptr && (rq.details[0] & 1) != 0) {
            keep(rq.data);
            rs->retain = 1;
        }
    }

    void notice(uint32_t id, const NoticeBlock& rq, NoticeReply* rs)
    {
        if (rq.code != IoctlNotifyOthers && rq.code != IoctlNotifyAll)
            return;
        // The core's documents (module report, memory setting) come as
        // notices too; they are not sealed.
        static const char document[] = "<?xml ?>";
        if (rq.payload.data != nullptr && rq.payload.dataSize >= sizeof document - 1
            && std::memcmp(rq.payload.data, document, sizeof document - 1) == 0)
            return;
        checkPayload(rq.payload.data, rq.payload.dataSize, "a notice payload is damaged");
        const auto* p = static_cast<const uint8_t*>(rq.payload.data);
        if (id == keeperId && rq.payload.dataSize > 8 && (p[8] & 1) != 0) {
            keep(rq.payload.data);
            rs->retain = 1;
        }
    }

    // Byte 8 of a request's payload asks for 0 to 2 replies, byte 9 gives
    // their flags, byte 10 their first detail byte (the keeper's choice).
    static void read(const ReadRequest& rq)
    {
        checkPayload(rq.data, rq.dataSize, "a Read payload is damaged");
        if (rq.requestId == 0 || rq.dataSize < 11)
            return;
        const auto* p = static_cast<const uint8_t*>(rq.data);
        const int replies = p[8] % 3;
        for (int i = 0; i < replies; ++i) {
            std::vector<uint8_t> payload(p, p + std::min<uint32_t>(rq.dataSize, 64u + 64u * i));
            seal(payload);
            BusMessage m{};
            m.header = {sizeof m, 1};
            m.source = readerId;
            m.requestId = rq.requestId;
            m.flags = p[9];
            m.type = replyType;
            m.details[0] = p[10];
            m.data = payload.data();
            m.dataSize = static_cast<uint32_t>(payload.size());
            PostResult r{{sizeof r, 1}, 12345};
            CoreCallback(&m, &r);
            // Refused once cancelled; -1 only when the system has no memory.
            if (r.result != PostAccepted && r.result != PostReplyRefused
                && r.result != PostNoMemory)
                fail("a reply got an answer outside its rules");
        }
    }
};

Plugins* thePlugins = nullptr;

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t
orvFixtureHost(const char* plugin, const char* entry, void* request, void* response)
{
    return thePlugins ? thePlugins->handle(plugin, entry, request, response) : 0;
}

namespace {

// ---- the posting side

int32_t post(const BusMessage& message)
{
    BusMessage copy = message;
    PostResult result{{sizeof result, 1}, 12345};
    if (CoreCallback(&copy, &result) != 0)
        fail("the callback answered other than 0");
    return result.result;
}

// The video gate as the bus's rules have it, for the streams of one posting
// thread: per source, the non-key frames admitted since its key frame.
class GateModel {
public:
    static constexpr int32_t admitted = -100;

    int32_t admit(uint32_t source, bool key, bool throttling)
    {
        auto stream = counts.find(source);
        if (key) {
            counts[source] = 0;
            stream = counts.find(source);
        } else if (stream == counts.end()) {
            return PostNoStream;
        } else if (stream->second >= nonKeyFramesPerKeyFrame) {
            counts.erase(stream);
            return PostStreamOverrun;
        } else {
            ++stream->second;
        }
        if (throttling) {
            counts.erase(stream);
            return PostThrottled;
        }
        return admitted;
    }
    void clear() { counts.clear(); }

private:
    std::map<uint32_t, uint32_t> counts;
};

class Bench {
public:
    Bench()
    {
        char pattern[] = "/tmp/orvfuzz.XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            fail("no temporary folder");
        root = pattern;
        const std::string plugins = root + "/plugins";
        if (mkdir(plugins.c_str(), 0755) != 0)
            fail("no plugins folder");
        for (const char* name : {"keeper.so", "viewer.so", "reader.so"}) {
            std::ifstream in(std::string(ORV_FIXTURE_DIR) + "/recorder.so", std::ios::binary);
            std::ofstream out(plugins + "/" + name, std::ios::binary);
            out << in.rdbuf();
            if (!in || !out)
                fail("cannot copy the fixture plugin");
        }
        // Throttling off: the scheduler then neither posts a memory state
        // document amid the fuzzer's messages nor sets the throttling flag,
        // which the fuzzer drives itself.
        std::ofstream(root + "/core.xml")
            << "<?xml ?>\n<Tessra Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"0\" />\n</Tessra>\n";
        thePlugins = &hosted;
        wxLog::SetLogLevel(wxLOG_Error);  // loading is told at every start
        core = std::make_unique<Core>(wxFileName(root + "/orvserver"));
        if (!core->start())
            fail("the core does not start");
    }

    ~Bench()
    {
        core->stop();
        core.reset();
        thePlugins = nullptr;
        const std::string command = "rm -rf '" + root + "'";
        if (std::system(command.c_str()) != 0) {
            // a leftover temporary folder is harmless
        }
    }

    void run(const uint8_t* data, size_t size)
    {
        Input input(data, size);
        const uint8_t settings = input.u8();
        closeStreams();
        if ((settings & 1) != 0) {
            Input second = input.splitOff();
            std::thread other([&] { runOps(second, 1, false); });
            runOps(input, 0, false);
            other.join();
        } else {
            runOps(input, 0, true);
        }
        core->messageBus().setThrottling(false);
        quiesce();
    }

private:
    // Each posting thread has gated sources of its own, so that its model
    // is the gate's whatever the other thread does.
    static uint32_t streamSource(int thread, uint32_t n)
    {
        return 0x1000u + 0x100u * static_cast<uint32_t>(thread) + n % streamsPerThread;
    }

    static bool isGated(const BusMessage& m)
    {
        return m.source != 0 && (m.flags & 1u) != 0 && (m.type & ORV_VIDEO_TYPE_BIT) != 0;
    }

    // Every stream of the model closed: a non-key frame while throttling
    // closes any stream, open or not.
    void closeStreams()
    {
        core->messageBus().setThrottling(true);
        for (int thread = 0; thread < 2; ++thread)
            for (uint32_t n = 0; n < streamsPerThread; ++n) {
                BusMessage m = message(streamSource(thread, n), 0x01, ORV_VIDEO_TYPE_BIT);
                const int32_t r = post(m);
                if (r != PostNoStream && r != PostThrottled && r != PostStreamOverrun)
                    fail("closing a stream got an unexpected answer");
            }
        core->messageBus().setThrottling(false);
        for (GateModel& model : models)
            model.clear();
    }

    static BusMessage message(uint32_t source, uint32_t flags, uint32_t type)
    {
        BusMessage m{};
        m.header = {sizeof m, 1};
        m.source = source;
        m.flags = flags;
        m.type = type;
        return m;
    }

    // Posts an ordinary message and checks the answer against the rules.
    void ordinary(BusMessage m, int thread, bool throttling)
    {
        if (m.source == markerSource || m.source == 0)
            m.source ^= 0x55u;
        int32_t expected = m.requestId != 0 ? PostReplyRefused : PostAccepted;
        if (m.flags == Release) {
            expected = PostAccepted;
        } else if (isGated(m)) {
            m.source = streamSource(thread, m.source);
            const int32_t gate = models[thread].admit(
                m.source, m.details[ORV_KEYFRAME_INDEX] == 1, throttling);
            if (gate != GateModel::admitted)
                expected = gate;
        }
        const int32_t r = post(m);
        if (r != expected) {
            char what[128];
            std::snprintf(what, sizeof what, "a post answered %d where the rules say %d",
                          static_cast<int>(r), static_cast<int>(expected));
            fail(what);
        }
    }

    void runOps(Input& in, int thread, bool mayThrottle)
    {
        bool throttling = false;
        while (in.more()) {
            const uint8_t op = in.u8();
            switch (op % 8) {
            case 0: {  // an ordinary post, every field from the input
                // Operands in input order: one statement each.
                const uint32_t source = in.u32();
                const uint32_t flags = in.u32();
                BusMessage m = message(source, flags, in.u32());
                const uint8_t reply = in.u8();
                m.requestId = reply >= 240 ? in.u32() : 0;
                m.details[ORV_KEYFRAME_INDEX] = in.u8();
                m.details[0] = in.u8();
                std::vector<uint8_t> payload = in.bytes(in.u16() % (maxPayload + 1));
                seal(payload);
                m.data = payload.empty() ? nullptr : payload.data();
                m.dataSize = static_cast<uint32_t>(payload.size());
                if ((reply & 1) != 0 && m.data != nullptr)
                    m.dataSize = 0;  // a pointer without a size: no payload
                ordinary(m, thread, throttling);
                break;
            }
            case 1: {  // a video frame of one of this thread's streams
                const uint32_t source = in.u8();
                const uint32_t flags = in.u8() | 1u;
                BusMessage m = message(source, flags, ORV_VIDEO_TYPE_BIT | in.u8());
                const uint8_t key = in.u8();
                m.details[ORV_KEYFRAME_INDEX] = (key & 3) == 0 ? 1 : key;
                m.details[0] = in.u8();
                std::vector<uint8_t> payload = in.bytes(in.u8());
                seal(payload);
                m.data = payload.empty() ? nullptr : payload.data();
                m.dataSize = static_cast<uint32_t>(payload.size());
                ordinary(m, thread, throttling);
                break;
            }
            case 2: {  // a run of non-key frames without payload
                const uint32_t source = in.u8();
                const uint32_t frames = in.u16() % 1024;
                for (uint32_t i = 0; i < frames; ++i)
                    ordinary(message(source, 0x01, ORV_VIDEO_TYPE_BIT), thread, throttling);
                break;
            }
            case 3: {  // a Release of a payload the keeper holds
                const uint8_t pick = in.u8();
                const uint8_t who = in.u8();
                const uint32_t source = (who & 1) != 0 ? keeperId : in.u32();
                void* data = nullptr;
                {
                    std::lock_guard<std::mutex> guard(hosted.keptLock);
                    if (!hosted.kept.empty()) {
                        const size_t i = pick % hosted.kept.size();
                        data = hosted.kept[i];
                        if (source == keeperId)
                            hosted.kept.erase(hosted.kept.begin() + static_cast<long>(i));
                    }
                }
                BusMessage m = message(source, Release, 0);
                m.data = data;
                if (post(m) != PostAccepted)
                    fail("a Release answered other than 0");
                break;
            }
            case 4: {  // a Release of a made-up payload
                BusMessage m = message(in.u32(), Release, 0);
                m.data = reinterpret_cast<void*>(static_cast<uintptr_t>(in.u32()) << (op & 3));
                m.dataSize = in.u8();
                if (post(m) != PostAccepted)
                    fail("a Release answered other than 0");
                break;
            }
            case 5: {  // a cancel
                BusMessage m = message(0, Cancel, 0);
                m.requestId = in.u8() < 128 ? in.u8() : in.u32();
                if (post(m) != PostAccepted)
                    fail("a cancel answered other than 0");
                break;
            }
            case 6: {  // a request; its payload says how the reader replies
                const uint32_t flags = in.u32();
                BusMessage m = message(0, flags, in.u32());
                m.requestId = in.u8() < 128 ? in.u8() : in.u32();
                std::vector<uint8_t> payload = in.bytes(in.u16() % (maxPayload + 1));
                seal(payload);
                m.data = payload.empty() ? nullptr : payload.data();
                m.dataSize = static_cast<uint32_t>(payload.size());
                const int32_t r = post(m);
                // -1 when a call thread could not be had.
                if (r != PostAccepted && r != PostNoMemory)
                    fail("a request or cancel answered outside its rules");
                break;
            }
            case 7: {  // memory throttling on or off (one thread only)
                const bool on = (in.u8() & 1) != 0;
                if (mayThrottle) {
                    throttling = on;
                    core->messageBus().setThrottling(on);
                }
                break;
            }
            }
        }
    }

    // Waits until the dispatch thread has offered everything posted so far.
    void flush()
    {
        const uint32_t number = ++markers;
        BusMessage m = message(markerSource, 0x80, markerType);
        std::memcpy(m.details, &number, sizeof number);
        if (post(m) != PostAccepted)
            fail("a marker was refused");
        std::unique_lock<std::mutex> guard(hosted.markerLock);
        if (!hosted.markerSeen.wait_for(guard, patience,
                                        [&] { return hosted.lastMarker >= number; }))
            fail("the dispatch thread does not deliver");
    }

    void releaseKept()
    {
        std::vector<void*> kept;
        {
            std::lock_guard<std::mutex> guard(hosted.keptLock);
            kept.swap(hosted.kept);
        }
        for (void* data : kept) {
            BusMessage m = message(keeperId, Release, 0);
            m.data = data;
            if (post(m) != PostAccepted)
                fail("a Release answered other than 0");
        }
    }

    // Everything delivered, every call ended, every kept payload released:
    // then no hold may be left. A reader's reply may wait for the release
    // of its previous one, so the releases go on while calls run.
    void quiesce()
    {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        for (;;) {
            flush();
            releaseKept();
            if (!core->hasLiveCallThreads())
                break;
            if (std::chrono::steady_clock::now() > deadline)
                fail("a call thread does not end");
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // A notice of the core's own (a clock jump) may still be on offer.
        for (;;) {
            flush();
            releaseKept();
            if (core->messageBus().holdCount() == 0)
                break;
            if (std::chrono::steady_clock::now() > deadline)
                fail("holds are left after every payload was released");
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    wxInitializer framework;
    std::string root;
    Plugins hosted;
    std::unique_ptr<Core> core;
    GateModel models[2];
    uint32_t markers = 0;
};

Bench* theBench = nullptr;

void endBench()
{
    delete theBench;
    theBench = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    theBench = new Bench;
    std::atexit(endBench);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    theBench->run(data, size);
    return 0;
}
