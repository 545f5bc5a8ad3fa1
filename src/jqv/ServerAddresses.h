#pragma once
// The management console's addresses: as configured, as reached directly and
// as reached through a proxy, with whether a direct connection has worked
// since the configured address was set. Kept in the client's context and
// saved with it in sync.dat.
//
// Threads: a value owned by the management client; read and written on the
// core thread (or under the core lock) only.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/net/ConfigAddress.h"

class BencodedDict;
class TransferSettings;

// The console's port when an address names none.
constexpr uint16_t kDefaultConsolePort = 8444;

// Canonical text of a console address: a numeric address as "a.b.c.d:port"
// or "[v6]:port", any other as "host:port"; port 0 or none becomes 8444.
// Empty stays empty.
std::string NormalizeServerAddress(std::string_view text);

// The configured address that counts: the normalised configured host when
// it is not empty, else the normalised command-line "server", else empty.
std::string ResolveServerAddress(std::string_view configuredHost, std::string_view commandLineServer);

class ServerAddresses {
public:
    // Set: holds a socket address or a host text.
    static bool IsSet(const ConfigAddress& address) { return !address.GetText().empty(); }

    // Text of serverAddress; empty when it is not set.
    std::string GetServerText() const { return serverAddress.GetText(); }
    // The address a direct connection tries first: once a route has been
    // learned (a proxy or direct address is set) the direct one, else the
    // configured one.
    const ConfigAddress& DirectTarget() const {
        return IsSet(proxyAddress) || IsSet(directAddress) ? directAddress : serverAddress;
    }

    // Takes the configured address when it resolves to a text other than
    // serverAddress's: the whole record is replaced. The result says whether
    // the console's identity must be forgotten: false when nothing changed,
    // and false when a proxy address is known but a direct connection never
    // worked (the configured text may name the same console another way).
    bool UpdateFromConfig(std::string_view configuredHost, std::string_view commandLineServer);

    // Addresses learned from the policy's settings mc_address and mc_proxy;
    // true when the direct or the proxy address changed.
    bool ApplySettings(const TransferSettings& settings);

    // The saved keys "management_server_address", "..._proxy", "..._direct"
    // and "mc_address_direct_verified".
    void Save(BencodedDict& out) const;
    void Load(const BencodedDict& saved);

    ConfigAddress proxyAddress;
    ConfigAddress directAddress;
    ConfigAddress serverAddress;
    bool directVerified = false;
};
