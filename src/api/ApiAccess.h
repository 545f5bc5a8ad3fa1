#pragma once
// The local API's access rules that depend on the request's text only: which
// "Host" and "Origin" values may use the API, which APIv1 calls change state,
// and what a log line may show of a target.
//
// Threads: any; the method tables they read are fixed after start-up.

#include <cstdint>
#include <string>
#include <string_view>

namespace LocalApiAccess {

// "127.0.0.1", "[::1]" or "localhost" (any letter case), each with an
// optional ":port"; an absent header (empty) is let in: only browsers are
// made to send foreign names, and they always send one.
bool IsLoopbackHost(std::string_view host);
// An absent Origin, or the agent's own web UI: "http://" or "https://", a
// loopback host as above and the port this server answers on (explicit, or
// the scheme's default when that is the port).
bool IsOwnOrigin(std::string_view origin, uint16_t port);
// An APIv1 call that changes the agent's state: a method of the tables other
// than the "get_" ones and "is_syncing"; "get_download_priority_events"
// changes state when its listener value is "True". Unknown names run nothing.
bool ChangesState(std::string_view method, std::string_view listenerValue);
// The target with the values of sensitive query parameters (tokens,
// secrets, passwords, keys) replaced by "***".
std::string TargetForLog(std::string_view target);

}  // namespace LocalApiAccess
