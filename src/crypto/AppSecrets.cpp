/*
 * Holds a random 32-byte master key that encrypts stored secrets, and keeps that key in wrapped
 * form beside its SHA-256 digest in the dict saved as "dc". Load tries the environment, hardware
 * and keychain forms in turn; InstallKey accepts the candidate that matches the digest, and if
 * none does MakeAndStoreKey makes a new key. Recovery keys are further wrappings of the same
 * master key, prepared first and written once OnConsoleReached runs. SetStorageFolder has to come
 * before Load, because the vault account and the one-time key file depend on the folder. A
 * process-wide registry lists the secret holders so that they can be wiped together.
 */
#include "crypto/AppSecrets.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "errors/SyncErrors.h"
#include "crypto/Aes.h"
#include "crypto/Hashes.h"
#include "crypto/HardwareKey.h"
#include "crypto/Vault.h"
#include "logging/Log.h"
#include "util/codec/Base64.h"
#include "util/codec/TextCodecs.h"
#include "util/time/Clocks.h"
#include "util/bencode/BencodedFile.h"
#include "util/bencode/bencstream.h"

namespace {

constexpr size_t kKeySize = 32;
constexpr char kVaultLabel[] = "orvanti agent vault";
// Followed by the digest of the storage folder: one item per folder, so two
// agents of one user never share or overwrite a key.
constexpr char kVaultAccountPrefix[] = "orvanti agent ";
constexpr char kVaultService[] = "orvanti agent vault";
constexpr char kOneTimeKeysFile[] = "sync.otk";
constexpr size_t kMaxOneTimeKeys = 5;

// The registry lives in storage that is never released, so that a holder
// destroyed at any point of process exit can still look itself up.
struct Registry {
    std::mutex mutex;
    std::vector<Secrets::Secret*> holders;
    bool closed = false;  // the exit teardown has run
};

Registry& TheRegistry() {
    // Allocated and deliberately not freed; a plain static object would be destroyed at exit while
    // holders may still call Unregister.
    static Registry* registry = new Registry;
    return *registry;
}

ByteVector Sha256(const void* data, size_t length) {
    static_assert(Sha2::kDigestSize == kKeySize);
    ByteVector digest(kKeySize);
    Sha2().Update(data, length).Final(digest.data(), digest.size());
    return digest;
}

// A cipher keyed with exactly 32 bytes (a refusal cannot happen with a key
// of that size and ends the process).
std::unique_ptr<Aes256> KeyedCipher(const uint8_t* key, size_t length, int line) {
    auto cipher = std::make_unique<Aes256>();
    if (!cipher->TrySetKey({key, length})) AssertFailed(QS_ASSERT_SOURCE("crypto/AppSecrets"), line, kAssertCode);
    return cipher;
}

// Goes to the log and to stderr, as failures to open or store a key should also show where no log
// is being watched.
void ReportFailure(const char* text, int code) {
    LogPrintMasked(LOG_GENERAL, "AS: %s, err=%d", text, code);
    std::fprintf(stderr, "%s, err=%d", text, code);
}

void ReportFailure(const char* text) {
    LogPrintMasked(LOG_GENERAL, "AS: %s", text);
    std::fputs(text, stderr);
}

Secrets::Blob RandomKey() {
    Secrets::Blob key;
    key.Resize(kKeySize);
    RandomBytesMt(key.data(), kKeySize);  // stops the process on a short read
    return key;
}

// Stores raw bytes as a bencoded string with an explicit length, so digests and wrapped keys may
// contain zero bytes.
void SetBytes(BencodedDict& dict, const char* key, const ByteVector& bytes) {
    BencEntity value;
    value.SetString(reinterpret_cast<const char*>(bytes.data()), static_cast<int64_t>(bytes.size()));
    dict.Set(key, std::move(value));
}

}  // namespace

Secrets::String GenerateClientToken() {
    Secrets::Blob bytes = RandomKey();
    return Secrets::String(Base32Encode(bytes.data(), bytes.size()));
}

// Built during static initialisation, before the first holder is used.
[[maybe_unused]] static AppSecrets& g_appSecrets = GetAppSecrets();

