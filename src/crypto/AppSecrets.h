#pragma once
// The application master key: a random AES-256 key that protects every secret
// the agent stores. It is kept in the secrets store ("dc" in sync.dat), wrapped
// under protecting keys held outside the agent's files (ORVANTI_KEY, the
// user's vault, the machine identity). Also the registry of live secret
// holders, so that all of them can be wiped at once.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/Secrets.h"
#include "util/memory/ByteVector.h"
#include "util/bencode/bencoding.h"

class Aes256;
class BencodeWriter;

// What the secrets store needs of the core state, which installs it with
// AppSecrets::SetCoreErrorSink once the core has started and removes it at
// shutdown. Calls happen on the core thread.
class CoreErrorSink {
public:
    virtual ~CoreErrorSink() = default;
    virtual bool HasError(int64_t code) const = 0;
    // type 1 error, 2 warning; the error is due after delay seconds.
    virtual void AddError(int type, int64_t code, const std::string& text, int64_t delay, int64_t priority) = 0;
    // Delay 0: at once.
    virtual void RemoveError(int64_t code, int64_t delay) = 0;
    // The core state's update pass.
    virtual void Update() = 0;
};

// A recovery key: 32 random bytes, kept only as Base64 text, and the master
// key wrapped under them (AES-256 ECB, 32 bytes). The raw bytes are wiped as
// soon as the record is built.
struct RecoveryKey {
    // masterCipher must hold a key.
    explicit RecoveryKey(const Aes256& masterCipher);

    Secrets::String keyText;
    ByteVector wrappedKey;
};

// The names of the one-time entries of "sync.otk": otk0 to otk4.
const std::vector<std::string>& OneTimeKeyNames();

class AppSecrets {
public:
    // The environment variable that may carry a protecting key; child
    // processes never get it.
    static constexpr char kEnvKeyName[] = "ORVANTI_KEY";

    // A separate instance with no key; it does not own the holder registry.
    AppSecrets();
    ~AppSecrets();
    AppSecrets(const AppSecrets&) = delete;
    AppSecrets& operator=(const AppSecrets&) = delete;

    // Registry of live holders, shared by the whole process.
    static void Register(Secrets::Secret* holder);
    // Wipes the holder when it is found, then drops it.
    static void Unregister(Secrets::Secret* holder);
    // For the fatal-signal handler: wipes every holder, never blocking on a
    // registry lock the crashing thread may hold.
    static void WipeAll();
    static bool IsRegistered(const Secrets::Secret* holder);

    // The storage folder whose sync.dat holds the store; its vault item is
    // named for the folder's resolved path. Set before Load.
    void SetStorageFolder(const std::string& folder);
    // 0 when the master key was opened from the store, 2 otherwise. Either
    // way a master key exists afterwards, so no secret is stored before it
    // (a new one is made and stored when none opens).
    int Load(BencodedDict& syncDat);
    // True when a new master key was made and stored: sync.dat must be written.
    bool EnsureKey();
    void Save(BencodeWriter& out);

    // Stored form of a secret text under the process-wide master key.
    static std::string EncryptValue(const Secrets::String& value);
    // The entity becomes the stored form of its text; a text's own plain
    // bytes are overwritten first, so the secret stays in no copy.
    static void ProtectInPlace(BencEntity& value);
    std::string EncryptText(const Secrets::String& value) const;
    ByteVector EncryptBytes(const void* data, size_t length) const;
    ByteVector DecryptBytes(const void* data, size_t length) const;
    ByteVector DecryptBytes(const ByteVector& bytes) const { return DecryptBytes(bytes.data(), bytes.size()); }

    bool HasMasterKey() const { return masterCipher != nullptr; }
    // Makes the candidate the master key when its SHA-256 equals the digest;
    // otherwise leaves no master key.
    bool InstallKey(const ByteVector& candidate, const ByteVector& digest);

    // The console approved this agent: the settings decryption failure is
    // forgotten, consoleInformed is set and the core error goes.
    void OnConsoleApproved();
    // Keeps the core error SE_CONFIG_DECRYPT_FAILED in step with
    // ConfigLoadFailed; does nothing while no sink is installed.
    void UpdateCoreError();
    static void SetCoreErrorSink(CoreErrorSink* sink);
    void RestoreEnvKey();

    // ---- Recovery keys
    // Makes the pending recovery material under the master key: a backup
    // key when asked and up to five one-time keys; their texts are readable
    // until the next OnConsoleReached. False without a master key.
    bool PrepareRecoveryKeys(bool backup, size_t oneTimeCount);
    // The console has been reached: the pending key texts are dropped, a new
    // backup goes into the store (an existing one stays) and the pending
    // one-time entries are written to "sync.otk" (kept for the next time
    // when that fails). True when sync.dat must be written now.
    bool OnConsoleReached();
    // Opens the master key with the backup recovery key's 32 bytes; digest:
    // the store's "valid". A refused candidate leaves no master key.
    bool ApplyBackupKey(const ByteVector& recoveryKey, const ByteVector& digest);
    // Opens the master key with a one-time recovery key; the entry that
    // opened it is removed from "sync.otk" at once.
    bool ApplyOneTimeKey(const ByteVector& recoveryKey, const ByteVector& digest);
    const Secrets::String* GetPendingBackupKey() const;
    std::vector<const RecoveryKey*> GetPendingRecoveryKeys() const;
    std::string OneTimeKeysPath() const;

    const std::string& KeyLoadSource() const { return keyLoadSource; }
    const std::string& KeySaveDestination() const { return keySaveDestination; }
    bool ConfigLoadFailed() const { return configLoadFailed; }
    bool KeySavePending() const { return keySavePending; }
    const BencodedDict& Store() const { return store; }

    // Set by the management client once it sent its hello: the console
    // knows of a failed settings load, so the saved store drops the mark.
    bool consoleInformed = false;

private:
    struct OwnRegistry {};
    explicit AppSecrets(OwnRegistry);
    friend AppSecrets& GetAppSecrets();

    bool TryLoadEnvKey(const BencodedDict& dc, const ByteVector& valid);
    bool TryLoadHWKey(const BencodedDict& dc, const ByteVector& valid);
    bool TryLoadKeychainKey(const BencodedDict& dc, const ByteVector& valid);
    bool TrySaveEnvKey();
    bool TrySaveKeychainKey();
    // Makes a new master key and stores it under the first protecting key
    // that takes it.
    void MakeAndStoreKey();
    std::string VaultAccount() const;
    void SaveHWKey();
    Secrets::Blob GetEnvKey();
    void ScrubEnvKey();
    // Writes the entries to "sync.otk" durably; no older copy is kept, so a
    // used one-time entry cannot come back.
    bool SaveOneTimeKeys(const BencodedDict& entries) const;

    std::unique_ptr<Aes256> masterCipher;
    std::string keyLoadSource;
    std::string keySaveDestination;
    BencodedDict store;
    Secrets::String envKeyText;
    std::string storageFolder;
    // A key made by Load that sync.dat does not hold yet.
    bool keySavePending = false;
    bool configLoadFailed = true;
    bool ownsRegistry = false;
    std::map<std::string, RecoveryKey> pendingRecoveryKeys;
    Secrets::String pendingBackupKeyText;
    ByteVector pendingBackupKey;
    BencodedDict pendingOneTimeKeys;
};

AppSecrets& GetAppSecrets();

// A new management-client token: 32 random bytes as 52 Base32 characters.
Secrets::String GenerateClientToken();

// Follows references, dictionary keys and decimal list indexes; null when a
// step is missing.
BencEntity* FindEntityByPath(BencEntity* root, std::initializer_list<const char*> path);
