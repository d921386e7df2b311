/*
 * Stands in for the plugins the core loads. Each fixture .so copied into the world's plugins/
 * folder calls the exported orvFixtureHost, which hands the call to the PluginWorld that theWorld
 * points to: the constructor sets it and the destructor clears it. handle records every call in
 * the journal, bumps `generation` and wakes waiters, then runs the test's handler for that plugin
 * and entry outside the lock, or gives a default answer. Tests read the journal through calls(),
 * sequence() and entriesOf(), and wait on it with waitFor() or waitUntil(). The file also builds
 * bus messages, posts them through CoreCallback and captures wxWidgets log records.
 */
#include "support/plugin_world.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "core/core.h"
#include "core/core_callback.h"
#include "fixtures/fixture_host.h"
#include "pt/fallible_alloc.h"

namespace {

PluginWorld* theWorld = nullptr;

// Copies a call block, taking its first four bytes as its size, capped at 512. A size field of 24
// yields 24 bytes, one of 4096 yields 512, and a null block yields nothing.
std::vector<uint8_t> blockBytes(const void* block)
{
    if (block == nullptr)
        return {};
    uint32_t size;
    std::memcpy(&size, block, sizeof size);
    if (size > 512)
        size = 512;
    auto* p = static_cast<const uint8_t*>(block);
    return std::vector<uint8_t>(p, p + size);
}

// The payload that a delivery or Read call hands the plugin, and whether it
// is one of the core's calls: a Write carries its source; a notice only its
// payload, and the core's notices are its XML documents, which no fixture
// posts; the start-up Read has neither payload nor request ID.
std::vector<uint8_t> payloadOf(const char* entry, const void* request, bool* fromCore)
{
    const void* data = nullptr;
    uint32_t size = 0;
    *fromCore = false;
    if (std::strcmp(entry, "Write") == 0) {
        DeliveryBlock block;
        std::memcpy(&block, request, sizeof block);
        data = block.data;
        size = block.dataSize;
        *fromCore = block.source == ORV_CORE_ID;
    } else if (std::strcmp(entry, "IOCTL") == 0) {
        NoticeBlock block;
        std::memcpy(&block, request, sizeof block);
        if (block.code != IoctlNotifyOthers && block.code != IoctlNotifyAll)
            return {};
        data = block.payload.data;
        size = block.payload.dataSize;
        // The comparison leaves out the terminating zero, so only this prefix has to match.
        static const char coreDocument[] = "<?xml ?><Tessra";
        *fromCore = data != nullptr && size >= sizeof coreDocument - 1
            && std::memcmp(data, coreDocument, sizeof coreDocument - 1) == 0;
    } else if (std::strcmp(entry, "Read") == 0) {
        ReadRequest block;
        std::memcpy(&block, request, sizeof block);
        data = block.data;
        size = block.dataSize;
        *fromCore = block.requestId == 0 && block.data == nullptr && block.dataSize == 0;
    }
    if (data == nullptr)
        return {};
    auto* p = static_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(p, p + size);
}

void copyFile(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    if (!in)
        throw std::runtime_error("no fixture " + from);
    std::ofstream out(to, std::ios::binary);
    // A missing fixture throws, and an existing target is overwritten.
    out << in.rdbuf();
}

}  // namespace

// Exported with C linkage and default visibility so that a fixture can find it by name in the test
// program. With no world alive, every call returns 0.
extern "C" __attribute__((visibility("default"))) int32_t
orvFixtureHost(const char* plugin, const char* entry, void* request, void* response)
{
    // The handler is the test's code, whatever core thread runs it: what it
    // allocates is not the core's (pt/fallible_alloc.h).
    pt::foreigncode handler;
    return theWorld ? theWorld->handle(plugin, entry, request, response) : 0;
}

PluginWorld::PluginWorld()
{
    char pattern[] = "/tmp/orvworld.XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    // mkdtemp makes a new, unique folder. theWorld is set only at the end, so a throw leaves it
    // unchanged.
    root = pattern;
    std::string plugins = root + "/plugins";
    if (mkdir(plugins.c_str(), 0755) != 0)
        throw std::runtime_error("mkdir failed");
    theWorld = this;
}