AppSecrets& GetAppSecrets() {
    // Built on first use, so static initialisers elsewhere may call this in whatever order they
    // run. This is the instance constructed with OwnRegistry; default-constructed objects leave
    // the shared registry alone when they are destroyed.
    static AppSecrets instance{AppSecrets::OwnRegistry{}};
    return instance;
}

AppSecrets::AppSecrets() = default;

AppSecrets::AppSecrets(OwnRegistry) : ownsRegistry(true) {}

AppSecrets::~AppSecrets() {
    if (!ownsRegistry) return;
    Registry& registry = TheRegistry();
    // The lock ends with this body, before the members are destroyed, so holders among them can
    // take it again in Unregister.
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (Secrets::Secret* holder : registry.holders) holder->Wipe();
    registry.holders.clear();
    // From here on Register adds nothing, so no pointer can enter a list that will not be wiped
    // again.
    registry.closed = true;
}

void AppSecrets::Register(Secrets::Secret* holder) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (!registry.closed) registry.holders.push_back(holder);
}

void AppSecrets::Unregister(Secrets::Secret* holder) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto& holders = registry.holders;
    // From the newest: most holders are short-lived copies that go before
    // the long-lived keys registered ahead of them.
    for (size_t i = holders.size(); i-- > 0;) {
        if (holders[i] != holder) continue;
        // Wiped under the lock and before the entry goes, so another thread's wipe under the same
        // lock cannot meet a holder that is already on its way out.
        holder->Wipe();
        // The last entry fills the gap, which avoids shifting the rest but means the list does not
        // strictly keep registration order.
        if (i + 1 != holders.size()) holders[i] = holders.back();
        holders.pop_back();
        return;
    }
}

void AppSecrets::WipeAll() {
    Registry& registry = TheRegistry();
    // The dying thread may itself hold the lock (a crash inside a holder's
    // constructor or wipe): waiting would hang the handler for ever. Give
    // another thread a short while to finish its update, then wipe anyway.
    bool locked = false;
    // At most 1000 tries, yielding the processor after each failed one. The result is kept because
    // the mutex may be unlocked below only if this thread took it here.
    for (int attempt = 0; attempt < 1000 && !(locked = registry.mutex.try_lock()); ++attempt) sched_yield();
    for (Secrets::Secret* holder : registry.holders) holder->Wipe();
    if (locked) registry.mutex.unlock();
}

bool AppSecrets::IsRegistered(const Secrets::Secret* holder) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (const Secrets::Secret* entry : registry.holders)
        if (entry == holder) return true;
    return false;
}

// The one gate through which a recovered key becomes the master key. A candidate of the wrong
// length, such as the empty result of a failed unwrap, is refused by TrySetKey; one of 32 wrong
// bytes is caught only by the digest. After a failure masterCipher is null, even if a key was
// installed before the call.
bool AppSecrets::InstallKey(const ByteVector& candidate, const ByteVector& digest) {
    masterCipher = std::make_unique<Aes256>();
    if (!masterCipher->TrySetKey({candidate.data(), candidate.size()})) {
        LogPrintMasked(LOG_GENERAL, "AS: failed to set key to cipher");
    } else if (Sha256(candidate.data(), candidate.size()) == digest) {
        return true;
    } else {
        LogPrintMasked(LOG_GENERAL, "AS: wrong key hash");
    }
    masterCipher.reset();
    return false;
}

void AppSecrets::SetStorageFolder(const std::string& folder) {
    // Resolving links and relative parts gives one folder the same vault account however its path
    // is spelled. A path that cannot be resolved, for example one that does not exist yet, is used
    // as given.
    char* resolved = ::realpath(folder.c_str(), nullptr);
    storageFolder = resolved != nullptr ? resolved : folder;
    std::free(resolved);
}

std::string AppSecrets::VaultAccount() const {
    // The digest turns a path of whatever length into 64 hex digits. A moved or renamed folder
    // therefore gets another account and does not find its earlier vault item.
    const ByteVector digest = Sha256(storageFolder.data(), storageFolder.size());
    return kVaultAccountPrefix + HexEncode(digest.data(), digest.size(), true);
}

