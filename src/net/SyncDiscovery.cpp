/*
 * Keeps every live SyncDiscovery in a registry private to this source file and answers lookups
 * against it under one mutex. Construction enters an object in both a list and a multimap by share
 * id, and destruction takes it out of both. A handshake can find a folder key either by share id
 * or by a salted digest that proves knowledge of the share id without sending it; the digest form
 * has to be tried against one key after another, so the last key found is remembered and tried
 * first.
 */
#include "net/SyncDiscovery.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/Hashes.h"
#include "crypto/SyncSecret.h"
#include "util/memory/ByteVector.h"
#include "util/time/MonotonicClock.h"

namespace {

struct DiscoveryRegistry {
    std::mutex lock;
    std::vector<SyncDiscovery*> list;
    std::multimap<ByteVector, SyncDiscovery*> shares;
    // Weak, so the cache never keeps a folder key alive; an expired entry simply fails to lock and
    // the full scan runs.
    std::weak_ptr<FolderKey> lastKey;
};

DiscoveryRegistry& Registry() {
    // Built on first use; the language makes that initialization happen once even when several
    // threads arrive together.
    static DiscoveryRegistry registry;
    return registry;
}

const ByteVector& ShareIdOfKey(const FolderKey& key) {
    static const ByteVector kNone;
    return key.secret ? key.secret->GetShareID() : kNone;
}

// SHA-256(salt || share id) compared with the identity's digest part.
bool ProofMatches(const uint8_t* identity, const ByteVector& shareId) {
    // Reads 40 bytes of identity, 8 of salt and 32 of digest, so the caller must have checked the
    // length first.
    uint8_t digest[32];
    unsigned int size = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, Sha256Md(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, identity, 8) == 1 &&
                    EVP_DigestUpdate(ctx, shareId.data(), shareId.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, digest, &size) == 1 && size == sizeof(digest);
    EVP_MD_CTX_free(ctx);
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how
    // much of a digest matched.
    return ok && CRYPTO_memcmp(digest, identity + 8, sizeof(digest)) == 0;
}

}  // namespace

SyncDiscovery::SyncDiscovery(std::shared_ptr<FolderKey> key, TunnelCheckConnectionCallback* checks)
    : key_(std::move(key)), checks_(checks) {
    // Comes after the members are set, because network threads can find this object as soon as
    // Register releases the lock.
    Register();
}

const PeerID& SyncDiscovery::GetOwnPeerID() const {
    static const PeerID kNone;
    return key_ ? key_->GetPeerID() : kNone;
}

bool SyncDiscovery::FindForIncomingCheck(const ByteVector& shareId, const PeerID& wantedLocal,
                                         TunnelCheckConnectionCallback** checks, PeerID* ownPeerId) {
    DiscoveryRegistry& reg = Registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    // Equal keys keep their insertion order: the first registered comes first.
    auto [it, end] = reg.shares.equal_range(shareId);
    for (; it != end; ++it) {
        const SyncDiscovery* d = it->second;
        const PeerID own = d->GetOwnPeerID();
        // With two discoveries under one share id and own ids A and B, asking for B skips the
        // first entry and returns the second. The outputs are written only on a match.
        if (!wantedLocal.IsEmpty() && !(own == wantedLocal)) continue;
        *checks = d->checks_;
        *ownPeerId = own;
        return true;
    }
    return false;
}

void SyncDiscovery::Register() {
    DiscoveryRegistry& reg = Registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    reg.list.push_back(this);
    reg.shares.emplace(key_ ? ShareIdOfKey(*key_) : ByteVector(), this);
}

SyncDiscovery::~SyncDiscovery() {
    DiscoveryRegistry& reg = Registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    auto it = std::find(reg.list.begin(), reg.list.end(), this);
    if (it != reg.list.end()) {
        *it = reg.list.back();
        reg.list.pop_back();
    }
    // Searched by pointer, since several discoveries may share one id and only this object's entry
    // may go. Each object has a single entry, so the loop ends at the first hit.
    for (auto s = reg.shares.begin(); s != reg.shares.end(); ++s) {
        if (s->second != this) continue;
        reg.shares.erase(s);
        break;
    }
    // Another discovery may still hold the same key object; dropping the cache then costs just one
    // scan at the next identity lookup.
    if (key_ != nullptr && reg.lastKey.lock() == key_) reg.lastKey.reset();
}

uint8_t* SyncDiscovery::MakePskIdentity(const ByteVector& shareId, size_t* length) {
    *length = 0;
    auto* out = static_cast<uint8_t*>(OPENSSL_malloc(kPskIdentitySize));
    if (out == nullptr) return nullptr;
    unsigned int size = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The salt fills bytes 0 to 7 and the digest is written from byte 8 to 39. A short random read
    // counts as failure, so no identity is built on a partly filled salt.
    const bool ok = ReadRandomBytes(out, 8) == 8 && ctx != nullptr &&
                    EVP_DigestInit_ex(ctx, Sha256Md(), nullptr) == 1 && EVP_DigestUpdate(ctx, out, 8) == 1 &&
                    EVP_DigestUpdate(ctx, shareId.data(), shareId.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, out + 8, &size) == 1 && size == 32;
    EVP_MD_CTX_free(ctx);
    if (!ok) {
        OPENSSL_free(out);
        return nullptr;
    }
    *length = kPskIdentitySize;
    return out;
}

void SyncDiscovery::FreePskIdentity(uint8_t* identity) { OPENSSL_free(identity); }

std::shared_ptr<FolderKey> SyncDiscovery::FindKeyByPskIdentity(const uint8_t* identity, size_t length,
                                                                bool* badLength) {
    *badLength = length != kPskIdentitySize;
    if (*badLength || identity == nullptr) return nullptr;
    DiscoveryRegistry& reg = Registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    // Locking yields a shared_ptr, which keeps the key alive through the comparison and can be
    // returned as it is.
    if (std::shared_ptr<FolderKey> cached = reg.lastKey.lock()) {
        if (ProofMatches(identity, ShareIdOfKey(*cached))) return cached;
    }
    for (SyncDiscovery* d : reg.list) {
        if (d->key_ == nullptr || !ProofMatches(identity, ShareIdOfKey(*d->key_))) continue;
        reg.lastKey = d->key_;
        return d->key_;
    }
    return nullptr;
}

std::shared_ptr<FolderKey> SyncDiscovery::FindKeyByShareId(const ByteVector& shareId) {
    DiscoveryRegistry& reg = Registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    auto it = reg.shares.find(shareId);
    if (it == reg.shares.end() || it->second->key_ == nullptr) return nullptr;
    // Primes the cache, so an identity lookup for the same share needs one hash instead of a scan.
    reg.lastKey = it->second->key_;
    return it->second->key_;
}
