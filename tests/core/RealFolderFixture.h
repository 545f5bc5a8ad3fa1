#pragma once
// One folder kept in step with its disk by the real core: its per-second
// tick, its folder scanner on inotify, its pools, and a files controller
// whose transfer is a test one and whose listener records what it hears.
//
// Threads: the controller works on the core thread; the test reads and
// changes it with the core lock held (Locked), and the recorder's lines are
// written under that lock too.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/ControllerTestRelease.h"
#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/MessageThreadFixture.h"
#include "core/NullTransfer.h"
#include "core/base/RunContext.h"
#include "core/state/SettingsFile.h"
#include "core/state/config/SyncConfig.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/SyncDb.h"
#include "logging/DebugOptions.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "util/SyncPlatformApi.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/posix/ChildProcess.h"
#include "core/FolderParams.h"

namespace realfolder {

// "what:relative path" (and ":code" for error statuses), core thread.
class RealFolderListener final : public FilesControllerListenerStub {
public:
    std::vector<std::string> heard;

    std::vector<std::string> Take() { return std::exchange(heard, {}); }

    void OnLocalFileRemoved(SyncFileEntry* e) override { Note("removed", e); }
    void OnLocalFileRenamed(SyncFileEntry* e, SyncFileEntry* previous) override {
        heard.push_back("renamed:" + previous->GetPath() + "->" + e->GetPath());
    }
    void OnEntryStatusChanged(SyncFileEntry* e) override { Note("status", e); }
    void OnNormalizedNameTaken(const PathVectorT<std::string>& relativePath) override {
        heard.push_back("taken:" + relativePath.GetPath());
    }
    void OnNormalizedNameFreed(const PathVectorT<std::string>& relativePath) override {
        heard.push_back("freed:" + relativePath.GetPath());
    }
    bool OnEntryErrorAdded(SyncFileEntry* e, uint32_t status) override {
        heard.push_back("error+" + std::to_string(status) + ":" + e->GetPath());
        return true;
    }
    bool OnEntryErrorRemoved(SyncFileEntry* e, uint32_t status) override {
        heard.push_back("error-" + std::to_string(status) + ":" + e->GetPath());
        return true;
    }

private:
    void Note(const char* what, const SyncFileEntry* e) { heard.push_back(std::string(what) + ":" + e->GetPath()); }
};

class RealFolderTransfer final : public NullTransfer {
public:
    // The core starts the first scan of a folder that asks for it. Asked
    // once, as a folder owes one initial scan: asking on every tick would
    // start a full scan each second, racing the notifications.
    bool WantsInitialScan() const override { return !std::exchange(asked_, true); }

private:
    // Read and set by the core thread alone.
    mutable bool asked_ = false;
};

// Listener: what the controller tells the transfer, recorded as the test needs.
template <class Listener = RealFolderListener>
class RealFolderFixture : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        previousStorage_ = GetStoragePath();
        ASSERT_TRUE(SetStoragePath(storage_.path()));
        GetDebugOptions()->SetStorageFolder(storage_.path());
        std::filesystem::create_directories(folder_);
        SyncManager::Create();
        ASSERT_TRUE(SyncManager::syncManager->Init(std::make_shared<SyncConfig>()));
        ASSERT_TRUE(testsupport::WaitUntil([&] { return mt.GetLoopThread() != 0; }));
    }
    void TearDown() override {
        Stop();
        SyncManager::Destroy();
        SetStoragePath(previousStorage_);
        MessageThreadFixture::TearDown();
    }

    static SyncManager& Core() { return *SyncManager::syncManager; }
    static constexpr int kNoPeriodicScan = 365 * 86400;

    // A controller on the folder, new or from the record a previous one
    // saved; configure runs on its settings first.
    void Start(const std::function<void(TransferSettings&)>& configure = {}, const BencodedDict* stored = nullptr) {
        CoreLockGuard lock;
        auto settings = TransferSettings::CreateChild(*Core().GetRunContext()->settings);
        // WaitTicking runs the fake clock fast: periodic scans would race
        // every test that is not about them.
        settings->Set<int>(tsid::folder_rescan_interval, kNoPeriodicScan);
        settings->Set<int>(tsid::folder_rescan_interval_hot, kNoPeriodicScan);
        if (configure) configure(*settings);
        fc_ = SyncFilesController::Create(settings, std::make_shared<ShareContext>(), 0);
        AddTransferParams params = coretest::FolderParams(folder_, key_);
        if (stored != nullptr)
            fc_->LoadConfig(params, *stored, 0, true, &listener_, Core().GetDiskIO(), {},
                            Core().GetJobActivityMonitor());
        else
            fc_->Init(params, 0, &listener_, Core().GetDiskIO(), {}, Core().GetJobActivityMonitor());
        transfer_ = std::make_unique<RealFolderTransfer>();
        transfer_->controller = fc_;
        Core().RegisterTransfer(transfer_.get());
    }
    // Shuts the controller down once no job of it runs; its record (returned)
    // and database stay for a restart.
    BencodedDict Stop() {
        BencodedDict record;
        if (!fc_) return record;
        {
            CoreLockGuard lock;
            // The core deletes the transfer.
            Core().DeactivateTransfer(transfer_.release(), false);
            BencodeWriter writer;
            writer.WriteRaw("d");
            fc_->SaveConfig(writer);
            writer.WriteRaw("e");
            record = BencodedDict(writer.Bytes());
        }
        std::vector<std::shared_ptr<SyncFilesController>> held{fc_};
        ReleaseController(held, fc_);
        return record;
    }
    // Saves, then the paths the files table holds, one a line, read with the
    // sqlite3 shell.
    std::string Rows() {
        std::string filesDb;
        {
            CoreLockGuard lock;
            if (!fc_ || fc_->Database().Get() == nullptr) return "<no database>";
            fc_->SaveFiles(true, false);
            const std::string main = fc_->Database().Get()->GetMainPath();
            filesDb = main.substr(0, main.size() - 3) + ".files2.db";
        }
        ProcessRequest request;
        request.arguments = {"/usr/bin/sqlite3", filesDb, "SELECT path FROM files ORDER BY path;"};
        request.timeoutSeconds = 30;
        const ProcessResult result = PlatformApi::RunProcess(request);
        return result.code == 0 ? result.output : "<failed> " + result.error;
    }
    bool Ready() {
        CoreLockGuard lock;
        return fc_ && fc_->IsInitialized() && fc_->Watch().IsRunning();
    }
    // Started, watching, and the initial scan done.
    bool Settled() {
        CoreLockGuard lock;
        return fc_ && fc_->IsInitialized() && fc_->Watch().IsRunning() && !fc_->IsInitialScanPending() &&
               !fc_->IsPeriodicScanRunning() && fc_->IsIdle();
    }
    // Created (1), deleted (2) or missing (0) in the controller's tree.
    int State(const std::string& relative) {
        CoreLockGuard lock;
        SyncFileEntry* entry = fc_ ? fc_->FindEntryByRelativePath(relative) : nullptr;
        return entry == nullptr ? 0 : static_cast<int>(entry->GetState(false));
    }
    // Waits, ticking the core clock, for the rows and the tree states.
    bool Reaches(const std::string& rows, const std::vector<std::pair<std::string, int>>& states) {
        return WaitTicking([&] {
            for (const auto& [path, state] : states)
                if (State(path) != state) return false;
            return Rows() == rows;
        });
    }
    template <class Fn>
    auto Locked(Fn fn) {
        CoreLockGuard lock;
        return fn();
    }
    std::string Full(const std::string& relative) const { return folder_ + "/" + relative; }
    static void Write(const std::string& path, const std::string& text) {
        ASSERT_TRUE(testsupport::WriteFile(path, text)) << path;
    }

    testsupport::TempDir dir_{"real_folder_"};
    testsupport::TempDir storage_{"real_folder_storage_"};
    const std::string folder_ = dir_ / "folder";
    std::string previousStorage_;
    std::shared_ptr<FolderKey> key_ = testsupport::TestFolderKey(5, testsupport::CountingPeer(5));
    std::shared_ptr<SyncFilesController> fc_;
    std::unique_ptr<RealFolderTransfer> transfer_;
    Listener listener_;
};

}  // namespace realfolder
