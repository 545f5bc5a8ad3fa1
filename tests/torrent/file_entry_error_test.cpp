#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "torrent/CoreTorrentRegistry.h"
#include "torrent/FileEntryError.h"
#include "util/path/PathVector.h"
#include "util/time/CoreClock.h"

namespace {

// Standalone file entries of one folder at stable addresses: four pieces
// each, one of them present, so a download can still make progress.
struct FileEntryErrorFiles {
    ShareContext ctx;
    std::deque<SyncFileEntry> entries;

    FileEntryErrorFiles() {
        CoreWallNow = 1700000000;
        ctx.SetRootPath("/srv/f");
    }
    SyncFileEntry* File(const std::string& path) {
        SyncFileEntry& e = entries.emplace_back(ctx, PathVectorT<std::string>(path, '/'), FT_FILE);
        e.SetSizeRaw(4000);
        e.SetTotalPiecesRaw(4);
        e.SetHavePiecesRaw(1);
        return &e;
    }
    // n files, in the entries' own (pointer) order.
    std::vector<SyncFileEntry*> Files(int n) {
        std::vector<SyncFileEntry*> out;
        for (int i = 0; i < n; ++i) out.push_back(File("f" + std::to_string(i)));
        std::sort(out.begin(), out.end());
        return out;
    }
};

ErrorInfo SystemErrorWithMessage(int32_t systemError, const char* message) {
    return ErrorInfo(systemError, message);
}

}  // namespace

TEST(FileEntryErrorNames, CodesAndNamesBothWays) {
    const struct {
        int32_t code;
        const char* name;
    } rows[] = {
        {0, "ERROR_NO_ERROR"},          {1, "ERROR_PARENT_CHANGED"},  {2, "ERROR_FILE_CHANGED"},
        {3, "ERROR_PARENT_REMOVED"},    {4, "ERROR_FILE_REMOVED"},    {5, "ERROR_BAD_FILE_HASH"},
        {6, "ERROR_FIX_SUFFIX_FILE"},   {7, "ERROR_RECHECK"},         {8, "ERROR_BAD_PIECE_HASH"},
        {9, "ERROR_WRITE_TO_DISK"},     {11, "ERROR_SOURCE_HAS_PROBLEM"}, {16, "ERROR_INACTIVE_TIMEOUT"},
    };
    for (const auto& r : rows) {
        EXPECT_STREQ(GetFileEntryErrorName(r.code), r.name);
        EXPECT_EQ(ParseFileEntryErrorName(r.name), r.code) << r.name;
    }
    for (int32_t unnamed : {10, 12, 13, 14, 15, 17, -1, 99})
        EXPECT_STREQ(GetFileEntryErrorName(unnamed), "unknown") << unnamed;
    // No name in another case, and "unknown" is no name either: the query is refused.
    for (const char* text : {"error_recheck", "error_inactive_timeout", "Error_Recheck", "unknown", "", "ERROR_RECHECK "})
        EXPECT_EQ(ParseFileEntryErrorName(text), -1) << text;
}

TEST(FileEntryErrorNames, ErrorCodesOfTheCodes) {
    const struct {
        int32_t code;
        SYNC_ERROR expected;
    } rows[] = {
        {0, SE_FILE_ENTRY},         {4, SE_FILE_ENTRY},   {5, SE_RECHECK_SUFFIX_FILE}, {6, SE_POST_DOWNLOAD_ERROR},
        {7, SE_RECHECK_FILE},       {8, SE_RECHECK_SUFFIX_FILE}, {9, SE_WRITE_FILE},   {10, SE_FILE_ENTRY},
        {11, SE_FILE_ENTRY},        {15, SE_FILE_ENTRY},
    };
    for (const auto& r : rows) EXPECT_EQ(FileEntryError(r.code, ErrorInfo()).GetErrorCode(), r.expected) << r.code;
    EXPECT_EQ(TimeoutTorrentError().GetErrorCode(), SE_INACTIVE_TORRENT_TIMEOUT);
}