// Returns 0 when a stored form opened the master key and 2 when a new key was made, whether
// because there was no "dc" dict or because nothing opened it.
int AppSecrets::Load(BencodedDict& syncDat) {
    BencEntity* dc = syncDat.Get("dc");
    if (dc == nullptr || dc->GetType() != BENC_DICT) {
        configLoadFailed = false;
        MakeAndStoreKey();
        return 2;
    }
    store = static_cast<const BencodedDict&>(*dc);
    bool opened = false;
    if (store.GetInt64("ver", 0) != 1) {
        ReportFailure("Unsupported version");
    } else {
        const ByteVector valid = store.GetBytes("valid");
        // The order matters: the first form that yields the right key wins and the rest are not
        // tried, so the keychain is asked only when the environment and hardware forms fail.
        opened = TryLoadEnvKey(store, valid) || TryLoadHWKey(store, valid) || TryLoadKeychainKey(store, valid);
    }
    if (opened) {
        configLoadFailed = store.GetBool("lf", false);
        return 0;
    }

    // No protecting key opens the store. A new key, stored at once, lets the
    // management client authenticate and protects every secret stored from
    // now on; secrets stored under the old key cannot be read with it and
    // keep their stored form (see Secrets::String).
    LogPrintMasked(LOG_GENERAL, "AS: generating new key to start MC auth");
    MakeAndStoreKey();
    // The stored token is sealed with the key that was lost, so a fresh one takes its place, if
    // the entry exists. This has to follow MakeAndStoreKey: the failed attempts leave no master
    // key, and EncryptText would then return the token as plain text.
    if (BencEntity* token = FindEntityByPath(&syncDat, {"JQV", "context", "client_token"}))
        token->SetStringMove(EncryptText(GenerateClientToken()));
    // Saved with the store, so that a later Load which opens the new key still knows that settings
    // were lost. Save drops the mark once the console has approved.
    if (store.Get("lf") == nullptr) store.InsertBool("lf", true);
    syncDat.Erase("dc");
    return 2;
}

// Replaces the master key and wraps it under the first protection that works: environment, then
// keychain, then hardware. Other entries in store stay, so a "hw" value from an earlier key may
// remain; the new digest in "valid" makes InstallKey refuse it. If no protection works,
// keySaveDestination stays empty and the key lives only in this process.
void AppSecrets::MakeAndStoreKey() {
    Secrets::Blob key = RandomKey();
    masterCipher = KeyedCipher(key.data(), key.size(), __LINE__);
    BencEntity version;
    version.SetInt(1);
    store.Set("ver", std::move(version));
    SetBytes(store, "valid", Sha256(key.data(), key.size()));
    keySaveDestination.clear();
    if (!TrySaveEnvKey() && !TrySaveKeychainKey()) SaveHWKey();
    keySavePending = true;
}

// Makes sure a master key exists and returns true once for each newly made key, which tells the
// caller that the store has changed and needs saving. Later calls return false until
// MakeAndStoreKey runs again.
bool AppSecrets::EnsureKey() {
    if (!masterCipher) MakeAndStoreKey();
    if (!keySavePending) {
        LogPrintMasked(LOG_GENERAL, "AS: loaded from '%s'", keyLoadSource.c_str());
        return false;
    }
    keySavePending = false;
    LogPrintMasked(LOG_GENERAL, "AS: saved to '%s'", keySaveDestination.c_str());
    return true;
}

void AppSecrets::Save(BencodeWriter& out) {
    if (consoleInformed) store.Erase("lf");
    // Writes a key and its value, so the writer has to be inside an open dict at this point.
    out.WriteCString("dc");
    out.WriteEntity(store);
}

bool AppSecrets::TryLoadEnvKey(const BencodedDict& dc, const ByteVector& valid) {
    Secrets::Blob envKey = GetEnvKey();
    if (envKey.empty()) return false;
    const auto cipher = KeyedCipher(envKey.data(), envKey.size(), __LINE__);
    const ByteVector local = dc.GetBytes("local");
    // DecryptBuffer ends the process on an unaligned length, hence this test. "local" may also
    // hold the keychain form, which is 48 bytes and passes; it decrypts to 48 bytes and InstallKey
    // refuses it for its length. An empty value is refused in the same way.
    if (!cipher->CouldBeEncryptedBuffer(local)) return false;
    Secrets::Blob candidate(cipher->DecryptBuffer(local));
    if (InstallKey(candidate.GetUnprotected(), valid)) {
        keyLoadSource = "Local (ENV)";
        return true;
    }
    LogPrintMasked(LOG_GENERAL, "AS: failed to set key from env");
    return false;
}

