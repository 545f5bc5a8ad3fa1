/*
 * Turns a folder's secret, parsed from text or a dictionary, into a key with an ID text and a
 * short name, and writes it back in plain or protected form. Building a key that has a secret also
 * enters it in the registry of live holders, which the destructor must undo. Beside the secret sit
 * an older and a newer key token; SetKeyTokens or UpdateKeyTokens fills them, and the later
 * methods pick a valid one and tell how long to wait before rekeying.
 */
#include "crypto/FolderKey.h"

#include <cstring>

#include "crypto/AppSecrets.h"
#include "crypto/Hashes.h"
#include "crypto/SyncSecret.h"
#include "logging/Log.h"
#include "util/codec/Base64.h"
#include "util/codec/TextCodecs.h"
#include "util/bencode/bencoding.h"
#include "util/string/strfmt.h"
#include "util/time/CachedClock.h"

namespace {

constexpr size_t kShortNameLen = 9;
constexpr size_t kPeerNumberPos = 5;
constexpr size_t kPeerIdSize = 20;
constexpr char kNoKeyName[] = "0000:0000";

const PeerID kNoPeer{};

bool IsSet(const PeerID& id) {
    for (uint8_t b : id.bytes)
        if (b) return true;
    return false;
}

const ByteVector& ShareIdOf(const std::shared_ptr<SyncSecret>& s) {
    static const ByteVector kNone;
    return s ? s->GetShareID() : kNone;
}

}  // namespace

const ByteVector& NoKeyShortName() {
    static const ByteVector name(kNoKeyName, kShortNameLen);
    return name;
}

ByteVector ByteVectorFromBase32(const char* text) {
    if (!text) return ByteVector();
    return Base32Decode(text);
}

// ---- KeyToken ----

KeyToken::KeyToken(const FolderKey& folderKey, const void* value, size_t len, int64_t localNow, int64_t consoleNow,
                   int64_t from, int64_t to) {
    // The span arrives in console time and is shifted to the local clock: with localNow 1000 and
    // consoleNow 900, from 950 becomes start 1050. The id stays the unshifted end time, so it does
    // not depend on this device's clock.
    const int64_t offset = localNow - consoleNow;
    start = from + offset;
    end = to + offset;
    id = to;
    Sha2 sha;
    sha.Update(value, len);
    // Mixing in the folder's encryption key means the token value alone does not give the key;
    // without a secret the key is just the hash of the value.
    if (folderKey.secret) {
        const Secrets::Blob& ek = folderKey.secret->GetEncryptionKey();
        sha.Update(ek.data(), ek.size());
    }
    sha.Final(key, kKeySize);
}

bool KeyToken::operator==(const KeyToken& o) const {
    return id == o.id && end == o.end && start == o.start && std::memcmp(key, o.key, kKeySize) == 0;
}

// ---- construction ----

FolderKey::FolderKey(std::shared_ptr<SyncSecret> s, int hashingAlgo) : secret(std::move(s)) {
    SetHashingAlgo(hashingAlgo);
    UpdateNames();
}

FolderKey::FolderKey(const std::string& secretText, int hashingAlgo) : secret(CreateSyncSecret(secretText)) {
    SetHashingAlgo(hashingAlgo);
    UpdateNames();
}

FolderKey::FolderKey(const BencodedDict& dict, bool protectedForm) {
    std::string text = dict.GetStringCopy("secret");
    if (protectedForm) {
        const Secrets::String held = Secrets::String::FromProtected(text);
        Secrets::WipeString(text);
        secret = CreateSyncSecret(held);
    } else {
        const Secrets::String held(std::move(text));
        secret = CreateSyncSecret(held);
    }
    ByteVector peer = dict.GetBytes("peerid");
    if (peer.size() == kPeerIdSize) std::memcpy(peerId.bytes.data(), peer.data(), kPeerIdSize);
    if (!secret) return;

    ByteVector pub = dict.GetBytes("pub_key");
    if (!pub.empty() && secret->GetSecretType() == SyncSecret::kReadOnly) {
        // A key that is not the folder's leaves the secret without one.
        if (protectedForm) {
            secret->SetPubKey(Secrets::Blob::FromProtected(pub));
        } else {
            secret->SetPubKey(Secrets::Blob(std::move(pub)));
        }
    }
    signTime.store(dict.GetInt64("sign_time", 0), std::memory_order_relaxed);
    int algo;
    if (dict.Get("hashing_algo")) {
        algo = dict.GetInt("hashing_algo", 2);
    } else {
        // A dictionary without the field takes its algorithm from the secret: version 2 gives 2,
        // other versions give 1.
        algo = secret->GetVersion() == 2 ? 2 : 1;
    }
    SetHashingAlgo(algo);
    UpdateNames();
}