TEST(FileEntryErrorText, FormatterWordsEveryCodeAndSurvivesUnknownOnes) {
    const ErrorInfo none;
    const struct {
        int32_t code;
        uint64_t count;
        const char* expected;
    } rows[] = {
        {0, 1, "Cannot download f.txt"},
        {0, 0, "Cannot download f.txt"},
        {3, 3, "Cannot download f.txt and 2 more"},
        {6, 1, "Cannot finish f.txt download: problem moving it to its location"},
        {6, 2, "Cannot finish f.txt download and 1 more: problem moving it to its location"},
        {7, 2, "Cannot check file blocks f.txt and 1 more"},
        {8, 1, "Bad pieces in f.txt"},
        {9, 2, "Cannot write f.txt and 1 more"},
        {11, 1, "The uploading Agent encountered problem on this file f.txt"},
        {16, 1, "Transfer for file f.txt is aborted by timeout"},
        {16, 4, "Transfers for file f.txt and 3 more are aborted by timeout"},
        // Outside the table: the plain download text, never a stop.
        {99, 1, "Cannot download f.txt"},
        {-5, 2, "Cannot download f.txt and 1 more"},
    };
    for (const auto& r : rows) EXPECT_EQ(FormatFileEntryMessage(r.code, "f.txt", r.count, none), r.expected) << r.code;
    EXPECT_EQ(FormatFileEntryMessage(9, "", 1, none), "");

    // The per-file status text: a name too long for the file system.
    const ErrorInfo tooLong(int32_t{ENAMETOOLONG});
    EXPECT_EQ(FormatFileEntryMessage(0, "/srv/f/x", 1, tooLong), "Cannot download /srv/f/x, error=" + tooLong.Format(false));
}

TEST(FileEntryErrorText, SuffixListsDistinctErrorsInOrder) {
    FileEntryErrorFiles files;
    const std::vector<SyncFileEntry*> f = files.Files(3);
    const ErrorInfo denied = SystemErrorWithMessage(EACCES, "first");
    const ErrorInfo noSpace(int32_t{ENOSPC});

    // One entry with code 9 and a system error.
    FileEntryError one(FileEntryErrorCode::WriteToDisk, noSpace);
    one.SetEntry(f[0], noSpace);
    EXPECT_EQ(one.GetMessage(), "Cannot write " + f[0]->GetFullPath() + ", error=" + noSpace.Format(false));
    // A second entry: the plural text with one more.
    ASSERT_TRUE(one.AddEntry(FileEntryWeakPtr(f[1]), noSpace));
    EXPECT_EQ(one.GetMessage(), "Cannot write " + f[0]->GetFullPath() + " and 1 more, error=" + noSpace.Format(false));

    // Equal numbers, other messages: one error, the message met first in entry order.
    FileEntryError same(FileEntryErrorCode::WriteToDisk, ErrorInfo());
    same.SetEntry(f[2], SystemErrorWithMessage(EACCES, "third"));
    ASSERT_TRUE(same.AddEntry(FileEntryWeakPtr(f[0]), denied));
    ASSERT_TRUE(same.AddEntry(FileEntryWeakPtr(f[1]), SystemErrorWithMessage(EACCES, "second")));
    EXPECT_EQ(same.GetMessage(), "Cannot write " + f[2]->GetFullPath() + " and 2 more, error=" + denied.Format(false));

    // Two different errors: both, one per line, ordered by system error.
    FileEntryError two(FileEntryErrorCode::WriteToDisk, ErrorInfo());
    two.SetEntry(f[0], noSpace);
    ASSERT_TRUE(two.AddEntry(FileEntryWeakPtr(f[1]), denied));
    const ErrorInfo& low = EACCES < ENOSPC ? denied : noSpace;
    const ErrorInfo& high = EACCES < ENOSPC ? noSpace : denied;
    EXPECT_EQ(two.GetMessage(),
              "Cannot write " + f[0]->GetFullPath() + " and 1 more, errors=" + low.Format(false) + "\n" + high.Format(false));

    // The uploading agent's error shows no error of its own.
    SourceFileEntryError source;
    source.SetEntry(f[1], noSpace);
    EXPECT_EQ(source.GetMessage(), "The uploading Agent encountered problem on this file " + f[1]->GetFullPath());
    EXPECT_EQ(source.GetEntries().at(FileEntryWeakPtr(f[1])).info.system_error, EACCES);
}

