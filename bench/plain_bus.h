// PlainBus: the plain bus a developer would write first, as a peer: a deque
// of message records under one mutex, a condition variable, and one
// dispatch thread that takes one record at a time and calls every
// receiver. Posting copies the payload once with malloc (tcmalloc in the
// shipped builds, as for orvserver) and the dispatch thread frees it after
// the last receiver. A dispatch thread per run, started and joined outside
// the timed span.
#pragma once

#include "bench_run.h"
#include "peer_receivers.h"

class PlainBus : public BenchBus {
public:
    PlainBus(BenchBoard& board, const PeerReceivers& receivers) : board(board), receivers(receivers) {}
    std::string name() const override { return "plain bus"; }
    RunResult run(const RunPlan& plan) override;

private:
    BenchBoard& board;
    const PeerReceivers& receivers;
};
