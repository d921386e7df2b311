// StreamTable: the video gate's counters, source -> non-key frames since
// the source's last key frame, in one flat array with open addressing, so
// that a lookup among thousands of sources touches one or two cache lines
// where a tree would chase a pointer per level.
//
// Sources are nonzero (0 marks a free slot): the gate governs frames from
// nonzero sources only. Not thread-safe: the StreamGate's lock guards it.
// The table grows (doubling, at half full) and never shrinks; a growth that
// cannot allocate throws std::bad_alloc and leaves the table as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class StreamTable {
public:
    // The counter of `source`, or null when it has no stream.
    uint32_t* find(uint32_t source);
    // The counter of `source`, made 0 when it had no stream.
    uint32_t& open(uint32_t source);
    // Removes `source`'s stream, if any.
    void close(uint32_t source);
    size_t size() const { return used; }

private:
    struct Slot {
        uint32_t source;  // 0: free
        uint32_t counter;
    };

    size_t home(uint32_t source) const;
    void grow();

    std::vector<Slot> slots;  // a power of two in size, or empty
    size_t used = 0;
};
