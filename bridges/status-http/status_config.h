// StatusConfig: the settings of the status plugin, read from
// status-http.conf beside it. Plain data; parsed once, in Load.
//
// The file is text, one setting a line, `key = value`; blank lines and lines
// starting with '#' are skipped; each key at most once. A missing file
// means every default: the page on 127.0.0.1:8780, no credentials.
//
//   listen          address:port (IPv4) to listen on; 127.0.0.1:8780
//   user            with password_file: every request must carry them
//                   (HTTP basic authentication)
//   password_file   a file whose first line is the password
//   max_connections clients served at once, 1 to 256; 16
//
// Safe by default: an address other than a loopback one (127.x.x.x) is
// refused unless both user and password_file are set.
#pragma once

#include <cstdint>
#include <string>

struct StatusConfig {
    std::string address = "127.0.0.1";
    int port = 8780;
    std::string user;
    std::string password;  // first line of password_file
    int maxConnections = 16;

    bool loopback() const { return address.compare(0, 4, "127.") == 0; }
    std::string listen() const { return address + ":" + std::to_string(port); }
};

// Reads `path` into `config`. A missing file leaves the defaults and is no
// error. False with `error` naming the file, the line and the reason
// ("status-http.conf:3: ...") when the file is bad.
bool readStatusConfig(const std::string& path, StatusConfig& config, std::string& error);
