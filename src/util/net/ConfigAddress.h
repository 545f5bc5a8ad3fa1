#pragma once
// A configured endpoint: a numeric address, or a host name (optionally with
// ":port") that the resolver turns into addresses later.
//
// Threads: a value; one ConfigAddress is used by one thread at a time,
// because GetText fills its cached text without a lock.

#include <cstdint>
#include <optional>
#include <string>

#include "util/net/SockAddr.h"

class ConfigAddress {
public:
    // Empty: neither an address nor a text.
    ConfigAddress() = default;
    // A numeric text ("a.b.c.d:port", "[v6]:port", ...) gives the address;
    // any other non-empty text is kept as the host text.
    explicit ConfigAddress(const std::string& text);
    // Empty for the process wildcard with port 0.
    explicit ConfigAddress(const SockAddr& address);
    // A numeric host (IPv6 without brackets, or IPv4) gives the address with
    // the port; any other host is kept as "host:port".
    ConfigAddress(const std::string& host, uint16_t port);
    // The address with the port of `portFrom`; empty for the process
    // wildcard with port 0.
    ConfigAddress(const SockAddr& address, const ConfigAddress& portFrom);

    // The address, or the wildcard with port 0 for a host name or an empty value.
    const SockAddr& GetSockAddr() const;
    // The address's text without port, or the text before the last ":".
    std::string GetHost() const;
    // The address's port, or the number after the last ":" (0 when none).
    uint16_t GetPort() const;
    // The host text, or "a.b.c.d:port" / "[v6]:port" of the address
    // (computed once and kept); empty for an empty value.
    const std::string& GetText() const;

private:
    std::optional<SockAddr> address_;
    mutable std::optional<std::string> text_;
};
