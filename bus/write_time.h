// The Write-time histogram's buckets: two per doubling of the time, from
// 512 ns to 2^32 ns, then one for everything longer (the bounds are those
// of orvstats.h). Pure arithmetic, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvstats.h"

constexpr size_t writeTimeBuckets = ORV_STATS_WRITE_BUCKETS;

// The bucket of a call that lasted `ns` nanoseconds: the first whose bound
// is at least `ns`.
inline size_t writeTimeBucket(uint64_t ns)
{
    if (ns <= 512)
        return 0;
    // w = ns - 1 lies in [2^e, 2^(e+1)); its bit below the leading one says
    // which half of that doubling ns falls into.
    const uint64_t w = ns - 1;
    const unsigned e = 63u - static_cast<unsigned>(__builtin_clzll(w));
    const size_t index = 2 * (e - 9) + 1 + ((w >> (e - 1)) & 1);
    return index < writeTimeBuckets - 1 ? index : writeTimeBuckets - 1;
}
