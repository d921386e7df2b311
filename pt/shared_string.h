// Immutable, reference-counted text: the message carried by pt::exception.
//
// Contract: a sharedstring holds one pointer to the first character of a
// heap block laid out as [int32 refcount][int32 length][chars][NUL]. Copies
// share the block; the last release frees it. The counts change atomically,
// so copies of one text may be released on different threads; one
// sharedstring object itself is not meant to be assigned concurrently.
// Every empty text points at the static block emptystr, which is never
// freed. Allocation sizes follow blocksize() so small texts reuse a few
// allocator size classes.
#ifndef PT_SHARED_STRING_H
#define PT_SHARED_STRING_H

namespace pt {

class sharedstring {
public:
    // Empty text.
    sharedstring();
    // Copies s up to its terminator; null or "" give the empty text.
    sharedstring(const char* s);
    sharedstring(const sharedstring& other);
    sharedstring& operator=(const sharedstring& other);
    ~sharedstring();

    const char* c_str() const { return data; }
    int length() const;

    // Number of sharedstring objects currently sharing this block
    // (diagnostics and tests; not meaningful for the empty text).
    int refcount() const;

    // Bytes allocated for a block holding a text of the given length
    // (header, characters and terminator, rounded up). A length below 1, or
    // one whose block would not fit a 32-bit size, ends the process with
    // 0xC0015 "String overflow".
    static int blocksize(int length);

private:
    void release();

    char* data;
};

}  // namespace pt

#endif  // PT_SHARED_STRING_H
