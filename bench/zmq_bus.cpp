/*
 * Runs a benchmark over ZeroMQ inproc: run() starts a thread that binds a SUB socket and hands
 * each received record to the receivers, while runPosters gets one PUB port per poster from the
 * factory lambda. Each new port sends probe records until the SUB thread marks that poster as
 * seen, so measured messages flow only after the subscription has arrived. A PubPort frames each
 * message as the BusMessage bytes followed by its payload. The SUB thread ends after plan.messages
 * non-probe records, on stopSub, or on a receive error.
 */
#include "zmq_bus.h"

#include <zmq.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>
#include <vector>


namespace {

// Reads the calling thread's last ZeroMQ error, so it must be called right after the failing call.
std::string zmqError(const char* what)
{
    return std::string(what) + ": " + zmq_strerror(zmq_errno());
}

class PubPort : public PostPort {
public:
    PubPort(void* socket) : socket(socket) {}
    ~PubPort() override
    {
        // Zero linger drops unsent messages on close, so zmq_ctx_term in ~ZmqBus does not wait on
        // them.
        int linger = 0;
        zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
        zmq_close(socket);
    }

    bool post(const BusMessage& message, std::string& error) override
    {
        zmq_msg_t frame;
        // The frame is the record followed by the payload, e.g. dataSize 100 gives
        // sizeof(BusMessage) + 100 bytes.
        if (zmq_msg_init_size(&frame, sizeof(BusMessage) + message.dataSize) != 0) {
            error = zmqError("zmq_msg_init_size");
            return false;
        }
        uint8_t* bytes = static_cast<uint8_t*>(zmq_msg_data(&frame));
        std::memcpy(bytes, &message, sizeof(BusMessage));
        if (message.dataSize != 0)
            std::memcpy(bytes + sizeof(BusMessage), message.data, message.dataSize);
        // On success ZeroMQ owns the frame, so it is closed only on failure; EINTR just retries
        // the send.
        while (zmq_msg_send(&frame, socket, 0) < 0) {
            if (zmq_errno() == EINTR)
                continue;
            error = zmqError("zmq_msg_send");
            zmq_msg_close(&frame);
            return false;
        }
        return true;
    }

private:
    void* socket;
};

bool setOption(void* socket, int option, int value, std::string& error)
{
    if (zmq_setsockopt(socket, option, &value, sizeof value) == 0)
        return true;
    error = zmqError("zmq_setsockopt");
    return false;
}

}  // namespace

ZmqBus::ZmqBus(BenchBoard& board, const PeerReceivers& receivers) : board(board), receivers(receivers)
{
    context = zmq_ctx_new();
    if (context == nullptr)
        contextError = zmqError("zmq_ctx_new");
}

ZmqBus::~ZmqBus()
{
    if (context != nullptr)
        zmq_ctx_term(context);
}

