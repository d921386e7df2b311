/*
 * orvstats.h - the server's statistics, for a plugin that wants to show
 * them (bridges/status-http shows them over HTTP, the MQTT bridge
 * publishes them). A plugin that does not include this header sees none of
 * it: nothing here changes a block of orvplugin.h or a call the core
 * makes.
 *
 * The orvserver executable exports one function, ORV_STATS_SYMBOL; a
 * plugin looks it up at run time and calls it from any of its threads:
 *
 *     OrvReadStatistics read = (OrvReadStatistics)
 *         dlsym(RTLD_DEFAULT, ORV_STATS_SYMBOL);      (link with -ldl)
 *     OrvStats* s = calloc(1, sizeof *s);
 *     s->header.size = sizeof *s;
 *     s->header.version = ORV_STATS_VERSION;
 *     if (read != NULL && read(s) == 0) ... s->bus.posted ...
 *
 * A null `read` means a host without statistics (an older server, a test
 * harness): the plugin goes on without them.
 *
 * The call copies a snapshot into the caller's block and returns; it never
 * stops the bus. Each part of the snapshot is consistent in itself (a
 * plugin's dispatch figures are those of one moment between two messages;
 * the queue's figures those of one moment under the queue's lock), but the
 * parts are read one after the other, so a message may show as posted and
 * not yet delivered. Counters only grow while the core runs; a new start
 * of the core begins them at zero.
 *
 * Versions: the caller sets header.size to the bytes it has room for and
 * header.version to the ORV_STATS_VERSION it was built with. The core fills
 * min(header.size, its own sizeof(OrvStats)) bytes, zeroes nothing beyond,
 * and sets header.size to the bytes it filled and header.version to its
 * own version. Later versions only append fields (and never change the
 * meaning of one), so a plugin built against version 1 reads a later core
 * as version 1. Returns 0; -1 when `stats` is null or header.size is below
 * sizeof(CallHeader) (nothing is filled).
 *
 * Cost: the call takes a few short locks of the bus (each held only to copy
 * some numbers; the payload holds' lock for a walk over the payloads kept
 * by receivers) and reads /proc/self: call it about once a second, not per
 * message.
 *
 * Plain C (C99 or later, C++11 or later).
 */
#ifndef ORVSTATS_H
#define ORVSTATS_H

#include "orvplugin.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ORV_STATS_VERSION 1
#define ORV_STATS_SYMBOL "orvReadStatistics"

/* At most this many plugins are reported, in table order. */
#define ORV_STATS_MAX_PLUGINS 64
/* A plugin's file name, NUL-terminated, cut to fit. */
#define ORV_STATS_NAME_SIZE 64

/* Time in Write: a histogram of ORV_STATS_WRITE_BUCKETS buckets, two per
 * doubling. Bucket i counts Writes that lasted at most its bound and more
 * than the bound of bucket i - 1; the bound of bucket i in nanoseconds is
 *     2^(9 + i/2)        for even i   (512, 1024, 2048, ...)
 *     1.5 * 2^(9 + i/2)  for odd i    (768, 1536, 3072, ...)
 * (i/2 rounded down), up to bucket 46 (2^32 ns, about 4.3 s); the last
 * bucket, 47, counts everything longer. orvStatsWriteBound() gives the
 * bound. */
#define ORV_STATS_WRITE_BUCKETS 48

/* The results a post is refused with, in the order of postsRefused[]. */
#define ORV_STATS_REFUSALS 6
/* postsRefused[i] counts refusals with result orvStatsRefusalResult(i):
 *   0: PostReplyRefused (1)   1: PostBusStopped (2)   2: PostNoStream (3)
 *   3: PostStreamOverrun (4)  4: PostThrottled (5)    5: PostNoMemory (-1) */

