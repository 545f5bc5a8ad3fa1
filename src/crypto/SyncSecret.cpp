#include "crypto/SyncSecret.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "crypto/Hashes.h"
#include "crypto/ed25519/Ed25519.h"
#include "logging/Log.h"
#include "util/codec/Base64.h"
#include "util/time/MonotonicClock.h"
#include "util/string/strfmt.h"

#define SYNC_SECRET_SOURCE QS_ASSERT_SOURCE("core/SyncSecret")

namespace {

// Lines reported by the fatal assertions; tools match crash reports on them.
constexpr int kLineMergeFrom = 39;
constexpr int kLineMakeReadOnlyV2 = 373;
constexpr int kLineMakeReadOnlyV4 = 137;
constexpr int kLineMakeReadOnlyV1 = 187;
constexpr int kLineMakeReadOnlyBad = 542;
constexpr int kLineSignBad = 547;
constexpr int kLineVerifyBad = 553;
constexpr int kLineSetPubKeyBad = 559;
constexpr int kLineGetPubKeyBad = 565;

constexpr size_t kV4TextLen = 53;
constexpr size_t kV2TextLen = 33;
constexpr size_t kV1Base32Len = 32;
constexpr size_t kV1MinBase64Len = 41;
constexpr size_t kV1MinPayload = 10;
constexpr char kReadOnlyTag[] = "RONLY";
constexpr size_t kReadOnlyTagLen = 5;
constexpr size_t kSha1Size = 20;
constexpr size_t kSha256Size = 32;

// Wipes the old bytes, then holds n zero bytes.
void ResetBlob(Secrets::Blob& blob, size_t n) {
    ByteVector bytes;
    bytes.resize(n);
    blob = std::move(bytes);
}

// Digests through the shared hash family.
bool Sha256Available() { return Sha2().IsAvailable(); }

void Sha256Into(const void* data, size_t len, uint8_t* out) {
    Sha2 h;
    h.Update(data, len);
    h.Final(out, kSha256Size);
}

// SHA-256 for v4 (digestSize 32), SHA-1 for v2 (20).
void KeyedDigest(size_t digestSize, const void* data, size_t len, uint8_t* out) {
    if (digestSize == kSha256Size) {
        Sha256Into(data, len, out);
        return;
    }
    Sha1 h;
    h.Update(data, len);
    h.Final(out, kSha1Size);
}

}  // namespace

// ---- shared steps of the two keyed kinds ----

struct KeyedSecretOps {
    // Steps 5 to 7 of parsing: key pair, read-only bytes, encryption key and
    // share ID. digestSize selects SHA-256 (v4) or SHA-1 (v2).
    static void Derive(SyncSecret& s, Secrets::Blob& priv, Secrets::Blob& pub, size_t digestSize) {
        if (!s.readWriteBytes_.empty()) {
            ResetBlob(pub, kEd25519PublicKeySize);
            ResetBlob(priv, kEd25519PrivateKeySize);
            if (!Ed25519KeyPairFromSeed(s.readWriteBytes_.data(), s.readWriteBytes_.size(), pub.data(),
                                        priv.data())) {
                // Seeds never exceed 32 bytes here; refuse rather than sign with zeros.
                ResetBlob(pub, 0);
                ResetBlob(priv, 0);
                s.type_ = SyncSecret::kInvalid;
                return;
            }
            ResetBlob(s.readOnlyBytes_, digestSize);
            KeyedDigest(digestSize, pub.data(), pub.size(), s.readOnlyBytes_.data());
        }
        if (!s.readOnlyBytes_.empty()) s.encryptionKey_ = s.readOnlyBytes_;
        const size_t keyLen = s.encryptionKey_.size();
        // v4 needs exactly the 32-byte key; v2 takes any key of 20 bytes or more.
        if (digestSize == kSha256Size ? keyLen == kSha256Size : keyLen >= kSha1Size) {
            s.shareId_.assign(digestSize, 0);
            KeyedDigest(digestSize, s.encryptionKey_.data(), keyLen, s.shareId_.data());
        }
    }

    static void Parse(SyncSecret& s, Secrets::Blob& priv, Secrets::Blob& pub, const Secrets::String& text,
                      size_t textLen, char rwLetter, char roLetter, size_t digestSize) {
        s.SetText(Secrets::String(text));
        const std::string& t = s.text_.GetUnprotected();
        if (t.size() != textLen || (t[0] != rwLetter && t[0] != roLetter)) return;
        Secrets::Blob payload(Base32Decode(t.data() + 1, textLen - 1));
        if (payload.empty()) return;
        if (t[0] == rwLetter) {
            s.readWriteBytes_ = std::move(payload);
            s.type_ = SyncSecret::kReadWrite;
        } else {
            s.readOnlyBytes_ = std::move(payload);
            s.type_ = SyncSecret::kReadOnly;
        }
        Derive(s, priv, pub, digestSize);
    }

