/* Benchmark plugin: counts the video frames that reach it through Write
 * (only those of codec BENCH_SINK_CODEC when that is set) and prints,
 * every 1000 frames and at Close,
 *     "bench-sink: N frames, M bytes, first to last T ms" */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "orvplugin.h"

static unsigned long frames;
static unsigned long long bytes;
static double first, last;   /* dispatch thread; read at Close */
static unsigned long codec;  /* 0: every codec */

static double nowMs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void report(void)
{
    printf("bench-sink: %lu frames, %llu bytes, first to last %.1f ms\n", frames, bytes, last - first);
    fflush(stdout);
}

ORV_ENTRY Load(void* rq, void* rs)
{
    (void)rq;
    PluginInfo* info = rs;
    info->id = 0x00020002u;
    info->masks[0] = ORV_WRITE_MATCH(ORV_VIDEO_TYPE_BIT) | 0x00FFFFFFu;
    info->takesWrites = 1;
    const char* only = getenv("BENCH_SINK_CODEC");
    codec = only != NULL ? strtoul(only, NULL, 10) : 0;
    return 0;
}

ORV_ENTRY Write(void* rq, void* rs)
{
    (void)rs;
    const DeliveryBlock* m = rq;
    if (!(m->type & ORV_VIDEO_TYPE_BIT) || (codec != 0 && (m->type & 0x00FFFFFFu) != codec))
        return 0;
    last = nowMs();
    if (frames++ == 0)
        first = last;
    bytes += m->dataSize;
    if (frames % 1000 == 0)
        report();
    return 0;
}

ORV_ENTRY Close(void* rq, void* rs)
{
    (void)rq;
    (void)rs;
    report();
    return 0;
}