bool AppSecrets::TryLoadHWKey(const BencodedDict& dc, const ByteVector& valid) {
    const ByteVector hw = dc.GetBytes("hw");
    // Checked before GetHWIDKey, so the hardware key is derived only when there is something to
    // unwrap.
    if (hw.empty()) return false;
    Secrets::Blob hwKey = GetHWIDKey(kKeySize);
    Secrets::Blob candidate(KeyedCipher(hwKey.data(), hwKey.size(), __LINE__)->DecryptCBCPKCS7Pad(hw));
    if (InstallKey(candidate.GetUnprotected(), valid)) {
        keyLoadSource = "Local (HW)";
        return true;
    }
    LogPrintMasked(LOG_GENERAL, "AS: failed to set key from hwid");
    return false;
}

bool AppSecrets::TryLoadKeychainKey(const BencodedDict& dc, const ByteVector& valid) {
    const ByteVector local = dc.GetBytes("local");
    Secrets::Blob item;
    ByteVector data;
    const int result = LoadKeychainItem(data, kVaultLabel, VaultAccount().c_str(), kVaultService);
    // Moved into a holder before the result is examined, so that the item's bytes are under the
    // holder's care on the error paths too.
    item = std::move(data);
    if (result != kVaultFound) {
        ReportFailure("LoadKeychainItem failed", result);
        return false;
    }
    Secrets::String text(StringFromBuffer(item.GetUnprotected()));
    Secrets::Blob vaultKey(Base64Decode(std::string(text.View())));
    // The vault item is Base64 text of the wrapping key. The size is tested here because
    // KeyedCipher ends the process on a wrong length, and an outside store may return anything.
    if (vaultKey.size() != kKeySize) {
        ReportFailure("LoadKeychainItem returned something that's not a key");
        return false;
    }
    Secrets::Blob candidate(KeyedCipher(vaultKey.data(), vaultKey.size(), __LINE__)->DecryptCBCPKCS7Pad(local));
    if (!InstallKey(candidate.GetUnprotected(), valid)) return false;
    keyLoadSource = "Local (Keychain)";
    return true;
}

bool AppSecrets::TrySaveEnvKey() {
    // GetEnvKey leaves filler in the variable after each read. Without restoring the text first,
    // the key would be derived from the filler and the wrapped master key could not be opened at
    // the next start.
    RestoreEnvKey();
    Secrets::Blob envKey = GetEnvKey();
    if (envKey.empty()) return false;
    // Unpadded, since the master key is exactly two blocks: 32 bytes in, 32 out. The keychain and
    // hardware forms use padded CBC and come to 48.
    SetBytes(store, "local", KeyedCipher(envKey.data(), envKey.size(), __LINE__)->EncryptBuffer(masterCipher->GetKey()));
    keySaveDestination = "Local (ENV)";
    return true;
}