    static ByteVector Sign(const SyncSecret& s, const Secrets::Blob& priv, size_t digestSize, const ByteVector& data) {
        ByteVector sig;
        if (s.type_ != SyncSecret::kReadWrite || priv.size() != kEd25519PrivateKeySize) return sig;
        sig.resize(kEd25519SignatureSize);
        if (digestSize == kSha256Size) {
            Ed25519Sign(data.data(), data.size(), priv.data(), sig.data());
        } else {
            uint8_t digest[kSha1Size];
            KeyedDigest(kSha1Size, data.data(), data.size(), digest);
            Ed25519Sign(digest, sizeof(digest), priv.data(), sig.data());
        }
        return sig;
    }

    static bool Verify(const Secrets::Blob& pub, size_t digestSize, const void* data, size_t len, const void* sig,
                       size_t sigLen) {
        // The signature comes from a peer: anything but 64 bytes is refused
        // before the verifier reads a fixed 64 bytes from it.
        if (!sig || sigLen != kEd25519SignatureSize) return false;
        if (pub.size() != kEd25519PublicKeySize) return false;
        const auto* sigBytes = static_cast<const uint8_t*>(sig);
        if (digestSize == kSha256Size) return Ed25519Verify(data, len, sigBytes, pub.data());
        uint8_t digest[kSha1Size];
        KeyedDigest(kSha1Size, data, len, digest);
        return Ed25519Verify(digest, sizeof(digest), sigBytes, pub.data());
    }

    static bool SetPubKey(const SyncSecret& s, Secrets::Blob& pub, size_t digestSize, const Secrets::Blob& key) {
        if (s.type_ != SyncSecret::kReadOnly || key.size() != kEd25519PublicKeySize) return false;
        Secrets::Blob digest;
        ResetBlob(digest, digestSize);
        KeyedDigest(digestSize, key.data(), key.size(), digest.data());
        if (!(digest == s.readOnlyBytes_)) return false;
        // Peers send their key again with every id message: rewriting the
        // same key wipes it first, under a signature check that may be
        // reading it on a disk worker.
        if (pub == key) return true;
        pub = key;
        return true;
    }
};

// ---- SyncSecret ----

SyncSecret::~SyncSecret() = default;

bool SyncSecret::IsReadWriteM() const {
    return type_ == kReadWrite && text_.size() == kV2TextLen && text_.data()[0] == 'M';
}

bool SyncSecret::MergeFrom(const std::shared_ptr<SyncSecret>&) {
    AssertFailed(SYNC_SECRET_SOURCE, kLineMergeFrom, kAssertCode);
}

void SyncSecret::SetText(Secrets::String&& text) {
    text_ = std::move(text);
    suffix_.clear();
    const std::string_view whole = text_.View();
    const size_t at = whole.find('@');
    if (at == std::string_view::npos) return;
    suffix_.assign(whole.substr(at + 1));
    Secrets::String head(whole.substr(0, at));
    text_ = std::move(head);
}

SyncSecret& SyncSecret::operator=(const SyncSecret& other) {
    if (this == &other) return *this;
    text_ = other.text_;
    readWriteBytes_ = other.readWriteBytes_;
    readOnlyBytes_ = other.readOnlyBytes_;
    encryptionKey_ = other.encryptionKey_;
    shareId_ = other.shareId_;
    suffix_ = other.suffix_;
    type_ = other.type_;
    return *this;
}

Secrets::String SyncSecret::GetFullString() const {
    std::string full;
    full.reserve(text_.size() + 1 + suffix_.size());
    full = text_.View();
    if (!suffix_.empty()) {
        full += '@';
        full += suffix_;
    }
    return Secrets::String(std::move(full));
}

Secrets::String SyncSecret::GetReadOnlyFullString() const {
    std::string full = GetReadOnlyFullStringPlain();
    return Secrets::String(std::move(full));
}

std::string SyncSecret::GetReadOnlyFullStringPlain() const {
    const Secrets::String ro = GetReadOnlySecret();
    std::string full;
    full.reserve(ro.size() + 1 + suffix_.size());
    full.assign(ro.data(), ro.size());
    if (!suffix_.empty()) {
        full += '@';
        full += suffix_;
    }
    return full;
}

int SyncSecret::GetVersion() const {
    if (text_.empty()) return 0;
    switch (text_.data()[0]) {
        case 'A':
        case 'B':
            return 1;
        case 'G':
        case 'H':
            return 2;
        default:
            return 0;
    }
}

