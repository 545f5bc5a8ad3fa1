#pragma once
// A folder mounted on the recording driver, with the real core thread and a
// real disk pool on a real storage folder: the fixture of the request tests.
// A test captures more of the driver's replies through Customize.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/NullErrorHandler.h"
#include "core/RunningCoreFixture.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/FSBridge.h"
#include "fs/FileEntryExtra.h"
#include "fs/FuseFileHandle.h"
#include "fs/ShareContext.h"
#include "volume/FUSEVolume.h"
#include "volume/FuseDriver.h"
#include "volume/FuseTestDriver.h"
#include "volume/FuseTestFolder.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "core/transfer/BaseTransfer.h"

namespace fusetest {

// The bytes of reply_buf, per request.
class KeptBytes {
public:
    static int Reply(fuse_req_t req, const char* buf, size_t size) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            bytes_[req] = std::string(buf != nullptr ? buf : "", size);
        }
        return FuseTestDriver::NoteFor(req, "reply_buf:" + std::to_string(size));
    }
    static std::string Of(fuse_req_t req) {
        std::lock_guard<std::mutex> hold(mutex_);
        return bytes_[req];
    }

private:
    static inline std::mutex mutex_;
    static inline std::map<fuse_req_t, std::string> bytes_;
};

class MountedFolderTest : public RunningCoreFixture<SyncFilesController> {
protected:
    explicit MountedFolderTest(const std::string& prefix)
        : base_(prefix), device_(prefix + "dev"), storage_(prefix + "store") {}

    // The driver calls the test captures, set in the table before it is
    // installed.
    virtual void Customize(FuseDriverTable& /*table*/) {}
    // A request handle the driver gives out again: what the test kept of its
    // earlier use is not this request's.
    virtual void Forget(fuse_req_t /*req*/) {}

    void SetUp() override {
        MessageThreadFixture::SetUp();
        FUSEVolume::SetSystemCallsForTesting(&kFailingCalls);
        std::ofstream(device_.path() + "/fuse").put('d');
        FUSEVolume::SetDevicePathForTesting(device_.path() + "/fuse");
        table_ = *FuseDriver::Get();
        table_.reply_buf = &KeptBytes::Reply;
        Customize(table_);
        FuseDriver::InstallForTesting(&table_);
        StartCore();
    }
    void TearDown() override {
        driver_.EndLoop();
        for (const std::shared_ptr<FUSEVolume>& v : volumes_)
            testsupport::WaitUntil([&] { return v->GetState() == FUSEVolume::STOPPED; }, std::chrono::seconds(30));
        StopCore();
        volumes_.clear();
        FuseVolume::SetMaker({});
        FUSEVolume::SetDevicePathForTesting("");
        FUSEVolume::SetSystemCallsForTesting(nullptr);
        MessageThreadFixture::TearDown();
    }

    template <class F>
    void OnCore(F fn) {
        SyncMessageThread::Get().RunAsync<void>(std::function<void()>(fn)).get();
    }

    // A mounted volume of a folder with a disk pool; configure sets the
    // folder's settings before the start, noNotify gives it the storage
    // that reports no changes of its own.
    std::shared_ptr<FUSEVolume> MountFolder(const std::function<void(TransferSettings&)>& configure = {},
                                            bool noNotify = false) {
        FuseVolume::SetMaker([this](SyncFilesController* fc, const std::string& path, std::weak_ptr<ErrorHandler> e) {
            auto volume = std::make_shared<FUSEVolume>(fc, path, std::move(e));
            volumes_.push_back(volume);
            return volume;
        });
        std::shared_ptr<TransferSettings> settings = NewSettings();
        if (configure) configure(*settings);
        if (noNotify) settings->Set<int>(tsid::fs_bridge_id, static_cast<int>(StorageType::PosixNoNotify));
        fc_ = SelectiveController::Make(settings, readOnlyKey_);
        // Stopped with the core, once idle: its jobs must not outlive it.
        controllers_.push_back(fc_);
        OnCore([&] {
            fc_->PrepareStorage(storage_.path(), diskIo_, diskWorkers_);
            fc_->StartOnDemand(base_.path() + "/mnt", errors_);
        });
        std::shared_ptr<FUSEVolume> v = volumes_.back();
        if (noNotify) {
            const std::shared_ptr<FSBridgeImplBase> bridge = fc_->GetFSBridge();
            EXPECT_TRUE(bridge && bridge->GetType() == StorageType::PosixNoNotify);
        }
        EXPECT_TRUE(testsupport::WaitUntil([&] { return v->GetState() == FUSEVolume::MOUNTED; },
                                           std::chrono::seconds(30)));
        EXPECT_TRUE(driver_.WaitForLoops(1));
        ops_ = driver_.Ops();
        return v;
    }

