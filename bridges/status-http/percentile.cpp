/*
 * Estimates a quantile of a Write-time histogram by locating the bucket that holds the q-th share
 * of all counts and interpolating linearly between its bounds, in seconds.
 */
#include "percentile.h"

double histogramQuantile(const uint64_t* counts, double q)
{
    uint64_t total = 0;
    for (unsigned i = 0; i < ORV_STATS_WRITE_BUCKETS; ++i)
        total += counts[i];
    if (total == 0)
        return -1;
    const double rank = q * static_cast<double>(total);
    double below = 0;
    for (unsigned i = 0; i < ORV_STATS_WRITE_BUCKETS; ++i) {
        const double in = static_cast<double>(counts[i]);
        // Empty buckets are skipped. For example, counts {0, 4} with q 0.5 give rank 2, which
        // lands in bucket 1, halfway between its two bounds.
        if (in > 0 && below + in >= rank) {
            const double lower = i == 0 ? 0 : static_cast<double>(orvStatsWriteBound(i - 1));
            // The last bucket has no bound: half a doubling past the one before.
            const double upper = i + 1 < ORV_STATS_WRITE_BUCKETS
                ? static_cast<double>(orvStatsWriteBound(i)) : lower * 1.5;
            return (lower + (upper - lower) * ((rank - below) / in)) / 1e9;
        }
        below += in;
    }
    return static_cast<double>(orvStatsWriteBound(ORV_STATS_WRITE_BUCKETS - 2)) / 1e9;
}
