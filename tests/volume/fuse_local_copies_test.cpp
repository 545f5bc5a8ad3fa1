// The on-demand volume's local copies with the recording driver, the real
// core thread and a real disk pool: what becomes of requests that wait for
// downloads (resumed, retried, aborted, cancelled, blocked for a moment),
// setattr sent through the operation table among them, what the kernel is told when peers change entries, and when local copies
// are freed. The core's steady clock is the test's, so that time-outs pass
// without sleeping.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/status/ErrorHandler.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/NullErrorHandler.h"
#include "core/RunningCoreFixture.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/peers/SyncPeer.h"
#include "core/status/TransferError.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "crypto/FolderKey.h"
#include "fs/DiskIO.h"
#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "volume/FUSEVolume.h"
#include "volume/FuseDriver.h"
#include "volume/FuseRequest.h"
#include "volume/FuseTestDriver.h"
#include "volume/FuseTestFolder.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/FileInfo.h"
#include "logging/LogTestLines.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "core/transfer/BaseTransfer.h"
#include "util/bencode/bencoding.h"
#include "util/posix/ChildProcess.h"
#include "util/time/CoreClock.h"

namespace fuse_local_copies_test {

using fusetest::FuseTestDriver;

// The folder's peers and whether it has priority peers, as the test sets
// them; core thread.
class PeersListener final : public FilesControllerListenerStub {
public:
    const PeerList& GetPeers() const override { return peers; }
    bool HasPriorityPeers() override { return priorityPeers; }
    PeerList peers;
    bool priorityPeers = false;
};

// A request that waits for entries and answers success once they are there.
class WaitingRequest final : public FuseRequest {
public:
    using FuseRequest::FuseRequest;
    const char* GetName() const override { return "open"; }
    State ResumeAfterWait() override { return ReplyError(0); }
};

std::atomic<int64_t> g_steady{100000};
int64_t TestSteady() { return g_steady.load(); }

class FuseLocalCopiesTest : public RunningCoreFixture<SyncFilesController> {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        g_steady = 100000;
        SyncMessageThread::SetSteadyClockForTesting(&TestSteady);
        FUSEVolume::SetSystemCallsForTesting(&fusetest::kFailingCalls);
        std::ofstream(device_.path() + "/fuse").put('d');
        FUSEVolume::SetDevicePathForTesting(device_.path() + "/fuse");
        StartCore();
        Mount();
    }
    void TearDown() override {
        driver_.EndLoop();
        if (volume_)
            testsupport::WaitUntil([&] { return volume_->GetState() == FUSEVolume::STOPPED; }, std::chrono::seconds(30));
        StopCore();
        volume_.reset();
        FuseVolume::SetMaker({});
        FUSEVolume::SetDevicePathForTesting("");
        FUSEVolume::SetSystemCallsForTesting(nullptr);
        SyncMessageThread::SetSteadyClockForTesting(nullptr);
        MessageThreadFixture::TearDown();
    }

    template <class F>
    void OnCore(F fn) {
        SyncMessageThread::Get().RunAsync<void>(std::function<void()>(fn)).get();
    }

    void Mount() {
        FuseVolume::SetMaker([this](SyncFilesController* fc, const std::string& path, std::weak_ptr<ErrorHandler> e) {
            volume_ = std::make_shared<FUSEVolume>(fc, path, std::move(e));
            return volume_;
        });
        settings_ = NewSettings();
        // Only the test's ticks abort, and no folder-size scan walks the
        // storage folder meanwhile.
        settings_->Set<int>(tsid::fs_fuse_no_peers_timeout, 0);
        settings_->Set<int>(tsid::fs_update_disk_stat_interval, 0x7FFFFFFF);
        ctx_ = std::make_shared<ShareContext>();
        ctx_->SetKeyAndSettings(testsupport::TestFolderKey(9, testsupport::CountingPeer(1)), settings_);
        auto fc = std::make_shared<fusetest::SelectiveController>(settings_, ctx_);
        OnCore([&] {
            fc->PrepareStorage(storage_.path(), diskIo_);
            fc->SetListener(&listener_);
            fc->StartOnDemand(base_.path() + "/mnt", errors_);
        });
        controllers_.push_back(fc);
        fc_ = fc.get();
        ASSERT_TRUE(volume_);
        ASSERT_TRUE(testsupport::WaitUntil([&] { return volume_->GetState() == FUSEVolume::MOUNTED; },
                                           std::chrono::seconds(30)));
        ASSERT_TRUE(driver_.WaitForLoops(1));
    }

