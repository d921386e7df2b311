/*
 * bench_board.h - what a benchmark program shares with its plugins.
 *
 * A benchmark program defines one BenchBoard under the name orvBenchBoard
 * and exports its symbols; each plugin (receiver.c, reader.c) finds the
 * board in Load with dlsym(RTLD_DEFAULT, ORV_BENCH_BOARD_SYMBOL) and claims
 * the next index, which gives it its plugin ID and, for a receiver, its
 * slot. Every bus calls the same receiver plugin: orvserver's core loads
 * its copies with the real loader, the peer buses load copies of their own
 * with dlopen (peer_receivers.h), so all of them pay the same cost of
 * calling into one library per receiver.
 *
 * Threads: the program's main thread prepares the slots between runs,
 * while no message is in flight. During a run one thread delivers (the bus's
 * dispatch thread, or the peer's), so each slot has one writer; posters read
 * `count` to bound what is in flight. Counters shared across threads are
 * accessed with the compiler's __atomic builtins, usable from C and C++.
 * Plain C.
 */
#ifndef ORV_BENCH_BOARD_H
#define ORV_BENCH_BOARD_H

#include <semaphore.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ORV_BENCH_BOARD_SYMBOL "orvBenchBoard"
#define BENCH_MAX_PLUGINS 64

/* The benchmark's own messages: class bit 1, one type for deliveries, one
 * for requests, one for the ZeroMQ peer's connection probes. Sources are
 * BENCH_SOURCE + poster index; plugin IDs are BENCH_PLUGIN_ID + index.
 * The video rows post frames of BENCH_VIDEO_TYPE with the video class bit
 * beside BENCH_CLASS, so that they pass the bus's stream gate, from
 * BENCH_SOURCE + source index. Idle plugins (bystander.c), which take
 * nothing the benchmark posts, are BENCH_IDLE_ID + their own index. */
#define BENCH_CLASS 0x02u
#define BENCH_TYPE 0x00B3E001u
#define BENCH_VIDEO_TYPE 0x01B3E004u
#define BENCH_IDLE_ID 0x00B32000u
#define BENCH_IS_OWN(type) ((type) == BENCH_TYPE || (type) == BENCH_VIDEO_TYPE)
#define BENCH_REQUEST_TYPE 0x00B3E002u
#define BENCH_PROBE_TYPE 0x00B3E003u
#define BENCH_SOURCE 0x00B30000u
#define BENCH_PLUGIN_ID 0x00B31000u

/* Where a benchmark message carries its figures in `details`: the message's
 * sequence number in the run (u32) and, when latency is measured, the
 * poster's clock just before the post (i64 nanoseconds). The payload's
 * first byte is the low byte of the sequence number. */
#define BENCH_SEQ_OFFSET 0
#define BENCH_STAMP_OFFSET 4

/* One receiver's view of a run; cache-line aligned so that receivers and
 * posters do not share lines. */
typedef struct BenchSlot {
    uint32_t count;        /* benchmark messages received in this run */
    uint32_t target;       /* at this count, post `done` once */
    uint32_t size;         /* expected dataSize */
    uint32_t faults;       /* messages of wrong size or first byte */
    uint32_t others;       /* other messages (the core's own) */
    uint32_t sampleCount;  /* length of `samples` */
    int64_t* samples;      /* post-to-delivery nanoseconds by sequence; null:
                              latency is not measured */
    sem_t* done;
} __attribute__((aligned(64))) BenchSlot;

typedef struct BenchBoard {
    uint32_t claimed;          /* indices handed out to plugins in Load */
    uint32_t readDelayMs;      /* reader plugins: how long a Read sleeps */
    uint32_t readsStarted;     /* request Reads entered (requestId != 0) */
    uint32_t readsServed;      /* request Reads returned */
    uint32_t readFaults;       /* request Reads without their payload copy */
    uint32_t startupReads;     /* Reads without a request */
    uint32_t idleClaimed;      /* indices handed out to idle plugins */
    BenchSlot slots[BENCH_MAX_PLUGINS];
} BenchBoard;

static inline int64_t benchNow(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

/* Takes one benchmark message: checks its payload, records its latency
 * when asked, counts it and posts `done` at the target. */
static inline void benchReceive(BenchSlot* slot, const void* data, uint32_t dataSize,
                                const uint8_t* details)
{
    uint32_t seq;
    memcpy(&seq, details + BENCH_SEQ_OFFSET, sizeof seq);
    if (dataSize != slot->size
        || (dataSize != 0 && (data == NULL || *(const uint8_t*)data != (uint8_t)seq)))
        __atomic_store_n(&slot->faults, slot->faults + 1, __ATOMIC_RELAXED);
    if (slot->samples != NULL && seq < slot->sampleCount) {
        int64_t stamp;
        memcpy(&stamp, details + BENCH_STAMP_OFFSET, sizeof stamp);
        slot->samples[seq] = benchNow() - stamp;
    }
    /* One writer per slot: a plain increment, published for the posters. */
    const uint32_t count = __atomic_load_n(&slot->count, __ATOMIC_RELAXED) + 1;
    __atomic_store_n(&slot->count, count, __ATOMIC_RELEASE);
    if (count == slot->target && sem_post(slot->done) != 0)
        __atomic_store_n(&slot->faults, slot->faults + 1, __ATOMIC_RELAXED);
}

static inline void benchCountOther(BenchSlot* slot)
{
    __atomic_fetch_add(&slot->others, 1, __ATOMIC_RELAXED);
}

#ifdef __cplusplus
}
#endif

#endif /* ORV_BENCH_BOARD_H */
