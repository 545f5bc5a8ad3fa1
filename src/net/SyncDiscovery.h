#pragma once
// The process-wide registry of folder discoveries and the share lookups the
// encryption handshakes make through it. For now a discovery holds only its
// folder key; the discovery machinery fills in the rest.
//
// Threads: discoveries are created and destroyed on the core thread. The
// lookups run on network threads during handshakes; they and every change of
// the list, the share index and the key cache take the one registry mutex.

#include <cstddef>
#include <cstdint>
#include <memory>

class ByteVector;
class FolderKey;

class SyncDiscovery {
public:
    static constexpr size_t kPskIdentitySize = 40;

    // Registers itself under the share id of the key.
    explicit SyncDiscovery(std::shared_ptr<FolderKey> key);
    ~SyncDiscovery();
    SyncDiscovery(const SyncDiscovery&) = delete;
    SyncDiscovery& operator=(const SyncDiscovery&) = delete;

    const std::shared_ptr<FolderKey>& GetFolderKey() const { return key_; }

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
};
