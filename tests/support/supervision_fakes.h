// Stand-ins for the supervision's seams and for the bus, so that tests
// drive clock jumps, over-limit samples and the memory-limit table
// deterministically and see exactly what the core posts.
//
// The fakes are called on the scheduler thread and inspected from the test
// thread: each guards its own state.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bus/message_poster.h"
#include "orvplugin.h"
#include "supervision/seams.h"
#include "supervision/service_watch.h"

// Readings from a script; once it is used up, the last one again and again
// (so nothing more happens: no jump, no new second). Without a steady
// script the steady clock reads as the wall clock: a clock nobody sets.
class ScriptedClock final : public Clock {
public:
    explicit ScriptedClock(std::vector<int64_t> wall, std::vector<int64_t> steady = {})
        : wall(std::move(wall)), steady(steady.empty() ? this->wall : std::move(steady)) {}

    ClockReading now() override
    {
        std::lock_guard<std::mutex> guard(lock);
        const size_t at = calls < wall.size() ? calls : wall.size() - 1;
        ++calls;
        return {wall[at], steady[std::min(at, steady.size() - 1)]};
    }
    // How often the clock was read: more than the script's length once every
    // scripted pass has completed.
    size_t readings()
    {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
    size_t length() const { return wall.size(); }

private:
    std::mutex lock;
    const std::vector<int64_t> wall;
    const std::vector<int64_t> steady;
    size_t calls = 0;
};

// Fixed answers of sysinfo and uname; nullopt makes the call fail.
class FixedMachine final : public MachineFacts {
public:
    FixedMachine(std::optional<uint64_t> total, std::optional<std::string> machine)
        : total(total), machine(std::move(machine)) {}

    bool totalMemory(uint64_t* bytes) override
    {
        if (!total)
            return false;
        *bytes = *total;
        return true;
    }
    bool machineName(std::string* name) override
    {
        if (!machine)
            return false;
        *name = *machine;
        return true;
    }

private:
    const std::optional<uint64_t> total;
    const std::optional<std::string> machine;
};

// Heap sizes from a script, the last one repeated; nullopt: the allocator
// does not answer. Counts the samples asked for.
class ScriptedHeap final : public HeapSample {
public:
    explicit ScriptedHeap(std::vector<std::optional<size_t>> script) : script(std::move(script)) {}

    bool allocatedBytes(size_t* bytes) override
    {
        std::lock_guard<std::mutex> guard(lock);
        const size_t at = calls < script.size() ? calls : script.size() - 1;
        ++calls;
        if (!script[at])
            return false;
        *bytes = *script[at];
        return true;
    }
    size_t samples()
    {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }

private:
    std::mutex lock;
    const std::vector<std::optional<size_t>> script;
    size_t calls = 0;
};

// A service manager that keeps what it is told: the alive calls counted,
// the status lines in order.
class RecordingServiceWatch final : public ServiceWatch {
public:
    explicit RecordingServiceWatch(std::chrono::milliseconds interval) : interval(interval) {}

    std::chrono::milliseconds aliveInterval() const override { return interval; }
    void alive() override
    {
        std::lock_guard<std::mutex> guard(lock);
        ++alives;
    }
    void status(const char* text) override
    {
        std::lock_guard<std::mutex> guard(lock);
        lines.push_back(text);
    }
    size_t aliveCalls()
    {
        std::lock_guard<std::mutex> guard(lock);
        return alives;
    }
    std::vector<std::string> statusLines()
    {
        std::lock_guard<std::mutex> guard(lock);
        return lines;
    }

private:
    const std::chrono::milliseconds interval;
    std::mutex lock;
    size_t alives = 0;
    std::vector<std::string> lines;
};

// One post as the poster handed it over.
struct PostedMessage {
    BusMessage message;     // data is not to be followed: see text
    std::string text;       // the payload's dataSize bytes
};

// A MessagePoster that keeps what it is given and accepts everything.
class RecordingPoster final : public MessagePoster {
public:
    int32_t post(const BusMessage* message, PostResult* response) override
    {
        PostedMessage posted{*message, {}};
        if (message->data != nullptr)
            posted.text.assign(static_cast<const char*>(message->data), message->dataSize);
        {
            std::lock_guard<std::mutex> guard(lock);
            posts.push_back(posted);
        }
        response->result = PostAccepted;
        return 0;
    }
    std::vector<PostedMessage> all()
    {
        std::lock_guard<std::mutex> guard(lock);
        return posts;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(lock);
        posts.clear();
    }

private:
    std::mutex lock;
    std::vector<PostedMessage> posts;
};

// The core's two kinds of message as "text: ..." (flags 64, type 0x1000002)
// or "doc F: ..." (type 0x1000010, flags F), so that a test compares whole
// sequences; anything else in the fields a core message must carry
// (source 0x80000000, request 0, zero details, a header of {size, 1})
// comes out as "bad message".
std::string describeCoreMessage(const BusMessage& message, const std::string& text);
