// ZmqBus: ZeroMQ (Debian's libzmq) over inproc as a peer. One PUB socket
// per poster thread, one SUB socket whose thread calls the receivers. A
// message is one ZeroMQ message holding the record and the payload: the one
// copy that posting makes. High-water marks are off; the run's window
// bounds what is in flight, as for the other buses (a PUB socket would
// otherwise drop at its mark). Built only where libzmq is found.
//
// Per run, outside the timed span: the SUB thread binds, each poster
// connects and sends probes until the SUB thread has seen one, so that no
// measured message meets a subscription still on its way.
#pragma once

#include "bench_run.h"
#include "peer_receivers.h"

class ZmqBus : public BenchBus {
public:
    ZmqBus(BenchBoard& board, const PeerReceivers& receivers);
    ~ZmqBus() override;
    ZmqBus(const ZmqBus&) = delete;
    ZmqBus& operator=(const ZmqBus&) = delete;

    std::string name() const override { return "ZeroMQ"; }
    RunResult run(const RunPlan& plan) override;
    // Empty when the context was made.
    const std::string& error() const { return contextError; }

private:
    BenchBoard& board;
    const PeerReceivers& receivers;
    void* context = nullptr;
    std::string contextError;
    unsigned runs = 0;
};
