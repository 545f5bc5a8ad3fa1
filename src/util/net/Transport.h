#pragma once
// The transport kind of a pipe chain, its name, and the lookup from a name
// that the settings listing transports use. The numbers stay inside the
// process; other agents never see them.
//
// Threads: any thread. The tables are built once, on first use, safely
// against concurrent first use, and only read afterwards.

#include <cstdint>
#include <string_view>

enum TRANSPORT : uint32_t {
    PROXY = 0,  // through the relay server over TCP
    TCP = 1,
    uTP = 2,
    uTP2 = 3,
    uTP3 = 4,
    INPROC = 5,      // an in-process pipe
    PROXY_UTP3 = 6,  // through the relay server over uTP3
    UNKNOWN = 7,     // not known yet: every pipe starts with it
};

// "PROXY", "TCP", "uTP", "uTP2", "uTP3", "INPROC", "PROXY_UTP3", "UNKNOWN";
// "UNKNOWN" too for a value outside the table.
const char* TransportName(TRANSPORT transport);
// Case-insensitive; UNKNOWN, with the log line "Unsupported tunnel
// protocol: %s", for a name not in the table.
TRANSPORT TransportFromName(std::string_view name);

// The kinds carried over the shared UDP port.
constexpr bool IsUdpTransport(TRANSPORT transport) {
    return transport == uTP || transport == uTP2 || transport == uTP3 || transport == PROXY_UTP3;
}

// PROXY for TCP, PROXY_UTP3 for uTP3; any other kind is a programming error.
TRANSPORT ProxyTransportFor(TRANSPORT transport);
