#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "fs/FileEntryExtra.h"
#include "fs/FuseFileHandle.h"
#include "support/TestFiles.h"

namespace file_entry_extra_test {

// Builds a blob the way the entry writer lays it out: fields in ascending
// index, prefixed fields with their little-endian length.
struct Blob {
    std::vector<uint8_t> bytes;
    EntryExtraData entry;

    void Add(uint32_t index, size_t dataLength) {
        const auto layout = FileEntryExtra::GetFieldLayout(index);
        for (uint32_t i = 0; i < layout.prefixWidth; ++i)
            bytes.push_back(static_cast<uint8_t>(dataLength >> (8 * i)));
        const size_t n = layout.prefixWidth ? dataLength : layout.fixedSize;
        for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(index));
        entry.presence |= 1u << index;
    }
    EntryExtraData* Done() {
        entry.blob = bytes.empty() ? nullptr : bytes.data();
        entry.blobSize = bytes.size();
        return &entry;
    }
};

TEST(FileEntryExtra, LayoutTable) {
    const struct {
        uint32_t index;
        FileEntryExtra::FieldLayout layout;
    } rows[] = {
        {0, {2, 0}},  {1, {2, 0}},  {2, {0, 64}}, {3, {1, 0}},  {4, {2, 0}},  {5, {1, 0}},  {6, {1, 0}},
        {7, {0, 16}}, {8, {0, 0}},  {14, {0, 0}}, {15, {2, 0}}, {16, {0, 4}}, {17, {1, 0}}, {18, {0, 4}},
        {19, {0, 24}}, {20, {1, 0}}, {21, {1, 0}}, {22, {0, 4}}, {23, {0, 8}}, {24, {1, 0}}, {25, {1, 0}},
        {26, {0, 4}}, {27, {0, 4}}, {28, {0, 16}}, {29, {4, 0}}, {30, {4, 0}}, {31, {0, 0}}, {200, {0, 0}},
    };
    for (const auto& r : rows) EXPECT_EQ(FileEntryExtra::GetFieldLayout(r.index), r.layout) << r.index;
    EXPECT_EQ(FileEntryExtra::MaxDataLength(3), 255u);
    EXPECT_EQ(FileEntryExtra::MaxDataLength(0), 65535u);
    EXPECT_EQ(FileEntryExtra::MaxDataLength(29), 4294967295u);
}

TEST(FileEntryExtra, NameAndHash) {
    Blob b;
    b.Add(0, 5);
    b.Add(3, 20);
    FileEntryExtra extra(b.Done());
    EXPECT_EQ(b.bytes.size(), 28u);
    EXPECT_EQ(extra.Get(3), extra.GetBlob() + 8);
    EXPECT_EQ(extra.Get(0), extra.GetBlob() + 2);
    EXPECT_EQ(extra.Get(1), nullptr);
    EXPECT_FALSE(extra.Has(2));
    EXPECT_EQ(extra.Get(31), nullptr);
    EXPECT_FALSE(extra.Has(31));
}

TEST(FileEntryExtra, FixedFieldsWalk) {
    Blob b;
    b.Add(2, 0);
    b.Add(7, 0);
    b.Add(16, 0);
    FileEntryExtra extra(b.Done());
    std::vector<uint64_t> sizes;
    for (auto it = extra.begin(); !(it == FileEntryExtra::end()); ++it)
        if (it.IsPresent()) sizes.push_back(it.GetSize());
    EXPECT_EQ(sizes, (std::vector<uint64_t>{64, 16, 4}));
    EXPECT_EQ(extra.Get(16), extra.GetBlob() + 80);
}

TEST(FileEntryExtra, FourBytePrefixedField) {
    Blob b;
    b.Add(29, 70000);
    FileEntryExtra extra(b.Done());
    auto it = extra.begin();
    while (it.Index() != 29) ++it;
    EXPECT_EQ(it.GetSize(), 70004u);
    EXPECT_EQ(extra.Get(29), extra.GetBlob() + 4);
}

