/*
 * Runs the status HTTP server on libmicrohttpd. start binds the socket, takes one sample, starts
 * the daemon and then a sampler thread that reads the core's statistics once a second. Each sample
 * renders the metrics and JSON texts outside the lock and swaps them in under it, then feeds the
 * history. Request handlers only copy those texts under the same lock, so no request calls into
 * the core. stop, which the destructor also runs, stops the daemon and joins the sampler.
 */
#include "status_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <microhttpd.h>

#include "assets.h"
#include "renderings.h"

namespace {

constexpr unsigned connectionTimeoutSeconds = 10;
constexpr size_t requestMemory = 16 * 1024;  // headers and all of a request
const char* const realm = "orvserver";

// Adapts libmicrohttpd's callback: cls is the StatusServer passed to MHD_start_daemon, and the
// upload-data and per-connection arguments are not used.
MHD_Result handler(void* cls, MHD_Connection* connection, const char* url, const char* method,
                   const char*, const char*, size_t*, void**)
{
    return static_cast<StatusServer*>(cls)->answer(connection, url, method) == MHD_YES
        ? MHD_YES : MHD_NO;
}

MHD_Result reply(MHD_Connection* connection, unsigned status, const char* type,
                 const void* data, size_t size, bool copy, bool noStore)
{
    // With copy false the buffer is handed over as persistent, so it must outlive the response, as
    // the built-in assets do. With copy true the caller's string may be released right after this
    // call.
    MHD_Response* response = MHD_create_response_from_buffer(
        size, const_cast<void*>(data), copy ? MHD_RESPMEM_MUST_COPY : MHD_RESPMEM_PERSISTENT);
    if (response == nullptr)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL,
                            noStore ? "no-store" : "max-age=3600");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result replyText(MHD_Connection* connection, unsigned status, const std::string& text)
{
    return reply(connection, status, "text/plain; charset=utf-8", text.data(), text.size(), true,
                 true);
}

// Compares without stopping at the first difference.
bool sameSecret(const std::string& given, const std::string& expected)
{
    // A length mismatch marks a difference before the loop, and the loop still runs over all of
    // given. The index wraps modulo expected.size() + 1, so it never reaches past the position of
    // expected's terminating null.
    unsigned char differ = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < given.size(); ++i)
        differ |= static_cast<unsigned char>(given[i] ^ expected[i % (expected.size() + 1)]);
    return differ == 0;
}

}  // namespace

StatusServer::StatusServer(const StatusConfig& config, OrvReadStatistics read)
    : config(config), read(read)
{
}

StatusServer::~StatusServer()
{
    // stop joins the sampler, which writes to scratch, before scratch is freed.
    stop();
    std::free(scratch);
}

bool StatusServer::start(std::string& error)
{
    // scratch is zeroed heap memory reused for every sample. This first sample runs on the
    // caller's thread before the sampler exists, so the two never use scratch at once.
    scratch = static_cast<OrvStats*>(std::calloc(1, sizeof(OrvStats)));
    if (scratch == nullptr) {
        error = "no memory";
        return false;
    }
    // The first look before the first client: /metrics answers at once.
    sample();

    // The socket is made here, so that a port in use is told as such.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(config.port));
    // readStatusConfig accepts only addresses that inet_pton parses, so a config it produced
    // converts here.
    inet_pton(AF_INET, config.address.c_str(), &address.sin_addr);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
        || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || listen(fd, 32) != 0) {
        error = "cannot listen on " + config.listen() + ": " + std::strerror(errno);
        if (fd >= 0)
            close(fd);
        return false;
    }
    // The port argument is 0 because the daemon is given the socket that is already listening; the
    // connection limit, idle timeout and per-connection memory bound come from config and the
    // constants above.
    daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD, 0, nullptr, nullptr, &handler, this,
        MHD_OPTION_LISTEN_SOCKET, fd,
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(config.maxConnections),
        MHD_OPTION_CONNECTION_TIMEOUT, connectionTimeoutSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, requestMemory,
        MHD_OPTION_END);
    if (daemon == nullptr) {
        error = "cannot start the HTTP server on " + config.listen();
        close(fd);
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        // Cleared under the lock before the sampler starts, because sampleLoop exits at once while
        // stopping is true.
        stopping = false;
    }
    try {
        sampler = std::thread(&StatusServer::sampleLoop, this);
    } catch (const std::exception&) {
        MHD_stop_daemon(daemon);
        daemon = nullptr;
        error = "no thread for the sampler";
        return false;
    }
    return true;
}

