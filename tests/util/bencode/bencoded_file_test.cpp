#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/TestFiles.h"
#include "util/bencode/BencodedFile.h"
#include "util/bencode/bencoding.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

// SHA-1 of "d1:ai1ee" and of "d1:ai2ee", as sha1sum prints them, upper-cased.
constexpr char kDataA1[] = "d1:ai1ee";
constexpr char kShaA1[] = "F07B49D80353D8BC839CB1B2782F2EB8FC1CCDD2";
constexpr char kDataA2[] = "d1:ai2ee";

// The two loaders that fall back to the ".old" copy.
struct Loader {
    const char* name;
    int (*load)(const std::string&, BencodedDict&);
};
const Loader kLoaders[] = {
    {"LoadBencodedFile", LoadBencodedFile},
    {"LoadGuardedDictWithBackup", LoadGuardedDictWithBackup},
};

class BencodedFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

    static bool Save(const std::string& path, const std::string& data) {
        return SaveBencodedFile(path, data.data(), data.size());
    }
    static std::string Guarded(const std::string& sha, const std::string& data) {
        return "d10:.fileguard40:" + sha + data.substr(1);
    }
    std::string SavedBytes(const std::string& data) {
        // The bytes a save produces for data, read from a scratch file.
        const std::string scratch = dir_ / "scratch";
        EXPECT_TRUE(Save(scratch, data));
        return ReadFile(scratch);
    }

    TempDir dir_{"benc_file_test."};
    std::string path_ = dir_ / "settings.dat";
};

TEST_F(BencodedFileTest, SaveWritesGuardFirstWithExactBytes) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ASSERT_TRUE(Save(path_, kDataA1));
    EXPECT_EQ(ReadFile(path_), std::string("d10:.fileguard40:") + kShaA1 + "1:ai1ee");
    EXPECT_FALSE(fs::exists(path_ + ".new"));
    EXPECT_FALSE(fs::exists(path_ + ".old"));  // nothing to keep the first time

    struct stat st;
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u & ~mask);

    ASSERT_TRUE(Save(path_, kDataA2));
    EXPECT_EQ(ReadFile(path_ + ".old"), std::string("d10:.fileguard40:") + kShaA1 + "1:ai1ee");
    EXPECT_EQ(ReadFile(path_).substr(57), "1:ai2ee");
}

TEST_F(BencodedFileTest, LoadStripsGuard) {
    ASSERT_TRUE(Save(path_, "d1:bli1e3:xyzee"));
    BencodedDict d;
    d.InsertInt("old", 1);
    EXPECT_EQ(LoadBencodedFile(path_, d), 0);
    EXPECT_EQ(d.Get(".fileguard"), nullptr);
    EXPECT_EQ(d.Get("old"), nullptr);
    ByteVector again = d.SerializeToByteVector();
    EXPECT_EQ(std::string(again.begin(), again.end()), "d1:bli1e3:xyzee");
}

TEST_F(BencodedFileTest, LoadAcceptsOldGuardNameAndUnguardedFiles) {
    const std::string guarded = SavedBytes(kDataA1);
    WriteFile(path_, "d10:file_guard40:" + guarded.substr(17));
    BencodedDict d;
    EXPECT_EQ(LoadBencodedFile(path_, d), 0);
    EXPECT_EQ(d.GetInt("a"), 1);

    WriteFile(path_, kDataA2);
    EXPECT_EQ(LoadBencodedFile(path_, d), 0);
    EXPECT_EQ(d.GetInt("a"), 2);

    // Lower-case digits are the same digest.
    std::string lower = guarded;
    for (size_t i = 17; i < 57; ++i) lower[i] = static_cast<char>(std::tolower(lower[i]));
    WriteFile(path_, lower);
    EXPECT_EQ(LoadBencodedFile(path_, d), 0);
    EXPECT_EQ(d.GetInt("a"), 1);
}