    // A tree entry: a placeholder (not selected, nothing on disk) unless
    // local, which also writes the file.
    SyncFileEntry* Add(const std::string& path, FileType type, uint64_t size, bool local) {
        SyncFileEntry* added = nullptr;
        OnCore([&] {
            const PathVectorT<std::string> vector(path, '/');
            std::unique_ptr<SyncFileEntry> e;
            if (type == FT_FILE && size != 0)
                e = std::make_unique<SyncFileEntry>(*ctx_, vector, ByteVector(std::string(20, 'h')), 1, size, type);
            else
                e = std::make_unique<SyncFileEntry>(*ctx_, vector, type);
            e->SetMTime(1000);
            e->SetSelected(local);
            if (local) e->SetExists(true, 0, *ctx_);
            added = fc_->InsertEntry(*e);
        });
        if (local && type == FT_FILE) std::ofstream(storage_.path() + "/" + path) << std::string(size, 'x');
        if (local && type == FT_DIRECTORY) std::filesystem::create_directories(storage_.path() + "/" + path);
        return added;
    }

    // A request parked until the entries are downloaded; its handle.
    fuse_req_t Wait(const std::vector<SyncFileEntry*>& entries) {
        fuse_req_t req = driver_.NewRequest();
        OnCore([&] {
            auto request = std::make_unique<WaitingRequest>(volume_.get(), req);
            for (SyncFileEntry* e : entries) request->WaitForDownload(e);
            volume_->AddWaitingRequest(std::move(request));
        });
        return req;
    }
    std::vector<std::string> Answers(fuse_req_t req) {
        OnCore([] {});
        return driver_.AnswersTo(req);
    }
    void Tick() {
        OnCore([&] { fc_->GetStrategy()->OnTimer(); });
    }
    size_t CountLines(const std::string& text) {
        size_t n = 0;
        for (const std::string& line : TakeNewLogTexts()) n += line.find(text) != std::string::npos;
        return n;
    }
    uint64_t Lookup(const std::string& name, uint64_t parent = 1) {
        const fuse_lowlevel_ops ops = driver_.Ops();
        fuse_req_t req = driver_.NewRequest();
        EXPECT_TRUE(driver_.RunOnLoop([&] { ops.lookup(req, parent, name.c_str()); }));
        EXPECT_TRUE(testsupport::WaitUntil([&] { return !driver_.AnswersTo(req).empty(); }, std::chrono::seconds(30)));
        const std::vector<std::string> answers = driver_.AnswersTo(req);
        if (answers.size() != 1 || answers[0].rfind("reply_entry:", 0) != 0) return 0;
        return std::stoull(answers[0].substr(12));
    }
    // A setattr as the kernel sends it, through the operation table on the
    // loop thread; its handle.
    fuse_req_t SetAttr(uint64_t ino, struct stat values, int toSet) {
        const fuse_lowlevel_ops ops = driver_.Ops();
        fuse_req_t req = driver_.NewRequest();
        EXPECT_TRUE(driver_.RunOnLoop([&] { ops.setattr(req, ino, &values, toSet, nullptr); }));
        return req;
    }
    std::vector<FuseVolume::PendingRequest> Pending() {
        std::vector<FuseVolume::PendingRequest> result;
        OnCore([&] { result = volume_->GetPendingRequests(); });
        return result;
    }
    // Every live request answered and gone.
    bool Settled() {
        return testsupport::WaitUntil([&] { return volume_->HasNoActiveRequests(); }, std::chrono::seconds(30));
    }
    // Waits (bounded) until the request is parked or answered.
    bool ParkedOrAnswered(fuse_req_t req) {
        return testsupport::WaitUntil([&] { return !Pending().empty() || !driver_.AnswersTo(req).empty(); },
                                      std::chrono::seconds(30));
    }
    bool IsSelected(SyncFileEntry* e) {
        bool selected = false;
        OnCore([&] { selected = e->IsSelected(); });
        return selected;
    }
    bool HasPendingDiskOperation(SyncFileEntry* e) {
        bool pending = false;
        OnCore([&] { pending = e->HasFlag(SyncFileEntry::pendingDiskOperation); });
        return pending;
    }
    // Cancels e's download once the selection's file-entry job is over, as
    // the user would while it runs; false when the selection never came.
    bool CancelOnceSelected(SyncFileEntry* e) {
        if (!testsupport::WaitUntil([&] { return IsSelected(e) && !HasPendingDiskOperation(e); },
                                    std::chrono::seconds(30)))
            return false;
        OnCore([&] { fc_->GetStrategy()->StopDownloadingEntry(e); });
        return true;
    }

    // The notifications the driver received, waited for (bounded) until
    // there are count of them.
    std::vector<std::string> Notices(size_t count) {
        auto notices = [&] {
            std::vector<std::string> out;
            for (const std::string& e : driver_.Events())
                if (e.rfind("inval_", 0) == 0 || e.rfind("delete:", 0) == 0) out.push_back(e);
            return out;
        };
        testsupport::WaitUntil([&] { return notices().size() >= count; }, std::chrono::seconds(30));
        return notices();
    }


