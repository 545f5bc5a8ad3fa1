#pragma once
// A scale-out cluster's identity. ClusterID is what one agent holds of the
// cluster it belongs to: the key made from the cluster's secret (whose
// identifier bytes name the cluster), the agent's own device id, the type,
// the cluster's own peer id, its text id for the console and its name.
// RemoteClusterID is the cluster as other parties see it: the identifier
// bytes only, used as a key by discovery, transfers and the console client.
//
// Threads: made once on the core thread and moved into its cluster; read-only
// afterwards. The key is shared with the cluster object, which changes it
// only on the core thread.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "events/PeerID.h"
#include "crypto/Secrets.h"
#include "util/memory/ByteVector.h"

class BencodedDict;
class FolderKey;

namespace Scaleout {

class ClusterID {
public:
    static constexpr uint8_t kTypeNone = 0;
    static constexpr uint8_t kTypeHa = 1;
    static constexpr uint8_t kTypeGws = 2;
    // How the text id is formed: base32 of the own cluster peer id, or hex
    // of the identifier bytes.
    static constexpr int kKindPeerId = 1;
    static constexpr int kKindIdentifier = 2;

    // An empty secret, or one that does not parse, gives an identity without
    // key: no identifier, short id or text id. With a key, kind must be 1 or 2.
    ClusterID(uint8_t type, const PeerID& localPeer, Secrets::String secret, const PeerID& clusterPeer, int kind,
              std::string name);
    ClusterID(ClusterID&& other) noexcept;
    ClusterID& operator=(ClusterID&& other) noexcept;
    ClusterID(const ClusterID&) = delete;
    ClusterID& operator=(const ClusterID&) = delete;
    ~ClusterID();

    // "clid" for kind 1 or 2; any other kind stops the process.
    static const char* GetKeyName(int kind);
    // The string under "clid"; an empty text for a value of another type;
    // none when the key is absent.
    static std::optional<std::string> FindInDict(const BencodedDict& dict);

    // The key's full secret text; empty without a key.
    Secrets::String GetSecret() const;
    // Both without key, or both with one and the same identifier bytes.
    bool Matches(const ClusterID& other) const;

    bool HasKey() const { return identifier_ != nullptr; }
    // Null without a key.
    const ByteVector* GetIdentifier() const { return identifier_; }
    // Four characters, or empty without a key: what "%R" prints in "CL[%R]".
    const ByteVector& GetShortId() const { return shortId_; }
    const std::shared_ptr<FolderKey>& GetKey() const { return key_; }
    const PeerID& GetLocalPeerId() const { return localPeer_; }
    uint8_t GetType() const { return type_; }
    const PeerID& GetClusterPeerId() const { return clusterPeer_; }
    const std::string& GetTextId() const { return textId_; }
    // 0 without a key.
    uint8_t GetKind() const { return kind_; }
    const std::string& GetName() const { return name_; }

private:
    // Points into the key's secret, which the key keeps alive.
    const ByteVector* identifier_ = nullptr;
    ByteVector shortId_;
    std::shared_ptr<FolderKey> key_;
    PeerID localPeer_;
    uint8_t type_ = kTypeNone;
    PeerID clusterPeer_;
    std::string textId_;
    uint8_t kind_ = 0;
    std::string name_;
};

class RemoteClusterID : public ByteVector {
public:
    RemoteClusterID() = default;
    // The identifier bytes; empty for an identity without key.
    explicit RemoteClusterID(const ClusterID& id);
    RemoteClusterID(const void* data, size_t length) : ByteVector(data, length) {}
    explicit RemoteClusterID(std::string_view bytes) : ByteVector(bytes.data(), bytes.size()) {}
    explicit RemoteClusterID(const ByteVector& bytes) : ByteVector(bytes) {}
    RemoteClusterID(const RemoteClusterID& other) = default;
    RemoteClusterID(RemoteClusterID&& other) noexcept : ByteVector(std::move(other)) { other.clear(); }
    RemoteClusterID& operator=(const RemoteClusterID& other) = default;
    RemoteClusterID& operator=(RemoteClusterID&& other) noexcept {
        if (this != &other) {
            ByteVector::operator=(std::move(other));
            other.clear();
        }
        return *this;
    }
    ~RemoteClusterID() override = default;

    // The bytes as the peer id helpers take them.
    std::string_view View() const { return {reinterpret_cast<const char*>(data()), size()}; }

    friend bool operator==(const RemoteClusterID& a, const RemoteClusterID& b) {
        return static_cast<const ByteVector&>(a) == static_cast<const ByteVector&>(b);
    }
    // Unsigned bytes, a shorter prefix first.
    friend std::strong_ordering operator<=>(const RemoteClusterID& a, const RemoteClusterID& b);
};

}  // namespace Scaleout