PluginWorld::~PluginWorld()
{
    // Cleared first so that a call arriving during removal gets 0 instead of reaching this world.
    // The root is single-quoted for the shell.
    theWorld = nullptr;
    std::string command = "rm -rf '" + root + "'";
    if (std::system(command.c_str()) != 0) {
        // a leftover temporary folder is harmless
    }
}

PluginWorld* PluginWorld::current()
{
    return theWorld;
}

PluginWorld::Behaviour& PluginWorld::add(const std::string& name, uint32_t id,
                                         const std::string& fixture)
{
    copyFile(std::string(ORV_FIXTURE_DIR) + "/" + fixture + ".so", pluginDir() + "/" + name);
    // The file is copied before locking. The entry is created or reused and only its ID is set, so
    // an earlier setup under the same name stays.
    std::lock_guard<std::mutex> guard(lock);
    Behaviour& b = behaviours[name];
    b.info.id = id;
    return b;
}

PluginWorld::Behaviour& PluginWorld::behaviour(const std::string& name)
{
    std::lock_guard<std::mutex> guard(lock);
    // An unknown name gets a default Behaviour created under it.
    return behaviours[name];
}

void PluginWorld::writeFile(const std::string& name, const std::string& bytes)
{
    std::ofstream out(pluginDir() + "/" + name, std::ios::binary);
    out << bytes;
}

std::vector<std::string> PluginWorld::listed(const std::vector<std::string>& names) const
{
    std::vector<std::string> order;
    DIR* dir = opendir(pluginDir().c_str());
    if (dir == nullptr)
        return order;
    // Keeps only the given names, in the order readdir returns them.
    while (dirent* entry = readdir(dir))
        if (std::find(names.begin(), names.end(), entry->d_name) != names.end())
            order.push_back(entry->d_name);
    closedir(dir);
    return order;
}

bool PluginWorld::mapped(const std::string& name) const
{
    char real[PATH_MAX];
    // realpath resolves links and relative parts, so the result matches the path that
    // /proc/self/maps shows at the end of a mapped file's line. A missing file throws.
    if (realpath((pluginDir() + "/" + name).c_str(), real) == nullptr)
        throw std::runtime_error("no such plugin file " + name);
    const std::string path = real;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0)
            return true;
    return false;
}

std::vector<CallRecord> PluginWorld::calls()
{
    std::vector<CallRecord> found = allCalls();
    // Drops the calls that payloadOf marked as the core's own.
    found.erase(std::remove_if(found.begin(), found.end(),
                               [](const CallRecord& call) { return call.fromCore; }),
                found.end());
    return found;
}

std::vector<CallRecord> PluginWorld::allCalls()
{
    std::lock_guard<std::mutex> guard(lock);
    return journal;
}

std::vector<std::string> PluginWorld::sequence(const std::string& entry)
{
    std::vector<std::string> names;
    for (const CallRecord& call : calls())
        if (call.entry == entry)
            names.push_back(call.plugin);
    return names;
}

std::vector<std::string> PluginWorld::entriesOf(const std::string& plugin)
{
    std::vector<std::string> entries;
    for (const CallRecord& call : calls())
        if (call.plugin == plugin)
            entries.push_back(call.entry);
    return entries;
}

bool PluginWorld::waitFor(const std::function<bool()>& done, int milliseconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock<std::mutex> guard(lock);
    while (true) {
        // `done` runs without the lock (it may read the journal); a change
        // while it runs bumps `generation`, so no wake-up is lost.
        const uint64_t seen = generation;
        guard.unlock();
        if (done())
            return true;
        guard.lock();
        // A false return means the deadline passed with no change; done() then gets one last look
        // without the lock.
        if (!changed.wait_until(guard, deadline, [&] { return generation != seen; })) {
            guard.unlock();
            return done();
        }
    }
}

bool PluginWorld::waitUntil(const std::function<bool()>& done, int milliseconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock<std::mutex> guard(lock);
    while (true) {
        const uint64_t seen = generation;
        guard.unlock();
        if (done())
            return true;
        guard.lock();
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            guard.unlock();
            return done();
        }
        // Unlike waitFor, this also rechecks done() every 5 ms even with no journal change, for
        // conditions that turn true elsewhere.
        changed.wait_until(guard, std::min(deadline, now + std::chrono::milliseconds(5)),
                           [&] { return generation != seen; });
    }
}

