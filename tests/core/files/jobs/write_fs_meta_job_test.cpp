// Writing a file's metadata to its stored object: the time the write gave
// the object is recorded (reported, unchanged, or read back from the file),
// and a write or read-back that failed on a missing file or a changed
// object has the file checked again; local storage does not support it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "core/files/folder/BaseEntryJob.h"
#include "core/base/CoreLock.h"
#include "core/RealFolderFixture.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/jobs/WriteFSMetaJob.h"
#include "errors/ErrorInfo.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/FileEntryExtra.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/Handle.h"
#include "fs/util/osfile/PosixHandle.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"

namespace write_fs_meta_job_test {

// An object store on a local folder whose metadata writes answer as set.
class ObjectStore final : public FSBridgeImpl {
public:
    ObjectStore() : FSBridgeImpl("", FSBridgeParams()) {}
    bool SupportsFSMeta() const override { return true; }
    bool FSMetaWriteChangesMTime() const override { return true; }
    // Only files get the scripted handle; other types keep the local one. The handle holds a plain
    // pointer to this store, so the store must outlive it.
    std::shared_ptr<SyncHandle> OpenHandle(const std::string& path, FileType type) const override {
        if (type != FT_FILE) return FSBridgeImpl::OpenHandle(path, type);
        return std::make_shared<Object>(path, this);
    }

    // Returned as it is by every metadata write on this store, so a test sets it before the job
    // reaches its disk step.
    WriteFSMetaResult answer;
    ErrorInfo failure;
    // Mutable because handles come from a const method and reach the store through a const
    // pointer.
    mutable std::vector<uint64_t> times;

private:
    class Object final : public FileHandle {
    public:
        Object(const std::string& path, const ObjectStore* store) : FileHandle(path), store_(store) {}
        // Notes the time it was given even when the write is to fail, so tests can count attempts.
        // The failure is copied out only for an unsuccessful answer and when the caller passed a
        // place for it.
        WriteFSMetaResult WriteFSMeta(const FSMeta&, uint64_t, uint64_t mtime, ErrorInfo* out) override {
            store_->times.push_back(mtime);
            if (!store_->answer.success && out != nullptr) *out = store_->failure;
            return store_->answer;
        }

    private:
        const ObjectStore* store_;
    };
};

// Notes the paths posted for another look.
class MetaController final : public SyncFilesController {
public:
    using SyncFilesController::SyncFilesController;
    // The path is only noted and no check follows, so a recheck shows as an entry in this list.
    void PostPathChange(const std::string& fullPath, bool /*fromFsEvent*/) override { posted.push_back(fullPath); }
    std::vector<std::string> posted;
};

struct MetaFolder {
    testsupport::TempDir dir{"qfsmeta"};
    std::shared_ptr<TransferSettings> settings = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<ShareContext> ctx = std::make_shared<ShareContext>();
    std::shared_ptr<MetaController> fc;

