/*
 * recorder.c - example plugin: keeps video frames and stores them later.
 *
 * It subscribes through Write to the video frames of class bit 0x01 (the
 * camera example's). The dispatch thread must not wait on storage, so Write
 * only answers retain = 1 and hands the payload pointer to the recorder's
 * worker thread through a small ring. The worker "stores" each frame (it
 * checksums it) and then posts a Release for it (flags exactly Release,
 * data = the pointer, source = the recorder's ID), after which the bus may
 * free the payload. When the ring is full, Write does not keep the frame.
 *
 * The worker runs from Open to Close; Close lets it store and release every
 * frame still pending, joins it, and prints how many frames the recorder
 * received and released.
 *
 * Matching: Write is offered a message when, for a class bit k set in its
 * flags, (w & masks[k]) == w with the dispatch word
 *   w = ((type & 0xFF000000) << 1) | (type & 0x00FFFFFF),
 * so video (type bit 24) needs mask bit 25.
 *
 * Stand-alone build, from this folder:
 *   gcc -shared -fPIC -O2 -Wall -Wextra -I../include -o recorder.so recorder.c -pthread
 *   gcc -m32 -shared -fPIC -O2 -Wall -Wextra -I../include -o recorder.so recorder.c -pthread
 * and copy recorder.so into the plugins/ folder beside orvserver.
 */
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "orvplugin.h"

#define RECORDER_ID 0x00010003u
#define RING_SIZE 256           /* frames waiting for the worker, at most */

static EntryPoint post;         /* CoreCallback, from Load */

typedef struct Frame {
    void* data;
    uint32_t size;
} Frame;

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t pending = PTHREAD_COND_INITIALIZER;
/* Under lock: */
static Frame ring[RING_SIZE];
static unsigned head, count;    /* oldest entry, number of entries */
static int accepting;           /* the worker runs and takes frames */
static int stopping;            /* Close asked the worker to finish */
static unsigned long received, notKept;

/* The worker's own; read at Close after the join. */
static unsigned long released, releaseRefused;
static uint32_t checksum;       /* of everything stored */
static unsigned long long bytesStored;

static pthread_t worker;
static int running;             /* main thread only */

/* "Storing" a frame: an Adler-32 over its bytes. */
static uint32_t adler32(uint32_t adler, const unsigned char* p, uint32_t n)
{
    uint32_t a = adler & 0xFFFF, b = adler >> 16;
    while (n > 0) {
        uint32_t chunk = n < 5552 ? n : 5552;
        n -= chunk;
        while (chunk--) {
            a += *p++;
            b += a;
        }
        a %= 65521;
        b %= 65521;
    }
    return (b << 16) | a;
}

static void releaseFrame(void* data)
{
    BusMessage m;
    memset(&m, 0, sizeof m);
    m.header.size = sizeof m;
    m.header.version = 1;
    m.flags = Release;   /* the whole word: nothing else may be set */
    m.data = data;
    m.source = RECORDER_ID;
    PostResult r;
    memset(&r, 0, sizeof r);
    r.header.size = sizeof r;
    r.header.version = 1;
    post(&m, &r);
    if (r.result == PostAccepted)
        ++released;
    else
        ++releaseRefused;
}

static void* work(void* arg)
{
    (void)arg;
    pthread_mutex_lock(&lock);
    for (;;) {
        while (count == 0 && !stopping)
            pthread_cond_wait(&pending, &lock);
        if (count == 0)
            break;  /* stopping, and nothing left */
        Frame f = ring[head];
        head = (head + 1) % RING_SIZE;
        --count;
        pthread_mutex_unlock(&lock);

        checksum = adler32(checksum, f.data, f.size);
        bytesStored += f.size;
        releaseFrame(f.data);

        pthread_mutex_lock(&lock);
    }
    pthread_mutex_unlock(&lock);
    return NULL;
}

ORV_ENTRY Load(void* rq, void* rs)
{
    const LoadRequest* request = rq;
    PluginInfo* info = rs;
    post = request->callback;
    info->id = RECORDER_ID;
    /* Class bit 0x01, any video type: mask bit 25 plus the low 24 bits. */
    info->masks[ORV_VIDEO_CLASS] = ORV_WRITE_MATCH(ORV_VIDEO_TYPE_BIT) | 0x00FFFFFFu;
    info->takesWrites = 1;
    return 0;
}

ORV_ENTRY Open(void* rq, void* rs)
{
    (void)rq;
    (void)rs;
    checksum = 1;
    pthread_mutex_lock(&lock);
    stopping = 0;
    accepting = 1;
    pthread_mutex_unlock(&lock);
    if (pthread_create(&worker, NULL, work, NULL) != 0) {
        pthread_mutex_lock(&lock);
        accepting = 0;
        pthread_mutex_unlock(&lock);
        return 1;
    }
    running = 1;
    printf("recorder: ID 0x%08X recording video frames\n", RECORDER_ID);
    fflush(stdout);
    return 0;
}

/* On the dispatch thread: keep the frame and queue it, never wait long. */
ORV_ENTRY Write(void* rq, void* rs)
{
    const DeliveryBlock* m = rq;
    DeliveryReply* reply = rs;
    if (!ORV_IS_VIDEO_FRAME(m->flags, m->type) || m->data == NULL)
        return 0;
    pthread_mutex_lock(&lock);
    ++received;
    if (accepting && count < RING_SIZE) {
        ring[(head + count) % RING_SIZE] = (Frame){m->data, m->dataSize};
        ++count;
        reply->retain = 1;  /* released by the worker once stored */
        pthread_cond_signal(&pending);
    } else {
        ++notKept;          /* retain stays 0: the bus lets go at once */
    }
    pthread_mutex_unlock(&lock);
    return 0;
}

/* Lets the worker store and release everything pending, then joins it. */
static void stopWorker(int report)
{
    if (!running)
        return;
    pthread_mutex_lock(&lock);
    accepting = 0;
    stopping = 1;
    pthread_cond_signal(&pending);
    pthread_mutex_unlock(&lock);
    pthread_join(worker, NULL);
    running = 0;

    if (!report)
        return;
    pthread_mutex_lock(&lock);
    unsigned long got = received, dropped = notKept;
    pthread_mutex_unlock(&lock);
    printf("recorder: received %lu frames, released %lu (%llu bytes stored, checksum 0x%08X)",
           got, released, bytesStored, (unsigned)checksum);
    if (dropped)
        printf(", %lu not kept", dropped);
    if (releaseRefused)
        printf(", %lu releases refused", releaseRefused);
    printf("\n");
    fflush(stdout);
}

ORV_ENTRY Close(void* rq, void* rs)
{
    (void)rq;
    (void)rs;
    stopWorker(1);
    return 0;
}

ORV_ENTRY Unload(void* rq, void* rs)
{
    (void)rq;
    (void)rs;
    stopWorker(0);
    return 0;
}