TEST(FileEntryErrorEntries, LimitRefusesNewEntriesAndStopsMerge) {
    FileEntryErrorFiles files;
    const std::vector<SyncFileEntry*> f = files.Files(102);
    const ErrorInfo err(int32_t{EIO});

    FileEntryError full(FileEntryErrorCode::FileChanged, err);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(full.AddEntry(FileEntryWeakPtr(f[i]), err)) << i;
    EXPECT_FALSE(full.AddEntry(FileEntryWeakPtr(f[100]), err));
    // A listed entry is still updated.
    EXPECT_TRUE(full.AddEntry(FileEntryWeakPtr(f[5]), ErrorInfo(int32_t{ENOSPC})));
    EXPECT_EQ(full.GetEntries().at(FileEntryWeakPtr(f[5])).info.system_error, ENOSPC);
    EXPECT_EQ(full.GetCount(), 100u);

    // Merge into an error with room for two: stops at the first refusal.
    auto target = std::make_shared<FileEntryError>(FileEntryErrorCode::FileChanged, err);
    target->limit = 2;
    auto source = std::make_shared<FileEntryError>(FileEntryErrorCode::FileChanged, err);
    for (int i = 0; i < 5; ++i) source->AddEntry(FileEntryWeakPtr(f[i]), err);
    EXPECT_EQ(target->Merge(source), 1);
    EXPECT_EQ(target->GetCount(), 2u);
    EXPECT_TRUE(target->HasEntry(f[0]) && target->HasEntry(f[1]));
    EXPECT_FALSE(target->HasEntry(f[2]));
    EXPECT_TRUE(source->Contains(target));
    EXPECT_FALSE(target->Contains(source));
    // Another code is another failure.
    EXPECT_EQ(target->Merge(std::make_shared<FileEntryError>(FileEntryErrorCode::BadFileHash, err)), 0);
    EXPECT_EQ(target->Merge(nullptr), 0);

    // With limit 0 nothing is refused.
    FileEntryError unlimited(FileEntryErrorCode::FileChanged, err);
    unlimited.limit = 0;
    for (SyncFileEntry* e : f) EXPECT_TRUE(unlimited.AddEntry(FileEntryWeakPtr(e), err));
    EXPECT_EQ(unlimited.GetCount(), f.size());
}

TEST(FileEntryErrorEntries, SourceErrorTakesTenThousandEntries) {
    FileEntryErrorFiles files;
    const std::vector<SyncFileEntry*> f = files.Files(SourceFileEntryError::kEntryBound + 1);
    SourceFileEntryError source;
    source.limit = 100;  // its own bound applies, not the limit
    for (uint64_t i = 0; i < SourceFileEntryError::kEntryBound; ++i)
        ASSERT_TRUE(source.AddEntry(FileEntryWeakPtr(f[i]), SourceFileEntryError::SourceError())) << i;
    EXPECT_FALSE(source.AddEntry(FileEntryWeakPtr(f.back()), SourceFileEntryError::SourceError()));
    EXPECT_EQ(source.GetCount(), SourceFileEntryError::kEntryBound);
}