    testsupport::TempDir base_{"qfuselocal"};
    testsupport::TempDir device_{"qfuselocaldev"};
    testsupport::TempDir storage_{"qfuselocalstore"};
    std::shared_ptr<NullErrorHandler> errors_ = std::make_shared<NullErrorHandler>();
    PeersListener listener_;
    FuseTestDriver driver_;
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<ShareContext> ctx_;
    std::shared_ptr<FUSEVolume> volume_;
    SyncFilesController* fc_ = nullptr;
};

const std::vector<std::string> kWaiting = {};
const std::vector<std::string> kDone = {"reply_err:0"};
const std::vector<std::string> kTimedOut = {"reply_err:" + std::to_string(ETIMEDOUT)};
const std::vector<std::string> kCancelled = {"reply_err:" + std::to_string(ECANCELED)};

TEST_F(FuseLocalCopiesTest, FailedDownloadsAbortWaitersOfAFolderAtOnceAndOfAFileAtTheThirdFailure) {
    SyncFileEntry* d = Add("d", FT_DIRECTORY, 0, false);
    SyncFileEntry* inside = Add("d/a", FT_FILE, 5, false);
    SyncFileEntry* other = Add("b", FT_FILE, 5, false);
    fuse_req_t underFolder = Wait({inside});
    fuse_req_t onFile = Wait({other});
    TakeNewLogTexts();
    OnCore([&] { volume_->OnEntryDownloadFailed(d); });
    EXPECT_EQ(Answers(underFolder), kTimedOut);
    EXPECT_EQ(Answers(onFile), kWaiting);
    if (IsLogMaskEnabled(LOG_FILES)) {
        EXPECT_EQ(CountLines("aborting pending request for \"d/a\", download failed"), 1u);
    }
    // Two failures with the default of three keep it waiting.
    for (int failure = 1; failure <= 2; ++failure) {
        OnCore([&] { volume_->OnEntryDownloadFailed(other); });
        EXPECT_EQ(Answers(onFile), kWaiting) << failure;
    }
    OnCore([&] { volume_->OnEntryDownloadFailed(other); });
    EXPECT_EQ(Answers(onFile), kTimedOut);
    bool selected = true;
    OnCore([&] { selected = other->IsSelected() || inside->IsSelected(); });
    EXPECT_FALSE(selected);
}

TEST_F(FuseLocalCopiesTest, ADownloadResumesItsWaitersOnceEveryEntryIsThere) {
    SyncFileEntry* a = Add("a", FT_FILE, 5, false);
    SyncFileEntry* b = Add("b", FT_FILE, 5, false);
    fuse_req_t both = Wait({a, b});
    fuse_req_t onlyA = Wait({a});
    OnCore([&] { volume_->OnEntryDownloaded(a); });
    EXPECT_EQ(Answers(onlyA), kDone);
    EXPECT_EQ(Answers(both), kWaiting);
    // Through the strategy's hook, as the folder reports it.
    OnCore([&] { fc_->GetStrategy()->OnLocalEntryApplied(b); });
    EXPECT_EQ(Answers(both), kDone);
    EXPECT_TRUE(volume_->HasNoActiveRequests());
}

