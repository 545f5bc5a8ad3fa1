/*
 * Turns a cluster's configuration into member ids and layer settings, and the settings back into
 * text. ClusterT's InitFrom parses each "agents" entry here and skips the empty ids. Its settings
 * step fills the layer first and then derives the key's exchange rule from it, so that order
 * matters.
 */
#include "core/scale/Cluster.h"

#include <string_view>

#include "settings/TransferSettingsRegistry.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"

namespace Scaleout {

const char* ClusterTypeText(uint8_t type) {
    switch (type) {
    case ClusterID::kTypeNone: return "none";
    case ClusterID::kTypeHa: return "ha";
    case ClusterID::kTypeGws: return "gws";
    default: ReportAssertFailure(QS_ASSERT_SOURCE("scale/Cluster"), __LINE__, kAssertCode); return "unknown";
    }
}

PeerID ParseClusterMember(const BencEntity& entry, const ClusterID& identity) {
    if (entry.GetType() != BENC_STRING) return {};
    const std::string_view text = entry.GetStringView();
    // Length decides the form: exactly 20 bytes are taken raw, so 40 hex digits go to the text
    // parser.
    PeerID id = text.size() == PeerID::kSize ? PeerID::FromBytes(text.data(), text.size()) : PeerID::FromString(text);
    if (id.IsEmpty() || id.IsClusterMemberKind()) return id;
    const ByteVector* identifier = identity.GetIdentifier();
    // The identifier must be longer than the cluster part, or the entry is dropped.
    if (identifier == nullptr || identifier->size() <= PeerID::kClusterPartSize) return {};
    return PeerID::CreateClusterPeerID(
        std::string_view(reinterpret_cast<const char*>(identifier->data()), identifier->size()), id);
}

namespace {

// Set read-only once; setting it again would only log the refusal.
template <class T>
void Force(TransferSettings& layer, uint64_t id, const T& value) {
    const TransferSettings::BaseVal* current = layer.GetEffective(id);
    // Read-only alone does not stop the set: the layer must also hold its own value.
    if (current != nullptr && current->ro && layer.HasOwnValue(id)) return;
    layer.Set<T>(id, value, true);
}

}  // namespace

void ApplyClusterSettingsTo(TransferSettings& layer, const BencodedDict& config) {
    const BencEntity parsed = BencJson::FromJson(config.GetString("config"));
    // Any other parse result merges nothing, yet the forced settings still follow.
    if (parsed.GetType() == BENC_DICT) layer.Deserialize(static_cast<const BencodedDict&>(parsed));
    // Forcing after the merge means a first "config" asking for 4 streams still ends with 1.
    Force<int>(layer, tsid::net_tcp_streams, 1);
    Force<std::string>(layer, tsid::tunnel_protocols, "tcp;inproc");
    Force<bool>(layer, tsid::tunnel_compress_stream, false);
}

void ApplyClusterKeyExchange(FolderKey& key, const TransferSettings& layer) {
    // Assigned both ways, so a rule switched on later withdraws the older exchanges.
    key.allowOlderKex = !layer.Get<bool>(tsid::net_tls_require_mc_tokens);
}

std::string SerializeClusterSettings(const TransferSettings& layer) {
    BencodedDict settings;
    layer.Serialize(settings);
    return BencToJson(settings);
}

}  // namespace Scaleout