    // The bridge decides whether metadata writes work at all: tests pass an ObjectStore with a set
    // answer, or a plain FSBridgeImpl for local storage.
    explicit MetaFolder(std::shared_ptr<FSBridgeImplBase> bridge) {
        RegisterTransferSettings(*settings);
        ctx->SetKeyAndSettings(testsupport::TestFolderKey(7, testsupport::CountingPeer(1)), settings);
        fc = std::make_shared<MetaController>(settings, ctx);
        fc->SetPath(dir.path());
        // After SetPath, which installs the local bridge.
        ctx->bridge = std::move(bridge);
        fc->CreateTrees();
        const std::string& root = dir.path();
        FileEntryExtra(&fc->GetTree()->Root()).Set(0, root.data(), root.size(), root.size() + 1);
        fc->GetTree()->ActivateChangeList();
    }
    // Adds the entry to the tree but writes no file, so a test can choose what the disk holds. The
    // time 1000 is the one that the job should hand to the write.
    SyncFileEntry* AddFile(const std::string& name) {
        SyncFileEntry built(*ctx, PathVectorT<std::string>(name, '/'), ByteVector(std::string(20, 'h')), 1, 7,
                            FT_FILE);
        built.SetMTime(1000);
        built.SetExists(true, 0, *ctx);
        return fc->InsertEntry(built);
    }
    // Runs the job's three steps as the queue would.
    void Run(SyncFileEntry* e) {
        WriteFSMetaJob job(fc.get(), e);
        ASSERT_EQ(job.GetNextState(fc.get()), EntryJobState::PerformDisk);
        EXPECT_TRUE(job.Perform(fc.get()));
        EXPECT_TRUE(job.Complete(fc.get()));
    }
};

// The time has three sources. A reported one is taken as it is: 777 is recorded although the file
// on disk says 5555. An unchanged one gives the entry's own 1000. An unknown one is read from the
// file, which gives 5555, or nothing if the file is gone. After a failed write nothing is
// recorded, and the kind of error decides whether the file is looked at again.
TEST(WriteFSMetaJob, RecordsTheObjectTimeOrChecksTheFileAgain) {
    constexpr int64_t kOnDisk = 5555;
    ErrorInfo precondition;
    // 412 is HTTP's Precondition Failed, the answer when the object is no longer in the state that
    // the request named.
    precondition.http_status = 412;
    struct Row {
        const char* name;
        bool success;
        WriteFSMetaResult::Time time;
        int64_t reported;
        ErrorInfo failure;
        // Set apart from the write's own error: in the "missing file" row ENOENT comes from the
        // write while the file is there, so the recheck follows from the error and not from a look
        // at the disk.
        bool fileOnDisk;
        // -1: nothing recorded.
        int64_t recorded;
        bool recheck;
    } rows[] = {
        {"new time reported", true, WriteFSMetaResult::Time::kChanged, 777, ErrorInfo(), true, 777, false},
        {"time unchanged", true, WriteFSMetaResult::Time::kUnchanged, 0, ErrorInfo(), true, 1000, false},
        {"no time: read back from the file", true, WriteFSMetaResult::Time::kUnknown, 0, ErrorInfo(), true, kOnDisk,
         false},
        {"no time and the file is gone", true, WriteFSMetaResult::Time::kUnknown, 0, ErrorInfo(), false, -1, true},
        {"missing file", false, WriteFSMetaResult::Time::kUnknown, 0, ErrorInfo(ENOENT), true, -1, true},
        {"object changed meanwhile", false, WriteFSMetaResult::Time::kUnknown, 0, precondition, true, -1, true},
        {"other failure", false, WriteFSMetaResult::Time::kUnknown, 0, ErrorInfo(EIO), true, -1, false},
    };
    for (const Row& r : rows) {
        auto store = std::make_shared<ObjectStore>();
        store->answer.success = r.success;
        store->answer.time = r.time;
        store->answer.mtime = r.reported;
        store->failure = r.failure;
        MetaFolder f(store);
        SyncFileEntry* e = f.AddFile("obj");
        const std::string path = f.fc->GetFullPath("obj");
        if (r.fileOnDisk) {
            ASSERT_TRUE(testsupport::WriteFile(path, "content")) << r.name;
            // The freshly written file would carry the current time; setting 5555 gives the
            // read-back a value that differs from both 777 and 1000.
            const struct timeval times[2] = {{kOnDisk, 0}, {kOnDisk, 0}};
            ASSERT_EQ(::utimes(path.c_str(), times), 0) << r.name;
        }
        f.Run(e);
        // The write is made with the entry's own time.
        EXPECT_EQ(store->times, std::vector<uint64_t>{1000}) << r.name;
        EXPECT_EQ(e->GetRMTime(), r.recorded) << r.name;
        EXPECT_EQ(f.fc->posted, r.recheck ? std::vector<std::string>{path} : std::vector<std::string>{}) << r.name;
    }
}

// GetNextState still asks for the disk step here, so the missing support shows during the run and
// not before it. The result is that of the "other failure" row above: no time and no recheck.
TEST(WriteFSMetaJob, LocalStorageDoesNotSupportItAndNothingIsCheckedAgain) {
    MetaFolder f(std::make_shared<FSBridgeImpl>("", FSBridgeParams()));
    SyncFileEntry* e = f.AddFile("plain");
    // With the file in place a read-back would find a time, so the -1 below shows that none was
    // recorded from it.
    ASSERT_TRUE(testsupport::WriteFile(f.fc->GetFullPath("plain"), "content"));
    f.Run(e);
    EXPECT_EQ(e->GetRMTime(), -1);
    EXPECT_TRUE(f.fc->posted.empty());
}

// The same answer gives 777 in the first row of the table test. Here the owner time moves on by 1
// between Perform and Complete, and the result of a write made for the older version must not be
// recorded on the newer one. The steps are called one by one because Run leaves no room for a
// change between them.
TEST(WriteFSMetaJob, AnEntryChangedBeforeTheWriteEndedKeepsItsTime) {
    auto store = std::make_shared<ObjectStore>();
    store->answer.success = true;
    store->answer.time = WriteFSMetaResult::Time::kChanged;
    store->answer.mtime = 777;
    MetaFolder f(store);
    SyncFileEntry* e = f.AddFile("obj");
    WriteFSMetaJob job(f.fc.get(), e);
    ASSERT_EQ(job.GetNextState(f.fc.get()), EntryJobState::PerformDisk);
    EXPECT_TRUE(job.Perform(f.fc.get()));
    // A new version arrived while the disk step ran.
    e->SetOTime(e->GetOwnerTime() + 1);
    EXPECT_TRUE(job.Complete(f.fc.get()));
    EXPECT_EQ(e->GetRMTime(), -1);
}

// The recorded version moves only if it stood at the time the entry had before the write: 1000
// becomes 777, but 900 describes some other state and stays. The entry's own time is recorded in
// either case.
TEST(WriteFSMetaJob, TheRecordedVersionFollowsTheTimeTheWriteGaveTheObject) {
    // The next check on disk compares the object with the recorded version:
    // left at the old time, it would take this write for a change.
    struct Row {
        const char* name;
        WriteFSMetaResult::Time time;
        uint32_t recordedBefore;
        uint32_t recordedAfter;
    } rows[] = {
        {"recorded at the write's time", WriteFSMetaResult::Time::kChanged, 1000, 777},
        {"recorded in another state", WriteFSMetaResult::Time::kChanged, 900, 900},
        {"time unchanged", WriteFSMetaResult::Time::kUnchanged, 1000, 1000},
    };
    for (const Row& r : rows) {
        auto store = std::make_shared<ObjectStore>();
        store->answer.success = true;
        store->answer.time = r.time;
        // Also set for the "time unchanged" row, where it has to be ignored: both times stay at
        // 1000.
        store->answer.mtime = 777;
        MetaFolder f(store);
        SyncFileEntry* e = f.AddFile("obj");
        PVInfo version;
        version.type = FT_FILE;
        // Type and size agree with the entry, so the rows differ in the recorded time alone.
        version.size = e->GetSize();
        version.mtime = r.recordedBefore;
        e->SetPVInfo(version, *f.ctx);
        f.Run(e);
        EXPECT_EQ(e->GetPVInfo().type, static_cast<uint32_t>(FT_FILE)) << r.name;
        EXPECT_EQ(e->GetPVInfo().mtime, r.recordedAfter) << r.name;
        EXPECT_EQ(e->GetRMTime(), r.time == WriteFSMetaResult::Time::kChanged ? 777 : 1000) << r.name;
    }
}

// The hash check of a folder on the real core, on a store whose metadata
// writes change the object's time.
class TimeChangingStoreOnCore : public realfolder::RealFolderFixture<> {
protected:
    // Returns a value, so failures are reported with EXPECT; gtest's ASSERT macros need a void
    // function. The test checks the pointer it gets for null.
    SyncFileEntry* StartOnStore() {
        Start([](TransferSettings& s) {
            // Long intervals keep rescans out of the test: "obj" is put into the tree without a
            // file on disk, and a scan could change it.
            s.Set<int>(tsid::folder_rescan_interval, 86400);
            s.Set<int>(tsid::folder_rescan_interval_hot, 86400);
        });
        EXPECT_TRUE(WaitTicking([&] { return Settled(); }));
        return Locked([&] {
            const std::shared_ptr<ShareContext>& ctx = fc_->GetShareContextShared();
            // Replaced only after the folder has settled, so the start-up work ran on the local
            // bridge and leaves no writes in the store's list.
            ctx->bridge = store_;
            SyncFileEntry built(*ctx, PathVectorT<std::string>("obj", '/'), ByteVector(std::string(20, 'h')), 1, 7,
                                FT_FILE);
            built.SetMTime(1000);
            return fc_->InsertEntry(built);
        });
    }
    // Waits until the queue is idle, locking anew for each look so that the core can work in
    // between.
    bool Idle() {
        return WaitTicking([&] { return Locked([&] { return fc_->IsIdle(); }); });
    }