TEST(FileEntryErrorEntries, RevalidateKeepsOnlyEntriesThatStillFail) {
    FileEntryErrorFiles files;
    const std::vector<SyncFileEntry*> f = files.Files(4);
    const ErrorInfo err(int32_t{EIO});
    FileEntryError error(FileEntryErrorCode::BadPieceHash, err);
    error.SetEntry(f[0], err);
    for (int i = 1; i < 4; ++i) ASSERT_TRUE(error.AddEntry(FileEntryWeakPtr(f[i]), err));
    // f[0] gained a piece since its failure; f[1] gained one but was marked
    // as tried; f[2] went away; f[3] made no progress.
    f[0]->SetHavePiecesRaw(2);
    f[1]->SetHavePiecesRaw(2);
    f[1]->SetFlag(SyncFileEntry::triedToDownload, true);
    f[2]->SetTimeRaw(f[2]->GetTimeRaw() + 1);

    EXPECT_TRUE(error.Revalidate());
    EXPECT_FALSE(error.HasEntry(f[0]));
    EXPECT_TRUE(error.HasEntry(f[1]));
    EXPECT_FALSE(error.HasEntry(f[2]));
    EXPECT_TRUE(error.HasEntry(f[3]));
    // The text now names the first entry that still fails.
    EXPECT_EQ(error.GetPath(), f[1]->GetFullPath());
    EXPECT_EQ(error.GetMessage(), "Bad pieces in " + f[1]->GetFullPath() + " and 1 more, error=" + err.Format(false));

    // A record without an error never survives; none left: false.
    FileEntryError empty(FileEntryErrorCode::BadPieceHash, ErrorInfo());
    empty.SetEntry(f[3], ErrorInfo());
    EXPECT_FALSE(empty.Revalidate());

    // Code 0 compares nothing: a file still missing on disk keeps failing.
    FileEntryError plain(FileEntryErrorCode::NoError, err);
    plain.SetEntry(f[0], err);
    f[0]->SetHavePiecesRaw(3);
    EXPECT_TRUE(plain.Revalidate());
}

TEST(FileEntryErrorEntries, RemovingTheMainEntryMovesTheText) {
    FileEntryErrorFiles files;
    const std::vector<SyncFileEntry*> f = files.Files(2);
    const ErrorInfo err(int32_t{EIO});
    FileEntryError error(FileEntryErrorCode::FileRemoved, ErrorInfo());
    error.SetEntry(f[0], err);
    ASSERT_TRUE(error.AddEntry(FileEntryWeakPtr(f[1]), ErrorInfo(int32_t{ENOSPC})));

    error.RemoveEntry(FileEntryWeakPtr(f[0]));
    EXPECT_EQ(error.GetPath(), f[1]->GetFullPath());
    EXPECT_EQ(error.GetMessage(), "Cannot download " + f[1]->GetFullPath() + ", error=" + ErrorInfo(int32_t{ENOSPC}).Format(false));
    EXPECT_EQ(error.GetErrorInfo(f[1]).system_error, ENOSPC);

    error.RemoveEntry(FileEntryWeakPtr(f[1]));
    EXPECT_EQ(error.GetPath(), "");
    EXPECT_EQ(error.GetMessage(), "");
    EXPECT_FALSE(error.GetInfo().HasError());
}

TEST(FileEntryErrorEntries, MainInfoKeepsTheLastRealError) {
    FileEntryErrorFiles files;
    SyncFileEntry* a = files.File("a");
    FileEntryError error(FileEntryErrorCode::WriteToDisk, ErrorInfo(int32_t{EIO}));
    // An empty detail never replaces the main one but is the entry's record.
    error.SetEntry(a, ErrorInfo());
    EXPECT_EQ(error.GetInfo().system_error, EIO);
    EXPECT_EQ(error.GetErrorInfo(a).system_error, EIO);
    EXPECT_FALSE(error.GetEntries().at(FileEntryWeakPtr(a)).info.HasError());
    EXPECT_FALSE(error.GetErrorInfo(nullptr).HasError());
    EXPECT_FALSE(error.HasEntry(nullptr));
    // A null entry is refused and changes nothing.
    error.SetEntry(nullptr, ErrorInfo(int32_t{ENOSPC}));
    EXPECT_EQ(error.GetPath(), a->GetFullPath());
}

TEST(FileEntryErrorEntries, IgnorableErrors) {
    const struct {
        std::shared_ptr<BaseFileEntryError> error;
        bool ignorable;
    } rows[] = {
        {std::make_shared<FileEntryError>(FileEntryErrorCode::WriteToDisk, ErrorInfo(SE_SHUTTING_DOWN)), true},
        {std::make_shared<FileEntryError>(FileEntryErrorCode::Ignorable, ErrorInfo()), true},
        {std::make_shared<SourceFileEntryError>(), true},
        {std::make_shared<FileEntryError>(FileEntryErrorCode::WriteToDisk, ErrorInfo(SE_WRITE_FILE)), false},
        {std::make_shared<TimeoutTorrentError>(), false},
    };
    for (const auto& r : rows) EXPECT_EQ(r.error->IsIgnorable(), r.ignorable) << r.error->GetCode();
}

