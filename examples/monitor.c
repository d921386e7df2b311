/*
 * monitor.c - example plugin: prints what travels on the bus.
 *
 * It subscribes to every message (every class bit, every type) through
 * Write, and also takes the notices that reach every plugin through IOCTL
 * (codes 2 and 3). For each message it prints one line: the source, the
 * flags, the type, the payload size and, when the payload is printable
 * text, the start of it on the same line. An XML document (such as the
 * core's module report, memory setting and memory state) follows on lines
 * of its own, one element a line, indented by depth. Video frames come at
 * 25 per second from the camera example, so it shows only one frame in
 * FRAME_EVERY (and says so at load); every other message is printed.
 *
 * It never keeps a payload (retain stays 0) and never posts.
 *
 * Stand-alone build, from this folder:
 *   gcc -shared -fPIC -O2 -Wall -Wextra -I../include -o monitor.so monitor.c -pthread
 *   gcc -m32 -shared -fPIC -O2 -Wall -Wextra -I../include -o monitor.so monitor.c -pthread
 * and copy monitor.so into the plugins/ folder beside orvserver.
 */
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

#include "orvplugin.h"

#define MONITOR_ID 0x00010001u
#define FRAME_EVERY 20     /* show one video frame in so many */
#define TEXT_MAX 160       /* payload characters shown at most */

/* Counters: Write and IOCTL run on the dispatch thread, Close on the main
 * thread; atomics keep them correct whoever calls. */
static atomic_ulong messages;
static atomic_ulong frames;

/* Printable text (or XML): ASCII graphic characters and white space, with
 * at most a terminating NUL at the end. */
static int isText(const unsigned char* p, uint32_t size)
{
    if (p == NULL || size == 0)
        return 0;
    if (p[size - 1] == 0)
        --size;
    if (size == 0)
        return 0;
    for (uint32_t i = 0; i < size; ++i) {
        unsigned char c = p[i];
        if (!((c >= 0x20 && c < 0x7F) || c == '\n' || c == '\r' || c == '\t'))
            return 0;
    }
    return 1;
}

/* Writes the payload as one line into `out`: runs of white space become one
 * space; longer texts are cut at TEXT_MAX and end in "...". */
static void oneLine(const unsigned char* p, uint32_t size, char* out, size_t outSize)
{
    size_t n = 0;
    int space = 0;
    for (uint32_t i = 0; i < size && p[i] != 0; ++i) {
        int white = p[i] == ' ' || p[i] == '\n' || p[i] == '\r' || p[i] == '\t';
        if (white) {
            space = n > 0;
            continue;
        }
        if (n + (space ? 2 : 1) > TEXT_MAX || n + 5 >= outSize) {
            memcpy(out + n, "...", 4);
            return;
        }
        if (space)
            out[n++] = ' ';
        space = 0;
        out[n++] = (char)p[i];
    }
    out[n] = 0;
}

/* An XML document: text starting with '<'. */
static int isXml(const unsigned char* p, uint32_t size)
{
    return isText(p, size) && p[0] == '<';
}

/* Prints an XML document one tag (or run of text) a line, indented four
 * blanks per level: an opening tag opens a level, a closing tag closes
 * one; declarations and empty elements ("/>") open none. */
static void printXml(const unsigned char* p, uint32_t size)
{
    int depth = 0;
    uint32_t i = 0;
    while (i < size && p[i] != 0) {
        uint32_t start = i;
        if (p[i] == '<') {
            while (i < size && p[i] != 0 && p[i] != '>')
                ++i;
            if (i < size && p[i] == '>')
                ++i;
        } else {
            while (i < size && p[i] != 0 && p[i] != '<')
                ++i;
        }
        uint32_t end = i;
        while (start < end && (p[start] == ' ' || p[start] == '\n' || p[start] == '\r' || p[start] == '\t'))
            ++start;
        while (end > start && (p[end - 1] == ' ' || p[end - 1] == '\n' || p[end - 1] == '\r' || p[end - 1] == '\t'))
            --end;
        if (start == end)
            continue;
        const int closing = p[start] == '<' && end - start > 1 && p[start + 1] == '/';
        const int opening = p[start] == '<' && !closing && p[start + 1] != '?'
            && p[start + 1] != '!' && !(end - start > 1 && p[end - 2] == '/');
        if (closing && depth > 0)
            --depth;
        printf("    %*s%.*s\n", depth * 4, "", (int)(end - start), (const char*)p + start);
        if (opening)
            ++depth;
    }
}

static void printPayload(const char* head, const void* data, uint32_t size)
{
    char text[TEXT_MAX + 8];
    /* One piece, even while the core's own thread prints. */
    flockfile(stdout);
    if (isXml(data, size)) {
        printf("%s, XML:\n", head);
        printXml(data, size);
    } else if (isText(data, size)) {
        oneLine(data, size, text, sizeof text);
        printf("%s: %s\n", head, text);
    } else {
        printf("%s\n", head);
    }
    fflush(stdout);
    funlockfile(stdout);
}

ORV_ENTRY Load(void* rq, void* rs)
{
    (void)rq;
    PluginInfo* info = rs;
    info->id = MONITOR_ID;
    /* Every class bit, every type; masks[5] also makes it close first. */
    for (int k = 0; k < ORV_CLASS_COUNT; ++k)
        info->masks[k] = 0xFFFFFFFFu;
    info->takesWrites = 1;
    printf("monitor: loaded, ID 0x%08X; showing 1 video frame in %d\n", MONITOR_ID, FRAME_EVERY);
    fflush(stdout);
    return 0;
}

ORV_ENTRY Write(void* rq, void* rs)
{
    const DeliveryBlock* m = rq;
    (void)rs; /* retain stays 0: nothing is kept */
    atomic_fetch_add(&messages, 1);

    const int frame = ORV_IS_VIDEO_FRAME(m->flags, m->type);
    if (frame) {
        unsigned long f = atomic_fetch_add(&frames, 1) + 1;
        if (f % FRAME_EVERY != 1)
            return 0;
        printf("monitor: frame #%lu from 0x%08X flags 0x%08X type 0x%08X size %u %s\n",
               f, (unsigned)m->source, (unsigned)m->flags, (unsigned)m->type,
               (unsigned)m->dataSize,
               ORV_IS_KEY_FRAME(m->details) ? "key" : "delta");
        fflush(stdout);
        return 0;
    }

    char head[128];
    snprintf(head, sizeof head, "monitor: from 0x%08X%s flags 0x%08X type 0x%08X size %u",
             (unsigned)m->source, m->source == ORV_CORE_ID ? " (core)" : "",
             (unsigned)m->flags, (unsigned)m->type, (unsigned)m->dataSize);
    printPayload(head, m->data, m->dataSize);
    return 0;
}

ORV_ENTRY IOCTL(void* rq, void* rs)
{
    const NoticeBlock* notice = rq;
    (void)rs;
    if (notice->code != IoctlNotifyOthers && notice->code != IoctlNotifyAll)
        return 0;
    atomic_fetch_add(&messages, 1);
    /* A notice carries only its payload: no source, flags or type. */
    char head[96];
    snprintf(head, sizeof head, "monitor: notice (IOCTL code %u) size %u",
             (unsigned)notice->code, (unsigned)notice->payload.dataSize);
    printPayload(head, notice->payload.data, notice->payload.dataSize);
    return 0;
}

ORV_ENTRY Close(void* rq, void* rs)
{
    (void)rq;
    (void)rs;
    printf("monitor: saw %lu messages, %lu of them video frames\n",
           atomic_load(&messages), atomic_load(&frames));
    fflush(stdout);
    return 0;
}
