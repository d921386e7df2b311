/*
 * Relays one MQTT connection at a time between a client and the loopback broker, buffering each
 * direction and splitting it into whole packets so it can look inside them. When the client sends
 * a QoS 2 PUBLISH whose topic contains topicPart, its packet ID is noted. Once the broker's PUBREC
 * for such an ID has been forwarded, the relay sets `done` and closes both sides. After that
 * nothing is watched, so later connections pass whole. The destructor sets `stopping`, which the
 * thread sees within one 100 ms poll, and joins it.
 */
#include "support/mqtt_cut.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// Splits whole MQTT packets off the front of `buffer`: (first byte,
// whole packet); false while the next one is incomplete.
bool nextPacket(std::vector<uint8_t>& buffer, std::vector<uint8_t>& packet)
{
    // The remaining length is base-128 from byte 1 on, low seven bits first, with the top bit
    // marking another byte; at most four bytes are read. Example: 0x30 0x82 0x01 gives 2 + (1 <<
    // 7) = 130 and ends at index 2, so the whole packet is 2 + 1 + 130 = 133 bytes.
    size_t length = 0, at = 1;
    for (int shift = 0;; shift += 7, ++at) {
        if (at >= buffer.size() || shift > 21)
            return false;
        length |= static_cast<size_t>(buffer[at] & 0x7F) << shift;
        if ((buffer[at] & 0x80) == 0)
            break;
    }
    const size_t whole = at + 1 + length;
    if (buffer.size() < whole)
        return false;
    packet.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(whole));
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(whole));
    return true;
}

// Gives the fixed-header size of a packet that nextPacket returned whole, so the scan stays inside
// it.
size_t headSize(const std::vector<uint8_t>& packet)
{
    size_t at = 1;
    while (packet[at] & 0x80)
        ++at;
    return at + 1;
}

bool sendAll(int fd, const std::vector<uint8_t>& bytes)
{
    for (size_t sent = 0; sent < bytes.size();) {
        // MSG_NOSIGNAL turns a closed peer into an error return, rather than a SIGPIPE that would
        // end the test program.
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

MqttCut::MqttCut(int brokerPort, std::string topicPart) : brokerPort(brokerPort), topicPart(std::move(topicPart))
{
    listener = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port lets the kernel pick a free one, which getsockname reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || listen(listener, 4) != 0
        || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen for the relay");
    listenPort = ntohs(address.sin_port);
    thread = std::thread([this] { run(); });
}

MqttCut::~MqttCut()
{
    stopping = true;
    thread.join();
    close(listener);
}

void MqttCut::run()
{
    while (!stopping) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        const int client = accept(listener, nullptr, nullptr);
        if (client >= 0) {
            relay(client);
            close(client);
        }
    }
}

void MqttCut::relay(int client)
{
    const int broker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(brokerPort));
    if (broker < 0 || connect(broker, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (broker >= 0)
            close(broker);
        return;
    }
    std::vector<uint8_t> up, down, packet;
    std::set<unsigned> watched;  // packet IDs of the QoS 2 publishes under topicPart
    bool open = true, cutHere = false;
    while (open && !stopping) {
        pollfd p[2] = {{client, POLLIN, 0}, {broker, POLLIN, 0}};
        if (poll(p, 2, 100) <= 0)
            continue;
        uint8_t chunk[65536];
        for (int side = 0; side < 2 && open; ++side) {
            if ((p[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            const ssize_t n = recv(p[side].fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                open = false;
                break;
            }
            std::vector<uint8_t>& buffer = side == 0 ? up : down;
            buffer.insert(buffer.end(), chunk, chunk + n);
            while (open && nextPacket(buffer, packet)) {
                const int type = packet[0] >> 4;
                const size_t h = headSize(packet);
                // Type 3 is PUBLISH, and bits 1 and 2 of the first byte hold its QoS. The variable
                // header starts with a two-byte big-endian topic length, and for QoS 2 the packet
                // ID follows the topic.
                if (side == 0 && !done && type == 3 && ((packet[0] >> 1) & 3) == 2 && packet.size() >= h + 2) {
                    const size_t topicSize = packet[h] << 8 | packet[h + 1];
                    if (packet.size() >= h + 2 + topicSize + 2) {
                        const std::string topic(packet.begin() + h + 2, packet.begin() + h + 2 + topicSize);
                        if (topic.find(topicPart) != std::string::npos)
                            watched.insert(packet[h + 2 + topicSize] << 8 | packet[h + 3 + topicSize]);
                    }
                }
                // Forwarding comes before the PUBREC check, so the client gets the receipt.
                // Clearing `open` then keeps the client's PUBREL from ever reaching the broker.
                open = sendAll(side == 0 ? broker : client, packet);
                if (side == 1 && !done && type == 5 && packet.size() >= h + 2
                    && watched.count(packet[h] << 8 | packet[h + 1]) != 0) {
                    // The receipt is passed on; the release it answers is not.
                    done = cutHere = true;
                    open = false;
                }
            }
        }
    }
    close(broker);
    // Half-closing lets the client read everything already sent and then see end of stream. The
    // drain then waits up to 100 polls of 100 ms for the client to close its side.
    if (cutHere) {
        // Let the client read what it was sent, then see the end.
        shutdown(client, SHUT_WR);
        uint8_t chunk[4096];
        for (int i = 0; i < 100; ++i) {
            pollfd p{client, POLLIN, 0};
            if (poll(&p, 1, 100) > 0 && recv(client, chunk, sizeof chunk, 0) <= 0)
                break;
        }
    }
}
