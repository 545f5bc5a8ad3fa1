/*
 * Tracks live registrations in a registry private to this source file, which serves lookups by
 * share id, by salted identity proof and by serial. One mutex guards all the containers and the
 * cached key, and the constructor and destructor keep the containers in step. ForEachRegistered
 * takes a snapshot of serials and then resolves them one by one, so its callback can create or
 * destroy registrations during the walk. The key lookups return shared ownership, whereas
 * FindForIncoming returns a plain pointer.
 */
#include "net/SyncDiscoveryRegistration.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/Hashes.h"
#include "crypto/SyncSecret.h"
#include "util/memory/ByteVector.h"
#include "util/time/MonotonicClock.h"

namespace {

// The list, shares and live hold the same set of objects whenever the lock is free; a change to
// one has to be made to the others under the same hold of the lock.
struct DiscoveryRegistry {
    std::mutex lock;
    std::vector<SyncDiscoveryRegistration*> list;
    std::multimap<ByteVector, SyncDiscoveryRegistration*> shares;
    std::weak_ptr<FolderKey> lastKey;
    // Live registrations by serial, for walks that outlive some of them.
    std::unordered_map<uint64_t, SyncDiscoveryRegistration*> live;
    // Only ever increases, so the serial of a destroyed registration is not given to a later one.
    uint64_t nextSerial = 1;
};

DiscoveryRegistry& Registry() {
    static DiscoveryRegistry registry;
    return registry;
}

const ByteVector& ShareIdOfKey(const FolderKey& key) {
    // Static because the function returns a reference, which must stay valid after the call.
    static const ByteVector kNone;
    return key.secret ? key.secret->GetShareID() : kNone;
}

// SHA-256(salt || share id) compared with the identity's digest part.
bool ProofMatches(const uint8_t* identity, const ByteVector& shareId) {
    uint8_t digest[32];
    unsigned int size = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, Sha256Md(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, identity, 8) == 1 &&
                    EVP_DigestUpdate(ctx, shareId.data(), shareId.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, digest, &size) == 1 && size == sizeof(digest);
    // Reached on failure too; EVP_MD_CTX_free accepts null, so a failed allocation needs no branch
    // of its own.
    EVP_MD_CTX_free(ctx);
    return ok && CRYPTO_memcmp(digest, identity + 8, sizeof(digest)) == 0;
}

}  // namespace

SyncDiscoveryRegistration::SyncDiscoveryRegistration(std::shared_ptr<FolderKey> key,
                                                     TunnelCheckConnectionCallback* checks)
    : key_(std::move(key)), checks_(checks) {
    DiscoveryRegistry& reg = Registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    // Taken under the lock, so two threads constructing at once cannot get the same serial.
    serial_ = reg.nextSerial++;
    reg.list.push_back(this);
    // A registration without a key is filed under an empty share id, so the destructor finds an
    // entry to remove in that case too.
    reg.shares.emplace(key_ ? ShareIdOfKey(*key_) : ByteVector(), this);
    reg.live.emplace(serial_, this);
}

SyncDiscoveryRegistration::~SyncDiscoveryRegistration() {
    DiscoveryRegistry& reg = Registry();
    // The guard ends with this body, before key_ is destroyed, so a folder key whose last owner
    // goes here is freed outside the lock.
    std::lock_guard<std::mutex> guard(reg.lock);
    // The last one takes the freed place: removal costs no shift.
    auto it = std::find(reg.list.begin(), reg.list.end(), this);
    if (it != reg.list.end()) {
        *it = reg.list.back();
        reg.list.pop_back();
    }
    for (auto s = reg.shares.begin(); s != reg.shares.end(); ++s) {
        if (s->second != this) continue;
        reg.shares.erase(s);
        break;
    }
    // From here on a walk that still carries this serial finds nothing and skips it.
    reg.live.erase(serial_);
    if (key_ != nullptr && reg.lastKey.lock() == key_) reg.lastKey.reset();
}

const PeerID& SyncDiscoveryRegistration::GetOwnPeerID() const {
    static const PeerID kNone;
    return key_ ? key_->GetPeerID() : kNone;
}

