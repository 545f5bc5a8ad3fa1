/*
 * Takes the agent's master key store through its life: one AppSecrets makes a key and writes its
 * store into a bencoded sync.dat, and another loads that as a restarted agent would. The key
 * protecting the store can come from ORVANTI_KEY, the vault or the hardware, and the tests ask
 * KeySaveDestination and KeyLoadSource which was used. A normal start calls Load and then
 * EnsureKey before anything is written. Vault folder, environment and log mask belong to the whole
 * process, so the fixture sets them up and resets them around each test. The last tests cover path
 * lookup in bencoded data and the error shown to the core.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "crypto/AppSecrets.h"
#include "crypto/HardwareKey.h"
#include "crypto/Vault.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "util/codec/Base64.h"
#include "util/bencode/bencstream.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary root with a new vault below it, so a key left by one test can
// not open the store of another.
class AppSecretsStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so the string must be writable.
        std::string pattern = (fs::temp_directory_path() / "app-secrets-XXXXXX").string();
        root = mkdtemp(pattern.data());
        UseVault("vault");
        const char* env = std::getenv("ORVANTI_KEY");
        // A variable set to an empty value is not the same as one not set, and savedEnv alone
        // could not tell them apart. The value is copied before unsetenv, after which the pointer
        // may no longer be valid.
        hadEnv = env != nullptr;
        if (env) savedEnv = env;
        unsetenv("ORVANTI_KEY");
        // The store's lines are read back by the tests.
        CreateDebugOptions();
        savedLogMask = GetDebugOptions()->logMask.load();
        // The bit is added to the mask, so whatever else was being logged stays on.
        GetDebugOptions()->logMask.store(savedLogMask | kStoreLogMask);
    }
    void TearDown() override {
        GetDebugOptions()->logMask.store(savedLogMask);
        SetVaultFolder("");
        // Putting the value back matters even for a test that never sets it, since SetUp removed
        // it.
        if (hadEnv) setenv("ORVANTI_KEY", savedEnv.c_str(), 1);
        else unsetenv("ORVANTI_KEY");
        // With an error code, a failed removal does not throw out of the teardown.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void UseVault(const std::string& name) { SetVaultFolder(root + "/" + name); }
    // A regular file stands where the vault's parent folder would have to be, so no folder can be
    // made below it. Unlike permission bits, this also holds when the tests run as root.
    void UseUnusableVault() {
        std::ofstream(root + "/file") << "x";
        SetVaultFolder(root + "/file/vault");
    }

    // A sync.dat as the core writes it: the management client's token, the
    // secrets store and a stored folder secret.
    static BencodedDict SyncDat(AppSecrets& app, const std::string& folderSecret, const std::string& token) {
        // Bencoded dictionaries keep their keys in byte order, which is why the store's "dc" entry
        // from Save goes between "JQV" and "folder_secret". The "ee" closes "context" and "JQV";
        // the last "e" closes the whole.
        BencodeWriter out;
        out.WriteRaw("d");
        out.WriteCString("JQV");
        out.WriteRaw("d");
        out.WriteCString("context");
        out.WriteRaw("d");
        out.WriteCString("client_token");
        out.WriteString(token.data(), static_cast<uint32_t>(token.size()));
        out.WriteRaw("ee");
        app.Save(out);
        out.WriteCString("folder_secret");
        out.WriteString(folderSecret.data(), static_cast<uint32_t>(folderSecret.size()));
        out.WriteRaw("e");
        BencodedDict dict(out.Bytes());
        EXPECT_EQ(dict.GetType(), BENC_DICT);
        return dict;
    }

    // Undoes EncryptText in two steps, Base64 and then decryption, with the store passed in. That
    // lets a test check a particular agent's key without going through the store shared by the
    // process.
    static std::string Open(const AppSecrets& app, const std::string& stored) {
        return StringFromBuffer(app.DecryptBytes(Base64Decode(stored)));
    }

    // An agent's store for a storage folder below the test's root.
    std::unique_ptr<AppSecrets> Agent(const std::string& storage) {
        // The folder must be named before Load, because the vault key is looked up per storage
        // folder. Calling this again with the same name stands for a restart.
        fs::create_directories(root + "/" + storage);
        auto app = std::make_unique<AppSecrets>();
        app->SetStorageFolder(root + "/" + storage);
        return app;
    }

    // Log lines of the secrets store written since the last call.
    static std::vector<std::string> TakeStoreLogLines() {
        std::vector<std::string> lines;
        // The lambda captures nothing, so it can serve as a plain callback, with the vector passed
        // through ctx. Lines are cut to start at "AS: ". Reading uses them up, so tests also call
        // this and drop the result to clear older lines.
        ReadNewLogLines(
            [](void* ctx, const char* line) {
                const char* at = line ? std::strstr(line, "AS: ") : nullptr;
                if (at) static_cast<std::vector<std::string>*>(ctx)->emplace_back(at);
            },
            &lines);
        return lines;
    }

    static constexpr uint32_t kStoreLogMask = 0x8000;
    uint32_t savedLogMask = 0;
    std::string root;
    bool hadEnv = false;
    std::string savedEnv;
};

TEST_F(AppSecretsStoreTest, FirstStartMakesAndStoresANewKey) {
    AppSecrets app;
    BencodedDict empty;
    // Load returns 0 when it opened a stored key and 2 when it had to make a new one. With no
    // store at all, 2 does not count as a failed load.
    EXPECT_EQ(app.Load(empty), 2);
    EXPECT_FALSE(app.ConfigLoadFailed());
    // The key exists before anything can store a secret under it.
    EXPECT_TRUE(app.HasMasterKey());
    EXPECT_TRUE(app.KeySavePending());
    // EnsureKey returns true when a new key was waiting to be saved; the second call below finds
    // none and returns false.
    EXPECT_TRUE(app.EnsureKey());
    EXPECT_TRUE(app.HasMasterKey());
    EXPECT_EQ(app.Store().GetInt("ver"), 1);
    EXPECT_EQ(app.Store().GetBytes("valid").size(), 32u);
    // The size tells the protections apart: 48 bytes under a vault key here, 32 under an
    // environment key in EnvironmentKeyOpensTheStoreAgain.
    EXPECT_EQ(app.Store().GetBytes("local").size(), 48u);
    EXPECT_EQ(app.KeySaveDestination(), "Local (Keychain)");
    // The source stays empty because this key was made, not loaded.
    EXPECT_EQ(app.KeyLoadSource(), "");
    EXPECT_FALSE(app.EnsureKey());
}

TEST_F(AppSecretsStoreTest, StoreSurvivesARestart) {
    AppSecrets first;
    BencodedDict empty;
    first.Load(empty);
    ASSERT_TRUE(first.EnsureKey());
    const Secrets::String secret("folder secret text");
    const std::string stored = first.EncryptText(secret);
    ASSERT_NE(stored, "folder secret text");
    BencodedDict syncDat = SyncDat(first, stored, first.EncryptText(Secrets::String("token")));

    AppSecrets second;
    EXPECT_EQ(second.Load(syncDat), 0);
    EXPECT_EQ(second.KeyLoadSource(), "Local (Keychain)");
    EXPECT_FALSE(second.ConfigLoadFailed());
    EXPECT_FALSE(second.EnsureKey());
    EXPECT_EQ(Open(second, syncDat.GetString("folder_secret")), "folder secret text");
    // Equal text under an equal key gives an equal stored text, so this also shows that the
    // restart got the very same master key.
    EXPECT_EQ(second.EncryptText(secret), stored);
}

TEST_F(AppSecretsStoreTest, EnvironmentKeyOpensTheStoreAgain) {
    for (const std::string value : {"a passphrase", ""}) {
        SCOPED_TRACE("ORVANTI_KEY='" + value + "'");
        // Named after the value's length, vault-12 and vault-0, so the second round finds no vault
        // key from the first.
        UseVault("vault-" + std::to_string(value.size()));
        setenv("ORVANTI_KEY", value.c_str(), 1);
        AppSecrets first;
        BencodedDict empty;
        first.Load(empty);
        ASSERT_TRUE(first.EnsureKey());
        EXPECT_EQ(first.KeySaveDestination(), "Local (ENV)");
        EXPECT_EQ(first.Store().GetBytes("local").size(), 32u);
        // The process environment no longer shows the value.
        EXPECT_EQ(std::string(std::getenv("ORVANTI_KEY")), std::string(value.size(), 'U'));
        const std::string stored = first.EncryptText(Secrets::String("s3cret"));
        BencodedDict syncDat = SyncDat(first, stored, "");

        // The first agent has overwritten the variable, so it is set again, as a new process would
        // receive it.
        setenv("ORVANTI_KEY", value.c_str(), 1);
        AppSecrets second;
        EXPECT_EQ(second.Load(syncDat), 0);
        EXPECT_EQ(second.KeyLoadSource(), "Local (ENV)");
        EXPECT_EQ(Open(second, stored), "s3cret");
    }
}

TEST_F(AppSecretsStoreTest, MissingProtectingKeyKeepsTheOldProtectedTexts) {
    AppSecrets first;
    BencodedDict empty;
    first.Load(empty);
    ASSERT_TRUE(first.EnsureKey());
    const std::string storedSecret = first.EncryptText(Secrets::String("folder secret"));
    const std::string oldToken = first.EncryptText(Secrets::String("old token"));
    BencodedDict syncDat = SyncDat(first, storedSecret, oldToken);

    // The vault item is gone: nothing opens the store.
    UseVault("empty-vault");
    // The process-wide store is needed here: FromProtected and EncryptValue below take no store
    // argument.
    AppSecrets& app = GetAppSecrets();
    TakeStoreLogLines();
    // The result is 2 as on a first start, but here a store was present and did not open. So the
    // load counts as failed, "lf" is set in the new store, and the old "dc" entry is taken out of
    // the dictionary.
    EXPECT_EQ(app.Load(syncDat), 2);
    EXPECT_TRUE(app.KeySavePending());
    EXPECT_TRUE(app.ConfigLoadFailed());
    EXPECT_TRUE(app.Store().GetBool("lf", false));
    EXPECT_EQ(syncDat.Get("dc"), nullptr);
    // A fresh token, readable with the new key.
    const BencEntity* token = FindEntityByPath(&syncDat, {"JQV", "context", "client_token"});
    ASSERT_NE(token, nullptr);
    // The old token can not be read any more, so Load has put a new one into the loaded dictionary
    // itself.
    EXPECT_NE(token->ToString(), oldToken);
    EXPECT_EQ(Open(app, token->ToString()).size(), 52u);

    // The folder secret cannot be read: it is reported, and written back as it was.
    TakeStoreLogLines();
    const Secrets::String secret = Secrets::String::FromProtected(syncDat.GetString("folder_secret"));
    EXPECT_TRUE(secret.empty());
    const std::vector<std::string> reported = TakeStoreLogLines();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_NE(reported[0].find("does not decrypt"), std::string::npos) << reported[0];
    // The value reads as empty but carries its stored text along, and EncryptValue returns that
    // text unchanged. Otherwise the next save would replace a secret that the old key could still
    // open.
    EXPECT_EQ(AppSecrets::EncryptValue(secret), storedSecret);
    EXPECT_TRUE(app.EnsureKey());
    EXPECT_FALSE(app.KeySavePending());
    // Checked again because saving the new key must not cause kept texts to be encrypted anew.
    EXPECT_EQ(AppSecrets::EncryptValue(secret), storedSecret);

    // The next start opens the new key and still knows the load failed.
    BencodedDict next = SyncDat(app, AppSecrets::EncryptValue(secret), "");
    AppSecrets restarted;
    // Opening the key and the failure mark are separate: Load succeeds, yet "lf" from the saved
    // store keeps ConfigLoadFailed true until OnConsoleApproved clears it.
    EXPECT_EQ(restarted.Load(next), 0);
    EXPECT_TRUE(restarted.ConfigLoadFailed());
    EXPECT_EQ(next.GetString("folder_secret"), storedSecret);
    restarted.OnConsoleApproved();
    EXPECT_FALSE(restarted.ConfigLoadFailed());
    BencodedDict cleared = SyncDat(restarted, "", "");
    // After approval the mark is left out of the saved store, not written as false.
    EXPECT_EQ(static_cast<BencodedDict*>(cleared.Get("dc"))->Get("lf"), nullptr);

    // What a wrong key yields when the padding happens to check out is not
    // text: it is kept as stored, like any text that does not decrypt.
    const char notText[] = {'\xff', '\xfe', 'a'};
    const ByteVector sealed = app.EncryptBytes(notText, sizeof notText);
    const std::string storedNotText = Base64Encode(sealed.data(), sealed.size());
    TakeStoreLogLines();
    const Secrets::String garbled = Secrets::String::FromProtected(storedNotText);
    EXPECT_TRUE(garbled.empty());
    EXPECT_EQ(TakeStoreLogLines().size(), 1u);
    EXPECT_EQ(AppSecrets::EncryptValue(garbled), storedNotText);

    app.InstallKey(ByteVector(), ByteVector());  // leave the process without a key
    ASSERT_FALSE(app.HasMasterKey());
}

TEST_F(AppSecretsStoreTest, UnsupportedVersionStartsWithANewKey) {
    BencodeWriter out;
    // This is a "dc" store holding nothing but ver = 2. It is handled like a store that does not
    // open: new key, "lf" set, old entry dropped, and version 1 written from then on.
    out.WriteRaw("d2:dcd3:veri2eee");
    BencodedDict syncDat(out.Bytes());
    AppSecrets app;
    EXPECT_EQ(app.Load(syncDat), 2);
    EXPECT_TRUE(app.HasMasterKey());
    EXPECT_TRUE(app.KeySavePending());
    EXPECT_TRUE(app.Store().GetBool("lf", false));
    EXPECT_EQ(syncDat.Get("dc"), nullptr);
    EXPECT_TRUE(app.EnsureKey());
    EXPECT_EQ(app.Store().GetInt("ver"), 1);
    EXPECT_EQ(app.Store().GetBytes("valid").size(), 32u);
}

TEST_F(AppSecretsStoreTest, WrongEnvironmentValueFallsBackToTheVault) {
    AppSecrets first;
    BencodedDict empty;
    first.Load(empty);
    ASSERT_TRUE(first.EnsureKey());  // vault
    BencodedDict syncDat = SyncDat(first, "", "");
    // The store was saved under the vault key, so this value can not open it. Load has to try the
    // next source; giving up here would return 2 and lose the master key.
    setenv("ORVANTI_KEY", "not the key", 1);
    AppSecrets second;
    EXPECT_EQ(second.Load(syncDat), 0);
    EXPECT_EQ(second.KeyLoadSource(), "Local (Keychain)");
}

TEST_F(AppSecretsStoreTest, VaultItemOfAFolderIsReusedNeverReplaced) {
    // A second fresh start on the same folder (sync.dat lost, a copy kept
    // elsewhere) stores its key under the folder's existing vault key, so
    // the first copy still opens.
    BencodedDict empty;
    auto first = Agent("storage");
    first->Load(empty);
    ASSERT_TRUE(first->EnsureKey());
    BencodedDict firstDat = SyncDat(*first, "", "");
    // The empty dictionary makes this agent create a master key of its own, while the storage
    // folder, and with it the vault item, is the same as before.
    auto second = Agent("storage");
    second->Load(empty);
    ASSERT_TRUE(second->EnsureKey());
    EXPECT_EQ(second->KeySaveDestination(), "Local (Keychain)");
    BencodedDict secondDat = SyncDat(*second, "", "");
    // Both copies must open. Had the second start replaced the vault item, firstDat would no
    // longer load and would return 2.
    for (BencodedDict* syncDat : {&firstDat, &secondDat}) {
        auto reopened = Agent("storage");
        EXPECT_EQ(reopened->Load(*syncDat), 0);
        EXPECT_EQ(reopened->KeyLoadSource(), "Local (Keychain)");
    }
}

TEST_F(AppSecretsStoreTest, TwoStorageFoldersKeepTheirKeysAcrossRestarts) {
    // Two agents of one user, one vault: starting one never costs the other
    // its master key or its folder secrets.
    struct Folder {
        std::string storage;
        std::string secret;
        std::string stored;
        BencodedDict syncDat;
    };
    Folder folders[] = {{"storage-a", "secret of a", "", {}}, {"storage-b", "secret of b", "", {}}};
    TakeStoreLogLines();
    for (Folder& folder : folders) {
        auto app = Agent(folder.storage);
        BencodedDict empty;
        EXPECT_EQ(app->Load(empty), 2);
        ASSERT_TRUE(app->EnsureKey());
        folder.stored = app->EncryptText(Secrets::String(folder.secret));
        folder.syncDat = SyncDat(*app, folder.stored, "");
    }
    // Two rounds, because each restart also writes a new sync.dat: the second round loads what the
    // first wrote, after the other folder's agent has run in between.
    for (int restart = 1; restart <= 2; ++restart) {
        for (Folder& folder : folders) {
            SCOPED_TRACE(folder.storage + " restart " + std::to_string(restart));
            auto app = Agent(folder.storage);
            EXPECT_EQ(app->Load(folder.syncDat), 0);
            EXPECT_EQ(app->KeyLoadSource(), "Local (Keychain)");
            EXPECT_FALSE(app->ConfigLoadFailed());
            EXPECT_FALSE(app->EnsureKey());
            EXPECT_EQ(Open(*app, folder.stored), folder.secret);
            folder.syncDat = SyncDat(*app, app->EncryptText(Secrets::String(folder.secret)), "");
            folder.stored = folder.syncDat.GetString("folder_secret");
        }
    }
    int loaded = 0;
    for (const std::string& line : TakeStoreLogLines()) {
        // Load can move on to another source after a failure, so its result alone would hide a
        // wrong key that was tried first. The log lines show it.
        EXPECT_EQ(line.find("failed to set key"), std::string::npos) << line;
        EXPECT_EQ(line.find("wrong key hash"), std::string::npos) << line;
        if (line.find("loaded from 'Local (Keychain)'") != std::string::npos) ++loaded;
    }
    // Two folders times two restarts. The first starts made their keys and so add no such line.
    EXPECT_EQ(loaded, 4);
}

TEST_F(AppSecretsStoreTest, SecretStoredEarlyInTheStartSurvivesARestart) {
    // Sections load and store secrets before the start ends with EnsureKey:
    // what they store must be readable under the key that sync.dat keeps.
    struct Case {
        const char* name;
        bool unopenableStore;
    };
    for (const Case& c : {Case{"first start", false}, Case{"store no key opens", true}}) {
        SCOPED_TRACE(c.name);
        BencodedDict syncDat;
        // This agent saves without calling EnsureKey, so its master key was never put under a
        // protecting key, and it also belongs to another storage folder. Load then finds a store
        // that it can not open.
        if (c.unopenableStore) {
            auto previous = Agent("other");
            BencodedDict empty;
            previous->Load(empty);
            syncDat = SyncDat(*previous, "", "");
        }
        // Each case has its own folder, storage-f or storage-u, and the restart below must use the
        // same one to find its vault key.
        auto app = Agent(std::string("storage-") + (c.unopenableStore ? "u" : "f"));
        EXPECT_EQ(app->Load(syncDat), 2);
        // Encrypted while the key is still pending. EnsureKey must save this same key; making
        // another one would leave the text unreadable after the restart.
        const std::string stored = app->EncryptText(Secrets::String("early secret"));
        EXPECT_TRUE(app->EnsureKey());
        BencodedDict written = SyncDat(*app, stored, "");

        auto restarted = Agent(std::string("storage-") + (c.unopenableStore ? "u" : "f"));
        EXPECT_EQ(restarted->Load(written), 0);
        EXPECT_EQ(Open(*restarted, written.GetString("folder_secret")), "early secret");
    }
}

TEST_F(AppSecretsStoreTest, WithoutVaultTheKeyGoesToHardwareFormOnlyWhenMachineBound) {
    bool machineBound = false;
    // Whether the machine gives a key bound to it is known only at run time, so the test asks
    // first and checks the matching branch.
    GetHWIDKey(32, &machineBound);
    UseUnusableVault();
    AppSecrets first;
    BencodedDict empty;
    first.Load(empty);
    ASSERT_TRUE(first.EnsureKey());
    if (!machineBound) {
        // With neither a vault nor a bound key, nothing is saved: the destination stays empty and
        // no "hw" entry is written, though EnsureKey still returned true.
        EXPECT_EQ(first.KeySaveDestination(), "");
        EXPECT_EQ(first.Store().Get("hw"), nullptr);
        return;
    }
    EXPECT_EQ(first.KeySaveDestination(), "Local (HW)");
    EXPECT_EQ(first.Store().GetBytes("hw").size(), 48u);
    BencodedDict syncDat = SyncDat(first, "", "");
    // The vault is still unusable here, so only the "hw" entry can open the store.
    AppSecrets second;
    EXPECT_EQ(second.Load(syncDat), 0);
    EXPECT_EQ(second.KeyLoadSource(), "Local (HW)");

    // A stale "hw" entry of that older key beside a current vault key: the
    // digest check rejects it and the vault key is used.
    UseVault("vault");
    AppSecrets third;
    third.Load(empty);
    ASSERT_TRUE(third.EnsureKey());
    BencodedDict current = SyncDat(third, "", "");
    // The hardware key does open this entry, but what comes out is the master key of first, not of
    // third.
    static_cast<BencodedDict*>(current.Get("dc"))->InsertByteVector("hw", first.Store().GetBytes("hw"));
    AppSecrets fourth;
    EXPECT_EQ(fourth.Load(current), 0);
    EXPECT_EQ(fourth.KeyLoadSource(), "Local (Keychain)");
}

TEST(FindEntityByPathTest, FollowsDictionariesAndListIndexes) {
    BencodeWriter out;
    // Written out, this is a = {b: ["x", {c: "value"}]} and n = 7.
    out.WriteRaw("d1:ad1:bl1:xd1:c5:valueeee1:ni7ee");
    BencodedDict root(out.Bytes());
    struct Case {
        std::initializer_list<const char*> path;
        const char* found;  // null: nothing found
    };
    // A step into a list is a decimal index from 0, so a, b, 1, c reaches "value". Past the end,
    // not a number, negative, below an integer and a missing key all give null instead of an
    // error.
    const Case cases[] = {
        {{"a", "b", "1", "c"}, "value"}, {{"a", "b", "0"}, "x"},   {{"a", "b", "2"}, nullptr},
        {{"a", "b", "x"}, nullptr},      {{"a", "b", "-1"}, nullptr}, {{"n", "b"}, nullptr},
        {{"missing"}, nullptr},
    };
    for (const Case& c : cases) {
        const BencEntity* found = FindEntityByPath(&root, c.path);
        if (c.found == nullptr) {
            EXPECT_EQ(found, nullptr);
        } else {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->ToString(), c.found);
        }
    }
}

}  // namespace

namespace {

// Stands in for the core's error list. Adding the same code twice would leave the map unchanged,
// so the calls are counted as well; the fixed arguments are checked inside AddError.
class FakeCoreState : public CoreErrorSink {
public:
    bool HasError(int64_t code) const override { return errors.count(code) != 0; }
    void AddError(int type, int64_t code, const std::string& text, int64_t delay, int64_t value) override {
        EXPECT_EQ(type, 1);
        EXPECT_EQ(delay, 0);
        EXPECT_EQ(value, 64);
        errors[code] = text;
        ++adds;
    }
    void RemoveError(int64_t code, int64_t) override {
        errors.erase(code);
        ++removes;
    }
    void Update() override { ++updates; }

    std::map<int64_t, std::string> errors;
    int adds = 0, removes = 0, updates = 0;
};

constexpr int64_t kConfigDecryptFailed = 1000000000000LL + 36925;

}  // namespace

TEST(AppSecretsCoreError, FollowsTheLoadFailure) {
    FakeCoreState core;
    // The sink is static and points to a local object, so it has to be cleared before core goes
    // out of scope, as the last line does.
    AppSecrets::SetCoreErrorSink(&core);
    AppSecrets app;  // a fresh store counts as failed until it loads
    ASSERT_TRUE(app.ConfigLoadFailed());

    app.UpdateCoreError();
    // The count comes first, as operator[] in the next check would insert an empty entry for a
    // missing code.
    ASSERT_EQ(core.errors.count(kConfigDecryptFailed), 1u);
    EXPECT_EQ(core.errors[kConfigDecryptFailed], "The Agent cannot decrypt its settings files.");
    EXPECT_EQ(core.updates, 1);
    // No change: nothing happens the second time.
    app.UpdateCoreError();
    EXPECT_EQ(core.adds, 1);

    // Approval takes the error away by itself, without a call to UpdateCoreError. The later call
    // finds no failure and adds nothing, so adds stays at 1.
    app.OnConsoleApproved();
    EXPECT_EQ(core.errors.count(kConfigDecryptFailed), 0u);
    app.UpdateCoreError();
    EXPECT_EQ(core.adds, 1);
    AppSecrets::SetCoreErrorSink(nullptr);
}