TEST(FileEntryExtra, FlagOnlyFieldsWithoutBlob) {
    EntryExtraData entry;
    entry.presence = 1u << 8 | 1u << 12;
    FileEntryExtra extra(&entry);
    EXPECT_TRUE(extra.Has(8));
    EXPECT_EQ(extra.Get(8), nullptr);
    uint32_t visited = 0;
    for (auto it = extra.begin(); !(it == FileEntryExtra::end()); ++it) {
        EXPECT_EQ(it.Index(), visited);
        EXPECT_EQ(it.GetSize(), 0u);
        ++visited;
    }
    EXPECT_EQ(visited, 31u);
}

TEST(FileEntryExtra, EveryWalkVisitsAllIndexesOnce) {
    for (uint32_t bits : {0u, 0x7FFFFFFFu, 0x80000000u, 0x00007F00u}) {
        EntryExtraData entry;
        entry.presence = bits & 0x7F00u;  // flag-only fields need no bytes
        FileEntryExtra extra(&entry);
        uint32_t visited = 0;
        for (auto it = extra.begin(); !(it == FileEntryExtra::end()); ++it) ++visited;
        EXPECT_EQ(visited, 31u) << bits;
    }
}

TEST(FileEntryExtra, MarkingChangesOnlyTheBitmap) {
    EntryExtraData entry;
    FileEntryExtra extra(&entry);
    extra.MarkPresent(9);
    extra.MarkPresent(31);  // no such field
    EXPECT_EQ(entry.presence, 1u << 9);
    extra.MarkAbsent(9);
    EXPECT_EQ(entry.presence, 0u);
    EXPECT_FALSE(extra.IsInTree());
    entry.flags = FileEntryExtra::kInTreeFlag;
    EXPECT_TRUE(extra.IsInTree());
}

// A blob cut short, as a damaged record or a peer's extra part may be: no
// lookup reads past the end.
TEST(FileEntryExtra, CutBlobStopsTheWalk) {
    const struct {
        const char* name;
        std::initializer_list<std::pair<uint32_t, size_t>> fields;
        size_t keep;  // bytes kept of the full blob
        uint32_t asked;
        bool found;
    } cases[] = {
        {"inside the prefix of the asked field", {{0, 5}, {29, 10}}, 9, 29, false},
        {"inside the data of the asked field", {{0, 5}, {3, 20}}, 20, 3, false},
        {"inside an earlier field", {{0, 5}, {3, 20}}, 4, 3, false},
        {"inside a fixed field", {{2, 0}, {16, 0}}, 66, 16, false},
        {"earlier fields stay readable", {{0, 5}, {3, 20}}, 7, 0, true},
        {"exactly the whole blob", {{0, 5}, {3, 20}}, 28, 3, true},
    };
    for (const auto& c : cases) {
        Blob b;
        for (auto [index, length] : c.fields) b.Add(index, length);
        b.Done();
        b.entry.blobSize = c.keep;
        FileEntryExtra extra(&b.entry);
        EXPECT_EQ(extra.Get(c.asked) != nullptr, c.found) << c.name;
        uint32_t visited = 0;
        bool truncated = false;
        for (auto it = extra.begin(); !(it == FileEntryExtra::end()); ++it) {
            ++visited;
            truncated = truncated || !it.Fits();
        }
        EXPECT_EQ(truncated, !c.found || c.keep < b.bytes.size()) << c.name;
        EXPECT_LE(visited, 31u) << c.name;
    }
}

TEST(FileEntryExtra, HugePrefixDoesNotWrap) {
    Blob b;
    b.Add(29, 4);
    b.Add(30, 1);
    b.bytes[0] = b.bytes[1] = b.bytes[2] = b.bytes[3] = 0xFF;  // claims 4 GiB
    FileEntryExtra extra(b.Done());
    EXPECT_EQ(extra.Get(29), nullptr);
    EXPECT_EQ(extra.Get(30), nullptr);
}