    // Shared with the folder's context: the test sets the answer through this pointer and reads
    // the times from it later.
    std::shared_ptr<ObjectStore> store_ = std::make_shared<ObjectStore>();
};

// Both checks run inside one Locked call, so the first job cannot finish between them. The second
// must notice the waiting job and queue no other, which leaves one write, made with the old time
// 1000.
TEST_F(TimeChangingStoreOnCore, HashCheckWritesOnceAndRecordsTheNewTime) {
    store_->answer.success = true;
    store_->answer.time = WriteFSMetaResult::Time::kChanged;
    store_->answer.mtime = 4242;
    SyncFileEntry* e = StartOnStore();
    ASSERT_NE(e, nullptr);
    // Two checks find the old hash before the write ran.
    Locked([&] {
        fc_->Attributes().CheckFSMetaHash(e, nullptr);
        fc_->Attributes().CheckFSMetaHash(e, nullptr);
    });
    ASSERT_TRUE(Idle());
    Locked([&] {
        EXPECT_EQ(store_->times, std::vector<uint64_t>{1000});
        const SyncFileEntry* at = fc_->FindEntryByRelativePath("obj");
        // Inside a lambda this returns from the lambda only; the rest of the test still runs.
        ASSERT_NE(at, nullptr);
        EXPECT_EQ(at->GetRMTime(), 4242);
    });
    // Once the job is gone a later check writes again.
    Locked([&] { fc_->Attributes().CheckFSMetaHash(e, nullptr); });
    ASSERT_TRUE(Idle());
    Locked([&] { EXPECT_EQ(store_->times.size(), 2u); });
}

}  // namespace write_fs_meta_job_test
