// Entry helpers of the files controller: ignoring a modified file once,
// comparing versions (not symmetric), copying a version, stamping a new
// local entry, and the path shown for an entry.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fs/FileEntryExtra.h"
#include "logging/DebugOptions.h"
#include "logging/LogTestLines.h"
#include "core/files/strategy/StrategyFolder.h"

namespace fc_entry_helpers_test {

using strategy_test::StrategyFolder;
using strategy_test::StrategyFolderOptions;

TEST(FilesControllerEntryHelpers, IgnoreModifiedFileTwiceNoticesOnce) {
    StrategyFolder f;
    SyncFileEntry* a = f.Update("a", FT_FILE, 10);
    f.listener.Take();
    CreateDebugOptions();
    GetDebugOptions()->logMask.store(0xFFFFFFFF);
    TakeNewLogTexts();
    f.fc->IgnoreModifiedFile(a, true);
    f.fc->IgnoreModifiedFile(a, true);
    EXPECT_EQ(f.listener.Take(), (std::vector<std::string>{"status:a"}));
    int lines = 0;
    const std::vector<std::string> captured = TakeNewLogTexts();
    for (const std::string& line : captured)
        if (line.find("will ignore modified file \"a\"") != std::string::npos) ++lines;
    EXPECT_EQ(lines, 1) << testing::PrintToString(captured);
    EXPECT_TRUE(a->HasFlag(SyncFileEntry::modificationIgnored));
    EXPECT_TRUE(a->IsModified());
    EXPECT_EQ(a->GetHavePieces(), 0u);
}

TEST(FilesControllerEntryHelpers, IsSameVersionIsNotSymmetric) {
    StrategyFolder f;
    const ByteVector hash(std::string(20, 'h'));
    auto make = [&f](const char* name) { return f.Built(name, FT_FILE, 10); };
    struct Row {
        const char* name;
        std::function<void(SyncFileEntry&, SyncFileEntry&)> change;
        bool ab, ba;
    } rows[] = {
        {"equal", [](SyncFileEntry&, SyncFileEntry&) {}, true, true},
        {"a without hash compares the rest",
         [&f](SyncFileEntry& a, SyncFileEntry&) { a.SetHash(*f.ctx, ByteVector(), 10, 1); }, true, false},
        {"other hash", [&f](SyncFileEntry&, SyncFileEntry& b) { b.SetHash(*f.ctx, ByteVector(std::string(20, 'x')), 10, 1); },
         false, false},
        {"a deleted", [](SyncFileEntry& a, SyncFileEntry&) { a.SetStateRaw(SyncFileEntry::kDeleted); }, false, false},
        {"other mtime", [](SyncFileEntry&, SyncFileEntry& b) { b.SetMTime(5); }, false, false},
        {"other owner", [](SyncFileEntry&, SyncFileEntry& b) { b.SetOwnerIDRaw(4); }, false, false},
        {"a's acl ids all in b's list of the same length",
         [](SyncFileEntry& a, SyncFileEntry& b) {
             const uint32_t ab[] = {1, 1}, bb[] = {1, 2};
             FileEntryExtra(&a).Set(5, ab, sizeof ab, sizeof ab);
             FileEntryExtra(&b).Set(5, bb, sizeof bb, sizeof bb);
         },
         true, false},
        {"acl lists of different lengths",
         [](SyncFileEntry& a, SyncFileEntry& b) {
             const uint32_t ab[] = {1}, bb[] = {1, 2};
             FileEntryExtra(&a).Set(5, ab, sizeof ab, sizeof ab);
             FileEntryExtra(&b).Set(5, bb, sizeof bb, sizeof bb);
         },
         false, false},
    };
    for (const Row& r : rows) {
        auto a = make("a");
        auto b = make("a");
        b->SetTimeRaw(a->GetTimeRaw());
        r.change(*a, *b);
        EXPECT_EQ(f.fc->IsSameVersion(a.get(), b.get()), r.ab) << r.name;
        EXPECT_EQ(f.fc->IsSameVersion(b.get(), a.get()), r.ba) << r.name;
    }
    (void)hash;
}

TEST(FilesControllerEntryHelpers, CopyVersionAndStamp) {
    StrategyFolder f;
    auto source = f.Built("s", FT_FILE, 30);
    ASSERT_TRUE(f.ctx->folderKey->SignEntry(*source, *f.ctx, true));
    auto target = f.Built("t", FT_FILE, 10);
    f.fc->CopyVersionFrom(target.get(), source.get(), false);
    EXPECT_EQ(target->GetSize(), 30u);
    EXPECT_EQ(target->GetOwnerTime(), source->GetOwnerTime());
    EXPECT_EQ(target->GetHash(), source->GetHash());
    EXPECT_EQ(target->GetSignature(), source->GetSignature());

    // A stamped entry gets an owner time past every earlier one and is
    // signed; the reader holds the change list until the caller lets go.
    auto fresh = f.Built("n", FT_EMPTY_FILE);
    const uint64_t before = fresh->GetOwnerTime();
    std::unique_ptr<ChangeListReader> reader = f.fc->StampNewLocalEntry(fresh.get());
    ASSERT_NE(reader, nullptr);
    EXPECT_GT(fresh->GetOwnerTime(), before);
    EXPECT_EQ(reader->GetPosition(), fresh->GetOwnerTime());
    EXPECT_TRUE(f.ctx->folderKey->VerifyEntrySignature(*fresh, *f.ctx));

    StrategyFolder readOnly(StrategyFolderOptions{.readWrite = false, .kind = 2});
    auto other = readOnly.Built("n", FT_EMPTY_FILE);
    const uint64_t otime = other->GetOwnerTime();
    EXPECT_EQ(readOnly.fc->StampNewLocalEntry(other.get()), nullptr);
    EXPECT_EQ(other->GetOwnerTime(), otime);
}

TEST(FilesControllerEntryHelpers, PresentedPathAndRemoteCopy) {
    StrategyFolder f;
    SyncFileEntry* a = f.Update("a", FT_EMPTY_FILE);
    EXPECT_EQ(f.fc->GetPresentedPath(a), f.dir.path() + "/a");
    f.fc->MarkHasRemoteCopy(a);
    EXPECT_TRUE(a->HasFlag(SyncFileEntry::hasRemoteCopy));
}

}  // namespace fc_entry_helpers_test
