/*
 * Turns console address texts into one canonical form and keeps the record of configured, proxy
 * and direct addresses in step with them. Both configuration and policy settings pass through
 * NormalizeServerAddress, so plain text comparison can tell a new address from a known one. A
 * changed configured address wipes the learned routes, and policy settings then fill them in
 * again. Save and Load carry the four fields through a dictionary under the same keys.
 */
#include "jqv/ServerAddresses.h"

#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "util/bencode/bencoding.h"

namespace {

constexpr char kSavedServer[] = "management_server_address";
constexpr char kSavedProxy[] = "management_server_address_proxy";
constexpr char kSavedDirect[] = "management_server_address_direct";
constexpr char kSavedVerified[] = "mc_address_direct_verified";

void SaveAddressText(BencodedDict& out, const char* key, const ConfigAddress& address) {
    BencEntity text;
    text.SetStringMove(std::string(address.GetText()));
    out.Set(key, std::move(text));
}

}  // namespace

// A host without a port, such as "console", becomes "console:8444", and "console:0" gives the same
// text.
std::string NormalizeServerAddress(std::string_view text) {
    if (text.empty()) return std::string();
    bool numeric = false;
    SockAddr address = SockAddr::Parse(text, &numeric);
    if (numeric) {
        if (address.port == 0) address.port = kDefaultConsolePort;
        return address.ToTextWithPort();
    }
    const ConfigAddress config{std::string(text)};
    uint16_t port = config.GetPort();
    if (port == 0) port = kDefaultConsolePort;
    return config.GetHost() + ":" + std::to_string(port);
}

std::string ResolveServerAddress(std::string_view configuredHost, std::string_view commandLineServer) {
    std::string resolved = NormalizeServerAddress(configuredHost);
    if (resolved.empty()) resolved = NormalizeServerAddress(commandLineServer);
    return resolved;
}

bool ServerAddresses::UpdateFromConfig(std::string_view configuredHost, std::string_view commandLineServer) {
    const std::string resolved = ResolveServerAddress(configuredHost, commandLineServer);
    if (resolved.empty() || resolved == GetServerText()) return false;
    // Worked out before the fields below are cleared, because it depends on the old proxy address
    // and the old verified flag.
    const bool identityChanged = directVerified || !IsSet(proxyAddress);
    serverAddress = ConfigAddress(resolved);
    proxyAddress = ConfigAddress();
    directAddress = ConfigAddress();
    directVerified = false;
    return identityChanged;
}

bool ServerAddresses::ApplySettings(const TransferSettings& settings) {
    bool changed = false;
    const std::string direct = NormalizeServerAddress(settings.Get<std::string>(tsid::mc_address));
    if (!direct.empty()) {
        // A direct address already held is kept, so a later mc_address has no effect until
        // UpdateFromConfig or Load replaces the record.
        if (!IsSet(directAddress)) {
            directAddress = ConfigAddress(direct);
            changed = true;
        }
        if (!IsSet(serverAddress)) serverAddress = ConfigAddress(direct);
    }
    const ConfigAddress proxy(settings.Get<std::string>(tsid::mc_proxy));
    // An empty mc_proxy leaves the known proxy in place rather than clearing it.
    if (IsSet(proxy) && proxy.GetText() != proxyAddress.GetText()) {
        proxyAddress = proxy;
        changed = true;
    }
    return changed;
}

void ServerAddresses::Save(BencodedDict& out) const {
    SaveAddressText(out, kSavedServer, serverAddress);
    SaveAddressText(out, kSavedProxy, proxyAddress);
    SaveAddressText(out, kSavedDirect, directAddress);
    BencEntity verified;
    verified.SetInt(directVerified ? 1 : 0);
    out.Set(kSavedVerified, std::move(verified));
}

void ServerAddresses::Load(const BencodedDict& saved) {
    serverAddress = ConfigAddress(saved.GetStringCopy(kSavedServer));
    proxyAddress = ConfigAddress(saved.GetStringCopy(kSavedProxy));
    directAddress = ConfigAddress(saved.GetStringCopy(kSavedDirect));
    // A record without this key loads as not verified.
    directVerified = saved.GetInt64(kSavedVerified, 0) != 0;
}
