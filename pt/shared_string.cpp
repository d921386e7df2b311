#include "pt/shared_string.h"

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "pt/fatal_error.h"
#include "pt/safe_alloc.h"

namespace pt {

namespace {

struct header {
    std::atomic<std::int32_t> refcount;
    std::int32_t length;
};

static_assert(sizeof(header) == 8, "block header must be two 32-bit words");

struct emptyblock {
    header head;
    char zero;
};

static_assert(std::is_standard_layout<emptyblock>::value, "emptyblock layout");
static_assert(offsetof(emptyblock, zero) == sizeof(header),
              "the empty text must sit right after its header");

// Constant-initialised, so strings built during static initialisation of
// other translation units already find it; never freed.
emptyblock emptystr = {{{0}, 0}, 0};

header* headerof(const char* data)
{
    return reinterpret_cast<header*>(const_cast<char*>(data) - sizeof(header));
}

[[noreturn]] void overflow()
{
    fatalerror(0xC0015, "String overflow");
}

}  // namespace

int sharedstring::blocksize(int length)
{
    if (length < 1)
        overflow();
    // 64-bit so that lengths near INT_MAX cannot wrap before the check.
    const long long s = static_cast<long long>(length) + sizeof(header) + 1;
    long long size;
    if (s <= 16)
        size = 16;
    else if (s <= 32)
        size = 32;
    else if (s <= 2048)
        size = (s + 63) / 64 * 64;
    else
        size = (s + 4095) / 4096 * 4096;
    if (size > INT_MAX)
        overflow();
    return static_cast<int>(size);
}

sharedstring::sharedstring()
    : data(&emptystr.zero)
{
}

sharedstring::sharedstring(const char* s)
    : data(&emptystr.zero)
{
    if (s == nullptr || *s == '\0')
        return;
    const size_t n = std::strlen(s);
    if (n > static_cast<size_t>(INT_MAX))
        overflow();
    const int length = static_cast<int>(n);
    char* block = static_cast<char*>(safealloc(static_cast<size_t>(blocksize(length))));
    header* h = new (block) header;
    h->refcount.store(1, std::memory_order_relaxed);
    h->length = length;
    data = block + sizeof(header);
    std::memcpy(data, s, n);
    data[n] = '\0';
}

sharedstring::sharedstring(const sharedstring& other)
    : data(other.data)
{
    headerof(data)->refcount.fetch_add(1);
}

sharedstring& sharedstring::operator=(const sharedstring& other)
{
    // Take the new reference first and keep the pointer: other may share
    // our block, or be this very object, whose data release() resets.
    char* incoming = other.data;
    headerof(incoming)->refcount.fetch_add(1);
    release();
    data = incoming;
    return *this;
}

sharedstring::~sharedstring()
{
    release();
}

int sharedstring::length() const
{
    return headerof(data)->length;
}

int sharedstring::refcount() const
{
    return headerof(data)->refcount.load();
}

void sharedstring::release()
{
    header* h = headerof(data);
    if (h->length == 0)
        return;  // the empty text is static
    if (h->refcount.fetch_sub(1) == 1) {
        h->~header();
        safefree(h);
    }
    data = &emptystr.zero;
}

}  // namespace pt
