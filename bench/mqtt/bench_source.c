/* Benchmark plugin, built twice:
 * - bench_source.so: from Open, after BENCH_DELAY_MS milliseconds (default
 *   0), a thread posts BENCH_FRAMES video frames (default 5000) of 64 KiB
 *   and codec BENCH_CODEC (default 1) as fast as the bus takes them, then
 *   prints "bench-source: N posted, N accepted in T ms"; with
 *   BENCH_WARM_FRAMES=N it first grows the heap by N frames and frees them;
 * - bench_camera.so (BENCH_CAMERA): a paced camera; from Open until Close
 *   it posts frames of codec 1 at BENCH_CAMERA_FPS frames a second
 *   (default 800: 32 cameras at 25 frames/s) on the deadlines of an
 *   absolute clock, so that a late frame does not move the next, then
 *   prints "bench-camera: N posted, N accepted in T ms".
 * Both make every 25th frame a key frame. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "orvplugin.h"

#ifdef BENCH_CAMERA
#define SOURCE_ID 0x00020003u
#define NAME "bench-camera"
#else
#define SOURCE_ID 0x00020001u
#define NAME "bench-source"
#endif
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

static unsigned long envNumber(const char* name, unsigned long otherwise)
{
    const char* text = getenv(name);
    return text != NULL && *text != '\0' ? strtoul(text, NULL, 10) : otherwise;
}

#ifndef BENCH_CAMERA
/* Grows the process's heap by `frames` frames and gives them back, as a
 * server that has run for a while has grown it: the flood then costs the
 * bus's copies, not the kernel's first touch of every page it lands in. */
static void warmHeap(unsigned long frames)
{
    void** blocks = calloc(frames, sizeof *blocks);
    if (blocks == NULL)
        return;
    for (unsigned long i = 0; i < frames; ++i) {
        blocks[i] = malloc(FRAME_SIZE);
        if (blocks[i] != NULL)
            memset(blocks[i], 0, FRAME_SIZE);
    }
    for (unsigned long i = 0; i < frames; ++i)
        free(blocks[i]);
    free(blocks);
}
#endif

static void* run(void* arg)
{
    (void)arg;
#ifdef BENCH_CAMERA
    const unsigned long frames = (unsigned long)-1;
    const unsigned long fps = envNumber("BENCH_CAMERA_FPS", 800);
    const unsigned long codec = 1;
#else
    const unsigned long frames = envNumber("BENCH_FRAMES", 5000);
    const unsigned long fps = 0;
    const unsigned long codec = envNumber("BENCH_CODEC", 1);
    const unsigned long delayMs = envNumber("BENCH_DELAY_MS", 0);
    const struct timespec delay = {(time_t)(delayMs / 1000), (long)(delayMs % 1000) * 1000000L};
    nanosleep(&delay, NULL);
    warmHeap(envNumber("BENCH_WARM_FRAMES", 0));
#endif
    const long step = fps > 0 ? (long)(1000000000UL / fps) : 0;
    unsigned char* frame = malloc(FRAME_SIZE);
    if (frame == NULL)
        return NULL;
    memset(frame, 0x5A, FRAME_SIZE);
    unsigned long accepted = 0, n;
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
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
        m.type = ORV_VIDEO_TYPE_BIT | (uint32_t)codec;
        uint32_t n32 = (uint32_t)n;
        memcpy(m.details, &n32, sizeof n32);
        memcpy(frame, &n32, sizeof n32);
        m.details[ORV_KEYFRAME_INDEX] = n % 25 == 0;
        PostResult r = {{sizeof r, 1}, 0};
        post(&m, &r);
        accepted += r.result == PostAccepted;
        if (step > 0) {
            next.tv_nsec += step;
            while (next.tv_nsec >= 1000000000L) {
                next.tv_nsec -= 1000000000L;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
        }
    }
    printf(NAME ": %lu posted, %lu accepted in %.0f ms\n", n, accepted, nowMs() - start);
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
