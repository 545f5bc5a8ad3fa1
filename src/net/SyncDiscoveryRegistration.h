#pragma once
// The process-wide registry of folder discoveries: the part of a folder
// discovery that the net layer sees. The core's discovery derives from it;
// it holds the folder key and the receiver of the folder's tunnel checks,
// and its statics are the share lookups the encryption handshakes make and
// the lookup of the discovery an accepted tunnel check belongs to.
//
// Threads: registrations are made, walked and dropped on the core thread.
// The share lookups run on network threads during handshakes. Every change of
// the list, the share index and the key cache, and every lookup, takes the
// one registry mutex; no callback runs while it is held.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "events/PeerID.h"

class ByteVector;
class FolderKey;
class TunnelCheckConnectionCallback;

class SyncDiscoveryRegistration {
public:
    static constexpr size_t kPskIdentitySize = 40;

    // Registers itself under the share id of the key. checks: the receiver
    // of the tunnel checks accepted for the share.
    explicit SyncDiscoveryRegistration(std::shared_ptr<FolderKey> key,
                                       TunnelCheckConnectionCallback* checks = nullptr);
    virtual ~SyncDiscoveryRegistration();
    SyncDiscoveryRegistration(const SyncDiscoveryRegistration&) = delete;
    SyncDiscoveryRegistration& operator=(const SyncDiscoveryRegistration&) = delete;

    const std::shared_ptr<FolderKey>& GetFolderKey() const { return key_; }
    TunnelCheckConnectionCallback* GetCheckCallback() const { return checks_; }
    // The folder key's own peer id.
    const PeerID& GetOwnPeerID() const;

    // The first registration under the share id whose own peer id is
    // wantedLocal (any when that is empty), or null.
    static SyncDiscoveryRegistration* FindForIncoming(const ByteVector& shareId, const PeerID& wantedLocal);

    // Calls visit for every registration, in list order, as the list stood
    // when the walk began. visit may drop registrations (its own or others):
    // one dropped before its turn is not visited, and none is visited twice
    // or skipped. One made during the walk waits for the next walk, also
    // when it takes the place of one dropped. Core thread.
    static void ForEachRegistered(const std::function<void(SyncDiscoveryRegistration&)>& visit);

    // 8 random bytes, then SHA-256 of them followed by the share id. The
    // buffer comes from OpenSSL's allocator: give it back with FreePskIdentity.
    // Null when the random source fails.
    static uint8_t* MakePskIdentity(const ByteVector& shareId, size_t* length);
    static void FreePskIdentity(uint8_t* identity);
    // *badLength is set for an identity that is not 40 bytes (not examined).
    // The last key found is remembered weakly: it never keeps a key alive.
    static std::shared_ptr<FolderKey> FindKeyByPskIdentity(const uint8_t* identity, size_t length, bool* badLength);
    static std::shared_ptr<FolderKey> FindKeyByShareId(const ByteVector& shareId);

private:
    std::shared_ptr<FolderKey> key_;
    TunnelCheckConnectionCallback* checks_;
    // Unique for the life of the process: a walk tells a registration made
    // at a freed one's address from the freed one.
    uint64_t serial_ = 0;
};