std::string SyncSecret::GetShortShareID() const {
    const size_t n = shareId_.size();
    if (n < 2) return std::string();
    return StrFormat("%02X%02X", shareId_[n - 2], shareId_[n - 1]);
}

bool SyncSecret::IsValidShareID(const ByteVector& shareId) {
    return shareId.size() == kSha1Size || shareId.size() == kSha256Size;
}

bool SyncSecret::operator==(const SyncSecret& other) const {
    return text_.GetUnprotected() == other.text_.GetUnprotected() && suffix_ == other.suffix_;
}

// ---- v4 ----

SyncSecret_v4::SyncSecret_v4(const Secrets::String& text) {
    if (!Sha256Available()) {
        SetText(Secrets::String(text));
        return;
    }
    KeyedSecretOps::Parse(*this, privateKey_, publicKey_, text, kV4TextLen, 'G', 'H', kSha256Size);
}

void SyncSecret_v4::MakeReadOnly() { AssertFailed(SYNC_SECRET_SOURCE, kLineMakeReadOnlyV4, kAssertCode); }

ByteVector SyncSecret_v4::Sign(const ByteVector& data) const {
    return KeyedSecretOps::Sign(*this, privateKey_, kSha256Size, data);
}

bool SyncSecret_v4::Verify(const void* data, size_t len, const void* sig, size_t sigLen) const {
    return KeyedSecretOps::Verify(publicKey_, kSha256Size, data, len, sig, sigLen);
}

bool SyncSecret_v4::SetPubKey(const Secrets::Blob& key) {
    return KeyedSecretOps::SetPubKey(*this, publicKey_, kSha256Size, key);
}

Secrets::String SyncSecret_v4::GetReadOnlySecret() const { return MakeSecretText('H', readOnlyBytes_); }

// ---- v2 ----

SyncSecret_v2::SyncSecret_v2(const Secrets::String& text) {
    KeyedSecretOps::Parse(*this, privateKey_, publicKey_, text, kV2TextLen, 'A', 'B', kSha1Size);
}

void SyncSecret_v2::MakeReadOnly() {
    if (type_ != kReadWrite) AssertFailed(SYNC_SECRET_SOURCE, kLineMakeReadOnlyV2, kAssertCode);
    const Secrets::String ro = GetReadOnlySecret();
    text_ = ro;
    ResetBlob(readWriteBytes_, 0);
    ResetBlob(privateKey_, 0);
    type_ = kReadOnly;
}

ByteVector SyncSecret_v2::Sign(const ByteVector& data) const {
    return KeyedSecretOps::Sign(*this, privateKey_, kSha1Size, data);
}

bool SyncSecret_v2::Verify(const void* data, size_t len, const void* sig, size_t sigLen) const {
    return KeyedSecretOps::Verify(publicKey_, kSha1Size, data, len, sig, sigLen);
}

bool SyncSecret_v2::SetPubKey(const Secrets::Blob& key) {
    return KeyedSecretOps::SetPubKey(*this, publicKey_, kSha1Size, key);
}

bool SyncSecret_v2::MergeFrom(const std::shared_ptr<SyncSecret>& other) {
    const Secrets::Blob keptPublic(publicKey_);
    const auto* src = dynamic_cast<const SyncSecret_v2*>(other.get());
    if (!src || !(src->shareId_ == shareId_)) return false;
    // Merging with itself would wipe the very bytes it copies from.
    if (src == this) return true;
    SyncSecret::operator=(*src);
    privateKey_ = src->privateKey_;
    publicKey_ = src->publicKey_;
    if (publicKey_.empty()) publicKey_ = keptPublic;
    return true;
}

Secrets::String SyncSecret_v2::GetReadOnlySecret() const { return MakeSecretText('B', readOnlyBytes_); }

// ---- v1 ----

SyncSecret_v1::SyncSecret_v1(const Secrets::String& text) {
    SetText(Secrets::String(text));
    if (!Sha256Available()) return;
    const std::string& t = text_.GetUnprotected();
    const size_t len = t.size();
    Secrets::Blob payload;
    if (len == kV1Base32Len) {
        type_ = kReadWrite;
        payload = Secrets::Blob(Base32Decode(t.data(), len));
    } else if (len == kV1Base32Len + 1) {
        if (t[0] != 'R') return;
        type_ = kReadOnly;
        payload = Secrets::Blob(Base32Decode(t.data() + 1, len - 1));
    } else if (len >= kV1MinBase64Len) {
        Secrets::Blob decoded(Base64Decode(t));
        if (decoded.size() > kReadOnlyTagLen && std::memcmp(decoded.data(), kReadOnlyTag, kReadOnlyTagLen) == 0) {
            type_ = kReadOnly;
            payload = Secrets::Blob(decoded.data() + kReadOnlyTagLen, decoded.size() - kReadOnlyTagLen);
        } else {
            type_ = kReadWrite;
            payload = std::move(decoded);
        }
    } else {
        return;
    }
    if (payload.size() < kV1MinPayload) {
        type_ = kInvalid;
        return;
    }
    if (type_ == kReadWrite) {
        // The key repeats the payload's digest up to the payload's length.
        const size_t n = payload.size();
        ResetBlob(encryptionKey_, n);
        uint8_t digest[kSha256Size];
        for (size_t off = 0; off < n; off += kSha256Size) {
            Sha256Into(payload.data(), n, digest);
            std::memcpy(encryptionKey_.data() + off, digest, std::min(kSha256Size, n - off));
        }
        SecureWipe(digest, sizeof(digest));
    } else {
        encryptionKey_ = payload;
    }
    shareId_.assign(kSha256Size, 0);
    Sha256Into(encryptionKey_.data(), encryptionKey_.size(), shareId_.data());
}