// The result is not owned and the lock is released on return, so it may be used only until that
// registration is destroyed. An empty wantedLocal accepts the first entry under the share id.
SyncDiscoveryRegistration* SyncDiscoveryRegistration::FindForIncoming(const ByteVector& shareId,
                                                                      const PeerID& wantedLocal) {
    DiscoveryRegistry& reg = Registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    // Equal keys keep their insertion order: the first registered comes first.
    auto [it, end] = reg.shares.equal_range(shareId);
    for (; it != end; ++it) {
        if (!wantedLocal.IsEmpty() && !(it->second->GetOwnPeerID() == wantedLocal)) continue;
        return it->second;
    }
    return nullptr;
}

void SyncDiscoveryRegistration::ForEachRegistered(const std::function<void(SyncDiscoveryRegistration&)>& visit) {
    DiscoveryRegistry& reg = Registry();
    // Serials, not pointers: a visit may free a later entry, and a new one
    // may be built at its address.
    std::vector<uint64_t> walk;
    {
        std::lock_guard<std::mutex> guard(reg.lock);
        walk.reserve(reg.list.size());
        // The visiting order is the list's, which removals change: taking B out of A, B, C, D
        // leaves A, D, C.
        for (const SyncDiscoveryRegistration* r : reg.list) walk.push_back(r->serial_);
    }
    // If the walk holds 1, 2, 3 and the visit of 1 destroys 2 and creates 4, then 2 is skipped, 3
    // is visited and 4 waits for the next walk.
    for (uint64_t serial : walk) {
        SyncDiscoveryRegistration* current = nullptr;
        {
            // Held just for the lookup. Nothing keeps the object alive afterwards, so no other
            // thread may destroy it while its visit runs.
            std::lock_guard<std::mutex> guard(reg.lock);
            auto found = reg.live.find(serial);
            if (found != reg.live.end()) current = found->second;
        }
        // Unlocked: the visit may drop registrations, which takes the lock.
        if (current != nullptr) visit(*current);
    }
}

uint8_t* SyncDiscoveryRegistration::MakePskIdentity(const ByteVector& shareId, size_t* length) {
    *length = 0;
    auto* out = static_cast<uint8_t*>(OPENSSL_malloc(kPskIdentitySize));
    if (out == nullptr) return nullptr;
    unsigned int size = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The random read comes first in the chain because the digest covers those 8 bytes; any
    // failing step skips the rest and leads to the cleanup below.
    const bool ok = ReadRandomBytes(out, 8) == 8 && ctx != nullptr &&
                    EVP_DigestInit_ex(ctx, Sha256Md(), nullptr) == 1 && EVP_DigestUpdate(ctx, out, 8) == 1 &&
                    EVP_DigestUpdate(ctx, shareId.data(), shareId.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, out + 8, &size) == 1 && size == 32;
    EVP_MD_CTX_free(ctx);
    if (!ok) {
        // The buffer is still owned here; after success the caller owns it and hands it back
        // through FreePskIdentity.
        OPENSSL_free(out);
        return nullptr;
    }
    *length = kPskIdentitySize;
    return out;
}

// OPENSSL_free ignores null, so the result of a failed MakePskIdentity can be passed in.
void SyncDiscoveryRegistration::FreePskIdentity(uint8_t* identity) { OPENSSL_free(identity); }

std::shared_ptr<FolderKey> SyncDiscoveryRegistration::FindKeyByPskIdentity(const uint8_t* identity, size_t length,
                                                                bool* badLength) {
    *badLength = length != kPskIdentitySize;
    if (*badLength || identity == nullptr) return nullptr;
    DiscoveryRegistry& reg = Registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    if (std::shared_ptr<FolderKey> cached = reg.lastKey.lock()) {
        // A hit costs one hash. On a miss the scan below hashes once for each key it tries, with
        // the lock held throughout.
        if (ProofMatches(identity, ShareIdOfKey(*cached))) return cached;
    }
    for (SyncDiscoveryRegistration* d : reg.list) {
        if (d->key_ == nullptr || !ProofMatches(identity, ShareIdOfKey(*d->key_))) continue;
        reg.lastKey = d->key_;
        return d->key_;
    }
    return nullptr;
}

std::shared_ptr<FolderKey> SyncDiscoveryRegistration::FindKeyByShareId(const ByteVector& shareId) {
    DiscoveryRegistry& reg = Registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    auto it = reg.shares.find(shareId);
    // A registration without a key counts as not found and leaves the cached key as it was.
    if (it == reg.shares.end() || it->second->key_ == nullptr) return nullptr;
    reg.lastKey = it->second->key_;
    return it->second->key_;
}