// Unregister wipes a registered holder and removes its pointer, which WipeAll would otherwise
// still follow after the object is gone; an unregistered one must wipe itself.
FolderKey::~FolderKey() {
    if (registered_) {
        AppSecrets::Unregister(this);
    } else {
        Wipe();
    }
}

// Only 1 selects SHA-1; any other number, 0 included, selects SHA-2, so GetHashingAlgo reports 1
// or 2.
void FolderKey::SetHashingAlgo(int hashingAlgo) {
    hashProvider = hashingAlgo == 1 ? &GetSha1Provider() : &GetSha2Provider();
}

void FolderKey::UpdateNames() {
    if (shortName.capacity() < kShortNameLen + 1) shortName.reserve(kShortNameLen + 1);
    shortName.resize(kShortNameLen);
    if (!secret) {
        std::memcpy(shortName.data(), kNoKeyName, kShortNameLen);
        return;
    }
    UpdateIdText();
    if (!registered_) {
        AppSecrets::Register(this);
        registered_ = true;
    }
    const ByteVector& sid = secret->GetShareID();
    const size_t n = sid.size();
    // The left half of the name is the last two bytes of the share ID: an ID ending in 0x1A 0x2B
    // gives 1A2B. An ID under three bytes gives 0000.
    const uint32_t folder = n >= 3 ? (uint32_t(sid[n - 2]) << 8) | sid[n - 1] : 0;
    // Formatted with its NUL inside the buffer, then cut back to 9 characters.
    shortName.resize(kShortNameLen + 1);
    StrFormatBuf(reinterpret_cast<char*>(shortName.data()), kShortNameLen + 1, "%04X:%04X", folder,
                 GetPeerID().ShortId());
    shortName.resize(kShortNameLen);
}

void FolderKey::UpdateIdText() { idText = Base32Encode(ShareIdOf(secret)); }

// ---- factories ----

std::shared_ptr<FolderKey> FolderKey::Create(std::shared_ptr<SyncSecret> s, int hashingAlgo) {
    auto key = std::make_shared<FolderKey>(std::move(s), hashingAlgo);
    return key->secret ? key : nullptr;
}

std::shared_ptr<FolderKey> FolderKey::Create(Secrets::String&& secretText, int hashingAlgo) {
    const Secrets::String held(std::move(secretText));
    return Create(CreateSyncSecret(held), hashingAlgo);
}

std::shared_ptr<FolderKey> FolderKey::Create(const std::string& secretText, int hashingAlgo) {
    auto key = std::make_shared<FolderKey>(secretText, hashingAlgo);
    return key->secret ? key : nullptr;
}

std::shared_ptr<FolderKey> FolderKey::Create(const FolderKey& model, std::shared_ptr<SyncSecret> s) {
    return Create(std::move(s), model.GetHashingAlgo());
}

std::shared_ptr<FolderKey> FolderKey::Load(const BencodedDict& dict, ByteVector&& shareId, bool protectedForm) {
    auto key = std::make_shared<FolderKey>(dict, protectedForm);
    if (key->secret) return key;
    // A protected secret that does not open still yields a key, holding a SyncSecret_Bad with the
    // known share ID, so the folder can be identified; a plain dictionary or an empty share ID
    // gives null.
    if (protectedForm && !shareId.empty()) return Create(std::make_shared<SyncSecret_Bad>(std::move(shareId)), 2);
    return nullptr;
}

