// Finished downloads put in place in a real folder: the partial file becomes
// the live file with the entry's times and permissions, and every failure
// leaves the old file (and the partial file) whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "torrent/FinishedTorrent.h"
#include "core/transfer/BaseTransfer.h"
#include "core/base/CoreLock.h"
#include "core/files/jobs/DirectPostDownloadJob.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/jobs/FixSuffixOnStreamJob.h"
#include "core/files/jobs/PostDownloadJob.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/db/FolderDatabase.h"
#include "core/state/SettingsFile.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/LineCapture.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncTrashFolder.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/storage/AppliedJournal.h"
#include "fs/storage/SyncDb.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/TestFiles.h"
#include "support/TreeEntries.h"
#include "core/FolderParams.h"

namespace post_download_job_test {

namespace fs = std::filesystem;

constexpr uint32_t kEntryMTime = 1600000000;
constexpr uint32_t kEntryPerm = 0640;

// The local bridge with renames (and exchanges) that fail a given number of
// times, or no renames at all.
class FaultyBridge final : public FSBridgeImpl {
public:
    using FSBridgeImpl::FSBridgeImpl;
    bool SupportsRename() const override {
        if (onEveryStep) onEveryStep();
        // Runs once, as the job is about to move the file into place.
        if (beforeRename) std::exchange(beforeRename, nullptr)();
        return renames;
    }
    bool Rename(const std::string& from, const std::string& to, ErrorInfo* error) const override {
        if (!Step(error) || !FSBridgeImpl::Rename(from, to, error)) return false;
        if (afterRename) afterRename(to);
        return true;
    }
    bool Exchange(const std::string& a, const std::string& b, ErrorInfo* error) const override {
        if (!Step(error)) return false;
        if (exchanges) return FSBridgeImpl::Exchange(a, b, error);
        // As a file system that cannot trade names answers.
        if (error != nullptr) *error = ErrorInfo(static_cast<int32_t>(EINVAL));
        errno = EINVAL;
        return false;
    }
    bool renames = true;
    bool exchanges = true;
    mutable std::atomic<int> failRenames{0};
    mutable std::function<void()> beforeRename;
    // Another program at work the moment a rename has put a file at to.
    mutable std::function<void(const std::string& to)> afterRename;
    // At each rename the storage is asked about or asked for.
    mutable std::function<void()> onEveryStep;

private:
    // False while renames are set to fail.
    bool Step(ErrorInfo* error) const {
        if (onEveryStep) onEveryStep();
        if (failRenames.load() <= 0) return true;
        --failRenames;
        if (error != nullptr) *error = ErrorInfo(static_cast<int32_t>(EBUSY));
        return false;
    }
};

class Listener final : public FilesControllerListenerStub {
public:
    void RequestEntryDownload(SyncFileEntry* e) override { heard.push_back("again:" + e->GetPath()); }
    void OnFileDownloaded(SyncFileEntry* e, bool) override { heard.push_back("downloaded:" + e->GetPath()); }
    std::vector<std::string> heard;
};

class Torrent final : public FinishedTorrent {
public:
    Torrent(std::string path, bool direct, std::string data = std::string(), int failAfter = -1)
        : path_(std::move(path)), direct_(direct), data_(std::move(data)), failAfter_(failAfter) {}
    bool IsDirect() const override { return direct_; }
    std::string GetFilePath() const override { return path_; }
    bool IsInTargetDirectory() const override { return inPlace; }
    // failAfter: bytes written before the source fails (-1: never).
    bool WriteData(int fd, uint64_t size, ErrorInfo* error) override {
        const size_t n = failAfter_ < 0 ? std::min<size_t>(size, data_.size()) : static_cast<size_t>(failAfter_);
        if (::write(fd, data_.data(), n) != static_cast<ssize_t>(n) || failAfter_ >= 0) {
            *error = ErrorInfo(static_cast<int32_t>(EIO));
            return false;
        }
        return true;
    }

    ByteVector GetCheckedContentHash() const override { return checkedHash; }

    bool inPlace = false;
    ByteVector checkedHash;

private:
    std::string path_;
    bool direct_;
    std::string data_;
    int failAfter_;
};

class Controller final : public SyncFilesController {
public:
    using SyncFilesController::SetUp;
    using SyncFilesController::SetUpStrategy;
    using SyncFilesController::SyncFilesController;

    std::shared_ptr<FSBridgeImplBase> GetFSBridge() const override { return bridge; }
    void QueueJob(int32_t, std::unique_ptr<BaseEntryJob> job, const QueueJobParams&) override {
        queued.push_back(std::move(job));
    }
    // The paths a job asks to be looked at.
    void PostPathChange(const std::string& fullPath, bool) override { posted.push_back(fullPath); }
    SyncFileEntry* Add(const std::string& name, FileType type, uint64_t size, SyncFileEntry* parent = nullptr) {
        SyncFileEntry* entry = testsupport::AddCreatedEntry(*tree, parent, name, type);
        entry->SetSizeRaw(size);
        entry->SetTotalPiecesRaw(size != 0 ? 1 : 0);
        entry->SetMTimeRaw(kEntryMTime);
        entry->SetPermRaw(kEntryPerm);
        entry->SetFlag(SyncFileEntry::selected, true);
        OnEntryInserted(entry);
        return entry;
    }
    SyncFileEntry* At(const std::string& path) const { return tree->FindByPath(path); }
    std::shared_ptr<FaultyBridge> bridge;
    std::vector<std::unique_ptr<BaseEntryJob>> queued;
    std::vector<std::string> posted;
};

const std::string kTwentyBytes = "0123456789abcdefghij";

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Write(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

class PostDownloadJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterTransferSettings(*rootSettings_);
        folder_ = dir_.path() + "/share";
        fs::create_directories(folder_ + "/.sync");
        CoreLockGuard lock;
        settings_ = TransferSettings::CreateChild(*rootSettings_);
        fc_ = std::make_shared<Controller>(settings_, std::make_shared<ShareContext>());
        AddTransferParams params = coretest::FolderParams(folder_, 1);
        fc_->SetUp(params, &listener_, nullptr, {});
        ASSERT_TRUE(fc_->SetUpStrategy(params, nullptr));
        fc_->bridge = std::make_shared<FaultyBridge>(folder_, FSBridgeParams());
        fc_->GetShareContextShared()->bridge = fc_->bridge;
        if (SyncTrashFolder* trash = fc_->GetTrashFolder()) trash->SetEnabled(false);
    }
    void TearDown() override {
        {
            CoreLockGuard lock;
            fc_->queued.clear();
            fc_.reset();
        }
        if (previousStorage_) SetStoragePath(*previousStorage_);
    }

    // A new database for the folder, and the journal beside it where the
    // jobs record their placements; the journal's path.
    std::string StartDatabase() {
        previousStorage_ = GetStoragePath();
        const std::string storage = dir_.path() + "/storage";
        fs::create_directories(storage);
        EXPECT_TRUE(SetStoragePath(storage));
        fc_->Database().Init();
        SyncFileEntryTree scratch(fc_->GetShareContextShared(), fc_->GetSettings(), '/');
        std::vector<SyncFileEntry*> statuses;
        EXPECT_TRUE(fc_->Database().Read(scratch, statuses));
        EXPECT_NE(fc_->Database().Journal(), nullptr);
        return fc_->Database().Get() != nullptr
                   ? AppliedJournal::PathFor(SyncDb::MakeFilesDbPath(fc_->Database().Get()->GetMainPath()))
                   : std::string();
    }