// An entry a peer changes or deletes while requests wait for it: they are
// answered ECANCELED, and the old record is only compared, never read.
TEST_F(FuseLocalCopiesTest, AnEntryReplacedOrDeletedByAPeerCancelsItsWaiters) {
    struct Row {
        const char* what;
        bool deleted;
    } rows[] = {{"changed", false}, {"deleted", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string name = std::string("f-") + row.what;
        SyncFileEntry* e = Add(name, FT_FILE, 5, false);
        SyncFileEntry* untouched = Add(name + "-other", FT_FILE, 5, false);
        fuse_req_t waiter = Wait({e});
        fuse_req_t bystander = Wait({untouched});
        OnCore([&] {
            SyncFileEntry remote(*ctx_, PathVectorT<std::string>(name, '/'), ByteVector(std::string(20, 'n')), 1, 9,
                                 FT_FILE);
            if (row.deleted) remote.MarkDeletedLocally(*ctx_);
            fc_->GetStrategy()->OnGotFileFromRemote(e, &remote);
        });
        EXPECT_EQ(Answers(waiter), kCancelled);
        EXPECT_EQ(Answers(bystander), kWaiting);
        OnCore([&] { volume_->OnEntryDownloaded(untouched); });
        EXPECT_EQ(Answers(bystander), kDone);
    }
}

TEST_F(FuseLocalCopiesTest, ACancelledDownloadTimesOutItsWaitersAndIsBlockedForTwoSeconds) {
    SyncFileEntry* a = Add("a", FT_FILE, 5, false);
    SyncFileEntry* b = Add("b", FT_FILE, 5, false);
    SyncFileEntry* c = Add("c", FT_FILE, 5, false);
    fuse_req_t ab = Wait({a, b});
    fuse_req_t onlyC = Wait({c});
    std::vector<FileEntryWeakPtr> named;
    OnCore([&] { named = volume_->OnDownloadCancelled(b); });
    EXPECT_EQ(Answers(ab), kTimedOut);
    EXPECT_EQ(Answers(onlyC), kWaiting);
    ASSERT_EQ(named.size(), 2u);
    EXPECT_TRUE(named[0] == a);
    EXPECT_TRUE(named[1] == b);
    auto blocked = [&](SyncFileEntry* e) {
        bool answer = false;
        OnCore([&] { answer = volume_->IsDownloadBlocked(0, e); });
        return answer;
    };
    EXPECT_TRUE(blocked(a));
    EXPECT_TRUE(blocked(b));
    EXPECT_FALSE(blocked(c));
    g_steady += 1;
    Tick();
    EXPECT_TRUE(blocked(a));
    g_steady += 1;
    Tick();
    EXPECT_FALSE(blocked(a));
    EXPECT_FALSE(blocked(b));
    // The strategy's cancel goes through the volume as well.
    OnCore([&] { fc_->GetStrategy()->StopDownloadingEntry(c); });
    EXPECT_EQ(Answers(onlyC), kTimedOut);
    EXPECT_TRUE(blocked(c));
}

TEST_F(FuseLocalCopiesTest, PeersChangesReachTheKernelForNamesItKnows) {
    SyncFileEntry* d = Add("d", FT_DIRECTORY, 0, true);
    SyncFileEntry* f = Add("d/f", FT_FILE, 5, true);
    SyncFileEntry* g = Add("d/g", FT_FILE, 5, true);
    const uint64_t dIno = Lookup("d");
    ASSERT_NE(dIno, 0u);
    const uint64_t fIno = Lookup("f", dIno);
    const uint64_t gIno = Lookup("g", dIno);
    ASSERT_NE(fIno, 0u);
    ASSERT_NE(gIno, 0u);
    (void)d;
    auto remote = [&](const std::string& path, bool deleted, std::function<void(SyncFileEntry*)> apply) {
        OnCore([&] {
            SyncFileEntry r(*ctx_, PathVectorT<std::string>(path, '/'), ByteVector(std::string(20, 'n')), 1, 9, FT_FILE);
            if (deleted) r.MarkDeletedLocally(*ctx_);
            apply(&r);
        });
    };
    const std::string d_ = std::to_string(dIno);
    // A change of a file with content on disk: the name and the cached data.
    remote("d/f", false, [&](SyncFileEntry* r) { fc_->GetStrategy()->OnGotFileFromRemote(f, r); });
    EXPECT_EQ(Notices(2), (std::vector<std::string>{"inval_entry:" + d_ + ":f",
                                                    "inval_inode:" + std::to_string(fIno) + ":0:0"}));
    // A delete: the name goes, and the data it had here.
    remote("d/g", true, [&](SyncFileEntry* r) { fc_->GetStrategy()->OnGotFileFromRemote(g, r); });
    std::vector<std::string> notices = Notices(4);
    ASSERT_EQ(notices.size(), 4u);
    EXPECT_EQ(notices[2], "delete:" + d_ + ":" + std::to_string(gIno) + ":g");
    EXPECT_EQ(notices[3], "inval_inode:" + std::to_string(gIno) + ":0:0");
    // A new name the kernel never looked up: the folder's attributes only.
    remote("d/new", false, [&](SyncFileEntry* r) { fc_->GetStrategy()->OnGotFileFromRemote(nullptr, r); });
    EXPECT_EQ(Notices(5).back(), "inval_inode:" + d_ + ":-1:0");
    // Below a folder without a node nothing is sent: the next notice,
    // behind it on the same pool thread, is the next one there.
    remote("x/y", false, [&](SyncFileEntry* r) { fc_->GetStrategy()->OnGotFileFromRemote(nullptr, r); });
    remote("new2", false, [&](SyncFileEntry* r) { fc_->GetStrategy()->OnGotFileFromRemote(nullptr, r); });
    notices = Notices(6);
    ASSERT_EQ(notices.size(), 6u);
    EXPECT_EQ(notices.back(), "inval_inode:1:-1:0");
}

TEST_F(FuseLocalCopiesTest, UnusedCopiesAreFreedByTimeoutOnlyWithATimeout) {
    SyncFileEntry* f = Add("f", FT_FILE, 5, true);
    const std::string path = storage_.path() + "/f";
    // Last read an hour ago.
    const timespec times[2] = {{CoreWallNow.load() - 3600, 0}, {UTIME_OMIT, UTIME_OMIT}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    auto check = [&] {
        OnCore([&] { fc_->GetStrategy()->FreeUpFileSpaceByTimeout(f, SyncFileInfo(path, 0u), false); });
    };
    settings_->Set<int>(tsid::transfer_job_unused_files_cleanup_timeout, 0);
    check();
    // Any job it queued would have run by the next core round.
    OnCore([] {});
    OnCore([] {});
    EXPECT_TRUE(std::filesystem::exists(path));
    settings_->Set<int>(tsid::transfer_job_unused_files_cleanup_timeout, 60);
    check();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !std::filesystem::exists(path); }, std::chrono::seconds(30)));
    bool dehydrated = false;
    bool selected = true;
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        OnCore([&] {
            SyncFileEntry* e = fc_->FindEntryByRelativePath("f");
            dehydrated = e != nullptr && e->IsDehydrated();
            selected = e != nullptr && e->IsSelected();
        });
        return dehydrated;
    }, std::chrono::seconds(30)));
    EXPECT_FALSE(selected);
}