    // A created entry of the folder's tree under parent (the root when
    // null): its content on disk (downloaded) or not (a placeholder).
    SyncFileEntry* TreeFile(const std::string& name, uint64_t size, bool onDisk, FileType type = FT_FILE,
                            SyncFileEntry* parent = nullptr) {
        SyncFileEntry* e = nullptr;
        OnCore([&] {
            SyncFileEntryTree& tree = *fc_->GetTree();
            SyncFileEntry* holder = parent != nullptr ? parent : &tree.Root();
            void* memory = tree.GetAllocator().Alloc(sizeof(SyncFileEntry));
            e = new (memory) SyncFileEntry(holder, name, tree.GetAllocator());
            EXPECT_TRUE(holder->AddChild(e));
            e->SetTypeRaw(type);
            e->SetStateRaw(SyncFileEntry::kCreated);
            e->SetSizeRaw(size);
            e->SetTotalPiecesRaw(1);
            e->SetHavePiecesRaw(onDisk ? 1 : 0);
            e->SetFlag(SyncFileEntry::exists, onDisk);
            // Only what was asked for is fetched.
            e->SetSelected(onDisk);
        });
        return e;
    }
    // The content of a file at the root arrived: on disk, and the volume
    // told so.
    void Arrive(FUSEVolume& v, SyncFileEntry* e, const std::string& bytes) {
        std::ofstream(Disk(std::string(e->GetName()))) << bytes;
        OnCore([&] {
            e->SetHavePiecesRaw(1);
            e->SetFlag(SyncFileEntry::exists, true);
            v.OnEntryDownloaded(e);
        });
    }

    // Sends fn's request on the loop thread and waits until the volume has
    // no request left; the answers.
    std::vector<std::string> Call(FUSEVolume& v, const std::function<void(fuse_req_t)>& fn, fuse_req_t* out = nullptr,
                                  uint32_t pid = 0) {
        fuse_req_t req = Send(fn, pid);
        if (out != nullptr) *out = req;
        EXPECT_TRUE(testsupport::WaitUntil([&] { return v.HasNoActiveRequests(); }, std::chrono::seconds(30)));
        return driver_.AnswersTo(req);
    }
    fuse_req_t Send(const std::function<void(fuse_req_t)>& fn, uint32_t pid = 0) {
        fuse_req_t req = driver_.NewRequest(pid);
        Forget(req);
        EXPECT_TRUE(driver_.RunOnLoop([&] { fn(req); }));
        return req;
    }
    uint64_t Lookup(FUSEVolume& v, const std::string& name) {
        const std::vector<std::string> answers = Call(v, [&](fuse_req_t r) { ops_.lookup(r, 1, name.c_str()); });
        if (answers.size() != 1 || answers[0].rfind("reply_entry:", 0) != 0) return 0;
        return std::stoull(answers[0].substr(12));
    }
    // The driver's record of an open file; fh 0 when the open failed.
    fuse_file_info Open(FUSEVolume& v, uint64_t ino, int flags, std::vector<std::string>* answers = nullptr) {
        fuse_file_info fi = {};
        fi.flags = flags;
        const std::vector<std::string> got = Call(v, [&](fuse_req_t r) { ops_.open(r, ino, &fi); });
        if (answers != nullptr) *answers = got;
        fuse_file_info opened = {};
        opened.flags = flags;
        if (got.size() == 1 && got[0].rfind("reply_open:", 0) == 0) opened.fh = std::stoull(got[0].substr(11));
        return opened;
    }
    void Release(FUSEVolume& v, uint64_t ino, fuse_file_info& fi) {
        EXPECT_EQ(Call(v, [&](fuse_req_t r) { ops_.release(r, ino, &fi); }), std::vector<std::string>{"reply_err:0"});
    }
    std::vector<FuseVolume::PendingRequest> Pending(FUSEVolume& v) {
        std::vector<FuseVolume::PendingRequest> result;
        OnCore([&] { result = v.GetPendingRequests(); });
        return result;
    }
    static FuseFileHandle* HandleOf(const fuse_file_info& fi) {
        return reinterpret_cast<FuseFileHandle*>(static_cast<uintptr_t>(fi.fh));
    }
    static std::string BytesOf(fuse_req_t req) { return KeptBytes::Of(req); }
    std::string Disk(const std::string& name) const { return storage_.path() + "/" + name; }
    static std::string Content(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    testsupport::TempDir base_;
    testsupport::TempDir device_;
    testsupport::TempDir storage_;
    std::shared_ptr<NullErrorHandler> errors_ = std::make_shared<NullErrorHandler>();
    FuseTestDriver driver_;
    FuseDriverTable table_{};
    fuse_lowlevel_ops ops_{};
    std::shared_ptr<SelectiveController> fc_;
    std::vector<std::shared_ptr<FUSEVolume>> volumes_;
    // What the next MountFolder makes: the folder's disk workers, a
    // read-only key.
    int diskWorkers_ = 2;
    bool readOnlyKey_ = false;
};

}  // namespace fusetest
