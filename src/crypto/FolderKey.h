#pragma once
// A folder's working key: its parsed secret plus what the agent knows about
// its own place in the folder (peer identity, hashing algorithm, log tag,
// share ID text, console key tokens, last signing time). Shared through
// shared pointers once built; see the member notes for what may change later.

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "events/PeerID.h"
#include "crypto/Secrets.h"
#include "util/memory/ByteVector.h"
#include "util/threads/SpinRWLock.h"

class BencodedDict;
class FolderKey;
class HashProvider;
class ShareContext;
class SyncFileEntry;
class SyncSecret;

// A time-limited pre-shared key handed out by the management console.
struct KeyToken {
    static constexpr size_t kKeySize = 32;

    uint8_t key[kKeySize] = {};
    int64_t start = 0;  // first valid second (cached steady clock)
    int64_t end = 0;    // first second after validity
    int64_t id = 0;     // the console's "to"; 0 = no token

    KeyToken() = default;
    // key = SHA-256(value || the folder's encryption key); the console's
    // times are moved onto the local clock by (localNow - consoleNow).
    KeyToken(const FolderKey& folderKey, const void* value, size_t len, int64_t localNow, int64_t consoleNow,
             int64_t from, int64_t to);

    bool IsValidAt(int64_t now) const { return start <= now && now < end; }
    bool operator==(const KeyToken& other) const;
    // Sets of tokens hold one token per id.
    bool operator<(const KeyToken& other) const { return id < other.id; }
};

enum class KeyTokenStatus : int32_t { Expired = 1, Superseded = 2, Valid = 3 };

struct KeyTokenView {
    const uint8_t* key = nullptr;
    size_t keyLen = 0;
    int64_t id = 0;
    int64_t rekeyDelay = 0;
};

struct FolderPsk {
    const std::string& id;
    const uint8_t* key;
    size_t keyLen;
};

class FolderKey final : public Secrets::Secret {
public:
    // Every constructor leaves a key without a secret when the input is not
    // valid; the factories drop such keys.
    FolderKey(std::shared_ptr<SyncSecret> secret, int hashingAlgo);
    FolderKey(const std::string& secretText, int hashingAlgo);
    FolderKey(const BencodedDict& dict, bool protectedForm);
    ~FolderKey() override;
    FolderKey(const FolderKey&) = delete;
    FolderKey& operator=(const FolderKey&) = delete;

    static std::shared_ptr<FolderKey> Create(std::shared_ptr<SyncSecret> secret, int hashingAlgo);
    static std::shared_ptr<FolderKey> Create(Secrets::String&& secretText, int hashingAlgo);
    static std::shared_ptr<FolderKey> Create(const std::string& secretText, int hashingAlgo);
    // Same hashing algorithm as the model.
    static std::shared_ptr<FolderKey> Create(const FolderKey& model, std::shared_ptr<SyncSecret> secret);
    // From a stored form; a protected form whose secret is lost still gives a
    // placeholder known by shareId (when not empty).
    static std::shared_ptr<FolderKey> Load(const BencodedDict& dict, ByteVector&& shareId, bool protectedForm);
    std::shared_ptr<FolderKey> CreateReadOnlyCopy() const;

    const PeerID& GetPeerID() const;
    // Sets the own peer identity and the peer number of the short name.
    void FormatShortPeerId(const PeerID& id);
    std::string GetShortName() const;
    std::string GetIdHex() const;
    // 1 SHA-1, 2 SHA-256.
    int GetHashingAlgo() const;
    FolderPsk GetFolderPsk() const;
    bool IsSameFolder(const std::shared_ptr<FolderKey>& other) const;
    bool IsSameFolder(const std::string& secretText) const;

    // Sets idText again from the share ID.
    void UpdateIdText();
    // Overwrites both token keys with 0xAA.
    void Wipe() override;

    // Stored forms; the target should be empty (existing keys are kept).
    bool WriteDict(BencodedDict& out, bool secretOnly) const;
    bool WriteProtectedDict(BencodedDict& out, bool secretOnly) const;

    // Defined with the entry record (fs/EntrySignature.cpp), which they read.
    // Signs the entry for the context's signing mode (1 or 2). False, leaving
    // the entry untouched, when the secret cannot sign.
    bool SignEntry(SyncFileEntry& entry, const ShareContext& ctx, bool touch);
    // True when the entry's signature is valid. With signing off (mode 0)
    // there is nothing to check and the answer is true.
    bool VerifyEntrySignature(const SyncFileEntry& entry, const ShareContext& ctx) const;

    // For a key no other thread sees yet: takes no lock.
    void SetKeyTokens(const std::set<KeyToken>& tokens);
    // 0 another folder; 1 same folder, another secret; 2 tokens taken over.
    int UpdateKeyTokens(const FolderKey& other);
    int64_t GetActiveKeyTokenId() const;
    std::pair<KeyTokenStatus, int64_t> CheckKeyToken(int64_t id, int64_t now) const;
    // The caller holds tokenLock for reading while it uses the key bytes.
    KeyTokenView GetKeyToken(int64_t id, int64_t now) const;
    int64_t GetOlderTokenRekeyDelay(int64_t now) const;
    int64_t GetNewerTokenRekeyDelay(int64_t now) const;

    // Changed after sharing only on the core thread (FormatShortPeerId).
    PeerID peerId;
    // The older key exchanges may be used: the folder's static pre-shared
    // key, and SRP on connections this agent opens (accepted ones check it
    // unless in-process). False until the key handling sets it from the
    // console's key token policy.
    bool allowOlderKex = false;
    std::shared_ptr<SyncSecret> secret;
    ByteVector shortName;  // 9 characters, a NUL behind them
    const HashProvider* hashProvider = nullptr;
    mutable SpinRWLock tokenLock;
    KeyToken olderToken;
    KeyToken newerToken;
    std::string idText;
    // Wall-clock seconds of the last signature; disk workers sign at once.
    std::atomic<int64_t> signTime{0};

private:
    void SetHashingAlgo(int hashingAlgo);
    void UpdateNames();
    void BuildMessage(const SyncFileEntry& entry, const ShareContext& ctx, int line, ByteVector& out) const;
    bool WriteDictImpl(BencodedDict& out, bool secretOnly, bool protectedForm) const;

    bool registered_ = false;
};

// The short name of a key without a secret: "0000:0000".
const ByteVector& NoKeyShortName();

// Base32Decode of the text; empty for null.
ByteVector ByteVectorFromBase32(const char* text);
