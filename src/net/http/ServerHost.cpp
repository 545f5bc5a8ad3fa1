/*
 * Splits a Host value into name and port, then accepts the name if it is localhost, a loopback
 * address or an address found on a local interface. The syntax is settled first, so the interface
 * list is read only for a well-formed IP address that is not loopback. No name is resolved through
 * DNS; a text that is neither localhost nor an IP address is refused.
 */
#include "net/http/ServerHost.h"

#include <vector>

#include "net/http/HttpHeaderMap.h"
#include "net/util/LocalAddresses.h"
#include "util/codec/TextCodecs.h"
#include "util/net/SockAddr.h"

namespace {

constexpr uint32_t kServerHostLoopbackNet = 127;

bool ServerHostIsLoopback(const SockAddr& address) {
    if (address.IsIPv4()) return (address.GetIPv4() >> 24) == kServerHostLoopbackNet;
    return address.IsLoopback();
}

bool ServerHostIsInterfaceAddress(const SockAddr& address) {
    std::vector<SockAddr> local;
    // If the interfaces cannot be listed, the address counts as foreign.
    if (!GetInterfaceAddresses(address.family, &local)) return false;
    for (const SockAddr& candidate : local)
        if (candidate.IsSameHost(address)) return true;
    return false;
}

}  // namespace

namespace HttpServer {

bool HostNamesThisServer(std::string_view host) {
    std::string_view name;
    std::string_view port;
    bool bracketed = false;
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = host.substr(1, close - 1);
        std::string_view rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
            if (port.empty()) return false;
        }
        bracketed = true;
    } else {
        // For "localhost:8080" the name is "localhost" and the port "8080". A bare "::1" splits at
        // its first colon, leaves ":1" as the port and is refused.
        const size_t colon = host.find(':');
        name = host.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = host.substr(colon + 1);
            // An IPv6 address outside brackets cannot carry a port.
            if (port.empty() || port.find(':') != std::string_view::npos) return false;
        }
    }
    if (!port.empty()) {
        bool ok = false;
        ParsePort(port, &ok);
        if (!ok) return false;
    }
    if (name.empty()) return false;
    // The bracket test keeps "[localhost]" from passing as a name.
    if (!bracketed && (HttpHeaderNameEquals(name, "localhost") || HttpHeaderNameEquals(name, "localhost.")))
        return true;
    bool ok = false;
    const SockAddr address = ParseIpAddress(name.data(), name.size(), &ok);
    if (!ok) return false;
    // Brackets hold IPv6 only, and IPv6 goes in brackets.
    if (bracketed == address.IsIPv4()) return false;
    return ServerHostIsLoopback(address) || ServerHostIsInterfaceAddress(address);
}

}  // namespace HttpServer
