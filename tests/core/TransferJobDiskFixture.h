#pragma once
// A receiving transfer job's folder on disk with a real files controller
// whose tree the test builds by hand, for the jobs that clean the destination
// and move received files into place. Tasks posted to the core thread run
// when the test cycles the message thread; queued jobs are kept, not run.
//
// Threads: the test thread is the core thread; it takes the core lock around
// controller calls (Locked). Disk pools, when given, run their own threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/files/folder/BaseEntryJob.h"
#include "core/base/CoreLock.h"
#include "core/status/ErrorHandler.h"
#include "core/status/TransferError.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/FolderParams.h"
#include "core/MessageThreadFixture.h"
#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/DiskIO.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/TestFiles.h"
#include "support/TreeEntries.h"
#include "core/transfer/BaseTransfer.h"

namespace transferjobdisk {

// Error statuses the controller reported, "+code:path" and "-code:path".
class TransferJobDiskListener final : public FilesControllerListenerStub {
public:
    bool OnEntryErrorAdded(SyncFileEntry* e, uint32_t status) override {
        heard.push_back("+" + std::to_string(status) + ":" + e->GetPath());
        return true;
    }
    bool OnEntryErrorRemoved(SyncFileEntry* e, uint32_t status) override {
        heard.push_back("-" + std::to_string(status) + ":" + e->GetPath());
        return true;
    }
    void OnFileMovedToArchive(SyncFileEntry* e) override { archived.push_back(e->GetPath()); }
    void OnFileRemoved(SyncFileEntry* e) override { removed.push_back(e->GetPath()); }
    std::vector<std::string> heard;
    // Entries a distributing run's clean-up took out, in the order told.
    std::vector<std::string> archived;
    std::vector<std::string> removed;
};

// Folder errors the controller reported: "add:scope:description",
// "reset:scope:code".
class TransferJobDiskErrors final : public ErrorHandler {
public:
    void AddError(const std::shared_ptr<BaseTransferError>& error) override {
        if (const auto* plain = dynamic_cast<const TransferError*>(error.get()))
            heard.push_back("add:" + std::to_string(plain->error_scope) + ":" + plain->description);
    }
    void ResetError(ErrorScope scope, SYNC_ERROR code) override {
        heard.push_back("reset:" + std::to_string(scope) + ":" + std::to_string(code));
    }
    void ResetErrorsScope(ErrorScope) override {}
    void RemoveErrorsIf(const ErrorPredicate&) override {}
    SYNC_ERROR GetScopeErrorCode(ErrorScope) const override { return 0; }
    std::vector<std::string> heard;
};

class TransferJobDiskController final : public SyncFilesController {
public:
    using SyncFilesController::SetUp;
    using SyncFilesController::SetUpStrategy;
    using SyncFilesController::SyncFilesController;

    void QueueJob(int32_t, std::unique_ptr<BaseEntryJob> job, const QueueJobParams&) override {
        queued.push_back(std::move(job));
    }
    // A created entry; a file gets size bytes and is marked present.
    SyncFileEntry* Add(const std::string& relative, FileType type, uint64_t size = 0) {
        SyncFileEntry* parent = nullptr;
        std::string name = relative;
        if (const size_t slash = relative.rfind('/'); slash != std::string::npos) {
            parent = tree->FindByPath(relative.substr(0, slash));
            name = relative.substr(slash + 1);
        }
        SyncFileEntry* entry = testsupport::AddCreatedEntry(*tree, parent, name, type);
        entry->SetSizeRaw(size);
        entry->SetTotalPiecesRaw(size != 0 ? 1 : 0);
        entry->SetHavePiecesRaw(size != 0 ? 1 : 0);
        entry->SetFlag(SyncFileEntry::selected, true);
        entry->SetFlag(SyncFileEntry::exists, true);
        OnEntryInserted(entry);
        return entry;
    }
    std::vector<std::unique_ptr<BaseEntryJob>> queued;
};

class TransferJobDiskFixture : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        RegisterTransferSettings(*rootSettings_);
        std::filesystem::create_directories(outside_);
    }
    void TearDown() override {
        {
            CoreLockGuard lock;
            if (fc_) fc_->queued.clear();
            fc_.reset();
        }
        // Posted releases run before the next test.
        Cycle();
        if (diskIO_) diskIO_->DestroyPool(driveId_);
        diskIO_.reset();
        MessageThreadFixture::TearDown();
    }

    // The controller on the destination; tmpFiles: it works in the
    // preferences folder's "tmp_files" until the move. withDiskPool: moves
    // run on a real disk pool of poolSize threads, else in the walk.
    void StartController(bool tmpFiles, bool withDiskPool, int poolSize = 2,
                         const std::function<void(TransferSettings&)>& configure = {}) {
        std::filesystem::create_directories(destination_ + "/.sync");
        if (tmpFiles) std::filesystem::create_directories(Tmp());
        CoreLockGuard lock;
        auto settings = TransferSettings::CreateChild(*rootSettings_);
        settings->Set<int>(tsid::disk_worker_pool_size, poolSize);
        if (configure) configure(*settings);
        if (withDiskPool) diskIO_ = std::make_shared<DiskIO>(settings);
        fc_ = std::make_shared<TransferJobDiskController>(settings, std::make_shared<ShareContext>());
        AddTransferParams params = coretest::FolderParams(destination_, 1);
        params.tmpFiles = tmpFiles;
        fc_->SetUp(params, &listener_, diskIO_, errors_);
        driveId_ = fc_->GetDiskPoolId();
        ASSERT_TRUE(fc_->SetUpStrategy(params, nullptr));
    }
    std::string Tmp() const { return destination_ + "/.sync/tmp_files"; }

    template <class Fn>
    auto Locked(Fn fn) {
        CoreLockGuard lock;
        return fn();
    }
    static void Write(const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Every path below root, relative and sorted; links marked "@".
    static std::vector<std::string> Listing(const std::string& root) {
        std::vector<std::string> out;
        if (!std::filesystem::exists(root)) return out;
        for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::end(it); ++it) {
            std::string rel = std::filesystem::relative(it->path(), root).string();
            if (it->is_symlink()) rel += "@";
            out.push_back(rel);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    testsupport::TempDir dir_{"transfer_job_disk"};
    std::string destination_ = dir_.path() + "/dest";
    const std::string outside_ = dir_.path() + "/outside";
    std::shared_ptr<TransferSettings> rootSettings_ = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<DiskIO> diskIO_;
    int64_t driveId_ = -1;
    TransferJobDiskListener listener_;
    std::shared_ptr<TransferJobDiskErrors> errors_ = std::make_shared<TransferJobDiskErrors>();
    std::shared_ptr<TransferJobDiskController> fc_;
};

}  // namespace transferjobdisk