TEST_F(FuseLocalCopiesTest, ADeselectedLocalCopyGoesToTheTrashUnlessItIsTooLarge) {
    OnCore([&] { fc_->GetStrategy()->CreateTrashFolder(); });
    struct Row {
        const char* name;
        int limitMiB;
        bool moved;
        int32_t status;
    } rows[] = {
        // Without the folder's service folder there is no trash to take it:
        // the copy stays and the entry says why.
        {"unmovable", 1000, false, 16},
        {"small", 1000, true, 0},
        {"large", 0, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.status == 0) std::filesystem::create_directories(storage_.path() + "/.sync");
        settings_->Set<int>(tsid::max_file_size_for_versioning, row.limitMiB);
        SyncFileEntry* e = Add(row.name, FT_FILE, 5, true);
        const std::string path = storage_.path() + "/" + row.name;
        int32_t code = -1;
        OnCore([&] {
            e->SetSelected(false);
            FileID id;
            const SyncFileInfo info(path, 0u);
            code = static_cast<int32_t>(volume_->ApplyEntryState(e, info, info, id).code);
        });
        EXPECT_EQ(code, row.status);
        EXPECT_EQ(std::filesystem::exists(path), !row.moved);
        // The trash holds the copy under its name.
        bool inTrash = false;
        for (const auto& item : std::filesystem::recursive_directory_iterator(storage_.path()))
            inTrash = inTrash || (item.path().filename() == row.name && item.path() != path);
        EXPECT_EQ(inTrash, row.moved);
    }
}

TEST_F(FuseLocalCopiesTest, TheFolderSizeIsScannedWhenDiskUsageChangedAndTheIntervalPassed) {
    std::filesystem::create_directories(storage_.path() + "/d");
    std::ofstream(storage_.path() + "/a") << "abc";
    std::ofstream(storage_.path() + "/d/b") << "abcde";
    auto stat = [&] {
        std::shared_ptr<const SharedScanState> state;
        OnCore([&] { state = volume_->GetFolderStat(); });
        return state;
    };
    // Not before the interval passed, however much changed.
    Tick();
    OnCore([] {});
    EXPECT_EQ(stat(), nullptr);
    settings_->Set<int>(tsid::fs_update_disk_stat_interval, 0);
    OnCore([&] { volume_->MarkDiskUsageChanged(); });
    Tick();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return stat() != nullptr; }, std::chrono::seconds(30)));
    const std::shared_ptr<const SharedScanState> state = stat();
    EXPECT_EQ(state->files.Get(), 2u);
    EXPECT_EQ(state->size.Get(), 8u);
}

TEST_F(FuseLocalCopiesTest, ASelectedFileFromAPeerBelowUnselectedFoldersPopulatesThemFirst) {
    SyncFileEntry* top = Add("p", FT_DIRECTORY, 0, false);
    SyncFileEntry* mid = Add("p/q", FT_DIRECTORY, 0, false);
    SyncFileEntry* file = Add("p/q/f", FT_FILE, 3, false);
    SyncFileEntry* other = Add("p/g", FT_FILE, 3, false);
    bool now = true;
    bool otherNow = true;
    OnCore([&] {
        file->SetSelected(true);
        other->SetPendingDiskOperation(true);
        now = fc_->GetStrategy()->ShouldPerformFileEntryJobForInsertedEntry(file, nullptr);
        otherNow = fc_->GetStrategy()->ShouldPerformFileEntryJobForInsertedEntry(other, nullptr);
    });
    // Not now: its folders are made first, top-most first, by their own jobs.
    EXPECT_FALSE(now);
    EXPECT_TRUE(IsSelected(top));
    EXPECT_TRUE(IsSelected(mid));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return std::filesystem::is_directory(storage_.path() + "/p/q"); },
                                       std::chrono::seconds(30)));
    // Not selected: nothing to do, and nothing pending any more.
    EXPECT_FALSE(otherNow);
    EXPECT_FALSE(HasPendingDiskOperation(other));
    EXPECT_FALSE(IsSelected(other));
}

