/*
 * reader.c - the request-flood benchmark's reading plugin.
 *
 * Serves bus requests of class bit 1 through Read, each on a call thread of
 * its own: it checks that the request's payload copy is there, sleeps for
 * the board's readDelayMs and counts the Read as served. Reads without a
 * request (the start-up Read) are only counted. It takes no writes and
 * never posts.
 *
 * The benchmark copies this file once per reader into a plugins/ folder.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <time.h>

#include "orvplugin.h"
#include "bench_board.h"

static BenchBoard* board;

ORV_ENTRY Load(void* rq, void* rs)
{
    (void)rq;
    PluginInfo* info = rs;
    board = dlsym(RTLD_DEFAULT, ORV_BENCH_BOARD_SYMBOL);
    if (board == NULL) {
        fprintf(stderr, "reader: no benchmark board in this process\n");
        info->error = 1;
        return 1;
    }
    const uint32_t index = __atomic_fetch_add(&board->claimed, 1, __ATOMIC_RELAXED);
    if (index >= BENCH_MAX_PLUGINS) {
        fprintf(stderr, "reader: more than %d benchmark plugins\n", BENCH_MAX_PLUGINS);
        info->error = 1;
        return 1;
    }
    info->id = BENCH_PLUGIN_ID + index;
    info->masks[1] = 0xFFFFFFFFu;
    info->takesReads = 1;
    return 0;
}

ORV_ENTRY Read(void* rq, void* rs)
{
    const ReadRequest* request = rq;
    (void)rs;
    if (request->requestId == 0) {
        __atomic_fetch_add(&board->startupReads, 1, __ATOMIC_RELAXED);
        return 0;
    }
    __atomic_fetch_add(&board->readsStarted, 1, __ATOMIC_RELAXED);
    if (request->data == NULL || request->dataSize == 0)
        __atomic_fetch_add(&board->readFaults, 1, __ATOMIC_RELAXED);
    const uint32_t delay = __atomic_load_n(&board->readDelayMs, __ATOMIC_RELAXED);
    struct timespec left = {(time_t)(delay / 1000), (long)(delay % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    __atomic_fetch_add(&board->readsServed, 1, __ATOMIC_RELEASE);
    return 0;
}
