// Percentiles of a Write-time histogram (orvstats.h's buckets), linear
// within the bucket the percentile falls in. Pure arithmetic.
#pragma once

#include <cstdint>

#include "orvstats.h"

// The q-quantile (0 < q < 1) in seconds of `counts` (ORV_STATS_WRITE_BUCKETS
// buckets); negative when the histogram is empty.
double histogramQuantile(const uint64_t* counts, double q);
