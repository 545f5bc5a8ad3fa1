#include "core/base/ClusterID.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "util/bencode/bencoding.h"
#include "util/codec/Base64.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

namespace Scaleout {

namespace {

constexpr const char* kClusterIdSource = QS_ASSERT_SOURCE("scale/ClusterID");
constexpr int kClusterIdLineTextKind = 1;
constexpr int kClusterIdLineKeyName = 2;
constexpr uint32_t kClusterIdLogMask = 0x8000;
constexpr size_t kClusterShortIdLength = 4;

}  // namespace

ClusterID::ClusterID(uint8_t type, const PeerID& localPeer, Secrets::String secret, const PeerID& clusterPeer, int kind,
                     std::string name)
    : localPeer_(localPeer), type_(type), clusterPeer_(clusterPeer), name_(std::move(name)) {
    if (secret.empty()) return;
    std::shared_ptr<FolderKey> key = FolderKey::Create(std::move(secret), 1);
    if (!key) {
        // A configuration whose secret does not parse joins no cluster: it
        // is an identity without a secret, never one with half a key.
        LogPrint(kClusterIdLogMask, "CL[]: cluster secret is not valid, no cluster identity");
        return;
    }
    const ByteVector& identifier = key->secret->GetShareID();
    // The member id takes the identifier's last nine bytes.
    if (identifier.size() <= PeerID::kClusterPartSize) {
        LogPrint(kClusterIdLogMask, "CL[]: cluster secret has no usable identifier");
        return;
    }
    if (kind != kKindPeerId && kind != kKindIdentifier)
        AssertFailed(kClusterIdSource, kClusterIdLineTextKind, kAssertCode);
    key_ = std::move(key);
    identifier_ = &identifier;
    const std::string_view bytes(reinterpret_cast<const char*>(identifier.data()), identifier.size());
    key_->FormatShortPeerId(PeerID::CreateClusterPeerID(bytes, localPeer_));

    const unsigned last = unsigned(identifier[identifier.size() - 2]) << 8 | identifier.back();
    char text[kClusterShortIdLength + 1];
    StrFormatBuf(text, sizeof(text), "%04X", last);
    shortId_.Assign(text, kClusterShortIdLength);

    textId_ = kind == kKindIdentifier ? identifier.ToString() : clusterPeer_.ToBase32();
    kind_ = static_cast<uint8_t>(kind);
}

ClusterID::ClusterID(ClusterID&& other) noexcept
    : identifier_(std::exchange(other.identifier_, nullptr)),
      shortId_(std::move(other.shortId_)),
      key_(std::move(other.key_)),
      localPeer_(other.localPeer_),
      type_(other.type_),
      clusterPeer_(other.clusterPeer_),
      textId_(std::move(other.textId_)),
      kind_(std::exchange(other.kind_, 0)),
      name_(std::move(other.name_)) {
    other.shortId_.clear();
}

ClusterID& ClusterID::operator=(ClusterID&& other) noexcept {
    if (this != &other) {
        identifier_ = std::exchange(other.identifier_, nullptr);
        shortId_ = std::move(other.shortId_);
        other.shortId_.clear();
        key_ = std::move(other.key_);
        localPeer_ = other.localPeer_;
        type_ = other.type_;
        clusterPeer_ = other.clusterPeer_;
        textId_ = std::move(other.textId_);
        kind_ = std::exchange(other.kind_, 0);
        name_ = std::move(other.name_);
    }
    return *this;
}

ClusterID::~ClusterID() = default;

const char* ClusterID::GetKeyName(int kind) {
    if (kind != kKindPeerId && kind != kKindIdentifier)
        AssertFailed(kClusterIdSource, kClusterIdLineKeyName, kAssertCode);
    return "clid";
}

std::optional<std::string> ClusterID::FindInDict(const BencodedDict& dict) {
    const BencEntity* value = dict.Get("clid");
    if (value == nullptr) return std::nullopt;
    if (value->GetType() != BENC_STRING) return std::string();
    return value->GetString();
}

Secrets::String ClusterID::GetSecret() const {
    if (!key_ || !key_->secret) return Secrets::String();
    return key_->secret->GetFullString();
}

bool ClusterID::Matches(const ClusterID& other) const {
    if (identifier_ == nullptr || other.identifier_ == nullptr) return identifier_ == other.identifier_;
    return *identifier_ == *other.identifier_;
}

RemoteClusterID::RemoteClusterID(const ClusterID& id) {
    if (const ByteVector* identifier = id.GetIdentifier()) Assign(identifier->data(), identifier->size());
}

std::strong_ordering operator<=>(const RemoteClusterID& a, const RemoteClusterID& b) {
    const size_t common = std::min(a.size(), b.size());
    const int order = common != 0 ? std::memcmp(a.data(), b.data(), common) : 0;
    if (order != 0) return order < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.size() <=> b.size();
}

}  // namespace Scaleout
