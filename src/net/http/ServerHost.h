#pragma once
// Whether a "Host" header value names this server. A redirect may send the
// browser back to that host, and a server without a password may answer
// it; any other host (a name an attacker's DNS points here) gets neither.
//
// Threads: any thread; reads the interface addresses afresh on each call.

#include <string_view>

namespace HttpServer {

// "localhost", a loopback address (127/8, ::1) or an address of one of this
// machine's interfaces, with an optional ":port"; IPv6 in brackets. Other
// names, malformed values and empty ones do not name it.
bool HostNamesThisServer(std::string_view host);

}  // namespace HttpServer
