// The files of a torrent on disk: piece sizes, a partial file that is
// never created by a read, preallocation only before the first piece, and a
// failed multipart-upload start that keeps the partial file closed.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <string>

#include "events/PeerID.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/util/Handle.h"
#include "util/codec/TextCodecs.h"
#include "support/TestFiles.h"
#include "torrent/FileStorage.h"
#include "torrent/folder/TorrentStorageDoubles.h"

namespace file_storage_test {

using torrent_storage_doubles::StorageFolder;

int64_t SizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

void WriteBytes(const std::string& path, size_t n) {
    std::ofstream(path, std::ios::binary) << std::string(n, 'p');
}

TEST(FileStorageTest, TheLastPieceIsTheRestOfTheFile) {
    StorageFolder s;
    auto t = s.Torrent(s.folder.AddFile("ten.bin", 10000, 3, false), 4096);
    EXPECT_EQ(t->storage->GetPieceSize(0), 4096u);
    EXPECT_EQ(t->storage->GetPieceSize(1), 4096u);
    EXPECT_EQ(t->storage->GetPieceSize(2), 1808u);
}

TEST(FileStorageTest, AReadNeverCreatesAMissingPartialFile) {
    StorageFolder s;
    auto t = s.Torrent(s.folder.AddFile("gone.bin", 10000, 3, false), 4096);
    const std::string partial = t->storage->GetPath(kFileStoragePartial);
    ASSERT_NE(partial, t->storage->GetPath(kFileStorageOriginal));

    ErrorInfo error;
    std::shared_ptr<SyncHandle> h = t->storage->GetHandle(kFileStoragePartial, 0, error);
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->IsOpen());
    EXPECT_EQ(error.system_error, ENOENT);
    EXPECT_EQ(SizeOf(partial), -1);
    EXPECT_FALSE(t->storage->HasOpenHandle());

    // A write opens it, creating it; the same handle then serves every job.
    ErrorInfo writeError;
    std::shared_ptr<SyncHandle> w = t->storage->GetSuffixHandle(static_cast<int32_t>(OpenMode::ReadWrite), writeError);
    EXPECT_TRUE(w->IsOpen());
    EXPECT_FALSE(writeError.HasError());
    EXPECT_EQ(t->storage->GetHandle(kFileStoragePartial, 0, error).get(), w.get());
    EXPECT_EQ(s.faults.opens, 2);
}

// A local program swaps the entry's folder for a link out of the folder
// after the torrent set up its files: neither the file at the entry's place
// nor a partial file kept beside it is opened through the link.
TEST(FileStorageTest, AFolderSwappedForALinkIsNeverOpenedThrough) {
    struct Row {
        const char* name;
        bool besideTarget;
        int32_t type;
        int32_t mode;  // 0: the mode a read asks for
    } const rows[] = {
        {"original_read", false, kFileStorageOriginal, 0},
        {"partial_beside_created", true, kFileStoragePartial, static_cast<int32_t>(OpenMode::ReadWrite)},
        {"partial_beside_read", true, kFileStoragePartial, 0},
    };
    for (const Row& r : rows) {
        StorageFolder s;
        s.folder.f.settings->Set<bool>(tsid::fs_place_incomplete_downloads_in_target_dir, r.besideTarget);
        testsupport::TempDir outsideDir("storage_outside_");
        const std::string outside = outsideDir.path();
        ASSERT_EQ(::mkdir(s.Path("d").c_str(), 0755), 0) << r.name;
        SyncFileEntry folderEntry(*s.folder.f.ctx, PathVectorT<std::string>("d", '/'), FT_DIRECTORY);
        folderEntry.SetExists(true, 0, *s.folder.f.ctx);
        ASSERT_NE(s.folder.f.fc->InsertEntry(folderEntry), nullptr) << r.name;
        SyncFileEntry* file = s.folder.AddFile("d/f.bin", 10000, 3, false);
        ASSERT_NE(file, nullptr) << r.name;
        auto t = s.Torrent(file, 4096);
        const std::string path = t->storage->GetPath(r.type);
        ASSERT_EQ(path.rfind(s.Path("d/"), 0), 0u) << r.name << " " << path;
        const std::string decoy = outside + "/" + path.substr(path.rfind('/') + 1);
        WriteBytes(decoy, 7);
        ASSERT_EQ(::rename(s.Path("d").c_str(), s.Path("d.moved").c_str()), 0) << r.name;
        ASSERT_EQ(::symlink(outside.c_str(), s.Path("d").c_str()), 0) << r.name;

        ErrorInfo error;
        std::shared_ptr<SyncHandle> h = t->storage->GetHandle(r.type, r.mode, error);
        ASSERT_TRUE(h) << r.name;
        EXPECT_FALSE(h->IsOpen()) << r.name;
        EXPECT_TRUE(error.HasError()) << r.name;
        EXPECT_EQ(SizeOf(decoy), 7) << r.name;
        EXPECT_EQ(h->GetPath(), path) << r.name;
    }
}