// The key must hold a secret. A read-write one is reduced to its read-only text and parsed anew;
// any other secret object is shared with the copy. The peer ID is carried over, while tokens and
// sign time are not.
std::shared_ptr<FolderKey> FolderKey::CreateReadOnlyCopy() const {
    std::shared_ptr<FolderKey> copy;
    if (secret->IsReadWrite()) {
        copy = Create(secret->GetReadOnlyFullString(), GetHashingAlgo());
    } else {
        copy = Create(secret, GetHashingAlgo());
    }
    if (copy) copy->FormatShortPeerId(peerId);
    return copy;
}

// ---- accessors ----

const PeerID& FolderKey::GetPeerID() const { return IsSet(peerId) ? peerId : kNoPeer; }

// Stores the ID and rewrites just the right half of the name: a short ID of 0x00FF turns 1A2B:0000
// into 1A2B:00FF. The name grows by one byte for the NUL and is cut back to 9.
void FolderKey::FormatShortPeerId(const PeerID& id) {
    peerId = id;
    if (shortName.size() != kShortNameLen) return;
    shortName.resize(kShortNameLen + 1);
    StrFormatBuf(reinterpret_cast<char*>(shortName.data()) + kPeerNumberPos, kShortNameLen + 1 - kPeerNumberPos,
                 "%04X", id.ShortId());
    shortName.resize(kShortNameLen);
}

std::string FolderKey::GetShortName() const {
    return std::string(reinterpret_cast<const char*>(shortName.data()), shortName.size());
}

std::string FolderKey::GetIdHex() const {
    const ByteVector& sid = ShareIdOf(secret);
    return HexEncode(sid.data(), sid.size(), true);
}

int FolderKey::GetHashingAlgo() const { return hashProvider == &GetSha1Provider() ? 1 : 2; }

FolderPsk FolderKey::GetFolderPsk() const {
    if (!secret) return FolderPsk{idText, nullptr, 0};
    // The result points at the secret's own key bytes, so it must not outlive them.
    const Secrets::Blob& ek = secret->GetEncryptionKey();
    return FolderPsk{idText, ek.data(), ek.size()};
}

bool FolderKey::IsSameFolder(const std::shared_ptr<FolderKey>& other) const {
    return other && ShareIdOf(secret) == ShareIdOf(other->secret);
}

bool FolderKey::IsSameFolder(const std::string& secretText) const {
    const auto other = CreateSyncSecret(secretText);
    return other && ShareIdOf(secret) == other->GetShareID();
}

void FolderKey::Wipe() {
    SecureWipe(olderToken.key, KeyToken::kKeySize);
    SecureWipe(newerToken.key, KeyToken::kKeySize);
}

// ---- stored forms ----

bool FolderKey::WriteDict(BencodedDict& out, bool secretOnly) const { return WriteDictImpl(out, secretOnly, false); }

bool FolderKey::WriteProtectedDict(BencodedDict& out, bool secretOnly) const {
    return WriteDictImpl(out, secretOnly, true);
}

bool FolderKey::WriteDictImpl(BencodedDict& out, bool secretOnly, bool protectedForm) const {
    if (secret) {
        const Secrets::String full = secret->GetFullString();
        if (protectedForm) {
            std::string stored = AppSecrets::EncryptValue(full);
            out.InsertStringChecked("secret", stored);
            Secrets::WipeString(stored);
        } else {
            out.InsertStringChecked("secret", full.View());
        }
        if (secret->GetSecretType() == SyncSecret::kReadOnly && secret->HasSecret() && !secret->GetPubKey().empty()) {
            const Secrets::Blob& pub = secret->GetPubKey();
            out.InsertByteVector("pub_key", protectedForm ? pub.GetProtected() : pub.GetUnprotected());
        }
    }
    if (!secretOnly) {
        out.InsertInt64("sign_time", signTime.load(std::memory_order_relaxed));
        out.InsertInt("hashing_algo", GetHashingAlgo());
        if (IsSet(peerId)) {
            BencEntity value;
            value.SetString(reinterpret_cast<const char*>(peerId.bytes.data()), kPeerIdSize);
            out.Emplace("peerid", std::move(value));
        }
    }
    return true;
}

// ---- key tokens ----

