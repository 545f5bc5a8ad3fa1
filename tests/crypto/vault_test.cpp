#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "crypto/HardwareKey.h"
#include "crypto/Vault.h"

namespace {

namespace fs = std::filesystem;

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "vault-test-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, ec);
        fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class VaultTest : public ::testing::Test {
protected:
    void SetUp() override { SetVaultFolder(root.path() + "/nested/vault"); }
    void TearDown() override { SetVaultFolder(""); }
    TempFolder root;
};

TEST_F(VaultTest, SavedItemIsReadBack) {
    ByteVector out;
    EXPECT_EQ(LoadKeychainItem(out, "label", "account", "service"), kVaultFailed);
    EXPECT_EQ(SaveKeychainItemInvisible(ByteVector("key text", 8), "label", "account", "service"), kVaultSaved);
    EXPECT_EQ(LoadKeychainItem(out, "label", "account", "service"), kVaultFound);
    EXPECT_EQ(out, ByteVector("key text", 8));
}

TEST_F(VaultTest, ItemsAreKeptApartByLabelAccountAndService) {
    const char* names[][3] = {{"l", "a", "s"}, {"l2", "a", "s"}, {"l", "a2", "s"}, {"l", "a", "s2"}, {"la", "", "s"}};
    for (size_t i = 0; i < std::size(names); ++i) {
        const std::string value = "value " + std::to_string(i);
        ASSERT_EQ(SaveKeychainItemInvisible(ByteVector(value), names[i][0], names[i][1], names[i][2]), kVaultSaved);
    }
    for (size_t i = 0; i < std::size(names); ++i) {
        ByteVector out;
        ASSERT_EQ(LoadKeychainItem(out, names[i][0], names[i][1], names[i][2]), kVaultFound);
        EXPECT_EQ(out, ByteVector("value " + std::to_string(i)));
    }
}

TEST_F(VaultTest, ExistingItemIsReplacedNotLeftStale) {
    ASSERT_EQ(SaveKeychainItemInvisible(ByteVector("old and longer", 14), "l", "a", "s"), kVaultSaved);
    ASSERT_EQ(SaveKeychainItemInvisible(ByteVector("new", 3), "l", "a", "s"), kVaultSaved);
    ByteVector out;
    ASSERT_EQ(LoadKeychainItem(out, "l", "a", "s"), kVaultFound);
    EXPECT_EQ(out, ByteVector("new", 3));
    // Written through a temporary file and renamed: nothing else is left.
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(GetVaultFolder())) {
        EXPECT_EQ(entry.path().extension(), ".item") << entry.path();
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

TEST_F(VaultTest, FolderAndItemsAreOwnerOnlyWhateverTheMask) {
    const mode_t old = umask(0);
    const int result = SaveKeychainItemInvisible(ByteVector("k", 1), "l", "a", "s");
    umask(old);
    ASSERT_EQ(result, kVaultSaved);
    struct stat st{};
    ASSERT_EQ(stat(GetVaultFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const auto& entry : fs::directory_iterator(GetVaultFolder())) {
        ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST_F(VaultTest, UnusableFolderFails) {
    const std::string file = root.path() + "/plain-file";
    std::ofstream(file) << "x";
    SetVaultFolder(file + "/vault");
    EXPECT_EQ(SaveKeychainItemInvisible(ByteVector("k", 1), "l", "a", "s"), kVaultFailed);
    ByteVector out;
    EXPECT_EQ(LoadKeychainItem(out, "l", "a", "s"), kVaultFailed);
}

// Every failure leaves the caller's destination as it was.
TEST_F(VaultTest, FailedReadKeepsTheDestination) {
    const ByteVector before("keep me", 7);
    ByteVector out = before;
    // No vault folder yet.
    EXPECT_EQ(LoadKeychainItem(out, "l", "a", "s"), kVaultFailed);
    // A vault without the item.
    ASSERT_EQ(SaveKeychainItemInvisible(ByteVector("k", 1), "l", "a", "s"), kVaultSaved);
    EXPECT_EQ(LoadKeychainItem(out, "l", "a", "missing"), kVaultFailed);
    // A folder where the item's file would be.
    for (const auto& entry : fs::directory_iterator(GetVaultFolder())) {
        fs::remove(entry.path());
        fs::create_directory(entry.path());
    }
    EXPECT_EQ(LoadKeychainItem(out, "l", "a", "s"), kVaultFailed);
    EXPECT_EQ(out, before);
}

// A vault this user can't read, or one another user owns (a planted key
// could sit there), answers "not allowed" both ways.
TEST_F(VaultTest, UnreadableVaultIsRefused) {
    ASSERT_EQ(SaveKeychainItemInvisible(ByteVector("secret", 6), "l", "a", "s"), kVaultSaved);
    const std::string folder = GetVaultFolder();
    if (geteuid() == 0) {
        ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    } else {
        ASSERT_EQ(chmod(folder.c_str(), 0), 0);
    }
    const ByteVector before("untouched", 9);
    ByteVector out = before;
    EXPECT_EQ(LoadKeychainItem(out, "l", "a", "s"), kVaultNotAllowed);
    EXPECT_EQ(out, before);
    EXPECT_EQ(SaveKeychainItemInvisible(ByteVector("new", 3), "l", "a", "s"), kVaultNotAllowed);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);
    }
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    ASSERT_EQ(LoadKeychainItem(out, "l", "a", "s"), kVaultFound);
    EXPECT_EQ(out, ByteVector("secret", 6));
}

TEST(VaultFolderTest, DefaultFollowsXdgDataHome) {
    const char* savedXdg = std::getenv("XDG_DATA_HOME");
    const std::string xdg = savedXdg ? savedXdg : "";
    SetVaultFolder("");
    setenv("XDG_DATA_HOME", "/data/home", 1);
    EXPECT_EQ(GetVaultFolder(), "/data/home/Orvanti Quorbel Agent Vault");
    unsetenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    EXPECT_EQ(GetVaultFolder(), std::string(home ? home : "") + "/.local/share/Orvanti Quorbel Agent Vault");
    SetVaultFolder("/elsewhere");
    EXPECT_EQ(GetVaultFolder(), "/elsewhere");
    SetVaultFolder("");
    if (savedXdg) setenv("XDG_DATA_HOME", xdg.c_str(), 1);
}

// Hardware identity key, read from identity files the test writes.
class HardwareKeyTest : public ::testing::Test {
protected:
    std::string Write(const std::string& name, const std::string& content) {
        const std::string path = folder.path() + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    Secrets::Blob KeyFrom(std::initializer_list<std::string> paths, size_t length = 32, bool* bound = nullptr) {
        std::vector<const char*> raw;
        for (const std::string& p : paths) raw.push_back(p.c_str());
        bool ignored = false;
        return GetHWIDKeyFrom(length, raw.data(), raw.size(), bound ? bound : &ignored);
    }
    TempFolder folder;
    const std::string id1 = "3d1219c7c4c5404aaa1f6d2a48adfda4\n";
    const std::string id2 = "00112233445566778899aabbccddeeff\n";
};

TEST_F(HardwareKeyTest, SameIdentityGivesSameKeyAndShortKeysArePrefixes) {
    const std::string a = Write("a", id1);
    bool bound = false;
    const Secrets::Blob full = KeyFrom({a}, 32, &bound);
    EXPECT_TRUE(bound);
    EXPECT_EQ(full.size(), 32u);
    EXPECT_TRUE(KeyFrom({a}) == full);
    const Secrets::Blob half = KeyFrom({a}, 16);
    ASSERT_EQ(half.size(), 16u);
    EXPECT_EQ(std::memcmp(half.data(), full.data(), 16), 0);
    EXPECT_FALSE(KeyFrom({Write("b", id2)}) == full);
}

TEST_F(HardwareKeyTest, FirstReadableSourceWinsAndAllItsLinesCount) {
    const std::string one = Write("one", id1);
    const std::string two = Write("two", id1 + id2);
    const std::string blankOnly = Write("blank", "\n\n");
    const std::string missing = folder.path() + "/missing";
    EXPECT_TRUE(KeyFrom({missing, one}) == KeyFrom({one}));
    EXPECT_TRUE(KeyFrom({blankOnly, one}) == KeyFrom({one}));
    EXPECT_TRUE(KeyFrom({one, two}) == KeyFrom({one}));
    EXPECT_FALSE(KeyFrom({two}) == KeyFrom({one}));
}

TEST_F(HardwareKeyTest, LongLineCountsOnlyThePieceWithTheIdentity) {
    const std::string tail = std::string(100, 'z') + id1;
    const std::string longLine = Write("long", std::string(1022, 'x') + tail);
    EXPECT_TRUE(KeyFrom({longLine}) == KeyFrom({Write("tail", tail)}));
}

TEST_F(HardwareKeyTest, WithoutIdentityTheKeyIsRandomAndNotMachineBound) {
    const std::string missing = folder.path() + "/missing";
    bool bound = true;
    const Secrets::Blob first = KeyFrom({missing}, 32, &bound);
    EXPECT_FALSE(bound);
    EXPECT_EQ(first.size(), 32u);
    EXPECT_FALSE(KeyFrom({missing}) == first);
}

TEST_F(HardwareKeyTest, LengthAboveDigestSizeIsFatal) {
    EXPECT_DEATH(GetHWIDKey(33), "");
}

}  // namespace