void StatusServer::stop()
{
    if (daemon != nullptr) {
        MHD_stop_daemon(daemon);  // closes the connections and the socket
        daemon = nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    wake.notify_all();
    if (sampler.joinable())
        sampler.join();
}

void StatusServer::sampleLoop()
{
    std::unique_lock<std::mutex> guard(lock);
    // Each deadline is one second after the previous one, not after the last sample, so a slow
    // sample is followed by shorter waits rather than shifting every later sample. wait_until
    // returns true only once stopping is set.
    auto next = std::chrono::steady_clock::now();
    while (!stopping) {
        next += std::chrono::seconds(1);
        if (wake.wait_until(guard, next, [&] { return stopping; }))
            break;
        // The lock is released around sample() because sample() takes the same non-recursive mutex
        // itself.
        guard.unlock();
        sample();
        guard.lock();
    }
}

void StatusServer::sample()
{
    // scratch is zeroed and stamped with this build's size and version on every call, so the
    // reader fills a known layout. On a non-zero return, the previous texts and the history stay
    // as they were.
    std::memset(scratch, 0, sizeof *scratch);
    scratch->header = {sizeof(OrvStats), ORV_STATS_VERSION};
    if (read(scratch) != 0)
        return;
    std::string text = renderMetrics(*scratch);
    std::string json = renderStatusJson(*scratch);
    std::lock_guard<std::mutex> guard(lock);
    metrics.swap(text);
    statusJson.swap(json);
    history.add(*scratch);
}

bool StatusServer::authorized(MHD_Connection* connection) const
{
    if (config.user.empty())
        return true;
    char* password = nullptr;
    char* user = MHD_basic_auth_get_username_password(connection, &password);
    // Both the user name and the password go through sameSecret; a request without basic
    // credentials yields null and is refused.
    const bool ok = user != nullptr && password != nullptr && sameSecret(user, config.user)
        && sameSecret(password, config.password);
    MHD_free(user);
    MHD_free(password);
    return ok;
}

int StatusServer::answer(MHD_Connection* connection, const char* url, const char* method)
{
    if (!authorized(connection)) {
        static const char denied[] = "credentials needed\n";
        MHD_Response* response = MHD_create_response_from_buffer(
            sizeof denied - 1, const_cast<char*>(denied), MHD_RESPMEM_PERSISTENT);
        if (response == nullptr)
            return MHD_NO;
        const MHD_Result queued = MHD_queue_basic_auth_fail_response(connection, realm, response);
        MHD_destroy_response(response);
        return queued;
    }
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0
        && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
        return replyText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n");
    const std::string path = url;
    if (path == "/") {
        const Asset page = statusPage();
        return reply(connection, MHD_HTTP_OK, "text/html; charset=utf-8", page.data, page.size,
                     false, true);
    }
    if (path == "/chart.js") {
        const Asset chart = chartLibrary();
        return reply(connection, MHD_HTTP_OK, "application/javascript", chart.data, chart.size,
                     false, false);
    }
    std::string body;
    const char* type = "application/json";
    {
        std::lock_guard<std::mutex> guard(lock);
        if (path == "/metrics") {
            // Copying the text under the lock lets the reply be built after the lock is released,
            // while the sampler may swap in newer texts.
            body = metrics;
            type = "text/plain; version=0.0.4; charset=utf-8";
        } else if (path == "/status.json") {
            body = statusJson;
        } else if (path == "/history.json") {
            const char* since = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "since");
            // strtoll gives 0 when the parameter starts with no digits, as does a missing
            // parameter; with since at 0 every kept sample is returned.
            body = history.json(since != nullptr ? std::strtoll(since, nullptr, 10) : 0);
        } else {
            return replyText(connection, MHD_HTTP_NOT_FOUND, "not found\n");
        }
    }
    return reply(connection, MHD_HTTP_OK, type, body.data(), body.size(), true, true);
}