bool AppSecrets::TrySaveKeychainKey() {
    const std::string account = VaultAccount();
    Secrets::Blob vaultKey;
    {
        // The folder's existing key is reused: replacing it would lose what
        // another copy of sync.dat (a backup, a restore) still holds under it.
        ByteVector data;
        const int found = LoadKeychainItem(data, kVaultLabel, account.c_str(), kVaultService);
        Secrets::Blob item(std::move(data));
        // Refused access stops here, as an item may exist that cannot be read and must not be
        // overwritten. Results other than this and kVaultFound leave vaultKey empty, and a new
        // item is made below.
        if (found == kVaultNotAllowed) {
            ReportFailure("LoadKeychainItem failed", found);
            return false;
        }
        if (found == kVaultFound) {
            Secrets::String text(StringFromBuffer(item.GetUnprotected()));
            vaultKey = Secrets::Blob(Base64Decode(std::string(text.View())));
            if (vaultKey.size() != kKeySize) {
                ReportFailure("LoadKeychainItem returned something that's not a key");
                return false;
            }
        }
    }
    if (vaultKey.empty()) {
        vaultKey = RandomKey();
        Secrets::String text(Base64Encode(vaultKey.data(), vaultKey.size()));
        Secrets::Blob data(text.data(), text.size());
        const int result = SaveKeychainItemInvisible(data.GetUnprotected(), kVaultLabel, account.c_str(), kVaultService);
        // "local" is written only after the vault has accepted the key; the other way round, the
        // store could hold a form that nothing can unwrap.
        if (result != kVaultSaved) {
            ReportFailure("SaveKeychainItemInvisible failed", result);
            return false;
        }
    }
    SetBytes(store, "local",
             KeyedCipher(vaultKey.data(), vaultKey.size(), __LINE__)->EncryptCBCPKCS7Pad(masterCipher->GetKey()));
    keySaveDestination = "Local (Keychain)";
    return true;
}

void AppSecrets::SaveHWKey() {
    bool machineBound = false;
    Secrets::Blob hwKey = GetHWIDKey(kKeySize, &machineBound);
    if (!machineBound) {
        // A random key cannot be derived again: storing under it would claim
        // a protection that is lost at the next start.
        LogPrintMasked(LOG_GENERAL, "AS: no machine identity, key not stored in hardware form");
        return;
    }
    SetBytes(store, "hw", KeyedCipher(hwKey.data(), hwKey.size(), __LINE__)->EncryptCBCPKCS7Pad(masterCipher->GetKey()));
    keySaveDestination = "Local (HW)";
}

// Hashes the variable's text, so a value of whatever length gives a 32-byte key. An empty Blob
// means that the variable is not set, which differs from set but empty. The text is kept in
// envKeyText before scrubbing, because ScrubEnvKey needs its length and RestoreEnvKey its content.
Secrets::Blob AppSecrets::GetEnvKey() {
    const char* value = std::getenv(kEnvKeyName);
    if (value == nullptr) return Secrets::Blob();
    LogPrintMasked(LOG_GENERAL, "AS: loading env key");
    envKeyText.clear();
    envKeyText = std::string(value);
    if (envKeyText.empty()) {
        // The digest of no bytes is public: anyone can unwrap a key stored
        // under it. Kept for compatibility, but never silently.
        LogPrintMasked(LOG_GENERAL,
                       "AS: WARNING: %s is set but empty; the master key is protected by a publicly known key",
                       kEnvKeyName);
    }
    Secrets::Blob key(Sha256(envKeyText.data(), envKeyText.size()));
    ScrubEnvKey();
    return key;
}

// Replaces the value with as many letters U as it had characters, so "abc" becomes "UUU". The
// variable stays set, and code that reads it later gets the filler unless RestoreEnvKey runs
// first.
void AppSecrets::ScrubEnvKey() { setenv(kEnvKeyName, std::string(envKeyText.size(), 'U').c_str(), 1); }

void AppSecrets::RestoreEnvKey() {
    // An empty value needs no restoring: scrubbing writes a string of length 0, which is what was
    // there. The test also avoids creating the variable when it was never read.
    if (!envKeyText.empty()) setenv(kEnvKeyName, envKeyText.c_str(), 1);
}

namespace {
std::atomic<CoreErrorSink*> g_coreErrorSink{nullptr};
}  // namespace

void AppSecrets::SetCoreErrorSink(CoreErrorSink* sink) { g_coreErrorSink.store(sink); }

void AppSecrets::UpdateCoreError() {
    CoreErrorSink* sink = g_coreErrorSink.load();
    if (!sink) return;
    // Acts only when the sink's state and the flag differ, so repeated calls neither add the error
    // again nor remove one that is not there.
    if (sink->HasError(SE_CONFIG_DECRYPT_FAILED) == configLoadFailed) return;
    if (configLoadFailed) {
        sink->AddError(1, SE_CONFIG_DECRYPT_FAILED, "The Agent cannot decrypt its settings files.", 0, 64);
        sink->Update();
    } else {
        sink->RemoveError(SE_CONFIG_DECRYPT_FAILED, 0);
    }
}