TEST_F(BencodedFileTest, CompanionsAreUsedInOrder) {
    const std::string one = SavedBytes(kDataA1);
    const std::string two = SavedBytes(kDataA2);
    BencodedDict d;

    // A complete ".new" left by an interrupted save wins over the file.
    WriteFile(path_, one);
    WriteFile(path_ + ".new", two);
    EXPECT_EQ(LoadBencodedFile(path_, d), 1);
    EXPECT_EQ(d.GetInt("a"), 2);

    // A broken ".new" is passed over.
    WriteFile(path_ + ".new", two.substr(0, 40));
    EXPECT_EQ(LoadBencodedFile(path_, d), 0);
    EXPECT_EQ(d.GetInt("a"), 1);

    // A corrupt file falls back to ".old".
    fs::remove(path_ + ".new");
    WriteFile(path_, "garbage");
    WriteFile(path_ + ".old", two);
    EXPECT_EQ(LoadBencodedFile(path_, d), 1);
    EXPECT_EQ(d.GetInt("a"), 2);
}

// A file damaged while its ".old" copy is good: the state comes from the
// copy and is saved again. That save must not move the damaged file over the
// copy, or a second damage leaves nothing to load.
TEST_F(BencodedFileTest, ACopyThatStoodInForADamagedFileOutlivesTheNextSave) {
    for (const Loader& loader : kLoaders) {
        for (const char* damage : {"garbage", "", "li1ee"}) {
            SCOPED_TRACE(std::string(loader.name) + " after \"" + damage + "\"");
            for (const char* suffix : {"", ".new", ".old"}) fs::remove(path_ + suffix);
            ASSERT_TRUE(Save(path_, kDataA1));
            ASSERT_TRUE(Save(path_, kDataA2));
            WriteFile(path_, damage);
            BencodedDict d;
            ASSERT_EQ(loader.load(path_, d), 1);
            EXPECT_EQ(d.GetInt("a"), 1);
            ASSERT_TRUE(Save(path_, kDataA1));

            WriteFile(path_, "garbage");
            EXPECT_EQ(loader.load(path_, d), 1);
            EXPECT_EQ(d.GetInt("a"), 1);
        }
    }
}

// A copy damaged long after the save that made it is written again from
// the file the next time the file loads: a later damage of the file then
// still finds a good copy.
TEST_F(BencodedFileTest, ADamagedCopyBesideAFileThatLoadsIsWrittenAgain) {
    for (const Loader& loader : kLoaders) {
        SCOPED_TRACE(loader.name);
        for (const char* suffix : {"", ".new", ".old"}) fs::remove(path_ + suffix);
        ASSERT_TRUE(Save(path_, kDataA1));
        ASSERT_TRUE(Save(path_, kDataA2));
        const std::string copy = ReadFile(path_ + ".old");
        WriteFile(path_ + ".old", copy.substr(0, 23));
        BencodedDict d;
        ASSERT_EQ(loader.load(path_, d), 0);
        EXPECT_EQ(d.GetInt("a"), 2);
        EXPECT_EQ(ReadFile(path_ + ".old"), ReadFile(path_));

        WriteFile(path_, "");
        EXPECT_EQ(loader.load(path_, d), 1);
        EXPECT_EQ(d.GetInt("a"), 2);
    }
    // A good copy is left as it is.
    ASSERT_TRUE(Save(path_, kDataA1));
    BencodedDict d;
    ASSERT_EQ(LoadBencodedFile(path_, d), 0);
    EXPECT_EQ(ReadFile(path_ + ".old"), SavedBytes(kDataA2));
}

// A file that could not be read is no proof of damage: it stays.
TEST_F(BencodedFileTest, AnUnreadableFileIsLeftInPlaceWhenItsCopyLoads) {
    WriteFile(path_ + ".old", SavedBytes(kDataA1));
    fs::create_directory(path_);
    BencodedDict d;
    EXPECT_EQ(LoadBencodedFile(path_, d), 1);
    EXPECT_TRUE(fs::is_directory(path_));
}

