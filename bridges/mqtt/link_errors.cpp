/*
 * Turns libmosquitto result codes, its log lines and CONNACK refusal codes into sentences for the
 * operator. linkErrorText maps connection results, using the errno captured by the caller for
 * system errors; tlsCauseOfLog reads a libmosquitto log line and, for SSL failures, asks libssl
 * for the peer certificate's verify result to name the cause; refusalText adds a hint to the
 * broker's refusal text. Codes without a sentence of their own fall back to libmosquitto's strings
 * with their trailing full stop removed.
 */
#include "link_errors.h"

#include <dlfcn.h>

#include <cstring>

#include <mosquitto.h>

namespace {

// Drops trailing dots and spaces so library text can sit inside a longer sentence: "Lookup error.
// " becomes "Lookup error".
std::string withoutStop(std::string text)
{
    while (!text.empty() && (text.back() == '.' || text.back() == ' '))
        text.pop_back();
    return text;
}

// The verify result of the session's peer certificate. libssl is in the
// process already (libmosquitto's); the bridge looks it up rather than
// building against its headers, which the 32-bit build lacks.
long verifyResult(mosquitto* client, std::string& text)
{
    // No client or no TLS session gives 0, which the caller treats as no certificate fault.
    void* ssl = client != nullptr ? mosquitto_ssl_get(client) : nullptr;
    if (ssl == nullptr)
        return 0;
    // Looked up once per process; RTLD_NOLOAD only finds a libssl already loaded and never loads
    // one.
    static void* libssl = [] {
        for (const char* name : {"libssl.so.3", "libssl.so.1.1"})
            if (void* h = dlopen(name, RTLD_NOW | RTLD_NOLOAD))
                return h;
        return static_cast<void*>(nullptr);
    }();
    if (libssl == nullptr)
        return 0;
    using GetResult = long (*)(const void*);
    using ErrorString = const char* (*)(long);
    auto get = reinterpret_cast<GetResult>(dlsym(libssl, "SSL_get_verify_result"));
    // The error-string function is sought in the global scope first, then in the libssl handle.
    auto describe = reinterpret_cast<ErrorString>(dlsym(RTLD_DEFAULT, "X509_verify_cert_error_string"));
    if (describe == nullptr)
        describe = reinterpret_cast<ErrorString>(dlsym(libssl, "X509_verify_cert_error_string"));
    if (get == nullptr)
        return 0;
    const long result = get(ssl);
    // `text` is left untouched when the result is 0 or no describing function was found.
    if (result != 0 && describe != nullptr)
        text = describe(result);
    return result;
}

}  // namespace

std::string linkErrorText(int rc, int savedErrno)
{
    switch (rc) {
    case MOSQ_ERR_ERRNO:
        return savedErrno != 0 ? std::strerror(savedErrno) : "a system call failed";
    case MOSQ_ERR_KEEPALIVE:
        return "no answer within the keepalive: the broker is frozen or unreachable";
    case MOSQ_ERR_CONN_LOST:
        return "the connection was lost" + std::string(savedErrno != 0 ? " (" : "") +
               (savedErrno != 0 ? std::strerror(savedErrno) + std::string(")") : "");
    case MOSQ_ERR_EAI:
    case MOSQ_ERR_LOOKUP:
        return "cannot resolve the broker's host name";
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_TLS_HANDSHAKE:
        return "TLS failed (is the broker's port a TLS port?)";
    case MOSQ_ERR_PROTOCOL:
    case MOSQ_ERR_MALFORMED_PACKET:
        return "protocol error: is it an MQTT broker?";
    default:
        break;
    }
    // Codes not handled above use libmosquitto's own text.
    const std::string text = withoutStop(mosquitto_strerror(rc));
    // An empty or generic string is replaced by the number, e.g. "libmosquitto error 99".
    if (text.empty() || text == "Unknown error")
        return "libmosquitto error " + std::to_string(rc);
    return text;
}

std::string tlsCauseOfLog(mosquitto* client, const char* line)
{
    if (line == nullptr)
        return "";
    // Checked before anything else: this log line names the mismatch itself, without consulting
    // the verify result.
    if (std::strstr(line, "host name verification failed") != nullptr)
        return "TLS: host name mismatch: the broker's certificate is not for the configured host";
    // Lines mentioning neither SSL nor OpenSSL give the empty string.
    if (std::strstr(line, "OpenSSL Error") == nullptr && std::strstr(line, "SSL") == nullptr)
        return "";
    std::string detail;
    // A verify result of 0 means the certificate was not the cause, so control falls through to
    // the handshake text.
    switch (verifyResult(client, detail)) {
    case 0:
        break;
    case 9:   // X509_V_ERR_CERT_NOT_YET_VALID
        return "TLS: the broker's certificate is not valid yet (check the clocks)";
    case 10:  // X509_V_ERR_CERT_HAS_EXPIRED
        return "TLS: the broker's certificate has expired";
    case 2:   // X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT
    case 18:  // X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT
    case 19:  // X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN
    case 20:  // X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY
    case 21:  // X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE
        return "TLS: unknown CA: ca_file did not sign the broker's certificate (" + detail + ")";
    case 62:  // X509_V_ERR_HOSTNAME_MISMATCH
        return "TLS: host name mismatch: the broker's certificate is not for the configured host";
    default:
        return "TLS: the broker's certificate was refused: " + detail;
    }
    // Not the certificate: the handshake itself.
    const char* text = std::strstr(line, "error:");
    return "TLS protocol error: " + withoutStop(text != nullptr ? text : line);
}

std::string refusalText(int rc)
{
    // The broker's refusal text without its trailing stop; a hint is appended for the codes that
    // point at a setting.
    std::string text = withoutStop(mosquitto_connack_string(rc));
    if (rc == 4 || rc == 5)  // bad user name or password, not authorised
        text += " (check user and password_file)";
    else if (rc == 2)        // identifier rejected
        text += " (check client_id)";
    return text;
}