void AppSecrets::OnConsoleApproved() {
    configLoadFailed = false;
    // Makes the next Save leave out "lf"; clearing configLoadFailed alone would let the mark
    // return at the next Load.
    consoleInformed = true;
    if (CoreErrorSink* sink = g_coreErrorSink.load()) sink->RemoveError(SE_CONFIG_DECRYPT_FAILED, 0);
}

std::string AppSecrets::EncryptValue(const Secrets::String& value) { return GetAppSecrets().EncryptText(value); }

// Turns a plain entity into its encrypted text form. The secret is copied into a holder first and
// the entity's own string overwritten next; only then is the value replaced, since replacing it
// first could release the plain text unwiped.
void AppSecrets::ProtectInPlace(BencEntity& value) {
    constexpr unsigned char kWipedSecretByte = 0xAA;
    Secrets::String secret;
    if (value.GetType() != BENC_STRING) {
        // Values that are not strings are encrypted as their text, so afterwards the entity is a
        // string whatever its type was.
        secret = Secrets::String(value.ToString());
    } else {
        const std::string& text = value.GetString();
        secret = Secrets::String(std::string_view(text));
        // The entity owns its string: wiping through the view wipes its copy.
        if (!text.empty()) std::memset(const_cast<char*>(text.data()), kWipedSecretByte, text.size());
    }
    value.SetStringMove(EncryptValue(secret));
}

std::string AppSecrets::EncryptText(const Secrets::String& value) const {
    // A stored form that the key in use could not open is written back as it
    // was, so the secret is not replaced by an empty one.
    if (value.empty() && !value.KeptProtected().empty()) return value.KeptProtected();
    // Without a master key the value passes through as plain text, so a key has to be in place
    // before secrets are written out.
    if (!masterCipher) return std::string(value.View());
    ByteVector cipher = masterCipher->EncryptCBCPKCS7Pad(
        {reinterpret_cast<const uint8_t*>(value.data()), value.size()});
    return Base64Encode(cipher);
}

// Without a key both this and DecryptBytes return the bytes unchanged, so the pair still
// round-trips. With one, the result is longer than the input: 33 bytes become 48.
ByteVector AppSecrets::EncryptBytes(const void* data, size_t length) const {
    if (!masterCipher) return ByteVector(data, length);
    return masterCipher->EncryptCBCPKCS7Pad({static_cast<const uint8_t*>(data), length});
}

// An empty result can mean an empty secret as well as bytes that the current key does not open.
ByteVector AppSecrets::DecryptBytes(const void* data, size_t length) const {
    if (!masterCipher) return ByteVector(data, length);
    return masterCipher->DecryptCBCPKCS7Pad({static_cast<const uint8_t*>(data), length});
}

// Walks dicts by key and lists by decimal index, following references before each step. Returns
// null when a step is missing or meets a scalar; an empty path returns root. The entity reached
// last is returned as it is, so it may itself be a reference.
BencEntity* FindEntityByPath(BencEntity* root, std::initializer_list<const char*> path) {
    BencEntity* current = root;
    for (const char* step : path) {
        while (current != nullptr && current->GetRef() != nullptr) current = current->GetRef();
        if (current == nullptr) return nullptr;
        if (current->GetType() == BENC_DICT) {
            current = static_cast<BencodedDict*>(current)->Get(step);
        } else if (current->GetType() == BENC_LIST) {
            char* end = nullptr;
            errno = 0;
            const unsigned long long index = std::strtoull(step, &end, 10);
            // strtoull also accepts leading blanks and signs, so "-1" would become a huge index;
            // the first character must therefore be a digit. errno catches numbers that are too
            // large, and the end test rejects text such as "3x".
            if (*step < '0' || *step > '9' || *end != '\0' || errno != 0) return nullptr;
            current = static_cast<BencodedList*>(current)->At(static_cast<size_t>(index));
        } else {
            return nullptr;
        }
    }
    return current;
}

// ---- Recovery keys