TEST(FileEntryErrorEntries, EqualityFollowsCodeAndEntries) {
    FileEntryErrorFiles files;
    const std::vector<SyncFileEntry*> f = files.Files(2);
    const ErrorInfo err(int32_t{EIO});
    auto a = std::make_shared<FileEntryError>(FileEntryErrorCode::FileChanged, err);
    auto b = std::make_shared<FileEntryError>(FileEntryErrorCode::FileChanged, ErrorInfo());
    a->SetEntry(f[0], err);
    b->SetEntry(f[0], ErrorInfo(int32_t{ENOSPC}));
    EXPECT_TRUE(a->IsEqual(b));
    b->AddEntry(FileEntryWeakPtr(f[1]), err);
    EXPECT_FALSE(a->IsEqual(b));
    EXPECT_TRUE(b->Contains(a));
    EXPECT_FALSE(a->IsEqual(std::make_shared<TimeoutTorrentError>()));
    EXPECT_FALSE(a->IsEqual(nullptr));
}

namespace {

struct FakeTorrentForEntryError : Torrent {
    int32_t state = 1;
    bool active = true;
    int32_t GetState() const override { return state; }
    bool IsActive() const override { return active; }
};

struct FakeTorrentsForEntryError : CoreTorrentRegistry {
    std::map<const SyncFileEntry*, FakeTorrentForEntryError> torrents;
    Torrent* FindTorrentForFile(const SyncFileEntry* entry) const override {
        const auto it = torrents.find(entry);
        return it == torrents.end() ? nullptr : const_cast<FakeTorrentForEntryError*>(&it->second);
    }
    bool RemoveTorrentsWithPath(const std::string&, const char*) override { return false; }
};

}  // namespace

TEST(FileEntryErrorTimeout, RevalidateDropsEntriesWhoseDownloadRunsAgain) {
    FileEntryErrorFiles files;
    const std::vector<SyncFileEntry*> f = files.Files(4);
    FakeTorrentsForEntryError torrents;
    torrents.torrents[f[0]] = {};                      // downloading again
    torrents.torrents[f[1]].state = 0;                 // no active state
    torrents.torrents[f[2]].active = false;            // inactive
    CoreTorrentRegistry::SetCore(&torrents);

    TimeoutTorrentError error;
    error.SetEntry(f[0], ErrorInfo(int32_t{EIO}));
    for (SyncFileEntry* e : f) ASSERT_TRUE(error.AddEntry(FileEntryWeakPtr(e)));
    EXPECT_FALSE(error.GetInfo().HasError());
    EXPECT_EQ(error.GetMessage(), "Transfers for file " + f[0]->GetFullPath() + " and 3 more are aborted by timeout");

    EXPECT_TRUE(error.Revalidate());
    EXPECT_EQ(error.GetCount(), 3u);
    EXPECT_FALSE(error.HasEntry(f[0]));
    EXPECT_EQ(error.GetPath(), f[1]->GetFullPath());

    // Every download runs again: nothing fails any more.
    for (SyncFileEntry* e : f) torrents.torrents[e] = {};
    EXPECT_FALSE(error.Revalidate());
    CoreTorrentRegistry::SetCore(nullptr);

    // Limit and merge.
    auto small = std::make_shared<TimeoutTorrentError>();
    small->limit = 2;
    auto other = std::make_shared<TimeoutTorrentError>();
    for (SyncFileEntry* e : f) other->AddEntry(FileEntryWeakPtr(e));
    EXPECT_EQ(small->Merge(other), 1);
    EXPECT_EQ(small->GetCount(), 2u);
    EXPECT_FALSE(small->AddEntry(FileEntryWeakPtr(f[3])));
    EXPECT_EQ(small->Merge(std::make_shared<FileEntryError>(FileEntryErrorCode::FileChanged, ErrorInfo())), 0);
}
