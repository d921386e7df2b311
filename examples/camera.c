/*
 * camera.c - example plugin: a synthetic camera that posts video frames.
 *
 * From Open to Close a thread of its own posts FPS frames a second through
 * the callback it received in Load. Each frame is a gated video frame:
 * class bit 0x01 in flags and ORV_VIDEO_TYPE_BIT in type, so the bus admits
 * the camera's frames only from a key frame on. Every KEY_EVERY-th frame is
 * a key frame (details[ORV_KEYFRAME_INDEX] = 1, about 48 KB); the frames in
 * between are smaller delta frames (20-28 KB). details[0..3] carry the
 * frame number. After a refusal that closed its stream (no stream, overrun,
 * throttled) the camera sends a key frame next, as an encoder would.
 *
 * At Close it stops and joins its thread, then prints how many frames the
 * bus accepted and how many it refused, by result code.
 *
 * Stand-alone build, from this folder:
 *   gcc -shared -fPIC -O2 -Wall -Wextra -I../include -o camera.so camera.c -pthread
 *   gcc -m32 -shared -fPIC -O2 -Wall -Wextra -I../include -o camera.so camera.c -pthread
 * and copy camera.so into the plugins/ folder beside orvserver.
 */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "orvplugin.h"

#define CAMERA_ID 0x00010002u
#define VIDEO_TYPE (ORV_VIDEO_TYPE_BIT | 0x000001u)  /* video, codec 1 */
#define FPS 25
#define KEY_EVERY 25            /* one key frame a second */
#define KEY_SIZE 48000u
#define DELTA_SIZE 20000u       /* plus up to DELTA_SPREAD */
#define DELTA_SPREAD 8000u

static EntryPoint post;         /* CoreCallback, from Load */

static pthread_t thread;
static int running;             /* the thread was started (main thread only) */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t wake;     /* on the monotonic clock */
static int stopping;            /* under lock */

/* Written by the camera thread, read at Close after the join. */
static unsigned long accepted, keyFrames;
static unsigned long refused[7];  /* by result code + 1: -1 .. 5 */
static unsigned long otherResults;

static unsigned char* frame;    /* the frame buffer; the bus copies it */

static const char* resultName(int result)
{
    switch (result) {
    case PostNoMemory: return "no memory";
    case PostReplyRefused: return "reply refused";
    case PostBusStopped: return "bus stopped";
    case PostNoStream: return "no stream";
    case PostStreamOverrun: return "stream overrun";
    case PostThrottled: return "throttled";
    default: return "?";
    }
}

static int32_t postFrame(unsigned long number, int key)
{
    uint32_t size = key ? KEY_SIZE : DELTA_SIZE + (uint32_t)(number * 7919u) % DELTA_SPREAD;
    /* Synthetic picture: a pattern that changes from frame to frame. */
    memset(frame, (int)(number & 0xFF), size);
    uint32_t n32 = (uint32_t)number;
    memcpy(frame, &n32, sizeof n32);

    BusMessage m;
    memset(&m, 0, sizeof m);
    m.header.size = sizeof m;
    m.header.version = 1;
    m.dataSize = size;
    m.data = frame;
    m.source = CAMERA_ID;
    m.flags = ORV_VIDEO_CLASS_BIT;
    m.type = VIDEO_TYPE;
    memcpy(m.details, &n32, sizeof n32);
    m.details[ORV_KEYFRAME_INDEX] = key ? 1 : 0;

    PostResult r;
    memset(&r, 0, sizeof r);
    r.header.size = sizeof r;
    r.header.version = 1;
    post(&m, &r);
    return r.result;
}

static void* run(void* arg)
{
    (void)arg;
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    unsigned long number = 0;
    int needKey = 1;

    pthread_mutex_lock(&lock);
    while (!stopping) {
        pthread_mutex_unlock(&lock);

        int key = needKey || number % KEY_EVERY == 0;
        int32_t result = postFrame(number, key);
        if (result == PostAccepted) {
            ++accepted;
            keyFrames += key;
            needKey = 0;
        } else {
            if (result >= -1 && result <= 5)
                ++refused[result + 1];
            else
                ++otherResults;
            needKey = result == PostNoStream || result == PostStreamOverrun
                || result == PostThrottled;
        }
        ++number;

        /* Wait for the next frame time, or for Close. */
        next.tv_nsec += 1000000000L / FPS;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        pthread_mutex_lock(&lock);
        while (!stopping && pthread_cond_timedwait(&wake, &lock, &next) == 0)
            ;
    }
    pthread_mutex_unlock(&lock);
    return NULL;
}

ORV_ENTRY Load(void* rq, void* rs)
{
    const LoadRequest* request = rq;
    PluginInfo* info = rs;
    post = request->callback;
    info->id = CAMERA_ID;  /* posts only: no masks, no Write */
    return 0;
}

ORV_ENTRY Open(void* rq, void* rs)
{
    (void)rq;
    (void)rs;
    frame = malloc(KEY_SIZE > DELTA_SIZE + DELTA_SPREAD ? KEY_SIZE : DELTA_SIZE + DELTA_SPREAD);
    if (frame == NULL)
        return 1;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&wake, &attr);
    pthread_condattr_destroy(&attr);
    stopping = 0;
    if (pthread_create(&thread, NULL, run, NULL) != 0) {
        pthread_cond_destroy(&wake);
        free(frame);
        frame = NULL;
        return 1;
    }
    running = 1;
    printf("camera: ID 0x%08X streaming %d frames/s, a key frame every %d\n",
           CAMERA_ID, FPS, KEY_EVERY);
    fflush(stdout);
    return 0;
}

/* Stops and joins the thread; Close does it, Unload makes sure. */
static void stopCamera(int report)
{
    if (!running)
        return;
    pthread_mutex_lock(&lock);
    stopping = 1;
    pthread_cond_signal(&wake);
    pthread_mutex_unlock(&lock);
    pthread_join(thread, NULL);
    running = 0;
    pthread_cond_destroy(&wake);
    free(frame);
    frame = NULL;

    if (!report)
        return;
    printf("camera: %lu frames accepted (%lu key frames)", accepted, keyFrames);
    int any = 0;
    for (int i = 0; i < 7; ++i) {
        if (refused[i] == 0)
            continue;
        printf("%s %lu refused with %d (%s)", any ? "," : ";", refused[i], i - 1,
               resultName(i - 1));
        any = 1;
    }
    if (otherResults)
        printf("%s %lu with an unknown result", any ? "," : ";", otherResults);
    printf("%s\n", any || otherResults ? "" : "; none refused");
    fflush(stdout);
}

ORV_ENTRY Close(void* rq, void* rs)
{
    (void)rq;
    (void)rs;
    stopCamera(1);
    return 0;
}

ORV_ENTRY Unload(void* rq, void* rs)
{
    (void)rq;
    (void)rs;
    stopCamera(0);
    return 0;
}