TEST_F(BencodedFileTest, GuardMismatchRejectsTheFile) {
    std::string bytes = SavedBytes("d1:a5:helloe");
    bytes[bytes.size() - 3] = 'X';  // still a valid dictionary, but not the one guarded
    WriteFile(path_, bytes);
    BencodedDict d;
    d.InsertInt("stale", 1);
    EXPECT_EQ(LoadBencodedFile(path_, d), 4);
    EXPECT_EQ(d.GetType(), BENC_DICT);
    EXPECT_TRUE(d.GetDictMap().empty());

    WriteFile(path_ + ".old", SavedBytes(kDataA1));
    EXPECT_EQ(LoadBencodedFile(path_, d), 1);
    EXPECT_EQ(d.GetInt("a"), 1);

    std::string badHex = SavedBytes(kDataA1);
    badHex[20] = 'G';
    WriteFile(path_, badHex);
    fs::remove(path_ + ".old");
    EXPECT_EQ(LoadBencodedFile(path_, d), 4);
}

TEST_F(BencodedFileTest, NonDictionaryIsNotLoadedAsEmptySettings) {
    for (const char* content : {"li1ee", "i5e", "", "d1:a"}) {
        SCOPED_TRACE(content);
        WriteFile(path_, content);
        BencodedDict d;
        d.InsertInt("stale", 1);
        EXPECT_EQ(LoadBencodedFile(path_, d), 4);
        EXPECT_EQ(d.GetType(), BENC_DICT);
        EXPECT_TRUE(d.GetDictMap().empty());
    }
}

TEST_F(BencodedFileTest, MissingAndUnreadable) {
    BencodedDict d;
    d.InsertInt("stale", 1);
    EXPECT_EQ(LoadBencodedFile(path_, d), 2);
    EXPECT_TRUE(d.GetDictMap().empty());
    EXPECT_EQ(LoadBencodedFile(dir_ / "no/such/folder/file", d), 2);

    fs::create_directory(path_);
    EXPECT_EQ(LoadBencodedFile(path_, d), EISDIR);

    // A corrupt companion alone is not "missing".
    WriteFile(dir_ / "other.dat.old", "junk");
    EXPECT_EQ(LoadBencodedFile(dir_ / "other.dat", d), 4);
}

TEST_F(BencodedFileTest, LoadFileMember) {
    ASSERT_TRUE(Save(path_, kDataA2));
    BencEntity holder;
    holder.SetInt(3);
    auto& d = static_cast<BencodedDict&>(holder);
    EXPECT_EQ(d.LoadFile(path_), 0);
    EXPECT_EQ(d.GetInt("a"), 1 + 1);
    EXPECT_EQ(d.LoadFile(dir_ / "absent"), 2);
    EXPECT_EQ(holder.GetType(), BENC_DICT);
    EXPECT_TRUE(d.GetDictMap().empty());
}

TEST_F(BencodedFileTest, RefusedSaveKeepsExistingFile) {
    ASSERT_TRUE(Save(path_, kDataA1));
    const std::string before = ReadFile(path_);

    // Data that does not read back as a dictionary.
    EXPECT_FALSE(Save(path_, "li1ee"));
    EXPECT_FALSE(Save(path_, ""));
    EXPECT_FALSE(Save(path_, "d1:ai1e"));
    EXPECT_EQ(ReadFile(path_), before);
    EXPECT_FALSE(fs::exists(path_ + ".new"));
    EXPECT_FALSE(fs::exists(path_ + ".old"));

    // The companion cannot be created.
    fs::create_directory(path_ + ".new");
    EXPECT_FALSE(Save(path_, kDataA2));
    EXPECT_EQ(ReadFile(path_), before);
    fs::remove(path_ + ".new");

    EXPECT_FALSE(Save(dir_ / "missing/settings.dat", kDataA1));
    EXPECT_FALSE(fs::exists(dir_ / "missing"));

    BencodedDict d;
    EXPECT_EQ(LoadBencodedFile(path_, d), 0);
    EXPECT_EQ(d.GetInt("a"), 1);
}

TEST_F(BencodedFileTest, SaveReplacesStaleCompanion) {
    WriteFile(path_ + ".new", "stale bytes");
    ::chmod((path_ + ".new").c_str(), 0644);
    ASSERT_TRUE(Save(path_, kDataA1));
    EXPECT_FALSE(fs::exists(path_ + ".new"));
    EXPECT_EQ(ReadFile(path_), Guarded(kShaA1, kDataA1));
}

}  // namespace