TEST_F(FuseLocalCopiesTest, WithPriorityPeersALocalCopyStaysUntilAPeerHasIt) {
    listener_.priorityPeers = true;
    SyncFileEntry* f = Add("f", FT_FILE, 5, true);
    TakeNewLogTexts();
    bool freeable = true;
    bool postponed = false;
    for (int attempt = 0; attempt < 2; ++attempt)
        OnCore([&] { freeable = freeable && volume_->CanFreeUpFileSpace(f, false); });
    OnCore([&] { postponed = f->HasErrorStatus(0x80000001u); });
    EXPECT_FALSE(freeable);
    EXPECT_TRUE(postponed);
    if (IsLogMaskEnabled(LOG_FILES)) {
        EXPECT_EQ(CountLines("Will not free-up space for file \"f\", not uploaded to priority peers yet"), 1u);
    }
    // Forced, it may go all the same.
    OnCore([&] { freeable = volume_->CanFreeUpFileSpace(f, true); });
    EXPECT_TRUE(freeable);
    // A peer got it: the status goes and the copy with it.
    OnCore([&] {
        f->SetFlag(SyncFileEntry::hasRemoteCopy, true);
        fc_->GetStrategy()->OnEntryHasRemoteCopy(f);
        postponed = f->HasErrorStatus(0x80000001u);
        freeable = volume_->CanFreeUpFileSpace(f, false);
    });
    EXPECT_FALSE(postponed);
    EXPECT_TRUE(freeable);
    if (IsLogMaskEnabled(LOG_FILES)) {
        EXPECT_EQ(CountLines("File \"f\" now has remote copy, will free-up space"), 1u);
    }
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !std::filesystem::exists(storage_.path() + "/f"); },
                                       std::chrono::seconds(30)));
}

// Peers as a loaded state gives them: last seen at a second of the test's
// choosing, never connected.
std::shared_ptr<SyncPeer> PeerSeenAt(uint8_t first, int64_t lastSeen) {
    BencodedDict record;
    const PeerID id = testsupport::CountingPeer(first);
    record.InsertString("id", reinterpret_cast<const char*>(id.bytes.data()), PeerID::kSize);
    record.InsertInt64("last_seen", lastSeen);
    return SyncPeer::LoadState(nullptr, record, nullptr);
}

TEST_F(FuseLocalCopiesTest, WithoutPeersSeenLatelyAWaiterIsAbortedAndWithTheSettingOffOnlyTheRequestTimeout) {
    SyncFileEntry* a = Add("a", FT_FILE, 5, false);
    const int64_t now = CoreWallNow.load();
    struct Row {
        const char* what;
        int noPeersTimeout;
        std::vector<std::shared_ptr<SyncPeer>> peers;
        std::vector<std::string> afterTick;
    } rows[] = {
        {"a peer seen 5 s ago", 10, {PeerSeenAt(2, now - 5)}, kWaiting},
        {"the only peer seen 11 s ago", 10, {PeerSeenAt(3, now - 11)}, kTimedOut},
        {"no peers at all", 10, {}, kTimedOut},
        {"no peers, the setting off", 0, {}, kWaiting},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        settings_->Set<int>(tsid::fs_fuse_no_peers_timeout, row.noPeersTimeout);
        OnCore([&] { listener_.peers = row.peers; });
        fuse_req_t req = Wait({a});
        TakeNewLogTexts();
        Tick();
        EXPECT_EQ(Answers(req), row.afterTick);
        if (row.afterTick == kTimedOut && IsLogMaskEnabled(LOG_FILES)) {
            EXPECT_EQ(CountLines("], no online peers"), 1u);
        }
        if (row.afterTick == kWaiting) {
            // The request's own time-out ends it: 420 s by default.
            g_steady += 419;
            Tick();
            EXPECT_EQ(Answers(req), kWaiting);
            g_steady += 1;
            Tick();
            EXPECT_EQ(Answers(req), kTimedOut);
        }
    }
    OnCore([&] { listener_.peers.clear(); });
}

// ---- setattr on placeholders: the request parks for the download the
// volume asks for, and the download's end decides its answer.

