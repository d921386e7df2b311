// SystemdNotify: the service manager's notify protocol, spoken by the
// service run (--service) when the manager hands it a socket: datagrams of
// "NAME=value" lines to the unix socket that NOTIFY_SOCKET names (a path,
// or "@name" for the abstract namespace).
//
//   READY=1      the core has started and its plugins are open
//   STATUS=...   a line for the operator (plugins loaded, throttling)
//   STOPPING=1   the stop has begun
//   WATCHDOG=1   the core is alive; due every half of WATCHDOG_USEC (when
//                WATCHDOG_PID is unset or names this process)
//
// Created on the main thread before any other thread runs: it takes the
// three variables out of the environment, so that programs that plugins
// start do not speak to the manager in the server's name. Without
// NOTIFY_SOCKET every call does nothing. Sends never block and never
// raise SIGPIPE; a send that fails is dropped (the manager then acts on
// what it missed: a start or watchdog timeout). Any thread.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <string>

#include "supervision/service_watch.h"

class SystemdNotify final : public ServiceWatch {
public:
    SystemdNotify();
    ~SystemdNotify();
    SystemdNotify(const SystemdNotify&) = delete;
    SystemdNotify& operator=(const SystemdNotify&) = delete;

    void ready();
    void stopping();

    std::chrono::milliseconds aliveInterval() const override { return interval; }
    void alive() override;
    void status(const char* text) override;

private:
    void send(const std::string& text);

    int fd = -1;
    sockaddr_un address{};
    socklen_t addressLength = 0;
    std::chrono::milliseconds interval{0};
};