typedef struct OrvPluginStats {
    char file[ORV_STATS_NAME_SIZE]; /* file name, without folder */
    uint32_t id;                    /* its PluginInfo.id */
    int32_t openResult;             /* what its Open returned */

    /* Deliveries, made by the dispatch thread. */
    uint64_t writes;                /* Write calls */
    uint64_t notices;               /* IOCTL notices (codes 2 and 3) */
    uint64_t retained;              /* deliveries answered with retain */
    /* Time in Write, sampled: while Writes are fast only one message in
     * many (up to some thousands) is timed, each timed Write then counting
     * for the messages it stands for, so that the histogram estimates the
     * Writes made; while they are slow, every one is timed; on a quiet
     * bus at least one message a second. The timing costs the dispatch
     * thread about one part in two hundred of its work. */
    uint64_t writeBuckets[ORV_STATS_WRITE_BUCKETS];
    uint64_t writeTimeCount;        /* the buckets' sum */
    uint64_t writeTimeNs;           /* estimated nanoseconds in Write, all told */

    /* Read calls: started on a call thread of their own, finished (the
     * plugin returned), refused (no thread or no memory for the call, or
     * the core was stopping). */
    uint64_t readsStarted;
    uint64_t readsFinished;
    uint64_t readsRefused;

    /* Payloads it keeps now (answered retain, not yet released), and their
     * bytes; Releases it has posted that freed a hold. */
    uint64_t heldNow;
    uint64_t heldBytes;
    uint64_t releases;

    /* Its ordinary posts (source = its id): accepted (counted as the
     * dispatch thread takes them from the queue) with their payload bytes,
     * and refused by result. */
    uint64_t postsAccepted;
    uint64_t bytesPosted;
    uint64_t postsRefused[ORV_STATS_REFUSALS];
} OrvPluginStats;

typedef struct OrvBusStats {
    uint64_t queueDepth;        /* messages waiting for the dispatch thread */
    uint64_t queuePeak;         /* the most there were since the start */
    uint64_t posted;            /* messages queued, all sources */
    uint64_t postedBytes;       /* their payload bytes */
    uint64_t delivered;         /* messages the dispatch thread has finished */
    uint64_t backlogWarnings;   /* "bus backlog" warnings logged */
    uint64_t holds;             /* payloads' holds kept by receivers now */
    uint64_t heldBytes;         /* bytes of the payloads kept now */
    uint64_t callThreads;       /* plugin call threads alive now */
    uint64_t callThreadsPeak;   /* the most alive at once since the start */
    uint64_t streamsOpen;       /* video sources whose stream is open */
    uint64_t framesNoKey;       /* frames refused: no key frame yet (3) */
    uint64_t framesOverrun;     /* frames refused: too long without one (4) */
    uint64_t framesThrottled;   /* frames refused: throttling (5) */
} OrvBusStats;

typedef struct OrvSupervisionStats {
    uint32_t throttlingEnabled; /* 1 unless core.xml switched it off */
    uint32_t throttling;        /* 1 while video is throttled */
    int64_t throttlingSince;    /* seconds since the epoch throttling began; 0 when off */
    uint64_t heapBytes;         /* the last heap sample (0 before the first) */
    int64_t heapSampledAt;      /* seconds since the epoch of that sample */
    uint64_t heapLimit;         /* over this the core throttles */
    uint64_t clockJumps;        /* "system time changed" notices posted */
} OrvSupervisionStats;

typedef struct OrvProcessStats {
    int64_t now;                /* seconds since the epoch, when taken */
    int64_t startedAt;          /* seconds since the epoch the core started */
    uint64_t uptimeMs;          /* since the core started (monotonic) */
    uint64_t rssBytes;          /* resident set size */
    uint64_t threads;           /* threads of the process */
} OrvProcessStats;

typedef struct OrvStats {
    CallHeader header;          /* size and version: see above */
    uint32_t pluginCount;       /* valid entries of plugins[] */
    uint32_t pluginsLoaded;     /* plugins of the run (may exceed pluginCount) */
    OrvProcessStats process;
    OrvBusStats bus;
    OrvSupervisionStats supervision;
    OrvPluginStats plugins[ORV_STATS_MAX_PLUGINS];
} OrvStats;

/* The function behind ORV_STATS_SYMBOL. */
typedef int32_t (*OrvReadStatistics)(OrvStats* stats);

/* The upper bound, in nanoseconds, of Write-time bucket i (0 to
 * ORV_STATS_WRITE_BUCKETS - 2; the last bucket has none). */
static inline uint64_t orvStatsWriteBound(unsigned i)
{
    const uint64_t base = (uint64_t)1 << (9 + i / 2);
    return (i % 2 == 0) ? base : base + base / 2;
}

/* The post result counted in postsRefused[i]. */
static inline int32_t orvStatsRefusalResult(unsigned i)
{
    return i < 5 ? (int32_t)(i + 1) : -1;
}

#ifdef __cplusplus
}
#endif

#endif
