/*
 * bystander.c - a plugin that is loaded and takes nothing the benchmark
 * posts: it takes writes, but only of class bit 3, which no benchmark
 * message carries. The growth rows load many copies beside the receivers
 * to show what plugins that match nothing cost the dispatch of a message.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>

#include "orvplugin.h"
#include "bench_board.h"

ORV_ENTRY Load(void* rq, void* rs)
{
    (void)rq;
    PluginInfo* info = rs;
    BenchBoard* board = dlsym(RTLD_DEFAULT, ORV_BENCH_BOARD_SYMBOL);
    if (board == NULL) {
        fprintf(stderr, "bystander: no benchmark board in this process\n");
        info->error = 1;
        return 1;
    }
    info->id = BENCH_IDLE_ID + __atomic_fetch_add(&board->idleClaimed, 1, __ATOMIC_RELAXED);
    info->masks[3] = 0xFFFFFFFFu;
    info->takesWrites = 1;
    return 0;
}

ORV_ENTRY Write(void* rq, void* rs)
{
    (void)rq;
    (void)rs;
    return 0;
}