// The content arrives: the change is made on disk and answered under the
// node's number, once.
TEST_F(FuseLocalCopiesTest, ASetattrOnAPlaceholderSelectsItAndChangesTheFileOnceItIsDownloaded) {
    struct Row {
        const char* name;
        int toSet;
        struct stat values;
        std::function<void(const struct stat&)> onDisk;
    };
    struct stat chmodValues = {};
    chmodValues.st_mode = 0100600;
    struct stat truncateValues = {};
    truncateValues.st_size = 2;
    const std::vector<Row> rows = {
        {"chmod", FUSE_SET_ATTR_MODE, chmodValues,
         [](const struct stat& st) { EXPECT_EQ(st.st_mode & 07777, 0600u); }},
        {"truncate", FUSE_SET_ATTR_SIZE, truncateValues, [](const struct stat& st) { EXPECT_EQ(st.st_size, 2); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string folder = std::string("d-") + row.name;
        SyncFileEntry* d = Add(folder, FT_DIRECTORY, 0, false);
        SyncFileEntry* f = Add(folder + "/f", FT_FILE, 5, false);
        const uint64_t dIno = Lookup(folder);
        ASSERT_NE(dIno, 0u);
        const uint64_t fIno = Lookup("f", dIno);
        ASSERT_NE(fIno, 0u);
        TakeNewLogTexts();
        fuse_req_t req = SetAttr(fIno, row.values, row.toSet);
        ASSERT_TRUE(ParkedOrAnswered(req));
        EXPECT_EQ(Answers(req), kWaiting);
        const std::vector<FuseVolume::PendingRequest> parked = Pending();
        ASSERT_EQ(parked.size(), 1u);
        EXPECT_EQ(parked[0].operation, "setattr");
        ASSERT_EQ(parked[0].waitsFor.size(), 1u);
        EXPECT_TRUE(parked[0].waitsFor[0] == f);
        // The selection job selects the file and the folder above it, and
        // their file-entry jobs run: the folder is made on disk.
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] {
                return IsSelected(d) && IsSelected(f) && !HasPendingDiskOperation(d) &&
                       !HasPendingDiskOperation(f) && std::filesystem::is_directory(storage_.path() + "/" + folder);
            },
            std::chrono::seconds(30)));
        if (IsLogMaskEnabled(LOG_FILES)) {
            const std::vector<std::string> lines = TakeNewLogTexts();
            for (const std::string& path : {folder, folder + "/f"}) {
                const std::string line = "Entry \"" + path + "\" is now selected for download";
                EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string& l) { return l.find(line) != std::string::npos; }),
                          1)
                    << path;
            }
        }
        EXPECT_EQ(Answers(req), kWaiting);

        // The download puts the content in place and the folder reports it.
        const std::string path = storage_.path() + "/" + folder + "/f";
        std::ofstream(path) << "hello";
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        OnCore([&] {
            f->SetExists(true, 0, *ctx_);
            fc_->GetStrategy()->OnLocalEntryApplied(f);
        });
        ASSERT_TRUE(Settled());
        EXPECT_EQ(driver_.AnswersTo(req), std::vector<std::string>{"reply_attr:" + std::to_string(fIno)});
        row.onDisk(testsupport::Lstat(path));
        EXPECT_TRUE(Pending().empty());
    }
}

// Deselected while it waits: ETIMEDOUT, and for two seconds the file is
// refused at once; after that a setattr waits again.
TEST_F(FuseLocalCopiesTest, ASetattrWhoseDownloadIsCancelledTimesOutAndTheFileIsRefusedForTwoSeconds) {
    SyncFileEntry* f = Add("f", FT_FILE, 5, false);
    const uint64_t ino = Lookup("f");
    ASSERT_NE(ino, 0u);
    struct stat values = {};
    values.st_size = 2;
    fuse_req_t first = SetAttr(ino, values, FUSE_SET_ATTR_SIZE);
    ASSERT_TRUE(ParkedOrAnswered(first));
    ASSERT_EQ(Pending().size(), 1u);
    // Cancelled while the download runs: the selection's file-entry job is
    // over.
    ASSERT_TRUE(CancelOnceSelected(f));
    ASSERT_TRUE(Settled());
    EXPECT_EQ(driver_.AnswersTo(first), kTimedOut);
    // The folder's cancel deselects it.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !IsSelected(f); }, std::chrono::seconds(30)));

    g_steady += 1;
    Tick();
    fuse_req_t second = SetAttr(ino, values, FUSE_SET_ATTR_SIZE);
    ASSERT_TRUE(ParkedOrAnswered(second));
    ASSERT_TRUE(Settled());
    EXPECT_EQ(driver_.AnswersTo(second), std::vector<std::string>{"reply_err:" + std::to_string(EACCES)});
    EXPECT_TRUE(Pending().empty());

    g_steady += 1;
    Tick();
    fuse_req_t third = SetAttr(ino, values, FUSE_SET_ATTR_SIZE);
    ASSERT_TRUE(ParkedOrAnswered(third));
    EXPECT_EQ(Answers(third), kWaiting);
    EXPECT_EQ(Pending().size(), 1u);
    // Ends it before the volume goes, once the selection's file-entry job
    // is over.
    ASSERT_TRUE(CancelOnceSelected(f));
    ASSERT_TRUE(Settled());
    EXPECT_EQ(driver_.AnswersTo(third), kTimedOut);
    EXPECT_FALSE(std::filesystem::exists(storage_.path() + "/f"));
}

