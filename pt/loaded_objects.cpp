/*
 * Keeps a snapshot of the loaded objects, each with its address range, load bias, path and plugin
 * flag, for lookups from the crash handler without a lock. Every refresh, markPlugin and
 * forgetPlugin rebuilds the spare table under tableLock, reapplies the recorded plugin addresses
 * and publishes it; findLoadedObject only reads the published table.
 */
#include "pt/loaded_objects.h"

#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "pt/mutex.h"

namespace pt {

namespace {

constexpr size_t maxObjects = 256;
constexpr size_t maxPlugins = 1024;

struct Table {
    LoadedObject objects[maxObjects];
    size_t count;
};

// Two tables: refresh fills the one not published, then publishes it. A
// handler reading the published one while the other is rebuilt is never
// disturbed; only two refreshes during one report could be.
Table tables[2];
std::atomic<const Table*> published{nullptr};

pt::mutex tableLock;
Table* spare GUARDED_BY(tableLock) = &tables[0];
// Entry points of the plugins' libraries (see markPlugin).
uintptr_t pluginAddresses[maxPlugins] GUARDED_BY(tableLock);
size_t pluginCount GUARDED_BY(tableLock) = 0;

void copyPath(char* to, size_t size, const char* from)
{
    const size_t length = std::min(std::strlen(from), size - 1);
    std::memcpy(to, from, length);
    to[length] = '\0';
}

int addObject(dl_phdr_info* info, size_t, void* data)
{
    Table& table = *static_cast<Table*>(data);
    // A nonzero return stops dl_iterate_phdr, so objects past the 256th are left out.
    if (table.count == maxObjects)
        return 1;
    // The range spans all PT_LOAD segments: with bias 0x10000 and segments at 0 (size 0x1000) and
    // 0x3000 (size 0x800) it runs from 0x10000 to 0x13800.
    uintptr_t low = UINTPTR_MAX, high = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD)
            continue;
        const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        low = std::min(low, start);
        high = std::max(high, uintptr_t(start + segment.p_memsz));
    }
    // An object with no loadable segment gets no entry.
    if (low >= high)
        return 0;
    LoadedObject& object = table.objects[table.count++];
    object.start = low;
    object.end = high;
    object.bias = info->dlpi_addr;
    object.plugin = false;
    const char* name = info->dlpi_name;
    if (name == nullptr || name[0] == '\0') {
        // The program itself is listed without a name.
        const ssize_t length = readlink("/proc/self/exe", object.path, sizeof object.path - 1);
        // readlink writes no terminator and answers -1 on failure, which leaves an empty path.
        object.path[length > 0 ? length : 0] = '\0';
    } else {
        copyPath(object.path, sizeof object.path, name);
    }
    return 0;
}

void rebuild() REQUIRES(tableLock)
{
    Table& table = *spare;
    table.count = 0;
    dl_iterate_phdr(addObject, &table);
    // Marks of libraries that are gone are dropped.
    size_t kept = 0;
    // Each recorded address flags every object whose range holds it; an address that no object
    // holds is dropped from the list.
    for (size_t i = 0; i < pluginCount; ++i) {
        bool found = false;
        for (size_t k = 0; k < table.count; ++k) {
            LoadedObject& object = table.objects[k];
            if (pluginAddresses[i] >= object.start && pluginAddresses[i] < object.end) {
                object.plugin = true;
                found = true;
            }
        }
        if (found)
            pluginAddresses[kept++] = pluginAddresses[i];
    }
    pluginCount = kept;
    // The release store pairs with the acquire load in findLoadedObject, so a reader sees the
    // filled table; the other table then becomes the spare.
    published.store(&table, std::memory_order_release);
    spare = &table == &tables[0] ? &tables[1] : &tables[0];
}

}  // namespace

void refreshLoadedObjects()
{
    pt::lock_guard guard(tableLock);
    rebuild();
}

void markPlugin(const void* address)
{
    pt::lock_guard guard(tableLock);
    // Past maxPlugins marks a new address is not recorded, though the table is still rebuilt.
    if (pluginCount < maxPlugins)
        pluginAddresses[pluginCount++] = reinterpret_cast<uintptr_t>(address);
    rebuild();
}

void forgetPlugin(const void* address)
{
    pt::lock_guard guard(tableLock);
    const uintptr_t gone = reinterpret_cast<uintptr_t>(address);
    for (size_t i = 0; i < pluginCount; ++i) {
        if (pluginAddresses[i] == gone) {
            // Only the first match is removed, by moving the last entry into its place, so the
            // order of marks is not kept.
            pluginAddresses[i] = pluginAddresses[--pluginCount];
            break;
        }
    }
    rebuild();
}

const LoadedObject* findLoadedObject(uintptr_t address)
{
    const Table* table = published.load(std::memory_order_acquire);
    // Before the first refresh nothing is published and every lookup answers null.
    if (table == nullptr)
        return nullptr;
    for (size_t i = 0; i < table->count; ++i) {
        const LoadedObject& object = table->objects[i];
        if (address >= object.start && address < object.end)
            return &object;
    }
    return nullptr;
}

const char* fileNameOf(const LoadedObject& object)
{
    const char* name = object.path;
    // The text after the last slash: "/usr/lib/libx.so" gives "libx.so", and a path with no slash
    // is returned whole.
    for (const char* p = object.path; *p != '\0'; ++p)
        if (*p == '/')
            name = p + 1;
    return name;
}

}  // namespace pt