void FolderKey::SetKeyTokens(const std::set<KeyToken>& tokens) {
    olderToken = KeyToken();
    newerToken = KeyToken();
    if (tokens.empty()) return;
    // Ordered by id: the last is the newer, the one before it the older.
    auto it = tokens.end();
    // Ids 10, 20 and 30 leave 30 as newer and 20 as older; a single token leaves the older one
    // cleared.
    newerToken = *--it;
    if (it != tokens.begin()) olderToken = *--it;
}

// Returns 0 for another folder, 1 for the same folder when the secrets differ or are missing, and
// 2 when they match, in which case this key has taken over the other's tokens.
int FolderKey::UpdateKeyTokens(const FolderKey& other) {
    if (!(ShareIdOf(secret) == ShareIdOf(other.secret))) return 0;
    if (!secret || !other.secret || !(*secret == *other.secret)) return 1;
    // Going on would read-lock one lock twice, and the upgrade could then wait for its own second
    // hold.
    if (&other == this) return 2;
    tokenLock.ReadLock();
    other.tokenLock.ReadLock();
    if (!(olderToken == other.olderToken && newerToken == other.newerToken)) {
        SpinRWLock::UpgradeGuard guard(&tokenLock);
        olderToken = other.olderToken;
        newerToken = other.newerToken;
        guard.Release();
    }
    other.tokenLock.ReadUnlock();
    tokenLock.ReadUnlock();
    return 2;
}

// Time until the newer token starts, plus one: start 500 at now 450 gives 51; from 500 on the
// answer is 0, rekey at once.
int64_t FolderKey::GetOlderTokenRekeyDelay(int64_t now) const {
    const int64_t d = newerToken.start - now;
    return d > 0 ? d + 1 : 0;
}

// Aims to rekey before the end by as much as the two tokens overlap. With the older ending at 600
// and the newer running from 500 to 1000, the overlap is 100; at 700 that gives 300 - 100 + 1 =
// 201.
int64_t FolderKey::GetNewerTokenRekeyDelay(int64_t now) const {
    const int64_t d = (newerToken.end - now) - (olderToken.end - newerToken.start);
    return d > 0 ? d + 1 : 0;
}

// Prefers the newer token; 0 means neither is valid, and GetKeyToken refuses that id.
int64_t FolderKey::GetActiveKeyTokenId() const {
    const int64_t now = CachedSteadyClock.load(std::memory_order_relaxed);
    tokenLock.ReadLock();
    int64_t id = 0;
    if (newerToken.IsValidAt(now)) {
        id = newerToken.id;
    } else if (olderToken.IsValidAt(now)) {
        id = olderToken.id;
    }
    tokenLock.ReadUnlock();
    return id;
}

std::pair<KeyTokenStatus, int64_t> FolderKey::CheckKeyToken(int64_t id, int64_t now) const {
    std::pair<KeyTokenStatus, int64_t> result{KeyTokenStatus::Expired, 0};
    tokenLock.ReadLock();
    if (id == olderToken.id) {
        // A valid newer token supersedes the older one even while the older has time left.
        if (newerToken.IsValidAt(now)) {
            result = {KeyTokenStatus::Superseded, 0};
        } else if (olderToken.IsValidAt(now)) {
            result = {KeyTokenStatus::Valid, GetOlderTokenRekeyDelay(now)};
        }
    } else if (id == newerToken.id) {
        if (newerToken.IsValidAt(now)) result = {KeyTokenStatus::Valid, GetNewerTokenRekeyDelay(now)};
    }
    tokenLock.ReadUnlock();
    return result;
}

KeyTokenView FolderKey::GetKeyToken(int64_t id, int64_t now) const {
    if (id == 0) return KeyTokenView();
    if (id == newerToken.id) {
        if (!newerToken.IsValidAt(now)) return KeyTokenView();
        return KeyTokenView{newerToken.key, KeyToken::kKeySize, newerToken.id, GetNewerTokenRekeyDelay(now)};
    }
    // Unlike CheckKeyToken, this still gives the older key after the newer became valid, but then
    // with delay 0. The view points into this object, so it lasts only until the tokens are
    // replaced or wiped.
    if (id == olderToken.id && olderToken.IsValidAt(now))
        return KeyTokenView{olderToken.key, KeyToken::kKeySize, olderToken.id, GetOlderTokenRekeyDelay(now)};
    return KeyTokenView();
}
