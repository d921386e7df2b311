// A loopback TCP relay between one MQTT client and a broker that cuts the
// link once at a chosen moment of a QoS 2 exchange: after it passed on the
// broker's receipt (PUBREC) of the first message published under a topic
// holding `topicPart`, it keeps the client's release (PUBREL) from the
// broker and closes both sides. A clean-session broker then drops the
// message with the session, as a broker killed at that moment would lose
// it. Later connections are relayed whole. A thread of its own serves one
// connection at a time; the destructor ends it.
#pragma once

#include <atomic>
#include <string>
#include <thread>

class MqttCut {
public:
    MqttCut(int brokerPort, std::string topicPart);
    ~MqttCut();
    MqttCut(const MqttCut&) = delete;
    MqttCut& operator=(const MqttCut&) = delete;

    int port() const { return listenPort; }
    // True once the link was cut.
    bool cut() const { return done.load(); }

private:
    void run();
    // Relays one connection; returns when either side closed it.
    void relay(int client);

    const int brokerPort;
    const std::string topicPart;
    int listener = -1;
    int listenPort = 0;
    std::atomic<bool> stopping{false}, done{false};
    std::thread thread;
};