RunResult ZmqBus::run(const RunPlan& plan)
{
    RunResult failed;
    if (context == nullptr) {
        failed.error = contextError;
        return failed;
    }
    // The loaded receivers must match the workload's count, otherwise deliveries would not line up
    // with the plan.
    if (receivers.count() != plan.workload.receivers) {
        failed.error = std::to_string(receivers.count()) + " receivers loaded, not "
            + std::to_string(plan.workload.receivers);
        return failed;
    }
    // The run counter gives each run's SUB socket its own endpoint name.
    const std::string endpoint = "inproc://orvbench-" + std::to_string(++runs);
    const int posters = plan.workload.posters;

    // Which posters' probes the SUB thread has seen.
    std::vector<std::atomic<bool>> probed(posters);
    // Every flag is cleared before the SUB thread can read it.
    for (auto& seen : probed)
        seen = false;
    std::atomic<bool> stopSub{false};
    std::promise<std::string> bound;
    std::future<std::string> subReady = bound.get_future();
    std::string subError;

    std::thread sub([&] {
        void* socket = zmq_socket(context, ZMQ_SUB);
        std::string error;
        if (socket == nullptr) {
            bound.set_value(zmqError("zmq_socket"));
            return;
        }
        // RCVHWM 0 lifts the receive limit; the 100 ms RCVTIMEO makes recv return EAGAIN so the
        // loop keeps rechecking stopSub.
        if (!setOption(socket, ZMQ_RCVHWM, 0, error) || !setOption(socket, ZMQ_RCVTIMEO, 100, error)
            || zmq_setsockopt(socket, ZMQ_SUBSCRIBE, "", 0) != 0
            || zmq_bind(socket, endpoint.c_str()) != 0) {
            bound.set_value(error.empty() ? zmqError("zmq_bind") : error);
            zmq_close(socket);
            return;
        }
        // An empty string tells run() the socket is bound.
        bound.set_value(std::string());
        uint32_t expected = plan.messages;
        BusMessage record;
        while (expected > 0 && !stopSub) {
            zmq_msg_t frame;
            zmq_msg_init(&frame);
            if (zmq_msg_recv(&frame, socket, 0) < 0) {
                const int e = zmq_errno();
                zmq_msg_close(&frame);
                if (e == EAGAIN || e == EINTR)
                    continue;
                subError = zmqError("zmq_msg_recv");
                break;
            }
            const uint8_t* bytes = static_cast<const uint8_t*>(zmq_msg_data(&frame));
            if (zmq_msg_size(&frame) < sizeof(BusMessage)) {
                subError = "a message shorter than its record";
                zmq_msg_close(&frame);
                break;
            }
            std::memcpy(&record, bytes, sizeof record);
            if (record.type == BENCH_PROBE_TYPE) {
                // Unsigned subtraction: a source below BENCH_SOURCE wraps to a large value and
                // fails the size check.
                const uint32_t poster = record.source - BENCH_SOURCE;
                if (poster < probed.size())
                    probed[poster] = true;
            } else {
                // The payload pointer points into the frame and is valid only until the frame is
                // closed below.
                receivers.deliver(record, bytes + sizeof(BusMessage));
                --expected;
            }
            zmq_msg_close(&frame);
        }
        int linger = 0;
        zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
        zmq_close(socket);
    });

    // Blocks until the SUB thread has bound or failed; on failure the thread has already returned,
    // so join is quick.
    const std::string bindError = subReady.get();
    if (!bindError.empty()) {
        sub.join();
        failed.error = bindError;
        return failed;
    }

    RunResult result = runPosters(board, plan, [&](int poster, std::string& error) {
        std::unique_ptr<PostPort> none;
        void* socket = zmq_socket(context, ZMQ_PUB);
        if (socket == nullptr) {
            error = zmqError("zmq_socket");
            return none;
        }
        // Wrapping the socket first means every early return below closes it through ~PubPort.
        std::unique_ptr<PostPort> port(new PubPort(socket));
        if (!setOption(socket, ZMQ_SNDHWM, 0, error))
            return none;
        if (zmq_connect(socket, endpoint.c_str()) != 0) {
            error = zmqError("zmq_connect");
            return none;
        }
        BusMessage probe;
        std::memset(&probe, 0, sizeof probe);
        probe.header = {uint32_t(sizeof(BusMessage)), 1};
        probe.source = BENCH_SOURCE + uint32_t(poster);
        probe.type = BENCH_PROBE_TYPE;
        // Up to 10000 tries with a 1 ms sleep each, about 10 s.
        for (int tries = 0; !probed[poster]; ++tries) {
            if (tries == 10000) {
                error = "the SUB socket saw no probe in 10 s";
                return none;
            }
            if (!port->post(probe, error))
                return none;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return port;
    });
    // Stops the SUB thread if it is still short of plan.messages; it notices within one receive
    // timeout.
    stopSub = true;
    sub.join();
    // A poster's error wins; the SUB thread's error is reported only when the posters had none.
    if (result.error.empty() && !subError.empty())
        result.error = subError;
    return result;
}
