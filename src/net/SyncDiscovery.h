#pragma once
// The process-wide registry of folder discoveries, the share lookups the
// encryption handshakes make through it and the lookup of the discovery an
// accepted tunnel check belongs to. For now a discovery holds its folder key
// and the receiver of its tunnel checks; the discovery machinery fills in
// the rest.
//
// Threads: discoveries are created and destroyed on the core thread. The
// share lookups run on network threads during handshakes, the check lookup on
// the core thread; they and every change of the list, the share index and the
// key cache take the one registry mutex.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/events/PeerID.h"

class ByteVector;
class FolderKey;
class TunnelCheckConnectionCallback;

class SyncDiscovery {
public:
    static constexpr size_t kPskIdentitySize = 40;

    // Registers itself under the share id of the key. checks: the receiver
    // of the tunnel checks accepted for the share.
    explicit SyncDiscovery(std::shared_ptr<FolderKey> key, TunnelCheckConnectionCallback* checks = nullptr);
    ~SyncDiscovery();
    SyncDiscovery(const SyncDiscovery&) = delete;
    SyncDiscovery& operator=(const SyncDiscovery&) = delete;

    const std::shared_ptr<FolderKey>& GetFolderKey() const { return key_; }
    TunnelCheckConnectionCallback* GetCheckCallback() const { return checks_; }
    // The folder key's own peer id.
    const PeerID& GetOwnPeerID() const;

    // The first discovery registered under the share id whose own peer id
    // is wantedLocal (any when that is empty): its check receiver and own
    // peer id. False when none matches.
    static bool FindForIncomingCheck(const ByteVector& shareId, const PeerID& wantedLocal,
                                     TunnelCheckConnectionCallback** checks, PeerID* ownPeerId);

    // 8 random bytes, then SHA-256 of them followed by the share id. The
    // buffer comes from OpenSSL's allocator: give it back with FreePskIdentity.
    // Null when the random source fails.
    static uint8_t* MakePskIdentity(const ByteVector& shareId, size_t* length);
    static void FreePskIdentity(uint8_t* identity);
    // *badLength is set for an identity that is not 40 bytes (not examined).
    static std::shared_ptr<FolderKey> FindKeyByPskIdentity(const uint8_t* identity, size_t length, bool* badLength);
    static std::shared_ptr<FolderKey> FindKeyByShareId(const ByteVector& shareId);

private:
    void Register();

    std::shared_ptr<FolderKey> key_;
    TunnelCheckConnectionCallback* checks_;
};
