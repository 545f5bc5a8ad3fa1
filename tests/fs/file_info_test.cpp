// File identities, and the shared owners of lookups and listings over
// implementations of any storage.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fs/FSMeta.h"
#include "fs/util/FileInfo.h"
#include "util/memory/ByteVector.h"
#include "util/bencode/bencoding.h"

namespace {

// An id has three outer forms: decimal text as high:low, two dictionary keys, and 16 raw bytes.
// The last two are read back and must give the same id.
TEST(FileIDTest, TextDictionaryAndByteForms) {
    const FileID id{5, 42};
    EXPECT_EQ(id.ToString(), "5:42");

    BencodedDict d;
    id.WriteDict(d);
    EXPECT_EQ(d.GetInt64("id_high"), 5);
    EXPECT_EQ(d.GetInt64("id_low"), 42);
    EXPECT_EQ(FileID::FromDict(d), id);
    EXPECT_EQ(FileID::FromDict(BencodedDict()), FileID());

    const ByteVector bytes = id.ToBytes();
    // The high half takes bytes 0 to 7 and the low half bytes 8 to 15, each with its least
    // significant byte first: 42 is 0x2A at index 8.
    const uint8_t expected[16] = {5, 0, 0, 0, 0, 0, 0, 0, 0x2A, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(bytes, ByteVector(expected, sizeof expected));
    EXPECT_EQ(FileID::FromBytes(bytes.data(), bytes.size()), id);
    // One byte short of 16 must give an invalid id, not one built from part of the data.
    EXPECT_FALSE(FileID::FromBytes(bytes.data(), 15).IsValid());
}

TEST(FileIDTest, FullWidthValuesSurviveEveryForm) {
    // Both halves are above the largest signed 64-bit value. Read as signed, as GetInt64 would,
    // the high half is -1, and the round trip must still give back the same unsigned bits.
    const FileID id{0xFFFFFFFFFFFFFFFFull, 0x8000000000000001ull};
    EXPECT_EQ(id.ToString(), "18446744073709551615:9223372036854775809");
    BencodedDict d;
    id.WriteDict(d);
    EXPECT_EQ(FileID::FromDict(d), id);
    // The temporary ByteVector lives to the end of the whole expression, so data() stays good
    // while FromBytes reads it.
    EXPECT_EQ(FileID::FromBytes(id.ToBytes().data(), 16), id);
}

TEST(FileIDTest, ValidityEqualityAndOrder) {
    EXPECT_FALSE(FileID().IsValid());
    EXPECT_TRUE((FileID{0, 1}).IsValid());
    EXPECT_TRUE((FileID{1, 0}).IsValid());
    EXPECT_TRUE((FileID{1, 2}) != (FileID{1, 3}));
    EXPECT_TRUE((FileID{1, 2}) != (FileID{2, 2}));
    // High first, both unsigned.
    EXPECT_TRUE((FileID{1, 0xFFFFFFFFFFFFFFFFull}) < (FileID{2, 0}));
    // A signed comparison would take the all-ones high half for -1 and sort it before 2.
    EXPECT_TRUE((FileID{2, 1}) < (FileID{0xFFFFFFFFFFFFFFFFull, 0}));
    EXPECT_FALSE((FileID{2, 1}) < (FileID{2, 1}));
}

// A lookup of another storage: fixed answers, mode-like kind.
class FakeInfo : public FileInfoImplBase {
public:
    // Kind 1 is a file, 2 a folder and 3 a link; with any other number all three type questions
    // answer false.
    FakeInfo(std::string path, int kind, uint64_t size) : FileInfoImplBase(std::move(path)), kind_(kind), size_(size) {}
    bool IsFile() const override { return !error_.HasError() && kind_ == 1; }
    bool IsDirectory() const override { return !error_.HasError() && kind_ == 2; }
    bool IsSymlink() const override { return !error_.HasError() && kind_ == 3; }
    bool IsExecutable() const override { return false; }
    uint64_t GetSize() const override { return size_; }
    FileID GetFileID() const override { return {}; }
    uint64_t GetModificationTime() const override { return 0; }
    uint64_t GetCreationTime() const override { return 0; }
    uint64_t GetAccessTime() const override { return 0; }
    uint64_t GetDeviceID() const override { return static_cast<uint64_t>(-1); }
    uint32_t GetUID() const override { return 0; }
    uint32_t GetGID() const override { return 0; }
    std::string GetOwnerName() const override { return {}; }
    std::string GetGroupName() const override { return {}; }
    uint32_t GetPermissions() const override { return 0; }
    const std::string& GetAcl() const override { return path_; }
    bool Refresh(uint32_t) override { return true; }
    // Only ENOENT means not found: a lookup that failed for another reason still counts as
    // existing, and IsNotFound is the exact opposite.
    bool Exists() const override { return error_.system_error != ENOENT; }
    bool IsNotFound() const override { return error_.system_error == ENOENT; }
    bool GetStreams() override { return true; }
    bool IsAclAvailable(const ShareContext*) const override { return true; }

private:
    int kind_;
    uint64_t size_;
};

// Kind 1 with size 0 is an empty file, while a folder of size 0 stays a folder. The last row has
// kind 1 and size 10 but no path, and that alone makes the type FT_NONE.
TEST(SyncFileInfoTest, FileTypeFromLookup) {
    const struct {
        const char* path;
        int kind;
        uint64_t size;
        FileType type;
    } cases[] = {
        {"/a", 1, 1, FT_FILE}, {"/a", 1, 0, FT_EMPTY_FILE}, {"/a", 2, 0, FT_DIRECTORY},
        {"/a", 3, 5, FT_SYMLINK}, {"/a", 9, 0, FT_NONE}, {"", 1, 10, FT_NONE},
    };
    for (const auto& c : cases) {
        SyncFileInfo info(std::make_shared<FakeInfo>(c.path, c.kind, c.size));
        EXPECT_EQ(info.GetFileType(), c.type) << c.kind << " " << c.size << " '" << c.path << "'";
    }
}

TEST(SyncFileInfoTest, ErrorsAndDefaults) {
    SyncFileInfo info(std::make_shared<FakeInfo>("/x", 1, 3));
    EXPECT_TRUE(info.HasPath());
    EXPECT_FALSE(info.GetFSMeta().HasImpl());
    // Two unrelated lookups without metadata of their own hand out the same object, so the default
    // is shared, not held per lookup. The temporary is still alive when the addresses are
    // compared.
    EXPECT_EQ(&info.GetFSMeta(), &SyncFileInfo(std::make_shared<FakeInfo>("/y", 2, 0)).GetFSMeta());
    EXPECT_EQ(info.GetEntryFlags(), 0u);
    EXPECT_EQ(info.GetAttributes(), 0u);
    EXPECT_EQ(info.GetCloudStatus(), 0u);
    EXPECT_TRUE(info.AttributesChanged());

    ErrorInfo e(static_cast<int32_t>(ENOENT), "gone");
    e.http_status = 404;
    info.SetError(e);
    EXPECT_EQ(info.GetError().system_error, ENOENT);
    EXPECT_EQ(info.GetError().http_status, 404);
    EXPECT_EQ(info.GetError().message, "gone");
    EXPECT_FALSE(info.IsFile());
    EXPECT_EQ(info.GetFileType(), FT_NONE);

    // Copies share one lookup.
    SyncFileInfo copy = info;
    copy.SetName("renamed");
    EXPECT_EQ(info.GetName(), "renamed");

    SyncFileInfo moved;
    moved.MoveFrom(copy);
    EXPECT_TRUE(copy.IsNull());
    EXPECT_EQ(moved.GetImpl(), info.GetImpl());
    moved.Reset();
    EXPECT_TRUE(moved.IsNull());
}

// A listing of another storage over a fixed list of names; an error ends
// the list early when asked.
class FakeEnum : public DirectoryEnumImplBase {
public:
    // The constructor steps from -1 to 0, so a new listing already stands on its first name. A
    // failAt of -1 never matches, because positions are compared after the step.
    FakeEnum(std::vector<std::string> names, int failAt) : names_(std::move(names)), failAt_(failAt) { Next(true); }
    DirectoryEntry GetEntry() const override {
        if (error_.HasError() || pos_ >= static_cast<int>(names_.size())) return DirectoryEntry();
        const std::string& name = names_[static_cast<size_t>(pos_)];
        return DirectoryEntry(name, FT_FILE, name);
    }
    const ErrorInfo& GetError() const override { return error_; }
    bool Next(bool) override {
        ++pos_;
        if (pos_ == failAt_) error_.system_error = EIO;
        return IsValid();
    }
    // A failed listing counts as valid so that its owner keeps it and the error can be read.
    // Without an error it ends after the last name, so an empty list is invalid from the start.
    bool IsValid() const override { return error_.HasError() || pos_ < static_cast<int>(names_.size()); }

private:
    std::vector<std::string> names_;
    int failAt_;
    int pos_ = -1;
    ErrorInfo error_;
};

TEST(SyncDirectoryEnumTest, KeepsOnlyListingsWithSomethingToOffer) {
    EXPECT_TRUE(SyncDirectoryEnum::Create(std::shared_ptr<DirectoryEnumImplBase>()).IsNull());
    EXPECT_TRUE(SyncDirectoryEnum::Create(std::make_shared<FakeEnum>(std::vector<std::string>{}, -1)).IsNull());

    std::vector<std::string> seen;
    for (SyncDirectoryEnum e = SyncDirectoryEnum::Create(std::make_shared<FakeEnum>(
             std::vector<std::string>{"a", "b", "c"}, -1));
         e; e.Next())
        seen.push_back(e.GetName());
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));

    // Position 0 is fine at creation, so Create keeps the listing; the next step reaches position
    // 1 and fails, and b and c are never offered.
    SyncDirectoryEnum failing = SyncDirectoryEnum::Create(std::make_shared<FakeEnum>(
        std::vector<std::string>{"a", "b", "c"}, 1));
    ASSERT_FALSE(failing.IsNull());
    EXPECT_TRUE(failing.Next());  // the failed listing stays with its owner
    EXPECT_EQ(failing.GetError().system_error, EIO);
}

}  // namespace