// A read of a file opened without its content: once its download is
// cancelled, the kernel's retry is refused for the same two seconds and does
// not ask for the download again.
TEST_F(FuseLocalCopiesTest, AReadWhoseDownloadIsCancelledIsRefusedForTwoSecondsWithoutADownload) {
    SyncFileEntry* f = Add("f", FT_FILE, 5, false);
    const uint64_t ino = Lookup("f");
    ASSERT_NE(ino, 0u);
    const fuse_lowlevel_ops ops = driver_.Ops();
    fuse_file_info fi = {};
    fi.flags = O_RDONLY;
    fuse_req_t open = driver_.NewRequest();
    ASSERT_TRUE(driver_.RunOnLoop([&] { ops.open(open, ino, &fi); }));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !driver_.AnswersTo(open).empty(); }, std::chrono::seconds(30)));
    const std::vector<std::string> opened = driver_.AnswersTo(open);
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_EQ(opened[0].rfind("reply_open:", 0), 0u) << opened[0];
    fi.fh = std::stoull(opened[0].substr(11));
    const auto read = [&] {
        fuse_req_t req = driver_.NewRequest();
        EXPECT_TRUE(driver_.RunOnLoop([&] { ops.read(req, ino, 5, 0, &fi); }));
        EXPECT_TRUE(ParkedOrAnswered(req));
        return req;
    };

    fuse_req_t first = read();
    ASSERT_TRUE(CancelOnceSelected(f));
    ASSERT_TRUE(Settled());
    EXPECT_EQ(driver_.AnswersTo(first), kTimedOut);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !IsSelected(f); }, std::chrono::seconds(30)));

    fuse_req_t retry = read();
    EXPECT_EQ(Answers(retry), std::vector<std::string>{"reply_err:" + std::to_string(EACCES)});
    ASSERT_TRUE(Settled());
    EXPECT_TRUE(Pending().empty());
    EXPECT_FALSE(IsSelected(f)) << "the refused read asked for the download again";

    g_steady += 2;
    Tick();
    fuse_req_t later = read();
    EXPECT_EQ(Answers(later), kWaiting);
    ASSERT_TRUE(CancelOnceSelected(f));
    ASSERT_TRUE(Settled());
    EXPECT_EQ(driver_.AnswersTo(later), kTimedOut);
    fuse_req_t release = driver_.NewRequest();
    ASSERT_TRUE(driver_.RunOnLoop([&] { ops.release(release, ino, &fi); }));
    ASSERT_TRUE(Settled());
}

// Three failed attempts: ETIMEDOUT, and the file is no longer selected.
TEST_F(FuseLocalCopiesTest, ASetattrWhoseDownloadFailsThreeTimesTimesOutAndTheFileIsDeselected) {
    SyncFileEntry* f = Add("f", FT_FILE, 5, false);
    const uint64_t ino = Lookup("f");
    ASSERT_NE(ino, 0u);
    struct stat values = {};
    values.st_mode = 0100600;
    fuse_req_t req = SetAttr(ino, values, FUSE_SET_ATTR_MODE);
    ASSERT_TRUE(ParkedOrAnswered(req));
    ASSERT_EQ(Pending().size(), 1u);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return IsSelected(f) && !HasPendingDiskOperation(f); },
                                       std::chrono::seconds(30)));
    for (int failure = 1; failure <= 2; ++failure) {
        OnCore([&] { fc_->GetStrategy()->OnEntryDownloadFailed(f); });
        EXPECT_EQ(Answers(req), kWaiting) << failure;
        EXPECT_TRUE(IsSelected(f)) << failure;
    }
    OnCore([&] { fc_->GetStrategy()->OnEntryDownloadFailed(f); });
    ASSERT_TRUE(Settled());
    EXPECT_EQ(driver_.AnswersTo(req), kTimedOut);
    EXPECT_FALSE(IsSelected(f));
    EXPECT_TRUE(Pending().empty());
}

}  // namespace fuse_local_copies_test
