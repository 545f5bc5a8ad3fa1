// Recovery keys: a lost master key opened again by the backup key and by a
// one-time key of "sync.otk", through real files in a temporary folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "crypto/AppSecrets.h"
#include "crypto/Vault.h"
#include "fs/LineCapture.h"
#include "util/bencode/BencodedFile.h"
#include "util/bencode/bencstream.h"
#include "util/codec/Base64.h"

namespace {

namespace rfs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a caller that needs real contents has
// to check for that.
std::string RecoveryReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool RecoveryLogged(LineCapture& log, const std::string& text) {
    for (const std::string& line : log.Lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// Each test gets its own folder and an original agent with a fresh master key. The order in a test
// is fixed: PrepareAndFlush fills sealed and the recovery keys, then LoseMasterKey builds a second
// agent from the saved state of the first, and the test tries to open that one with a recovery
// key.
class RecoveryKeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (rfs::temp_directory_path() / "recovery-keys-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the writable buffer of pattern.
        root = mkdtemp(pattern.data());
        SetVaultFolder(root + "/vault");
        // The value is copied before unsetenv, which may invalidate the pointer. hadEnv tells a
        // variable that was set but empty from one that was not set, so TearDown restores either
        // state.
        if (const char* env = std::getenv("ORVANTI_KEY")) {
            savedEnv = env;
            hadEnv = true;
        }
        unsetenv("ORVANTI_KEY");
        original.SetStorageFolder(root);
        BencodedDict first;
        original.Load(first);
        ASSERT_TRUE(original.HasMasterKey());
        // This 32-byte value is what the recovery calls are given to check an opened key against.
        digest = original.Store().GetBytes("valid");
        ASSERT_EQ(digest.size(), 32u);
    }
    void TearDown() override {
        SetVaultFolder("");
        if (hadEnv) setenv("ORVANTI_KEY", savedEnv.c_str(), 1);
        std::error_code ec;
        // The error_code form does not throw, so a failed cleanup cannot break the teardown.
        rfs::remove_all(root, ec);
    }

    // The sync.dat of the original agent with every protecting key lost: a
    // new agent on it cannot open the master key.
    void LoseMasterKey(AppSecrets& lost) {
        BencodeWriter out;
        // Save writes only its own entry, so the "d" and "e" around it make the bytes a complete
        // bencoded dictionary that can be parsed again.
        out.WriteRaw("d");
        original.Save(out);
        out.WriteRaw("e");
        BencodedDict syncDat(out.Bytes());
        auto* dc = static_cast<BencodedDict*>(syncDat.Get("dc"));
        ASSERT_NE(dc, nullptr);
        dc->Erase("local");
        dc->Erase("hw");
        lost.SetStorageFolder(root);
        EXPECT_EQ(lost.Load(syncDat), 2);
        // Whatever key it made, it cannot read what the original stored.
        EXPECT_NE(lost.DecryptBytes(sealed), plain);
    }

    // Prepares a backup and five one-time keys and lets the console be reached.
    void PrepareAndFlush() {
        sealed = original.EncryptBytes(plain.data(), plain.size());
        ASSERT_TRUE(original.PrepareRecoveryKeys(true, 5));
        ASSERT_NE(original.GetPendingBackupKey(), nullptr);
        // The key texts are copied out here because OnConsoleReached drops the pending keys;
        // afterwards the test holds the only readable copy it can use.
        backupKey = Base64Decode(std::string(original.GetPendingBackupKey()->View()));
        ASSERT_EQ(backupKey.size(), 32u);
        for (const RecoveryKey* key : original.GetPendingRecoveryKeys())
            oneTimeKeys.push_back(Base64Decode(std::string(key->keyText.View())));
        ASSERT_EQ(oneTimeKeys.size(), 5u);
        EXPECT_TRUE(original.OnConsoleReached());
        EXPECT_EQ(original.GetPendingBackupKey(), nullptr);
        EXPECT_TRUE(original.GetPendingRecoveryKeys().empty());
        EXPECT_EQ(original.Store().GetBytes("backup").size(), 32u);
    }

    std::string root;
    std::string savedEnv;
    bool hadEnv = false;
    AppSecrets original;
    ByteVector digest;
    const ByteVector plain = ByteVector("what the master key protects", 28);
    ByteVector sealed;
    ByteVector backupKey;
    std::vector<ByteVector> oneTimeKeys;
};

TEST_F(RecoveryKeysTest, BackupKeyOpensTheLostMasterKey) {
    PrepareAndFlush();
    // Reached again with nothing pending: nothing to save, nothing written.
    EXPECT_FALSE(original.OnConsoleReached());

    AppSecrets lost;
    LoseMasterKey(lost);
    // The capture may still hold lines from earlier steps, so it is cleared before the calls whose
    // messages are checked.
    LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
    log.Clear();
    // One byte short of 32, the key is refused for its length.
    EXPECT_FALSE(lost.ApplyBackupKey(ByteVector(backupKey.data(), 31), digest));
    EXPECT_TRUE(RecoveryLogged(log, "AS: Invalid recovery key, wrong length"));
    // A one-time key has the right length but is not the backup key, so it gets past the length
    // check and fails on the hash. Neither refusal may leave a master key behind or stop the
    // correct key from working below.
    EXPECT_FALSE(lost.ApplyBackupKey(oneTimeKeys[0], digest));
    EXPECT_TRUE(RecoveryLogged(log, "AS: wrong key hash"));
    EXPECT_FALSE(lost.HasMasterKey());

    ASSERT_TRUE(lost.ApplyBackupKey(backupKey, digest));
    EXPECT_EQ(lost.KeyLoadSource(), "Backup recovery");
    EXPECT_EQ(lost.DecryptBytes(sealed), plain);
}

TEST_F(RecoveryKeysTest, OneTimeKeyOpensOnceAndIsRemoved) {
    PrepareAndFlush();
    const std::string path = root + "/sync.otk";
    BencodedDict file;
    ASSERT_EQ(LoadGuardedDictFile(path, &file), kGuardedLoaded);
    for (const std::string& name : OneTimeKeyNames()) EXPECT_EQ(file.GetBytes(name.c_str()).size(), 32u) << name;

    AppSecrets lost;
    LoseMasterKey(lost);
    LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
    log.Clear();
    ASSERT_TRUE(lost.ApplyOneTimeKey(oneTimeKeys[3], digest));
    EXPECT_EQ(lost.KeyLoadSource(), "One time recovery");
    EXPECT_EQ(lost.DecryptBytes(sealed), plain);
    EXPECT_TRUE(RecoveryLogged(log, "AS: wrong key hash"));  // otk0 to otk2 were tried first

    // The used entry is gone from the file, and no older copy holds it.
    ASSERT_EQ(LoadGuardedDictFile(path, &file), kGuardedLoaded);
    EXPECT_EQ(file.Get("otk3"), nullptr);
    EXPECT_EQ(file.GetBytes("otk4").size(), 32u);
    EXPECT_FALSE(rfs::exists(path + ".old"));
    EXPECT_FALSE(rfs::exists(path + ".new"));

    // A second agent is built from the same saved state, so only the changed sync.otk can make the
    // used key fail.
    AppSecrets again;
    LoseMasterKey(again);
    // Without this, messages from the first recovery could satisfy the check below.
    log.Clear();
    EXPECT_FALSE(again.ApplyOneTimeKey(oneTimeKeys[3], digest));
    EXPECT_TRUE(RecoveryLogged(log, "AS: Invalid recovery key"));
    EXPECT_FALSE(again.HasMasterKey());
    // Another one-time key still opens it.
    ASSERT_TRUE(again.ApplyOneTimeKey(oneTimeKeys[4], digest));
    EXPECT_EQ(again.DecryptBytes(sealed), plain);
}

TEST_F(RecoveryKeysTest, MissingOrDamagedFileIsRefusedAndLeftInPlace) {
    PrepareAndFlush();
    const std::string path = root + "/sync.otk";
    const std::string good = RecoveryReadFile(path);
    ASSERT_FALSE(good.empty());
    std::string damaged = good;
    // Flipping one bit in the middle keeps the length the same, so the damage has to be found from
    // the contents.
    damaged[damaged.size() / 2] ^= 0x20;
    const struct {
        const char* name;
        bool present;
        std::string contents;
        int status;
    } cases[] = {
        {"missing", false, "", kGuardedMissing},
        {"one byte changed", true, damaged, kGuardedDamaged},
        {"not bencoding", true, "not a dictionary", kGuardedDamaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing a file that is not there is no error, so each case starts without sync.otk
        // whatever the previous one left.
        rfs::remove(path);
        // The temporary stream closes at the end of the statement, so the contents are in the file
        // before it is read.
        if (c.present) std::ofstream(path, std::ios::binary) << c.contents;
        AppSecrets lost;
        LoseMasterKey(lost);
        LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
        log.Clear();
        EXPECT_FALSE(lost.ApplyOneTimeKey(oneTimeKeys[0], digest));
        EXPECT_TRUE(RecoveryLogged(log, "AS: failed to read " + path + ", result=" + std::to_string(c.status)));
        // A refused file is neither deleted nor created, and below its bytes must be unchanged
        // too.
        EXPECT_EQ(rfs::exists(path), c.present);
        if (c.present) {
            EXPECT_EQ(RecoveryReadFile(path), c.contents);
        }
    }
}

TEST_F(RecoveryKeysTest, ExistingBackupStaysAndUnwritableEntriesWaitForNextTime) {
    PrepareAndFlush();
    const ByteVector firstBackup = original.Store().GetBytes("backup");
    ASSERT_TRUE(original.PrepareRecoveryKeys(true, 1));
    // The storage folder cannot take the file: the entries are kept.
    const std::string path = root + "/sync.otk";
    // A directory under the name sync.otk.new blocks the new file from being written there.
    rfs::create_directory(path + ".new");
    LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
    log.Clear();
    EXPECT_TRUE(original.OnConsoleReached());
    EXPECT_TRUE(RecoveryLogged(log, "AS: failed to write file " + path + ", will retry on next connection"));
    EXPECT_EQ(original.Store().GetBytes("backup"), firstBackup);
    // PrepareAndFlush had written a sync.otk, yet after the failed write nothing may remain under
    // that name.
    EXPECT_FALSE(rfs::exists(path));
    rfs::remove(path + ".new");
    // With the directory gone, the kept entry is written now. The call still returns false, so its
    // result does not tell whether the file was written; loading the file does.
    EXPECT_FALSE(original.OnConsoleReached());
    BencodedDict file;
    ASSERT_EQ(LoadGuardedDictFile(path, &file), kGuardedLoaded);
    EXPECT_EQ(file.GetBytes("otk0").size(), 32u);
}

}  // namespace