RecoveryKey::RecoveryKey(const Aes256& masterCipher) {
    Aes256 cipher;
    {
        Secrets::Blob key = RandomKey();
        // The result needs no check, as RandomKey returns exactly the 32 bytes that Aes256 takes.
        cipher.TrySetKey({key.data(), key.size()});
        keyText.clear();
        keyText = Secrets::String(Base64Encode(key.data(), key.size()));
    }
    // Only this wrapped form goes into the store or the one-time key file. Opening it takes the
    // key in keyText, which exists just in memory and is cleared by OnConsoleReached.
    wrappedKey = cipher.EncryptBuffer(masterCipher.GetKey());
}

// The fixed names otk0 to otk4, used both when the entries are written and when they are searched,
// so the two sides cannot drift apart.
const std::vector<std::string>& OneTimeKeyNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        for (size_t i = 0; i < kMaxOneTimeKeys; ++i) all.push_back("otk" + std::to_string(i));
        return all;
    }();
    return names;
}

std::string AppSecrets::OneTimeKeysPath() const { return storageFolder + "/" + kOneTimeKeysFile; }

// Makes the keys in memory only; nothing reaches the store or the file until OnConsoleReached.
// Returns false without a master key, as there would be nothing to wrap.
bool AppSecrets::PrepareRecoveryKeys(bool backup, size_t oneTimeCount) {
    if (!masterCipher) return false;
    if (backup) {
        RecoveryKey key(*masterCipher);
        pendingBackupKeyText = std::move(key.keyText);
        pendingBackupKey = std::move(key.wrappedKey);
    }
    const std::vector<std::string>& names = OneTimeKeyNames();
    // Requests beyond the name list are cut: a count of 8 gives otk0 to otk4. Calling again
    // overwrites the pending entries of the same names.
    for (size_t i = 0; i < oneTimeCount && i < names.size(); ++i) {
        RecoveryKey key(*masterCipher);
        SetBytes(pendingOneTimeKeys, names[i].c_str(), key.wrappedKey);
        // emplace does not replace an existing entry, so an older key of this name has to go
        // first; otherwise its text would no longer match the wrapped key set above.
        pendingRecoveryKeys.erase(names[i]);
        pendingRecoveryKeys.emplace(names[i], std::move(key));
    }
    return true;
}

const Secrets::String* AppSecrets::GetPendingBackupKey() const {
    return pendingBackupKeyText.empty() ? nullptr : &pendingBackupKeyText;
}

std::vector<const RecoveryKey*> AppSecrets::GetPendingRecoveryKeys() const {
    // The pointers lead into pendingRecoveryKeys and are valid only until their entries are
    // replaced or OnConsoleReached clears the map.
    std::vector<const RecoveryKey*> keys;
    for (const auto& entry : pendingRecoveryKeys) keys.push_back(&entry.second);
    return keys;
}

// Writes the whole set, so entries absent from the dict disappear from the file. That is how
// ApplyOneTimeKey retires a used key.
bool AppSecrets::SaveOneTimeKeys(const BencodedDict& entries) const {
    const std::string path = OneTimeKeysPath();
    const ByteVector bytes = entries.SerializeToByteVector();
    if (!SaveBencodedFile(path, bytes.data(), bytes.size())) return false;
    // The previous copy may hold an entry that was just used up.
    if (::unlink((path + ".old").c_str()) == 0) {
        // Syncing the folder makes the removal last through a power loss; otherwise the old copy
        // with its used entry could reappear. If there was no old copy, there is nothing to sync.
        const int folder = ::open(storageFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            ::fsync(folder);
            ::close(folder);
        }
    }
    return true;
}

// Drops the readable recovery keys and commits their wrapped forms. The result concerns the store
// alone: true asks the caller to save it, while the one-time keys go to their own file here.
bool AppSecrets::OnConsoleReached() {
    pendingRecoveryKeys.clear();
    pendingBackupKeyText.clear();
    bool saveState = false;
    if (!pendingBackupKey.empty()) {
        if (store.Get("backup") == nullptr) SetBytes(store, "backup", pendingBackupKey);
        pendingBackupKey = ByteVector();
        saveState = true;
    }
    if (!pendingOneTimeKeys.GetDictMap().empty()) {
        if (SaveOneTimeKeys(pendingOneTimeKeys)) {
            // Cleared only after a successful write. On failure the entries stay pending, so the
            // next call tries again.
            pendingOneTimeKeys = BencodedDict();
        } else {
            const std::string path = OneTimeKeysPath();
            LogPrintMasked(LOG_GENERAL, "AS: failed to write file %s, will retry on next connection", path.c_str());
            ::unlink(path.c_str());
        }
    }
    return saveState;
}

