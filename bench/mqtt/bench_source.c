/* Benchmark plugin: from Open, a thread posts BENCH_FRAMES video frames of
 * 64 KiB as fast as the bus takes them (a key frame every 25), then prints
 * "bench-source: N posted, N accepted in T ms". BENCH_FRAMES comes from
 * the environment (default 5000). */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "orvplugin.h"

#define SOURCE_ID 0x00020001u
#define FRAME_SIZE 65536u

static EntryPoint post;
static pthread_t thread;
static int running;
static volatile int stopping;

static double nowMs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void* run(void* arg)
{
    (void)arg;
    const char* env = getenv("BENCH_FRAMES");
    const unsigned long frames = env ? strtoul(env, NULL, 10) : 5000;
    unsigned char* frame = malloc(FRAME_SIZE);
    if (frame == NULL)
        return NULL;
    memset(frame, 0x5A, FRAME_SIZE);
    unsigned long accepted = 0, n;
    const double start = nowMs();
    for (n = 0; n < frames && !__atomic_load_n(&stopping, __ATOMIC_RELAXED); ++n) {
        BusMessage m;
        memset(&m, 0, sizeof m);
        m.header.size = sizeof m;
        m.header.version = 1;
        m.dataSize = FRAME_SIZE;
        m.data = frame;
        m.source = SOURCE_ID;
        m.flags = 0x01;
        m.type = ORV_VIDEO_TYPE_BIT | 1;
        uint32_t n32 = (uint32_t)n;
        memcpy(m.details, &n32, sizeof n32);
        memcpy(frame, &n32, sizeof n32);
        m.details[ORV_KEYFRAME_INDEX] = n % 25 == 0;
        PostResult r = {{sizeof r, 1}, 0};
        post(&m, &r);
        accepted += r.result == PostAccepted;
    }
    printf("bench-source: %lu posted, %lu accepted in %.0f ms\n", n, accepted, nowMs() - start);
    fflush(stdout);
    free(frame);
    return NULL;
}

ORV_ENTRY Load(void* rq, void* rs)
{
    post = ((const LoadRequest*)rq)->callback;
    ((PluginInfo*)rs)->id = SOURCE_ID;
    return 0;
}

ORV_ENTRY Open(void* rq, void* rs)
{
    (void)rq;
    (void)rs;
    running = pthread_create(&thread, NULL, run, NULL) == 0;
    return running ? 0 : 1;
}

ORV_ENTRY Close(void* rq, void* rs)
{
    (void)rq;
    (void)rs;
    __atomic_store_n(&stopping, 1, __ATOMIC_RELAXED);
    if (running)
        pthread_join(thread, NULL);
    running = 0;
    return 0;
}