    // The job's steps as the queue runs them.
    void Run(BaseEntryJob& job) {
        ASSERT_EQ(job.GetNextState(fc_.get()), EntryJobState::PerformDisk);
        EXPECT_TRUE(job.Perform(fc_.get()));
        EXPECT_TRUE(job.Complete(fc_.get()));
    }
    // An entry whose partial file holds data; the old version, when given,
    // lies at the target and is the version the entry recorded.
    SyncFileEntry* Download(const std::string& name, const std::string& data, uint64_t size,
                            const std::string& old = std::string()) {
        SyncFileEntry* entry = fc_->Add(name, FT_FILE, size);
        if (!old.empty()) {
            Write(Full(name), old);
            const ShareContext& ctx = *fc_->GetShareContextShared();
            entry->SetPVInfo(PVInfo(fc_->bridge->GetFileInfo(Full(name), 0), ctx), ctx);
        }
        Write(Partial(entry), data);
        return entry;
    }
    std::string Partial(SyncFileEntry* entry) const {
        return entry->GetDownloadFilePath(*fc_->GetShareContextShared());
    }
    std::string Full(const std::string& name) const { return folder_ + "/" + name; }
    bool Logged(const std::string& text) {
        const std::vector<std::string> lines = capture_.Take();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
    bool ArchiveHolds(const std::string& data) const {
        const std::string archive = folder_ + "/.sync/Archive";
        if (!fs::exists(archive)) return false;
        for (const auto& item : fs::recursive_directory_iterator(archive))
            if (item.is_regular_file() && Read(item.path().string()) == data) return true;
        return false;
    }
    size_t ArchivedFiles() const {
        const std::string archive = folder_ + "/.sync/Archive";
        if (!fs::exists(archive)) return 0;
        size_t count = 0;
        for (const auto& item : fs::recursive_directory_iterator(archive)) count += item.is_regular_file() ? 1 : 0;
        return count;
    }

    LineCapture capture_;
    testsupport::TempDir dir_{"post_download"};
    std::string folder_;
    Listener listener_;
    std::shared_ptr<TransferSettings> rootSettings_ = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<Controller> fc_;
    std::optional<std::string> previousStorage_;
};

TEST_F(PostDownloadJobTest, PartialFileInTheServiceFolderBecomesTheFileWithTheEntrysTimeAndPermissions) {
    CoreLockGuard lock;
    SyncFileEntry* entry = Download("a.txt", "new content", 11);
    const std::string partial = Partial(entry);
    // Named by the hash of its path components, in the service folder.
    const std::string leaf = fs::path(partial).filename().string();
    ASSERT_EQ(leaf.size(), 40u + 6u) << leaf;
    EXPECT_EQ(leaf.substr(40), ".!sync");
    EXPECT_EQ(leaf.substr(0, 40), entry->GetPathHashHex());
    EXPECT_EQ(fs::path(partial).parent_path(), fs::path(folder_ + "/.sync"));

    FixSuffixOnFileJob job(fc_.get(), entry, 0, false);
    Run(job);
    EXPECT_TRUE(job.Succeeded());
    EXPECT_EQ(Read(Full("a.txt")), "new content");
    EXPECT_FALSE(fs::exists(partial));
    struct stat st {};
    ASSERT_EQ(::stat(Full("a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, static_cast<time_t>(kEntryMTime));
    EXPECT_EQ(st.st_mode & 07777, kEntryPerm);
    EXPECT_EQ(listener_.heard, std::vector<std::string>{"downloaded:a.txt"});
    EXPECT_GT(fc_->GetLastModificationTime(), 0);
}

TEST_F(PostDownloadJobTest, DownloadBelowALinkInTheFolderNeverLandsOutside) {
    CoreLockGuard lock;
    fs::create_directories(dir_.path() + "/outside");
    fs::create_directory_symlink(dir_.path() + "/outside", Full("a"));
    SyncFileEntry* parent = fc_->Add("a", FT_DIRECTORY, 0);
    SyncFileEntry* entry = fc_->Add("x", FT_FILE, 4, parent);
    Write(Partial(entry), "evil");
    FixSuffixOnFileJob job(fc_.get(), entry, 0, false);
    Run(job);
    EXPECT_FALSE(job.Succeeded());
    EXPECT_TRUE(fs::is_empty(dir_.path() + "/outside"));
    EXPECT_EQ(listener_.heard, std::vector<std::string>{"again:a/x"});
}

// A local program swaps the target's folder for a link out of the folder
// after the job checked the way: the file still goes into the folder the
// job opened, never through the link.
TEST_F(PostDownloadJobTest, FolderSwappedForALinkBeforeTheMoveNeverLeadsTheDownloadOutside) {
    CoreLockGuard lock;
    const std::string outside = dir_.path() + "/outside";
    fs::create_directories(outside);
    fs::create_directories(Full("a"));
    SyncFileEntry* parent = fc_->Add("a", FT_DIRECTORY, 0);
    SyncFileEntry* entry = fc_->Add("x", FT_FILE, 4, parent);
    Write(Partial(entry), "data");
    fc_->bridge->beforeRename = [&] {
        fs::rename(Full("a"), Full("a.moved"));
        fs::create_directory_symlink(outside, Full("a"));
    };
    FixSuffixOnFileJob job(fc_.get(), entry, 0, false);
    Run(job);
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_symlink(Full("a")));
    EXPECT_EQ(Read(Full("a.moved/x")), "data");
}

TEST_F(PostDownloadJobTest, TorrentThatWroteInPlaceIsCutToSizeAndGivenItsAttributes) {
    CoreLockGuard lock;
    SyncFileEntry* entry = fc_->Add("inplace.bin", FT_FILE, 20);
    Write(Full("inplace.bin"), kTwentyBytes + "0123456789");
    auto torrent = std::make_shared<Torrent>("", false);
    torrent->inPlace = true;
    FixSuffixOnFileJob job(fc_.get(), entry, 0, false);
    job.AttachTorrent(torrent);
    Run(job);
    EXPECT_TRUE(job.Succeeded());
    EXPECT_EQ(Read(Full("inplace.bin")), kTwentyBytes);
    struct stat st {};
    ASSERT_EQ(::stat(Full("inplace.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, static_cast<time_t>(kEntryMTime));
}

TEST_F(PostDownloadJobTest, UnloadedTorrentOfAHashlessFileQueuesItsFullIndexing) {
    CoreLockGuard lock;
    SyncFileEntry* hashless = fc_->Add("h.bin", FT_FILE, 4);
    fc_->OnTorrentUnloaded(hashless, nullptr, 0, true, false);
    ASSERT_EQ(fc_->queued.size(), 1u);
    EXPECT_STREQ(fc_->queued.front()->GetName(), "ForceFullIndexingJob");
    fc_->queued.clear();
    fc_->OnTorrentUnloaded(hashless, nullptr, 0, false, false);
    fc_->OnTorrentUnloaded(nullptr, nullptr, 0, true, false);
    EXPECT_TRUE(fc_->queued.empty());
}

// Each failure keeps the old file as it was; the partial file stays for the
// next attempt.
struct FailureCase {
    const char* name;
    std::string partial;
    int failRenames;
    bool renames;
    std::string old;
    bool moved;
    std::string placed;
    const char* logged;
};

class PostDownloadFailureTest : public PostDownloadJobTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PostDownloadFailureTest, OldFileStaysWholeUnlessTheNewOneIsInPlace) {
    const FailureCase& c = GetParam();
    CoreLockGuard lock;
    fc_->bridge->renames = c.renames;
    fc_->bridge->failRenames = c.failRenames;
    // With a recorded version the target is looked up first; without one
    // (nothing at the target) a failed rename looks it up and tries again.
    SyncFileEntry* entry = Download("doc.bin", c.partial, 20, c.old);
    const std::string partial = Partial(entry);

    struct rlimit saved {};
    if (!c.renames) {
        // The copy beside the target runs out of room.
        ::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        struct rlimit small = saved;
        small.rlim_cur = 8;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    FixSuffixOnFileJob job(fc_.get(), entry, 0, false);
    Run(job);
    if (!c.renames) ::setrlimit(RLIMIT_FSIZE, &saved);

    EXPECT_TRUE(Logged(c.logged)) << c.logged;
    EXPECT_EQ(job.Succeeded(), c.moved);
    EXPECT_EQ(fs::exists(Full("doc.bin")) ? Read(Full("doc.bin")) : std::string(), c.placed);
    if (c.moved) {
        EXPECT_FALSE(fs::exists(partial));
        EXPECT_EQ(listener_.heard, std::vector<std::string>{"downloaded:doc.bin"});
    } else {
        EXPECT_EQ(Read(partial), c.partial);
        EXPECT_EQ(job.GetErrorStatus().code, postdownload::kErrorCantMoveSuffix);
        EXPECT_TRUE(entry->HasErrorStatus(postdownload::kErrorCantMoveSuffix));
        EXPECT_EQ(listener_.heard, std::vector<std::string>{"again:doc.bin"});
        // Nothing left beside the target.
        size_t items = 0;
        for (const auto& item : fs::directory_iterator(folder_)) items += item.path().filename() != ".sync" ? 1 : 0;
        EXPECT_EQ(items, c.old.empty() ? 0u : 1u);
    }
}

const std::string kTwenty = kTwentyBytes;

INSTANTIATE_TEST_SUITE_P(
    Cases, PostDownloadFailureTest,
    ::testing::Values(
        FailureCase{"short", "0123456789", 0, true, "old version", false, "old version", "is shorter than expected"},
        FailureCase{"tenTooLong", kTwenty + "0123456789", 0, true, "old version", true, kTwenty,
                    "will truncate before move"},
        FailureCase{"renameFails", kTwenty, 1, true, "old version", false, "old version", "failed to fix suffix"},
        FailureCase{"renameFailsOnceUnlookedUp", kTwenty, 1, true, "", true, kTwenty,
                    "will fetch current state and retry"},
        FailureCase{"renameFailsTwiceUnlookedUp", kTwenty, 2, true, "", false, "", "will fetch current state"},
        FailureCase{"copyFails", kTwenty, 0, false, "old version", false, "old version", "failed to fix suffix"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(PostDownloadJobTest, VersionsUpToTheVersioningSizeAreArchivedLargerOnesReplaced) {
    CoreLockGuard lock;
    SyncTrashFolder* trash = fc_->GetTrashFolder();
    ASSERT_NE(trash, nullptr);
    trash->SetEnabled(true);
    settings_->Set<int>(tsid::max_file_size_for_versioning, 1, false);
    struct Row {
        const char* name;
        size_t oldSize;
        size_t archived;
    };
    const Row rows[] = {{"big.bin", 2 * 1024 * 1024, 0}, {"small.bin", 500 * 1024, 1}};
    for (const Row& row : rows) {
        const size_t before = ArchivedFiles();
        SyncFileEntry* entry = Download(row.name, "fresh", 5, std::string(row.oldSize, 'o'));
        FixSuffixOnFileJob job(fc_.get(), entry, 0, false);
        Run(job);
        EXPECT_TRUE(job.Succeeded()) << row.name << "\n" << ::testing::PrintToString(capture_.Take());
        EXPECT_EQ(fs::file_size(Full(row.name)), 5u) << row.name;
        EXPECT_EQ(ArchivedFiles() - before, row.archived) << row.name;
    }
}

TEST_F(PostDownloadJobTest, FileWrittenLocallyDuringTheDownloadWins) {
    CoreLockGuard lock;
    SyncFileEntry* entry = Download("note.txt", "remote", 6, "recorded version");
    Write(Full("note.txt"), "written here meanwhile");
    const std::string partial = Partial(entry);
    FixSuffixOnFileJob job(fc_.get(), entry, 0, false);
    Run(job);
    EXPECT_TRUE(job.KeptLocalFile());
    EXPECT_FALSE(job.IsMoved());
    EXPECT_EQ(Read(Full("note.txt")), "written here meanwhile");
    EXPECT_TRUE(Logged("found original file while trying to fix suffix"));
}

// The entry recorded no version, yet a file lies at the target: it is looked
// up, not replaced, and stays as a local change.
TEST_F(PostDownloadJobTest, FileAtTheTargetWithoutARecordedVersionIsNeverReplaced) {
    CoreLockGuard lock;
    SyncFileEntry* entry = Download("mine.txt", kTwentyBytes, 20);
    Write(Full("mine.txt"), "local version");
    FixSuffixOnFileJob job(fc_.get(), entry, 0, false);
    Run(job);
    EXPECT_FALSE(job.IsMoved());
    EXPECT_TRUE(job.KeptLocalFile());
    EXPECT_EQ(Read(Full("mine.txt")), "local version");
    EXPECT_EQ(Read(Partial(entry)), kTwentyBytes);
    EXPECT_TRUE(Logged("found original file while trying to fix suffix"));
}

TEST_F(PostDownloadJobTest, FinishedTorrentQueuesTheJobOfItsKind) {
    CoreLockGuard lock;
    SyncFileEntry* file = fc_->Add("f.bin", FT_FILE, 4);
    SyncFileEntry* stream = fc_->Add("tag", FT_STREAM, 4, file);
    struct Row {
        SyncFileEntry* entry;
        bool direct;
        bool useSuffix;
        const char* job;
    };
    const Row rows[] = {{file, true, false, "DirectPostDownloadJob"},
                        {file, true, true, "DirectPostDownloadWithSuffixJob"},
                        {file, false, true, "FixSuffixOnFileJob"},
                        {stream, false, true, "FixSuffixOnStreamJob"}};
    for (const Row& row : rows) {
        settings_->Set<bool>(tsid::direct_torrent_use_suffix, row.useSuffix, false);
        fc_->OnTorrentFinished(row.entry, std::make_shared<Torrent>("p", row.direct), 4, true);
        ASSERT_EQ(fc_->queued.size(), 1u) << row.job;
        EXPECT_STREQ(fc_->queued.front()->GetName(), row.job);
        // Until the job is gone no torrent loads for the path, which would
        // write into the file being placed.
        EXPECT_TRUE(fc_->Torrents().IsBeingPlaced(*row.entry)) << row.job;
        fc_->queued.clear();
        EXPECT_FALSE(fc_->Torrents().IsBeingPlaced(*row.entry)) << row.job;
    }
}

TEST_F(PostDownloadJobTest, FailedPostDownloadAsksForTheFileAgainAndRecordsNothing) {
    CoreLockGuard lock;
    SyncFileEntry* entry = fc_->Add("x.bin", FT_FILE, 4);
    fc_->OnPostDownloadFinished(entry, false, {}, true);
    EXPECT_EQ(listener_.heard, std::vector<std::string>{"again:x.bin"});
    EXPECT_FALSE(Logged("Finished downloading file"));
    EXPECT_EQ(entry->GetHavePieces(), 0u);
}


// ---- The folder archive walk

TEST_F(PostDownloadJobTest, FolderGoesOnlyAfterEveryMoveBelowItEnded) {
    CoreLockGuard lock;
    fc_->GetTrashFolder()->SetEnabled(true);
    Write(Full("gone/a.txt"), "a");
    Write(Full("gone/sub/b.txt"), "b");
    Write(Full("gone/sub/deep/c.txt"), "c");
    Write(dir_.path() + "/outside/keep.txt", "keep");
    fs::create_directory_symlink(dir_.path() + "/outside", Full("gone/sub/link"));

    bool result = false;
    CoUtil::Scheduler everyItem{0, 0};
    CoTask::EagerTask walk = fc_->Removals().ArchiveFolder("gone", &result, &everyItem);
    int steps = 0;
    while (!walk.Finished()) {
        // Resumed item by item: the folder is still there at every pause.
        EXPECT_TRUE(fs::exists(Full("gone"))) << "step " << steps;
        walk.ResumeInnermost();
        ++steps;
    }
    EXPECT_GE(steps, 4);
    EXPECT_TRUE(result);
    EXPECT_FALSE(fs::exists(Full("gone")));
    EXPECT_EQ(ArchivedFiles(), 3u);
    // The link went, never what it pointed at.
    EXPECT_EQ(Read(dir_.path() + "/outside/keep.txt"), "keep");
}

TEST_F(PostDownloadJobTest, FolderWalkStopsAtTheFirstFileThatCannotBeArchivedAndKeepsTheFolder) {
    CoreLockGuard lock;
    fc_->GetTrashFolder()->SetEnabled(true);
    Write(Full("kept/sub/one.txt"), "1");
    Write(Full("kept/sub/two.txt"), "2");
    // The archive cannot take files: a file stands where its folder would be.
    fs::remove_all(folder_ + "/.sync/Archive");
    Write(folder_ + "/.sync/Archive", "not a folder");
    EXPECT_FALSE(fc_->Removals().ArchiveFolderNow("kept"));
    EXPECT_EQ(Read(Full("kept/sub/one.txt")), "1");
    EXPECT_EQ(Read(Full("kept/sub/two.txt")), "2");
    EXPECT_TRUE(Logged("ArchiveFolder: unable to delete file"));
}

TEST_F(PostDownloadJobTest, FolderWalkBelowAFolderAPeerRemovedKeepsWhatTheUserWroteSince) {
    CoreLockGuard lock;
    fc_->GetTrashFolder()->SetEnabled(true);
    const ShareContext& ctx = *fc_->GetShareContextShared();
    SyncFileEntry* gone = fc_->Add("gone", FT_DIRECTORY, 0);
    // Recorded here, then removed by the peer: old.txt still as recorded,
    // edited.txt rewritten by the user since.
    for (const char* name : {"old.txt", "edited.txt"}) {
        Write(Full(std::string("gone/") + name), "as recorded");
        SyncFileEntry* entry = fc_->Add(name, FT_FILE, 11, gone);
        entry->SetPVInfo(PVInfo(fc_->bridge->GetFileInfo(Full(std::string("gone/") + name), 0), ctx), ctx);
        entry->MarkDeletedLocally(ctx);
    }
    gone->MarkDeletedLocally(ctx);
    Write(Full("gone/edited.txt"), "the user's edit");
    // Written by the user, not indexed yet; and a folder with nothing in it.
    Write(Full("gone/new.txt"), "new");
    Write(Full("gone/sub/deep.txt"), "deep");
    fs::create_directories(Full("gone/empty"));

    EXPECT_TRUE(fc_->Removals().ArchiveFolderNow("gone"));
    EXPECT_FALSE(fs::exists(Full("gone/old.txt")));
    EXPECT_EQ(ArchivedFiles(), 1u);
    EXPECT_TRUE(ArchiveHolds("as recorded"));
    EXPECT_EQ(Read(Full("gone/edited.txt")), "the user's edit");
    EXPECT_EQ(Read(Full("gone/new.txt")), "new");
    EXPECT_EQ(Read(Full("gone/sub/deep.txt")), "deep");
    EXPECT_FALSE(fs::exists(Full("gone/empty")));
    EXPECT_TRUE(Logged("ArchiveFolder: kept folder"));
}

TEST_F(PostDownloadJobTest, FolderWalkRefusesPathsThatLeaveTheFolder) {
    CoreLockGuard lock;
    Write(dir_.path() + "/outside/keep.txt", "keep");
    fs::create_directory_symlink(dir_.path() + "/outside", Full("escape"));
    for (const char* path : {"..", "../outside", "escape", "", "/etc"})
        EXPECT_FALSE(fc_->Removals().ArchiveFolderNow(path)) << path;
    EXPECT_EQ(Read(dir_.path() + "/outside/keep.txt"), "keep");
}

// ---- Streams

class StreamJobTest : public PostDownloadJobTest {
protected:
    // A file on disk as its entry recorded it, and a stream of it whose
    // partial file holds content.
    SyncFileEntry* Stream(const std::string& file, const std::string& stream, const std::string& content) {
        const ShareContext& ctx = *fc_->GetShareContextShared();
        SyncFileEntry* owner = fc_->At(file);
        if (owner == nullptr) {
            owner = fc_->Add(file, FT_FILE, 4);
            Write(Full(file), "body");
            fs::last_write_time(Full(file), fs::file_time_type::clock::now());
            owner->SetPVInfo(PVInfo(fc_->bridge->GetFileInfo(Full(file), 0), ctx), ctx);
        }
        SyncFileEntry* entry = fc_->Add(stream, FT_STREAM, content.size(), owner);
        // The content's hash names its file in the Streams storage.
        ByteVector hash(20, 0);
        for (size_t i = 0; i < content.size(); ++i) hash[i % 20] ^= static_cast<uint8_t>(content[i]);
        hash[0] = 0xAB;
        entry->SetHash(ctx, hash, content.size(), 1);
        Write(Partial(entry), content);
        return entry;
    }
};

TEST_F(StreamJobTest, NativeStreamBecomesTheFilesAttributeAndTheFileKeepsItsTime) {
    CoreLockGuard lock;
    settings_->Set<bool>(tsid::sync_extended_attributes, true, false);
    Write(Full("probe"), "");
    if (::setxattr(Full("probe").c_str(), "user.probe", "1", 1, 0) != 0) GTEST_SKIP() << "no user attributes here";
    SyncFileEntry* stream = Stream("f.txt", "tag", "label value");
    const std::string partial = Partial(stream);
    FixSuffixOnStreamJob job(fc_.get(), stream, 0, false);
    Run(job);
    ASSERT_TRUE(job.Succeeded()) << ::testing::PrintToString(capture_.Take());
    char value[64] = {};
    const ssize_t n = ::getxattr(Full("f.txt").c_str(), "user.tag", value, sizeof value);
    EXPECT_EQ(std::string(value, n > 0 ? static_cast<size_t>(n) : 0), "label value");
    EXPECT_FALSE(job.IsStoredAsFile());
    EXPECT_FALSE(stream->HasFlag(SyncFileEntry::streamInFile));
    EXPECT_FALSE(fs::exists(partial));
    struct stat st {};
    ASSERT_EQ(::stat(Full("f.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, static_cast<time_t>(kEntryMTime));
}

// The stream's file lies below a folder that is a link out of the folder:
// neither the attribute nor the times reach the file outside.
TEST_F(StreamJobTest, StreamOfAFileBelowALinkNeverReachesTheFileOutside) {
    CoreLockGuard lock;
    settings_->Set<bool>(tsid::sync_extended_attributes, true, false);
    const std::string outside = dir_.path() + "/outside";
    Write(outside + "/f.txt", "body");
    fs::create_directory_symlink(outside, Full("a"));
    struct stat before {};
    ASSERT_EQ(::stat((outside + "/f.txt").c_str(), &before), 0);
    SyncFileEntry* parent = fc_->Add("a", FT_DIRECTORY, 0);
    SyncFileEntry* owner = fc_->Add("f.txt", FT_FILE, 4, parent);
    // The file as the entry recorded it, so only the link stands in the way.
    const ShareContext& ctx = *fc_->GetShareContextShared();
    owner->SetPVInfo(PVInfo(fc_->bridge->GetFileInfo(outside + "/f.txt", 0), ctx), ctx);
    SyncFileEntry* stream = Stream("a/f.txt", "tag", "label value");
    FixSuffixOnStreamJob job(fc_.get(), stream, 0, false);
    Run(job);
    EXPECT_FALSE(job.Succeeded());
    EXPECT_LT(::getxattr((outside + "/f.txt").c_str(), "user.tag", nullptr, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat((outside + "/f.txt").c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(StreamJobTest, NativeStreamTooLargeForAnAttributeFailsUncut) {
    CoreLockGuard lock;
    settings_->Set<bool>(tsid::sync_extended_attributes, true, false);
    SyncFileEntry* stream = Stream("big.txt", "blob", std::string(FixSuffixOnStreamJob::kMaxAttributeSize + 1, 'z'));
    FixSuffixOnStreamJob job(fc_.get(), stream, 0, false);
    Run(job);
    EXPECT_FALSE(job.Succeeded());
    EXPECT_EQ(job.GetErrorStatus().code, postdownload::kErrorCantMoveSuffix);
    EXPECT_LT(::getxattr(Full("big.txt").c_str(), "user.blob", nullptr, 0), 0);
    EXPECT_EQ(listener_.heard, std::vector<std::string>{"again:big.txt/blob"});
}

TEST_F(StreamJobTest, StreamsStoredAsFilesUnderTheirHashAndEqualContentOnce) {
    CoreLockGuard lock;
    settings_->Set<bool>(tsid::sync_extended_attributes, false, false);
    SyncFileEntry* first = Stream("a.txt", "tag", "same");
    SyncFileEntry* second = Stream("b.txt", "tag", "same");
    const std::string stored = first->GetStreamFilePath(*fc_->GetShareContextShared());
    EXPECT_EQ(stored, second->GetStreamFilePath(*fc_->GetShareContextShared()));
    const std::string hex = fs::path(stored).filename().string();
    EXPECT_EQ(fs::path(stored).parent_path(), fs::path(folder_ + "/.sync/Streams/AB"));
    EXPECT_EQ(hex.size(), 40u);
    EXPECT_EQ(hex.substr(0, 2), "AB");
    for (SyncFileEntry* stream : {first, second}) {
        const std::string partial = Partial(stream);
        FixSuffixOnStreamJob job(fc_.get(), stream, 0, false);
        Run(job);
        EXPECT_TRUE(job.Succeeded());
        EXPECT_TRUE(job.IsStoredAsFile());
        EXPECT_TRUE(stream->HasFlag(SyncFileEntry::streamInFile));
        EXPECT_FALSE(fs::exists(partial));
    }
    EXPECT_EQ(Read(stored), "same");
    size_t files = 0;
    for (const auto& item : fs::recursive_directory_iterator(folder_ + "/.sync/Streams")) files += item.is_regular_file();
    EXPECT_EQ(files, 1u);
}


// A partial file kept beside its target: a local program swaps the folder
// for a link out of the folder after the job opened it; the partial file in
// the folder is the one placed, never one the link leads to.
TEST_F(PostDownloadJobTest, PartialBesideTheTargetIsNeverReachedThroughAFolderSwappedForALink) {
    CoreLockGuard lock;
    settings_->Set<bool>(tsid::fs_place_incomplete_downloads_in_target_dir, true, false);
    const ShareContext& ctx = *fc_->GetShareContextShared();
    for (const bool direct : {false, true}) {
        const std::string folder = direct ? "direct" : "suffix";
        const std::string outside = dir_.path() + "/outside-" + folder;
        fs::create_directories(outside);
        fs::create_directories(Full(folder));
        SyncFileEntry* parent = fc_->Add(folder, FT_DIRECTORY, 0);
        SyncFileEntry* entry = fc_->Add("x", FT_FILE, 4, parent);
        std::unique_ptr<FixSuffixOnFileJob> job;
        std::string partial;
        if (direct) {
            auto withSuffix = std::make_unique<DirectPostDownloadWithSuffixJob>(fc_.get(), entry);
            withSuffix->AttachTorrent(std::make_shared<Torrent>("", true, "data"));
            job = std::move(withSuffix);
            partial = entry->GetPartialFilePath(ctx, ".!sync");
        } else {
            job = std::make_unique<FixSuffixOnFileJob>(fc_.get(), entry, 0, false);
            partial = Partial(entry);
            Write(partial, "data");
        }
        ASSERT_EQ(fs::path(partial).parent_path(), fs::path(Full(folder))) << folder;
        const std::string decoy = outside + "/" + fs::path(partial).filename().string();
        Write(decoy, "evil");
        fc_->bridge->beforeRename = [&] {
            fs::rename(Full(folder), Full(folder + ".moved"));
            fs::create_directory_symlink(outside, Full(folder));
        };
        Run(*job);
        EXPECT_EQ(Read(decoy), "evil") << folder;
        EXPECT_EQ(Read(Full(folder + ".moved/x")), "data") << folder;
    }
}

// ---- Direct transfers

struct DirectCase {
    const char* name;
    bool withSuffix;
    std::string atTarget;  // a file the entry does not know of
    int failAfter;
    bool success;
    std::string placed;
    std::string atPartial = {};  // left by an earlier attempt
};

class DirectJobTest : public PostDownloadJobTest, public ::testing::WithParamInterface<DirectCase> {};

TEST_P(DirectJobTest, DataLandsAtTheTargetOnlyWhenWholeAndNeverOverALocalFile) {
    const DirectCase& c = GetParam();
    CoreLockGuard lock;
    SyncFileEntry* entry = fc_->Add("d.bin", FT_FILE, 9);
    if (!c.atTarget.empty()) Write(Full("d.bin"), c.atTarget);
    if (!c.atPartial.empty()) Write(entry->GetPartialFilePath(*fc_->GetShareContextShared(), ".!sync"), c.atPartial);
    std::unique_ptr<DirectPostDownloadJob> job;
    if (c.withSuffix) job = std::make_unique<DirectPostDownloadWithSuffixJob>(fc_.get(), entry);
    else job = std::make_unique<DirectPostDownloadJob>(fc_.get(), entry);
    job->AttachTorrent(std::make_shared<Torrent>("", true, "123456789", c.failAfter));
    Run(*job);
    EXPECT_EQ(job->Succeeded(), c.success);
    EXPECT_EQ(fs::exists(Full("d.bin")) ? Read(Full("d.bin")) : std::string(), c.placed);
    EXPECT_EQ(entry->HasFlag(SyncFileEntry::directTorrentFailed), !c.success);
    if (c.success) {
        struct stat st {};
        ASSERT_EQ(::stat(Full("d.bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, static_cast<time_t>(kEntryMTime));
        EXPECT_EQ(st.st_mode & 07777, kEntryPerm);
    }
    // No partial file stays behind.
    EXPECT_FALSE(fs::exists(entry->GetPartialFilePath(*fc_->GetShareContextShared(), ".!sync")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectJobTest,
    ::testing::Values(DirectCase{"created", false, "", -1, true, "123456789"},
                      DirectCase{"localFileWins", false, "mine", -1, false, "mine"},
                      DirectCase{"writeFails", false, "", 4, false, ""},
                      DirectCase{"viaSuffix", true, "", -1, true, "123456789"},
                      DirectCase{"viaSuffixLocalFileWins", true, "mine", -1, false, "mine"},
                      DirectCase{"viaSuffixWriteFails", true, "", 4, false, ""},
                      DirectCase{"viaSuffixOverAStalePartial", true, "", -1, true, "123456789", "stale partial"}),
    [](const ::testing::TestParamInfo<DirectCase>& info) { return std::string(info.param.name); });

// A link at the target, pointing nowhere, is an item the entry does not know
// like a file there: the download never takes its place, whichever job moves
// the bytes in.
TEST_F(PostDownloadJobTest, ADirectDownloadLeavesALinkAtTheTarget) {
    CoreLockGuard lock;
    for (const bool withSuffix : {false, true}) {
        SCOPED_TRACE(withSuffix ? "via suffix" : "in place");
        const std::string name = withSuffix ? "suffix-link.bin" : "place-link.bin";
        SyncFileEntry* entry = fc_->Add(name, FT_FILE, 9);
        fs::create_symlink("nowhere", Full(name));
        std::unique_ptr<DirectPostDownloadJob> job;
        if (withSuffix) job = std::make_unique<DirectPostDownloadWithSuffixJob>(fc_.get(), entry);
        else job = std::make_unique<DirectPostDownloadJob>(fc_.get(), entry);
        job->AttachTorrent(std::make_shared<Torrent>("", true, "123456789"));
        Run(*job);
        EXPECT_FALSE(job->Succeeded());
        EXPECT_TRUE(fs::is_symlink(Full(name)));
        EXPECT_EQ(fs::read_symlink(Full(name)), fs::path("nowhere"));
        EXPECT_FALSE(fs::exists(fs::symlink_status(entry->GetPartialFilePath(*fc_->GetShareContextShared(), ".!sync"))));
    }
}

// A hashless version (its owner sent it before recording the hash) placed
// from bytes checked against a hash keeps that hash as what the file holds.
TEST_F(PostDownloadJobTest, APlacedHashlessVersionRecordsTheHashItsBytesWereCheckedAgainst) {
    for (const bool checked : {true, false}) {
        SCOPED_TRACE(checked ? "checked" : "not checked");
        CoreLockGuard lock;
        const std::string name = checked ? "checked.bin" : "unchecked.bin";
        SyncFileEntry* entry = fc_->Add(name, FT_FILE, 9);
        ASSERT_TRUE(entry->HasNoHash());
        DirectPostDownloadWithSuffixJob job(fc_.get(), entry);
        auto torrent = std::make_shared<Torrent>("", true, "123456789");
        if (checked) torrent->checkedHash = ByteVector(std::string(20, 'c'));
        job.AttachTorrent(torrent);
        Run(job);
        ASSERT_TRUE(job.Succeeded());
        EXPECT_TRUE(entry->HasNoHash());
        EXPECT_EQ(entry->GetPVInfo().hash, torrent->checkedHash);
        EXPECT_EQ(entry->GetPVInfo().size, 9u);
    }
}

// A program that rewrites a download the moment it shows at its place, with
// as many bytes, keeps its change: the file it finds already has the
// entry's time, so the rewrite leaves a time of its own, and the job looks
// at the file again. Both jobs that move a finished file into place.
TEST_F(PostDownloadJobTest, ARewriteTheMomentTheFileIsPlacedKeepsItsTimeAndIsLookedAtAgain) {
    CoreLockGuard lock;
    for (const bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "direct transfer" : "pieces");
        const std::string file = direct ? "direct.bin" : "pieces.bin";
        std::unique_ptr<FixSuffixOnFileJob> job;
        if (direct) {
            auto directJob = std::make_unique<DirectPostDownloadWithSuffixJob>(fc_.get(), fc_->Add(file, FT_FILE, 9));
            directJob->AttachTorrent(std::make_shared<Torrent>("", true, "123456789", -1));
            job = std::move(directJob);
        } else {
            job = std::make_unique<FixSuffixOnFileJob>(fc_.get(), Download(file, "123456789", 9), 0, false);
        }
        fc_->bridge->afterRename = [&](const std::string& to) {
            // The job names the target through its open folder.
            if (fs::path(to).filename() == file) Write(to, "987654321");
        };
        capture_.Take();
        Run(*job);
        fc_->bridge->afterRename = nullptr;
        EXPECT_TRUE(job->Succeeded());
        EXPECT_EQ(Read(Full(file)), "987654321");
        struct stat st {};
        ASSERT_EQ(::stat(Full(file).c_str(), &st), 0);
        EXPECT_NE(st.st_mtime, static_cast<time_t>(kEntryMTime)) << "the rewrite took the download's time";
        EXPECT_TRUE(Logged("changed while it was placed, looking at it again"));
    }
}

// The target changed after the entry recorded its version (an edit not
// indexed yet): neither direct job moves it aside for the download.
TEST_F(PostDownloadJobTest, DirectJobsKeepAnEditMadeAfterTheRecordedVersion) {
    CoreLockGuard lock;
    if (SyncTrashFolder* trash = fc_->GetTrashFolder()) trash->SetEnabled(true);
    for (const bool withSuffix : {false, true}) {
        SCOPED_TRACE(withSuffix ? "with suffix" : "direct");
        const std::string file = withSuffix ? "s.bin" : "d.bin";
        SyncFileEntry* entry = fc_->Add(file, FT_FILE, 9);
        Write(Full(file), "recorded version");
        const ShareContext& ctx = *fc_->GetShareContextShared();
        entry->SetPVInfo(PVInfo(fc_->bridge->GetFileInfo(Full(file), 0), ctx), ctx);
        Write(Full(file), "written here meanwhile");
        std::unique_ptr<DirectPostDownloadJob> job;
        if (withSuffix) job = std::make_unique<DirectPostDownloadWithSuffixJob>(fc_.get(), entry);
        else job = std::make_unique<DirectPostDownloadJob>(fc_.get(), entry);
        job->AttachTorrent(std::make_shared<Torrent>("", true, "123456789", -1));
        Run(*job);
        EXPECT_FALSE(job->Succeeded());
        EXPECT_TRUE(job->KeptLocalFile());
        EXPECT_EQ(Read(Full(file)), "written here meanwhile");
        EXPECT_EQ(ArchivedFiles(), 0u);
        EXPECT_TRUE(Logged("found original file while trying to fix suffix"));
    }
}

// The user writes a file at the path of a peer's version while it downloads,
// and its event is still held back: every job keeps the user's file, has it
// looked at, and leaves the download to a passing failure's back-off. Asked
// for again at once, the peer's version would come again and again, whole,
// each time held back by the same file until its check has run.
TEST_F(PostDownloadJobTest, AUsersFileAtThePathIsKeptAndTheDownloadIsNotAskedForAgainAtOnce) {
    CoreLockGuard lock;
    enum class Kind { kPieces, kDirect, kDirectWithSuffix };
    struct Row {
        const char* name;
        Kind kind;
        bool recorded;  // the entry recorded a version the user's file replaced
    };
    const Row rows[] = {
        {"pieces-new", Kind::kPieces, false},     {"pieces-edited", Kind::kPieces, true},
        {"direct-new", Kind::kDirect, false},     {"direct-edited", Kind::kDirect, true},
        {"suffix-new", Kind::kDirectWithSuffix, false}, {"suffix-edited", Kind::kDirectWithSuffix, true},
    };
    const std::string downloaded = "123456789", mine = "the user's own file";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string file = std::string(row.name) + ".bin";
        SyncFileEntry* entry = fc_->Add(file, FT_FILE, downloaded.size());
        if (row.recorded) {
            Write(Full(file), "recorded version");
            const ShareContext& ctx = *fc_->GetShareContextShared();
            entry->SetPVInfo(PVInfo(fc_->bridge->GetFileInfo(Full(file), 0), ctx), ctx);
        }
        Write(Full(file), mine);
        fc_->posted.clear();
        listener_.heard.clear();
        // The peer's queue takes back at once what it is asked for at once:
        // each round downloads the whole version again while the user's
        // file waits for its check.
        int downloads = 0;
        std::unique_ptr<FixSuffixOnFileJob> job;
        do {
            listener_.heard.clear();
            ++downloads;
            if (row.kind == Kind::kPieces) {
                Write(Partial(entry), downloaded);
                job = std::make_unique<FixSuffixOnFileJob>(fc_.get(), entry, 0, false);
            } else {
                std::unique_ptr<DirectPostDownloadJob> direct;
                if (row.kind == Kind::kDirect) direct = std::make_unique<DirectPostDownloadJob>(fc_.get(), entry);
                else direct = std::make_unique<DirectPostDownloadWithSuffixJob>(fc_.get(), entry);
                direct->AttachTorrent(std::make_shared<Torrent>("", true, downloaded));
                job = std::move(direct);
            }
            Run(*job);
            ASSERT_TRUE(job->KeptLocalFile());
        } while (!listener_.heard.empty() && downloads < 20);
        EXPECT_EQ(downloads, 1) << "downloaded again while the user's file waits for its check";
        EXPECT_EQ(Read(Full(file)), mine);
        EXPECT_FALSE(job->Succeeded());
        EXPECT_EQ(fc_->posted, std::vector<std::string>(downloads, Full(file)));
        // A passing failure: the transfer offers the file again after a few
        // seconds, by when the user's file has taken the entry over, or the
        // peer's version is fetched as the merge decides.
        EXPECT_EQ(job->GetErrorStatus().code, postdownload::kErrorCantMoveSuffix);
        EXPECT_TRUE(entry->HasErrorStatus(static_cast<uint32_t>(postdownload::kErrorCantMoveSuffix)));
    }
}

// A peer's file new here whose name stands on disk in its other Unicode form,
// the user's file the tree has not seen yet: no job puts the download beside
// it, where it would leave the user's file refused for its name; the user's
// file is looked at and takes the entry over. A folder that keeps the two
// forms apart, or a tree that holds the other form as an entry of its own,
// takes the download.
TEST_F(PostDownloadJobTest, ADownloadIsNeverPlacedBesideTheUsersFileUnderAnotherFormOfItsName) {
    CoreLockGuard lock;
    enum class Kind { kPieces, kDirect, kDirectWithSuffix };
    struct Row {
        const char* name;
        Kind kind;
        bool normalize;
        bool indexed;  // the other form is an entry of the tree
        bool kept;
    };
    const Row rows[] = {
        {"pieces", Kind::kPieces, true, false, true},
        {"direct", Kind::kDirect, true, false, true},
        {"suffix", Kind::kDirectWithSuffix, true, false, true},
        {"pieces-apart", Kind::kPieces, false, false, false},
        {"direct-apart", Kind::kDirect, false, false, false},
        {"suffix-apart", Kind::kDirectWithSuffix, false, false, false},
        {"pieces-indexed", Kind::kPieces, true, true, false},
        {"direct-indexed", Kind::kDirect, true, true, false},
    };
    const std::string downloaded = "123456789", mine = "the user's own";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        settings_->Set<bool>(tsid::normalize_unicode_paths, row.normalize, false);
        const std::string composed = std::string(row.name) + "-caf\xc3\xa9";
        const std::string decomposed = std::string(row.name) + "-cafe\xcc\x81";
        Write(Full(decomposed), mine);
        if (row.indexed) fc_->Add(decomposed, FT_FILE, mine.size());
        std::unique_ptr<FixSuffixOnFileJob> job;
        SyncFileEntry* entry = nullptr;
        if (row.kind == Kind::kPieces) {
            entry = Download(composed, downloaded, downloaded.size());
            job = std::make_unique<FixSuffixOnFileJob>(fc_.get(), entry, 0, false);
        } else {
            entry = fc_->Add(composed, FT_FILE, downloaded.size());
            std::unique_ptr<DirectPostDownloadJob> direct;
            if (row.kind == Kind::kDirect) direct = std::make_unique<DirectPostDownloadJob>(fc_.get(), entry);
            else direct = std::make_unique<DirectPostDownloadWithSuffixJob>(fc_.get(), entry);
            direct->AttachTorrent(std::make_shared<Torrent>("", true, downloaded));
            job = std::move(direct);
        }
        capture_.Take();
        fc_->posted.clear();
        listener_.heard.clear();
        Run(*job);
        EXPECT_EQ(Read(Full(decomposed)), mine);
        EXPECT_EQ(job->Succeeded(), !row.kept);
        EXPECT_EQ(job->KeptLocalFile(), row.kept);
        if (row.kept) {
            EXPECT_FALSE(fs::exists(Full(composed)));
            EXPECT_EQ(fc_->posted, std::vector<std::string>{Full(decomposed)});
            EXPECT_TRUE(Logged("another spelling of its name"));
            // Not asked for again at once but after a passing failure: with
            // all its bytes at hand it would finish and be held back over
            // and over until the user's file is looked at.
            EXPECT_TRUE(listener_.heard.empty()) << ::testing::PrintToString(listener_.heard);
            EXPECT_EQ(job->GetErrorStatus().code, postdownload::kErrorCantMoveSuffix);
            // The downloaded bytes wait in the partial file for a later try.
            if (row.kind == Kind::kPieces) {
                EXPECT_EQ(Read(Partial(entry)), downloaded);
            }
        } else {
            EXPECT_EQ(Read(Full(composed)), downloaded);
        }
    }
}

TEST_F(PostDownloadJobTest, ClearingBothDirectTransferStatusesCountsTheEntryOnce) {
    CoreLockGuard lock;
    SyncFileEntry* entry = fc_->Add("e.bin", FT_FILE, 4);
    fc_->Errors().Add(entry, 1, -1);
    fc_->Errors().Add(entry, 2, -1);
    const uint32_t before = fc_->Errors().GetErrorEntryCount();
    fc_->ClearDirectTorrentErrors(entry);
    EXPECT_FALSE(entry->HasErrorStatus());
    EXPECT_EQ(fc_->Errors().GetErrorEntryCount(), before - 1);
}

// A process killed at any step of a placement that replaces a file, an empty
// one too, leaves the old file or the new one at the target, never none: a
// missing file is read as a deletion on the next start and sent to every
// peer (on a read-only agent, a removal that keeps the peers' file away). A
// version to archive is at the target or in the archive at every step: a
// partial file in the service folder is deleted on the next start.
TEST_F(PostDownloadJobTest, TheTargetHoldsTheOldOrTheNewFileAtEveryStepOfAReplacement) {
    CoreLockGuard lock;
    SyncTrashFolder* trash = fc_->GetTrashFolder();
    ASSERT_NE(trash, nullptr);
    struct Row {
        const char* name;
        bool direct;
        bool archive;
        bool exchanges;
        // The old version is an empty file.
        bool empty = false;
        // Whether the archive keeps the old version; a direct download keeps
        // no empty one.
        bool Archived() const { return archive && !(direct && empty); }
    };
    const Row rows[] = {{"suffix-archived.bin", false, true, true},
                        {"suffix-replaced.bin", false, false, true},
                        {"direct-archived.bin", true, true, true},
                        {"direct-replaced.bin", true, false, true},
                        {"suffix-archived-no-trade.bin", false, true, false},
                        {"direct-archived-no-trade.bin", true, true, false},
                        {"suffix-empty-archived.bin", false, true, true, true},
                        {"suffix-empty-replaced.bin", false, false, true, true},
                        {"direct-empty-archive-on.bin", true, true, true, true},
                        {"direct-empty-replaced.bin", true, false, true, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        trash->SetEnabled(row.archive);
        fc_->bridge->exchanges = row.exchanges;
        const size_t archivedBefore = ArchivedFiles();
        const std::string oldData = row.empty ? std::string() : std::string("old version of ") + row.name;
        SyncFileEntry* entry = Download(row.name, kTwentyBytes, kTwentyBytes.size(), oldData);
        if (row.empty) {
            Write(Full(row.name), oldData);
            const ShareContext& ctx = *fc_->GetShareContextShared();
            entry->SetPVInfo(PVInfo(fc_->bridge->GetFileInfo(Full(row.name), 0), ctx), ctx);
        }
        std::vector<std::string> seen;
        int oldVersionAway = 0;
        fc_->bridge->onEveryStep = [&] {
            const std::string now = fs::exists(Full(row.name)) ? Read(Full(row.name)) : std::string("(none)");
            if (now != oldData && now != kTwentyBytes) seen.push_back(now);
            if (row.Archived() && now != oldData && !ArchiveHolds(oldData)) ++oldVersionAway;
        };
        std::unique_ptr<FixSuffixOnFileJob> job;
        if (row.direct) {
            fs::remove(Partial(entry));
            auto direct = std::make_unique<DirectPostDownloadWithSuffixJob>(fc_.get(), entry);
            direct->AttachTorrent(std::make_shared<Torrent>("", true, kTwentyBytes));
            job = std::move(direct);
        } else {
            job = std::make_unique<FixSuffixOnFileJob>(fc_.get(), entry, 0, false);
        }
        Run(*job);
        fc_->bridge->onEveryStep = nullptr;
        fc_->bridge->exchanges = true;
        EXPECT_TRUE(job->Succeeded()) << ::testing::PrintToString(capture_.Take());
        // Without a trade the old version leaves for the archive before the
        // new one comes: the one moment with no file at the target.
        if (!row.exchanges) std::erase(seen, std::string("(none)"));
        EXPECT_EQ(seen, std::vector<std::string>());
        EXPECT_EQ(oldVersionAway, 0) << "steps with the old version neither at the target nor in the archive";
        EXPECT_EQ(Read(Full(row.name)), kTwentyBytes);
        EXPECT_EQ(ArchivedFiles() - archivedBefore, row.Archived() ? 1u : 0u);
        if (row.Archived()) {
            EXPECT_TRUE(ArchiveHolds(oldData)) << "the archive holds the old version";
        }
        // Nothing of either version is left beside the target or in the
        // service folder.
        EXPECT_FALSE(fs::exists(Partial(entry)));
        EXPECT_FALSE(fs::exists(entry->GetPartialFilePath(*fc_->GetShareContextShared(), ".!sync")));
        for (const auto& item : fs::directory_iterator(folder_))
            EXPECT_EQ(item.path().filename().string().find(".!sync"), std::string::npos) << item.path();
    }
}

// What a restart finds of a placement the process was killed in: before
// the move, a record that the disk does not show, so the file is fetched
// again; after it, a record put back only where the disk shows the placed
// file; once the file stands with its times, a record put back whatever the
// disk holds then, so that a deletion or an edit made while the agent was
// down is a change of the placed version. A file rewritten as it was placed
// is never recorded as done.
TEST_F(PostDownloadJobTest, APlacementIsRecordedAsDoneOnlyOnceTheFileStandsWithItsTimes) {
    const std::string journal = StartDatabase();
    ASSERT_FALSE(journal.empty());
    CoreLockGuard lock;
    struct Row {
        const char* name;
        bool replaces;   // an old version at the target goes
        bool rewritten;  // somebody rewrites the file the moment it is placed
    };
    const Row rows[] = {{"new.bin", false, false}, {"replaced.bin", true, false}, {"rewritten.bin", false, true}};
    struct Seen {
        AppliedJournal::Expect::Kind kind = AppliedJournal::Expect::kAbsent;
        bool holds = false;
        ByteVector row;
    };
    const auto latest = [&](const std::string& path) {
        Seen seen;
        for (const AppliedJournal::Record& record : AppliedJournal::ReadAll(journal)) {
            if (record.path != path) continue;
            seen.kind = record.expect.kind;
            seen.holds = record.expect.HoldsNow();
            seen.row = record.row;
        }
        return seen;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Without a trade the old version steps aside and the rename runs.
        fc_->bridge->exchanges = !row.replaces;
        SyncFileEntry* entry =
            Download(row.name, kTwentyBytes, kTwentyBytes.size(), row.replaces ? "old version" : std::string());
        Seen beforeMove;
        Seen afterMove;
        fc_->bridge->beforeRename = [&] { beforeMove = latest(row.name); };
        fc_->bridge->afterRename = [&](const std::string& to) {
            if (fs::path(to).filename() != row.name) return;
            afterMove = latest(row.name);
            if (row.rewritten) Write(to, "rewritten at once, 20");
        };
        FixSuffixOnFileJob job(fc_.get(), entry, 0, false);
        ASSERT_EQ(job.GetNextState(fc_.get()), EntryJobState::PerformDisk);
        EXPECT_TRUE(job.Perform(fc_.get()));
        const Seen placed = latest(row.name);
        EXPECT_TRUE(job.Complete(fc_.get()));
        fc_->bridge->beforeRename = nullptr;
        fc_->bridge->afterRename = nullptr;
        fc_->bridge->exchanges = true;
        ASSERT_TRUE(job.Succeeded()) << ::testing::PrintToString(capture_.Take());

        EXPECT_EQ(beforeMove.kind, AppliedJournal::Expect::kFile);
        EXPECT_FALSE(beforeMove.holds) << "killed before the move, the file is taken for placed";
        EXPECT_EQ(afterMove.kind, AppliedJournal::Expect::kFile) << "recorded as done before its times were checked";
        if (row.rewritten) {
            EXPECT_EQ(placed.kind, AppliedJournal::Expect::kFile);
            EXPECT_FALSE(placed.holds) << "a rewritten file is taken for the placed one";
        } else {
            EXPECT_EQ(placed.kind, AppliedJournal::Expect::kSeen);
            EXPECT_EQ(placed.row, beforeMove.row) << "the done record holds another row than the placement's";
        }
    }
}

// An archive that refuses the old version fails the placement: the user's
// version stays at the target and the download is asked for again.
TEST_F(PostDownloadJobTest, ARefusedArchiveMoveKeepsTheOldVersionAndFailsThePlacement) {
    CoreLockGuard lock;
    SyncTrashFolder* trash = fc_->GetTrashFolder();
    ASSERT_NE(trash, nullptr);
    trash->SetEnabled(true);
    const std::string archive = folder_ + "/.sync/Archive";
    fs::create_directories(archive);
    enum class Kind { kPieces, kDirect, kDirectWithSuffix };
    struct Row {
        const char* name;
        Kind kind;
        bool exchanges;
    };
    const Row rows[] = {{"pieces.bin", Kind::kPieces, true},        {"pieces-no-trade.bin", Kind::kPieces, false},
                        {"direct.bin", Kind::kDirect, true},        {"suffix.bin", Kind::kDirectWithSuffix, true},
                        {"suffix-no-trade.bin", Kind::kDirectWithSuffix, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fc_->bridge->exchanges = row.exchanges;
        const std::string oldData = std::string("the user's version of ") + row.name;
        SyncFileEntry* entry = Download(row.name, kTwentyBytes, kTwentyBytes.size(), oldData);
        std::unique_ptr<FixSuffixOnFileJob> job;
        if (row.kind == Kind::kPieces) {
            job = std::make_unique<FixSuffixOnFileJob>(fc_.get(), entry, 0, false);
        } else {
            fs::remove(Partial(entry));
            std::unique_ptr<DirectPostDownloadJob> direct;
            if (row.kind == Kind::kDirect) direct = std::make_unique<DirectPostDownloadJob>(fc_.get(), entry);
            else direct = std::make_unique<DirectPostDownloadWithSuffixJob>(fc_.get(), entry);
            direct->AttachTorrent(std::make_shared<Torrent>("", true, kTwentyBytes));
            job = std::move(direct);
        }
        if (!testsupport::SetImmutable(archive, true)) GTEST_SKIP() << "immutable flag not available here";
        Run(*job);
        ASSERT_TRUE(testsupport::SetImmutable(archive, false));
        fc_->bridge->exchanges = true;
        EXPECT_FALSE(job->Succeeded()) << ::testing::PrintToString(capture_.Take());
        EXPECT_EQ(Read(Full(row.name)), oldData);
        EXPECT_FALSE(ArchiveHolds(oldData));
    }
}

}  // namespace post_download_job_test
