// Why the link to the broker failed, in words an operator can act on:
// the system's error text instead of the library's "Unknown error", the
// cause of a TLS failure (unknown CA, host name mismatch, expired
// certificate, protocol) and the broker's refusal reason. Called on the
// network thread, from libmosquitto's loop and its callbacks.
#pragma once

#include <string>

struct mosquitto;

// The text of a libmosquitto result `rc`; `savedErrno` is errno as the
// failing call left it (for MOSQ_ERR_ERRNO). No trailing full stop.
std::string linkErrorText(int rc, int savedErrno);

// For an error line of libmosquitto's log (MOSQ_LOG_ERR): the cause of a
// TLS failure it reports, or "" when it is not one. Looks at the TLS
// session's verify result while it still exists (during the log call).
std::string tlsCauseOfLog(mosquitto* client, const char* line);

// The broker's CONNACK refusal `rc`, with what to check.
std::string refusalText(int rc);