namespace {

// A cipher keyed with a recovery key, or null (with both messages) when the
// bytes are not a key.
std::unique_ptr<Aes256> RecoveryCipher(const ByteVector& recoveryKey) {
    auto cipher = std::make_unique<Aes256>();
    if (cipher->TrySetKey({recoveryKey.data(), recoveryKey.size()})) return cipher;
    LogPrintMasked(LOG_GENERAL, "AS: Invalid recovery key, wrong length");
    std::fputs("Invalid recovery key, wrong length", stderr);
    return nullptr;
}

void ReportInvalidRecoveryKey() {
    LogPrintMasked(LOG_GENERAL, "AS: Invalid recovery key");
    std::fputs("Invalid recovery key", stderr);
}

// Stops unaligned data before DecryptBuffer, which would end the process, and skips absent
// entries, which read as empty.
bool CouldBeWrappedKey(const ByteVector& wrapped) { return !wrapped.empty() && wrapped.size() % 16 == 0; }

}  // namespace

// Unwraps the "backup" entry of the store with the key the user kept. The digest comes from the
// caller and not from "valid" in the store, so it must be that of the master key being recovered.
// Unlike a one-time key, the entry stays usable afterwards.
bool AppSecrets::ApplyBackupKey(const ByteVector& recoveryKey, const ByteVector& digest) {
    std::unique_ptr<Aes256> cipher = RecoveryCipher(recoveryKey);
    if (!cipher) return false;
    const ByteVector wrapped = store.GetBytes("backup");
    if (CouldBeWrappedKey(wrapped)) {
        Secrets::Blob candidate(cipher->DecryptBuffer(wrapped));
        if (InstallKey(candidate.GetUnprotected(), digest)) {
            keyLoadSource = "Backup recovery";
            return true;
        }
    }
    ReportInvalidRecoveryKey();
    return false;
}

bool AppSecrets::ApplyOneTimeKey(const ByteVector& recoveryKey, const ByteVector& digest) {
    std::unique_ptr<Aes256> cipher = RecoveryCipher(recoveryKey);
    if (!cipher) return false;
    const std::string path = OneTimeKeysPath();
    // The file alone (or a newer copy a crashed save left): an older copy
    // may still hold used entries, and a damaged file stays for inspection.
    const int result = LoadGuardedDictWithBackup(path, pendingOneTimeKeys);
    if (result != kGuardedLoaded && result != kGuardedLoadedBackup) {
        LogPrintMasked(LOG_GENERAL, "AS: failed to read %s, result=%d", path.c_str(), result);
        std::fprintf(stderr, "failed to read %s, result=%d", path.c_str(), result);
        return false;
    }
    // The recovery key does not say which entry it belongs to, so each is tried. A wrong pairing
    // still decrypts to 32 bytes, as this form has no padding to fail on; only the digest in
    // InstallKey tells them apart.
    for (const std::string& name : OneTimeKeyNames()) {
        const ByteVector wrapped = pendingOneTimeKeys.GetBytes(name.c_str());
        if (!CouldBeWrappedKey(wrapped)) continue;
        Secrets::Blob candidate(cipher->DecryptBuffer(wrapped));
        if (!InstallKey(candidate.GetUnprotected(), digest)) continue;
        keyLoadSource = "One time recovery";
        // The matching entry is erased before the file is rewritten, so the same recovery key
        // finds nothing to open next time.
        pendingOneTimeKeys.Erase(name.c_str());
        // A failed write is reported but does not undo the recovery: the master key is already
        // installed, so the result is still true.
        if (!SaveOneTimeKeys(pendingOneTimeKeys)) {
            LogPrintMasked(LOG_GENERAL, "AS: failed to update %s", path.c_str());
            std::fprintf(stderr, "failed to update %s", path.c_str());
        }
        return true;
    }
    ReportInvalidRecoveryKey();
    return false;
}
