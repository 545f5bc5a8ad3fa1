/*
 * Turns settings, feature bits and the peer policy into answers about how a peer may be reached.
 * The transport part is a bit mask: the protocol list opens bits, then feature bits and uTP
 * switches take some away. It is cached on the first query, so a later change to those inputs
 * shows only after RecomputeTransports runs again. The address filter, peer limit, policy and LAN
 * mode are consulted anew at each call.
 */
#include "net/DiscoverySettings.h"

#include <cctype>
#include <string>
#include <string_view>
#include <utility>

#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "net/BindState.h"
#include "net/FeaturesController.h"
#include "net/LANDiscovery.h"
#include "net/PeersPolicy.h"
#include "util/print/LogPrint.h"

namespace {

// The shift is defined only for t below 64, the width of the mask; IsTransportAllowed tests that
// range before calling.
constexpr DiscoverySettings::TransportMask DiscoverySettingsBit(TRANSPORT t) {
    return DiscoverySettings::TransportMask{1} << t;
}

// Debug features bits that switch transports off.
struct DiscoverySettingsFeatureOff {
    uint32_t feature;
    DiscoverySettings::TransportMask clears;
};
// Each row is tested on its own, so bits add up: a features mask of 0x5 matches the rows 0x1 and
// 0x4 and clears PROXY, PROXY_UTP3 and TCP.
constexpr DiscoverySettingsFeatureOff kDiscoverySettingsFeaturesOff[] = {
    {0x1, DiscoverySettingsBit(PROXY) | DiscoverySettingsBit(PROXY_UTP3)},
    {0x4, DiscoverySettingsBit(TCP)},
    {0x2, DiscoverySettingsBit(uTP)},
    {0x20, DiscoverySettingsBit(uTP2)},
    {0x100, DiscoverySettingsBit(uTP3)},
};
// Also keeps the folder from searching the local network.
constexpr uint32_t kDiscoverySettingsNoRelayNoLan = 0x1;

constexpr int kLanModeOn = 3;  // multicast and broadcast
constexpr int kLanModeOff = 0;

// Returns a view into the caller's characters, which must outlive it; blank text gives an empty
// view. The cast matters because std::isspace is undefined for negative char values.
std::string_view DiscoverySettingsTrim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

}  // namespace

DiscoverySettings::DiscoverySettings(std::shared_ptr<TransferSettings> settings, std::shared_ptr<PeersPolicy> policy,
                                     uint64_t maxCheckCount)
    : settings_(std::move(settings)), policy_(std::move(policy)), maxCheckCount_(maxCheckCount) {}

DiscoverySettings::~DiscoverySettings() = default;

DiscoverySettings::TransportMask DiscoverySettings::RecomputeTransports() {
    const std::string protocols = settings_->Get<std::string>(tsid::tunnel_protocols);
    TransportMask mask = 0;
    if (protocols.empty()) {
        mask = ~TransportMask{0};
    } else {
        // Every name between semicolons counts, an empty one too (logged as unsupported).
        std::string_view rest = protocols;
        // For "a; b" the first pass takes "a" and drops two characters; the second finds no
        // semicolon, takes the whole rest " b" and stops.
        for (;;) {
            const size_t semicolon = rest.find(';');
            mask |= DiscoverySettingsBit(TransportFromName(DiscoverySettingsTrim(rest.substr(0, semicolon))));
            if (semicolon == std::string_view::npos) break;
            rest.remove_prefix(semicolon + 1);
        }
    }
    // Runs after the list is read, so a switch wins over a transport named there.
    for (const DiscoverySettingsFeatureOff& off : kDiscoverySettingsFeaturesOff)
        if (IsFeatureEnabled(off.feature)) mask &= ~off.clears;
    const bool utpTransports = FeaturesController::IsEnabled(FeaturesController::kUtpTransports);
    if (g_coreSettings.net_enable_utp2 == 0 || !utpTransports) mask &= ~DiscoverySettingsBit(uTP2);
    if (!settings_->Get<bool>(tsid::net_enable_utp3) || !utpTransports)
        mask &= ~(DiscoverySettingsBit(uTP3) | DiscoverySettingsBit(PROXY_UTP3));
    transports_ = mask;
    cached_ = true;
    return mask;
}

DiscoverySettings::TransportMask DiscoverySettings::Transports() {
    // The flag is needed beside the mask because 0 is a valid result: no transport at all.
    return cached_ ? transports_ : RecomputeTransports();
}

bool DiscoverySettings::IsTransportAllowed(TRANSPORT transport, const SockAddr& remote) {
    if (!Net::IsAddressAllowed(remote)) return false;
    return transport < 64 && (Transports() & DiscoverySettingsBit(transport)) != 0;
}

int32_t DiscoverySettings::GetPeersLimit() const { return g_coreSettings.transfer_peers_limit; }

bool DiscoverySettings::IsPeerDisallowed(const PeerID& peer) const {
    return policy_ != nullptr && !policy_->IsPeerAllowed(peer);
}

std::optional<std::vector<PeerID>> DiscoverySettings::GetPriorityPeers() const {
    if (policy_ == nullptr) return std::nullopt;
    return policy_->GetPriorityPeers();
}

bool DiscoverySettings::IsSearchLan() const {
    if (IsFeatureEnabled(kDiscoverySettingsNoRelayNoLan)) return false;
    // Any mode but 0 counts as on, so a stored 1 or 2 does too, though SetSearchLan writes just 3
    // or 0.
    return settings_->Get<int>(tsid::folder_defaults_lan_discovery_mode) != kLanModeOff;
}

void DiscoverySettings::SetSearchLan(bool on) {
    const int mode = on ? kLanModeOn : kLanModeOff;
    // Refused (and logged) when the value in effect is read-only; otherwise
    // stored in this layer, its read-only mark cleared, listeners told.
    settings_->Set<int>(tsid::folder_defaults_lan_discovery_mode, mode);
    LANDiscovery::Instance().SetMode(static_cast<LANDiscovery::ModeMask>(mode), false);
}
