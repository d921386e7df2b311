/*
 * receiver.c - the benchmark's receiving plugin.
 *
 * Takes every message of class bit 1 through Write on the dispatch thread.
 * The benchmark's own messages (type BENCH_TYPE) go to its slot on the
 * program's board, which checks the payload, counts the message and records
 * its latency (bench_board.h); anything else (the core's own messages) is
 * only counted. It never keeps a payload and never posts.
 *
 * The benchmark copies this file once per receiver into a plugins/ folder:
 * each copy is a library of its own with its own slot and ID.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>

#include "orvplugin.h"
#include "bench_board.h"

static BenchSlot* slot;

ORV_ENTRY Load(void* rq, void* rs)
{
    (void)rq;
    PluginInfo* info = rs;
    BenchBoard* board = dlsym(RTLD_DEFAULT, ORV_BENCH_BOARD_SYMBOL);
    if (board == NULL) {
        fprintf(stderr, "receiver: no benchmark board in this process\n");
        info->error = 1;
        return 1;
    }
    const uint32_t index = __atomic_fetch_add(&board->claimed, 1, __ATOMIC_RELAXED);
    if (index >= BENCH_MAX_PLUGINS) {
        fprintf(stderr, "receiver: more than %d benchmark plugins\n", BENCH_MAX_PLUGINS);
        info->error = 1;
        return 1;
    }
    slot = &board->slots[index];
    info->id = BENCH_PLUGIN_ID + index;
    info->masks[1] = 0xFFFFFFFFu;
    info->takesWrites = 1;
    return 0;
}

ORV_ENTRY Write(void* rq, void* rs)
{
    const DeliveryBlock* m = rq;
    (void)rs; /* retain stays 0 */
    if (BENCH_IS_OWN(m->type))
        benchReceive(slot, m->data, m->dataSize, m->details);
    else
        benchCountOther(slot);
    return 0;
}