void SyncSecret_v1::MakeReadOnly() { AssertFailed(SYNC_SECRET_SOURCE, kLineMakeReadOnlyV1, kAssertCode); }

const Secrets::Blob& SyncSecret_v1::GetPubKey() const {
    static const Secrets::Blob kNone;
    return kNone;
}

Secrets::String SyncSecret_v1::GetReadOnlySecret() const {
    if (encryptionKey_.size() < kSha256Size) return MakeSecretText('R', encryptionKey_);
    ByteVector bytes;
    bytes.reserve(kReadOnlyTagLen + encryptionKey_.size());
    bytes.Append(kReadOnlyTag, kReadOnlyTagLen);
    bytes.Append(encryptionKey_.data(), encryptionKey_.size());
    const Secrets::Blob held(std::move(bytes));
    std::string text = Base64Encode(held.data(), held.size());
    return Secrets::String(std::move(text));
}

// ---- placeholder ----

SyncSecret_Bad::SyncSecret_Bad(ByteVector&& shareId) { shareId_ = std::move(shareId); }

void SyncSecret_Bad::MakeReadOnly() { AssertFailed(SYNC_SECRET_SOURCE, kLineMakeReadOnlyBad, kAssertCode); }

ByteVector SyncSecret_Bad::Sign(const ByteVector&) const {
    AssertFailed(SYNC_SECRET_SOURCE, kLineSignBad, kAssertCode);
}

bool SyncSecret_Bad::Verify(const void*, size_t, const void*, size_t) const {
    AssertFailed(SYNC_SECRET_SOURCE, kLineVerifyBad, kAssertCode);
}

bool SyncSecret_Bad::SetPubKey(const Secrets::Blob&) { AssertFailed(SYNC_SECRET_SOURCE, kLineSetPubKeyBad, kAssertCode); }

const Secrets::Blob& SyncSecret_Bad::GetPubKey() const {
    AssertFailed(SYNC_SECRET_SOURCE, kLineGetPubKeyBad, kAssertCode);
}

Secrets::String SyncSecret_Bad::GetReadOnlySecret() const { return Secrets::String(std::string()); }

// ---- free functions ----

std::shared_ptr<SyncSecret> CreateSyncSecret(const Secrets::String& text) {
    // Rejected candidates go at once, so their holders are wiped.
    if (auto s = std::make_shared<SyncSecret_v4>(text); s->IsValid()) return s;
    if (auto s = std::make_shared<SyncSecret_v2>(text); s->IsValid()) return s;
    if (auto s = std::make_shared<SyncSecret_v1>(text); s->IsValid()) return s;
    const std::string magic = text.empty() ? std::string() : std::string(1, text.data()[0]);
    LogPrintAlways("Unable to create secret with magic %S of len %d", magic.c_str(), static_cast<int>(text.size()));
    return nullptr;
}

std::shared_ptr<SyncSecret> CreateSyncSecret(const std::string& text) {
    const Secrets::String held{std::string(text)};
    return CreateSyncSecret(held);
}

Secrets::String MakeSecretText(char prefix, const Secrets::Blob& bytes) {
    std::string encoded = Base32Encode(bytes.data(), bytes.size());
    std::string text;
    text.reserve(1 + encoded.size());
    text += prefix;
    text += encoded;
    Secrets::WipeString(encoded);
    return Secrets::String(std::move(text));
}

namespace {

Secrets::String GenerateText(char prefix, uint32_t size) {
    Secrets::Blob bytes;
    ResetBlob(bytes, size);
    if (ReadRandomBytes(bytes.data(), size) != size) return Secrets::String(std::string());
    return MakeSecretText(prefix, bytes);
}

}  // namespace

Secrets::String GenerateSyncSecret() { return GenerateText('A', 20); }

Secrets::String GenerateSyncSecretV4() { return GenerateText('G', 32); }