void PluginWorld::notify()
{
    std::lock_guard<std::mutex> guard(lock);
    ++generation;
    changed.notify_all();
}

int32_t PluginWorld::handle(const char* plugin, const char* entry, void* request, void* response)
{
    Handler handler;
    Behaviour copy;
    // The request and response bytes are taken before any handler changes them, together with the
    // calling thread's ID.
    CallRecord record{plugin, entry, pthread_self(), blockBytes(request), blockBytes(response), {}, false};
    record.payload = payloadOf(entry, request, &record.fromCore);
    const bool fromCore = record.fromCore;
    {
        std::lock_guard<std::mutex> guard(lock);
        // The call is journaled and waiters are woken before the handler runs, so a test sees a
        // call that has begun even while its handler blocks.
        journal.push_back(std::move(record));
        ++generation;
        changed.notify_all();
        auto it = behaviours.find(plugin);
        if (it != behaviours.end()) {
            // Info, load result and handler are copied under the lock and used after it, so a
            // handler may call back into the world without blocking on this lock.
            copy.info = it->second.info;
            copy.loadResult = it->second.loadResult;
            auto h = it->second.handlers.find(entry);
            // A core call reaches a handler only when the behaviour sets seesCoreCalls.
            const bool handled = !fromCore || it->second.seesCoreCalls;
            if (h != it->second.handlers.end() && handled)
                handler = h->second;
        }
    }
    int32_t result = 0;
    if (handler) {
        result = handler(request, response);
    } else if (std::strcmp(entry, "Load") == 0) {
        reportInfo(response, copy.info);
        result = copy.loadResult;
    }
    // A second wake-up after the handler lets waiters see what it changed.
    notify();
    return result;
}

void reportInfo(void* response, const PluginInfo& info)
{
    auto* block = static_cast<PluginInfo*>(response);
    // The caller's header is kept while the rest of the response becomes `info`.
    const CallHeader header = block->header;
    *block = info;
    block->header = header;
}

int32_t postMessage(const BusMessage& message)
{
    // CoreCallback gets a writable copy. If the core writes no result, 12345 comes back unchanged.
    BusMessage copy = message;
    PostResult result{};
    result.header = {sizeof(PostResult), 1};
    result.result = 12345;
    CoreCallback(&copy, &result);
    return result.result;
}

BusMessage makeMessage(uint32_t source, uint32_t flags, uint32_t type,
                       const void* data, uint32_t dataSize, uint32_t requestId)
{
    BusMessage m;
    // Zeroing first clears details and every field not set below.
    std::memset(&m, 0, sizeof m);
    m.header = {sizeof(BusMessage), 1};
    m.source = source;
    m.flags = flags;
    m.type = type;
    m.data = const_cast<void*>(data);
    m.dataSize = dataSize;
    m.requestId = requestId;
    return m;
}

LogCapture::LogCapture()
{
    // SetActiveTarget returns the target it replaces, which the destructor puts back, so nested
    // captures must end in reverse order.
    previous = wxLog::SetActiveTarget(this);
}

LogCapture::~LogCapture()
{
    wxLog::SetActiveTarget(previous);
}

void LogCapture::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&)
{
    // Records are appended and read under recordsLock, so logging threads and the test do not race
    // on them.
    std::lock_guard<std::mutex> guard(recordsLock);
    records.emplace_back(level, msg.ToStdString());
}

std::vector<std::string> LogCapture::byLevel(wxLogLevel level) const
{
    std::lock_guard<std::mutex> guard(recordsLock);
    std::vector<std::string> texts;
    for (const auto& record : records)
        if (record.first == level)
            texts.push_back(record.second);
    return texts;
}

std::vector<std::string> LogCapture::all() const
{
    std::lock_guard<std::mutex> guard(recordsLock);
    std::vector<std::string> texts;
    for (const auto& record : records)
        texts.push_back(record.second);
    return texts;
}
