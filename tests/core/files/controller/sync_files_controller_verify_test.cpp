// Whether an entry found on disk changed: a forced update counts only where
// the strategy allows a check, and a hashless file left by lazy indexing is
// indexed once lazy indexing is off, in a writable folder only.

#include <gtest/gtest.h>

#include <string>

#include "core/files/strategy/StrategyFolder.h"
#include "fs/FSBridge.h"
#include "fs/PVInfo.h"
#include "support/TestFiles.h"

namespace fc_verify_test {

using strategy_test::StrategyFolder;
using strategy_test::StrategyFolderOptions;

// An entry whose recorded state is what the disk shows now.
struct VerifyFile {
    // Points into the StrategyFolder passed to RecordedAsOnDisk, so use it only while that folder
    // lives.
    SyncFileEntry* entry;
    SyncFileInfo info;
};

// One GetFileInfo result fills both the entry and the returned info, so any difference a test sees
// comes from what it does afterwards.
VerifyFile RecordedAsOnDisk(StrategyFolder& f, const std::string& name, FileType type, bool hashed) {
    const std::string full = f.fc->GetFullPath(name);
    // EXPECT, since gtest's ASSERT macros need a function returning void.
    EXPECT_TRUE(testsupport::WriteFile(full, "content"));
    SyncFileInfo info = f.fc->GetFSBridge()->GetFileInfo(full, 0);
    std::shared_ptr<SyncFileEntry> built = hashed ? f.Built(name, FT_FILE, 7) : f.Built(name, FT_FILE);
    SyncFileEntry* e = f.fc->InsertEntry(*built);
    // Both kinds are built as FT_FILE and retyped after insertion, so a stream row differs from a
    // file row in its type alone.
    e->SetTypeRaw(type);
    e->UpdateFromFileInfo(info, *f.ctx, false);
    e->SetPVInfo(PVInfo(info, *f.ctx), *f.ctx);
    e->SetExists(true, 0, *f.ctx);
    return {e, info};
}

TEST(FcVerify, AForcedUpdateCountsOnlyWhereTheStrategyChecks) {
    struct Case {
        const char* name;
        FileType type;
        bool force;
        bool touched;
        // Expected from both calls; the stream row is forced and touched, yet stays false.
        bool updated;
    } cases[] = {
        {"unchanged", FT_FILE, false, false, false},
        {"forced", FT_FILE, true, false, true},
        {"changed", FT_FILE, false, true, true},
        {"forced stream", FT_STREAM, true, true, false},
    };
    for (const Case& c : cases) {
        StrategyFolder f;
        VerifyFile file = RecordedAsOnDisk(f, "file.bin", c.type, true);
        file.entry->SetFlag(SyncFileEntry::forceUpdate, c.force);
        if (c.touched) {
            // Grows the file from 7 to 18 bytes, so the change shows even if the modification time
            // stays the same.
            ASSERT_TRUE(testsupport::WriteFile(file.info.GetPath(), "longer content now"));
            // The earlier info still describes the old content, and both checks are handed this
            // one.
            file.info = f.fc->GetFSBridge()->GetFileInfo(file.info.GetPath(), 0);
        }
        EXPECT_EQ(f.fc->IsEntryUpdatedOnDisk(file.entry, file.info), c.updated) << c.name;
        EXPECT_EQ(f.fc->CheckEntryUpdatedOnDiskAndVerifyFileID(file.entry, file.info), c.updated) << c.name;
    }
}

TEST(FcVerify, LazyIndexingOffIndexesHashlessFilesOfWritableFoldersOnly) {
    struct Case {
        bool readWrite;
        bool lazy;
        bool indexed;
    } cases[] = {{true, false, true}, {true, true, false}, {false, false, false}};
    for (const Case& c : cases) {
        StrategyFolder f(StrategyFolderOptions{.readWrite = c.readWrite});
        ASSERT_NE(f.fc->GetStrategy(), nullptr);
        f.settings->Set<bool>(tsid::lazy_indexing, c.lazy);
        // Recorded as on disk but without a hash, so a true result below can't come from changed
        // content.
        VerifyFile file = RecordedAsOnDisk(f, "lazy.bin", FT_FILE, false);
        ASSERT_TRUE(file.entry->HasNoHash());
        // The first row reads "1/0".
        const std::string label = std::to_string(c.readWrite) + "/" + std::to_string(c.lazy);
        // Asked before the verifying call, which is expected to leave forceUpdate set in the
        // indexed row; a forced file counts as updated here.
        EXPECT_FALSE(f.fc->IsEntryUpdatedOnDisk(file.entry, file.info)) << label;
        EXPECT_EQ(f.fc->CheckEntryUpdatedOnDiskAndVerifyFileID(file.entry, file.info), c.indexed) << label;
        EXPECT_EQ(file.entry->HasFlag(SyncFileEntry::forceUpdate), c.indexed) << label;
    }
}

}  // namespace fc_verify_test