struct PreallocationCase {
    const char* name;
    bool advanced;
    bool preallocate;
    uint64_t have;
    bool failTruncate;
    int64_t sizeAfter;
    int32_t errorNumber;
};

class FileStoragePreallocationTest : public ::testing::TestWithParam<PreallocationCase> {};

TEST_P(FileStoragePreallocationTest, OnlyWhileNoPieceIsHad) {
    const PreallocationCase& c = GetParam();
    StorageFolder s;
    s.faults.failTruncate = c.failTruncate;
    s.folder.f.settings->Set<bool>(tsid::preallocate, c.preallocate);
    const uint8_t advanced = g_coreSettings.advanced_preallocate;
    g_coreSettings.advanced_preallocate = c.advanced ? 1 : 0;
    auto t = s.Torrent(s.folder.AddFile("big.bin", 10000, 3, false), 4096);
    t->have = c.have;
    const std::string partial = t->storage->GetPath(kFileStoragePartial);
    WriteBytes(partial, 100);

    ErrorInfo error;
    std::shared_ptr<SyncHandle> h = t->storage->GetSuffixHandle(static_cast<int32_t>(OpenMode::ReadWrite), error);
    g_coreSettings.advanced_preallocate = advanced;
    // A failed preallocation still hands out the open handle.
    EXPECT_TRUE(h->IsOpen());
    EXPECT_EQ(error.system_error, c.errorNumber);
    EXPECT_EQ(SizeOf(partial), c.sizeAfter);
    // The advanced form reserves the blocks, the plain one only sets the size.
    struct stat st {};
    ASSERT_EQ(::stat(partial.c_str(), &st), 0);
    if (c.advanced && c.have == 0) {
        EXPECT_GE(static_cast<int64_t>(st.st_blocks) * 512, c.sizeAfter);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileStoragePreallocationTest,
    ::testing::Values(PreallocationCase{"no_piece_yet", false, true, 0, false, 10000, 0},
                      PreallocationCase{"a_piece_is_had", false, true, 1, false, 100, 0},
                      PreallocationCase{"setting_off", false, false, 0, false, 100, 0},
                      PreallocationCase{"truncate_fails", false, true, 0, true, 100, EIO},
                      PreallocationCase{"advanced_no_piece_yet", true, false, 0, false, 10000, 0},
                      PreallocationCase{"advanced_a_piece_is_had", true, false, 1, false, 100, 0}),
    [](const ::testing::TestParamInfo<PreallocationCase>& info) { return std::string(info.param.name); });

TEST(FileStorageTest, AFailedUploadStartKeepsThePartialFileClosedForGood) {
    StorageFolder s;
    s.faults.uploads = true;
    s.faults.failUpload = true;
    auto t = s.Torrent(s.folder.AddFile("cloud.bin", 10000, 3, false), 4096);

    for (int round = 0; round < 2; ++round) {
        ErrorInfo error;
        std::shared_ptr<SyncHandle> h = t->storage->GetSuffixHandle(static_cast<int32_t>(OpenMode::ReadWrite), error);
        EXPECT_FALSE(h->IsOpen()) << round;
        EXPECT_EQ(error.code, SE_FS_FILE_CHANGED) << round;
    }
    // Only the first call tried to open it.
    EXPECT_EQ(s.faults.opens, 1);
}

// The partial file reopens for the download's last steps: an upload still
// pending is resumed, one that ended (the object written whole) is not
// begun again, there being nothing to resume.
TEST(FileStorageTest, AReopenedPartialFileResumesOnlyAPendingUpload) {
    for (const bool pending : {true, false}) {
        SCOPED_TRACE(pending ? "pending" : "ended");
        StorageFolder s;
        s.faults.uploads = true;
        s.faults.pendingUpload = pending;
        auto t = s.Torrent(s.folder.AddFile("cloud.bin", 10000, 3, false), 4096);
        ErrorInfo error;
        ASSERT_TRUE(t->storage->GetSuffixHandle(static_cast<int32_t>(OpenMode::ReadWrite), error)->IsOpen());
        t->have = 3;
        t->storage->CloseHandles();
        std::shared_ptr<SyncHandle> h = t->storage->GetSuffixHandle(static_cast<int32_t>(OpenMode::ReadWrite), error);
        EXPECT_TRUE(h->IsOpen());
        EXPECT_FALSE(error.HasError()) << error.ToString();
        const std::vector<bool> starts = pending ? std::vector<bool>{false, true} : std::vector<bool>{false};
        EXPECT_EQ(s.faults.uploadStarts, starts);
    }
}

// An upload names the version it is to hold by the file hash the entry
// carries, or the hash its torrent's metadata gives (an entry without one)
// once loaded: an upload begun after that names it.
TEST(FileStorageTest, AnUploadNamesTheEntrysHashOrTheOneTheMetadataGave) {
    StorageFolder s;
    s.faults.uploads = true;
    s.faults.pendingUpload = true;
    SyncFileEntry* entry = s.folder.AddFile("cloud.bin", 10000, 3, false);
    const ByteVector hash = entry->GetHash();
    ASSERT_FALSE(hash.empty());
    auto t = s.Torrent(entry, 4096);
    ErrorInfo error;
    ASSERT_TRUE(t->storage->GetSuffixHandle(static_cast<int32_t>(OpenMode::ReadWrite), error)->IsOpen());
    t->storage->SetFileHash(ByteVector{0xAB, 0x01, 0xFF});
    t->have = 3;
    t->storage->CloseHandles();
    ASSERT_TRUE(t->storage->GetSuffixHandle(static_cast<int32_t>(OpenMode::ReadWrite), error)->IsOpen());
    EXPECT_EQ(s.faults.uploadHashes, (std::vector<std::string>{HexEncode(hash.data(), hash.size()), "AB01FF"}));
}

// The torrent goes on with a newer entry it takes for the same content.
// The owner's hashing of a file it made known without a hash (lazy
// indexing) moves only the owner time of the version: the hash it brings
// is the version's, recorded for the pending upload beside the stamp the
// bytes came under, and an upload begun later names it. Anything else
// (the owner time moved without a hash, another file time, another owner)
// may have mixed two versions' bytes: the upload is recorded as none, and
// stays so.
TEST(FileStorageTest, ANewerEntryOfTheSameVersionGivesTheUploadItsHashAndAnyOtherNone) {
    const PeerID owner = PeerID::FromString("20874A275E94B6144E11EC0915D1CDCC9E927AF6");
    const PeerID other = PeerID::FromString("2038ED40B5AFAE57D005E314E698716BABDCE5AD");
    const uint64_t before = 7727145970848235520u, hashedAt = 7727146009502941184u;
    const ByteVector hash(std::string(20, 'h'));
    const std::string hex = HexEncode(hash.data(), hash.size());
    const std::string stamp = "20874A275E94B6144E11EC0915D1CDCC9E927AF6:" + std::to_string(before) + ":1000";
    struct Newer {
        bool hashed;
        uint64_t ownerTime;
        int64_t mtime;
        const PeerID* by;
    };
    struct Row {
        const char* name;
        std::vector<Newer> steps;
        std::vector<std::string> recorded;
        // The hash an upload begun afterwards names.
        std::string named;
    } const rows[] = {
        {"the owner hashed it", {{true, hashedAt, 1000, &owner}}, {hex + "|" + stamp}, hex},
        {"the same stamp with a hash", {{true, before, 1000, &owner}}, {hex + "|" + stamp}, hex},
        {"the same stamp again", {{false, before, 1000, &owner}}, {}, ""},
        {"the owner time moved without a hash", {{false, hashedAt, 1000, &owner}}, {"|"}, ""},
        {"another file time", {{true, hashedAt, 2000, &owner}}, {"|"}, ""},
        {"another owner", {{true, before, 1000, &other}}, {"|"}, ""},
        {"no version, then hashed", {{false, hashedAt, 1000, &owner}, {true, hashedAt, 1000, &owner}}, {"|"}, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        StorageFolder s;
        s.faults.uploads = true;
        s.faults.pendingUpload = true;
        const ShareContext& ctx = *s.folder.f.ctx;
        SyncFileEntry* entry = s.folder.AddFile("lazy.bin", 10000, 3, false);
        entry->SetHash(ctx, ByteVector(), 10000, 3);
        entry->SetOwner(owner, ctx);
        entry->SetOwnerTimeRaw(before);
        auto t = s.Torrent(entry, 4096);
        ErrorInfo error;
        ASSERT_TRUE(t->storage->GetSuffixHandle(static_cast<int32_t>(OpenMode::ReadWrite), error)->IsOpen());
        for (const Newer& step : r.steps) {
            SyncFileEntry newer(*entry);
            if (step.hashed) newer.SetHash(ctx, hash, 10000, 3);
            newer.SetOwner(*step.by, ctx);
            newer.SetOwnerTimeRaw(step.ownerTime);
            newer.SetMTime(step.mtime);
            t->storage->FollowEntry(newer);
        }
        EXPECT_EQ(s.faults.uploadVersions, r.recorded);
        t->have = 1;
        t->storage->CloseHandles();
        ASSERT_TRUE(t->storage->GetSuffixHandle(static_cast<int32_t>(OpenMode::ReadWrite), error)->IsOpen());
        EXPECT_EQ(s.faults.uploadHashes, (std::vector<std::string>{"", r.named}));
    }
}

}  // namespace file_storage_test
