// Bus throughput: T threads post N messages each with a payload of S bytes
// into a started core (no plugins), and the core's stop drains them all.
// Prints one line of figures; exits non-zero if any post was refused.
//
//   build/x86_64/bench/post_dispatch [threads] [messages per thread] [bytes]
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <wx/init.h>

#include "core/core.h"
#include "core/core_callback.h"

int main(int argc, char** argv)
{
    // atoi gives 0 for text that is not a number. Defaults are 2 threads, 200000 messages and 1024
    // bytes.
    const int threads = argc > 1 ? std::atoi(argv[1]) : 2;
    const int perThread = argc > 2 ? std::atoi(argv[2]) : 200000;
    const int bytes = argc > 3 ? std::atoi(argv[3]) : 1024;

    wxInitializer framework;
    // mkdtemp rewrites the XXXXXX in place, which is why a writable char array is used. The
    // plugins folder stays empty, so the core loads no plugins.
    char dir[] = "/tmp/orvbench.XXXXXX";
    if (!framework.IsOk() || mkdtemp(dir) == nullptr
        || mkdir((std::string(dir) + "/plugins").c_str(), 0755) != 0) {
        std::fprintf(stderr, "set-up failed\n");
        return 1;
    }
    Core core(wxFileName(std::string(dir) + "/orvserver"));
    // The result of start() is not checked here.
    core.start();

    std::atomic<long> refused{0};
    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&, t] {
            // Each thread owns one payload filled with 'x' and reuses it for every post.
            std::vector<char> payload(bytes, 'x');
            BusMessage message;
            std::memset(&message, 0, sizeof message);
            message.header = {sizeof(BusMessage), 1};
            // Each thread posts under its own source: thread 0 uses 0x1000, thread 1 uses 0x1001.
            message.source = 0x1000 + t;
            message.flags = 0x02;
            message.data = payload.data();
            message.dataSize = bytes;
            for (int i = 0; i < perThread; ++i) {
                PostResult result{{sizeof(PostResult), 1}, 0};
                // The return code is ignored; only result.result decides whether a post counts as
                // refused.
                CoreCallback(&message, &result);
                if (result.result != PostAccepted)
                    ++refused;
            }
        });
    }
    for (auto& poster : posters)
        poster.join();
    // This time is taken once every poster has finished, so it covers posting only.
    const auto posted = std::chrono::steady_clock::now();
    // stop() is timed as well, because it drains everything still queued.
    core.stop();
    const auto drained = std::chrono::steady_clock::now();
    rmdir((std::string(dir) + "/plugins").c_str());
    rmdir(dir);

    using ms = std::chrono::duration<double, std::milli>;
    const double total = threads * double(perThread);
    // The rate covers posting and draining together. For example, 2 threads of 200000 messages
    // make 400000, and if drained is 800 ms after begin, that prints 500000 messages/s.
    const double seconds = ms(drained - begin).count() / 1000;
    std::printf("post_dispatch: %d threads x %d messages of %d bytes: posted in %.0f ms, "
                "delivered in %.0f ms, %.0f messages/s, %ld refused\n",
                threads, perThread, bytes, ms(posted - begin).count(),
                ms(drained - begin).count(), total / seconds, refused.load());
    // The exit code is non-zero as soon as any post was refused.
    return refused.load() == 0 ? 0 : 1;
}