// Lookups remember offsets; each change a writer makes must show in the
// next lookup, and a copy answers for its own blob.
TEST(FileEntryExtra, LookupsFollowChangesToTheBlob) {
    Blob b;
    b.Add(0, 5);
    b.Add(3, 20);
    b.Add(16, 0);
    FileEntryExtra extra(b.Done());
    ASSERT_EQ(extra.Get(16), extra.GetBlob() + 28);

    extra.MarkAbsent(3);  // bitmap only: field 16 now reads where 3 was
    EXPECT_EQ(extra.Get(3), nullptr);
    EXPECT_EQ(extra.Get(16), extra.GetBlob() + 7);
    extra.MarkPresent(3);
    EXPECT_EQ(extra.Get(16), extra.GetBlob() + 28);

    b.entry.blobSize = 30;  // cut inside field 16
    EXPECT_EQ(extra.Get(16), nullptr);
    EXPECT_EQ(extra.Get(3), extra.GetBlob() + 8);
    b.entry.blobSize = b.bytes.size();

    // Same size and bitmap, other bytes: the name grows by what the hash loses.
    b.bytes[0] = 9;
    b.bytes[11] = 16;
    b.entry.offsets.Forget();
    EXPECT_EQ(extra.Get(3), extra.GetBlob() + 12);
    EXPECT_EQ(extra.Get(16), extra.GetBlob() + 28);

    std::vector<uint8_t> other(b.bytes.size(), 0);  // empty name, empty hash
    EntryExtraData copy = b.entry;
    copy.blob = other.data();
    FileEntryExtra copied(&copy);
    EXPECT_EQ(copied.Get(3), other.data() + 3);
    EXPECT_EQ(copied.Get(16), other.data() + 3);
    EXPECT_EQ(extra.Get(3), extra.GetBlob() + 12);
}

// ---- FuseFileHandle ----

TEST(FuseFileHandle, OpensOnceAndKeepsTheDescriptor) {
    testsupport::TempDir dir("fuse_fh_");
    const std::string path = dir / "f";
    ASSERT_TRUE(testsupport::WriteFile(path, "x"));
    FuseFileHandle handle(path, O_RDONLY);
    EXPECT_FALSE(handle.HasFd());
    const int fd = handle.GetFd();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(handle.HasFd());
    ASSERT_EQ(::unlink(path.c_str()), 0);
    EXPECT_EQ(handle.GetFd(), fd);  // no second open: the path is gone
    handle.Close();
    EXPECT_FALSE(handle.HasFd());
}

TEST(FuseFileHandle, FailedOpenKeepsErrorAndRetries) {
    testsupport::TempDir dir("fuse_fh_");
    const std::string path = dir / "later";
    FuseFileHandle handle(path, O_RDWR);
    EXPECT_EQ(handle.GetFd(), -1);
    EXPECT_EQ(handle.SavedError(), ENOENT);
    ASSERT_TRUE(testsupport::WriteFile(path, "x"));
    EXPECT_GE(handle.GetFd(), 0);
    handle.Close();
}

TEST(FuseFileHandle, CreatedFilesAreOwnerOnly) {
    testsupport::TempDir dir("fuse_fh_");
    const mode_t old = ::umask(0);
    FuseFileHandle handle(dir / "new", O_RDWR | O_CREAT);
    const int fd = handle.GetFd();
    ::umask(old);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    handle.Close();
}

TEST(FuseFileHandle, OpenForWriteByAccessMode) {
    const struct {
        int flags;
        bool write;
    } rows[] = {{O_RDONLY, false}, {O_RDONLY | O_APPEND | O_CREAT, false}, {O_WRONLY, true},
                {O_RDWR, true},    {O_RDWR | O_TRUNC, true}};
    for (const auto& r : rows) EXPECT_EQ(FuseFileHandle("/nowhere", r.flags).IsOpenForWrite(), r.write) << r.flags;
}

TEST(FuseFileHandleDeathTest, DestroyedWhileOpenIsFatal) {
    EXPECT_DEATH(
        {
            auto* handle = new FuseFileHandle("/", O_RDONLY);
            if (handle->GetFd() >= 0) delete handle;
        },
        "");
}

}  // namespace file_entry_extra_test
