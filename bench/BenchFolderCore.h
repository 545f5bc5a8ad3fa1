#pragma once
// One running folder for the benchmarks that go through the real core: a
// scratch root holding the watched folder and the storage folder, and the core
// (its tick, its folder scanner on inotify, its pools) with one files
// controller whose transfer does nothing but ask for the initial scan.
//
// Threads: the controller works on the core thread; the benchmark reads it
// with the core lock held (Locked).

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "core/base/CoTask.h"
#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/FolderParams.h"
#include "core/NullTransfer.h"
#include "core/base/RunContext.h"
#include "core/state/SettingsFile.h"
#include "core/state/config/SyncConfig.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettings.h"
#include "fs/ShareContext.h"
#include "logging/DebugOptions.h"

namespace benchsupport {

// A scratch root with "folder" and "storage" below it, removed whole.
class FolderScratch {
public:
    explicit FolderScratch(const char* prefix) {
        std::string pattern = std::string("/tmp/") + prefix + "_XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return;
        root_ = pattern;
        ::mkdir(Folder().c_str(), 0755);
        ::mkdir(Storage().c_str(), 0755);
    }
    ~FolderScratch() {
        if (!root_.empty()) ::nftw(root_.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
    }
    FolderScratch(const FolderScratch&) = delete;
    FolderScratch& operator=(const FolderScratch&) = delete;
    bool Ok() const { return !root_.empty(); }
    std::string Folder() const { return root_ + "/folder"; }
    std::string Storage() const { return root_ + "/storage"; }
    const std::string& Root() const { return root_; }

private:
    static int RemoveOne(const char* path, const struct stat*, int, FTW*) { return ::remove(path); }
    std::string root_;
};

// The real core on the scratch's storage folder, its loop running; false
// when it did not start. StopCore shuts it down and destroys it.
inline bool StartCore(const FolderScratch& scratch) {
    CreateDebugOptions();
    SetTaskHost(&SyncMessageThread::Get());
    SetStoragePath(scratch.Storage());
    GetDebugOptions()->SetStorageFolder(scratch.Storage());
    SyncManager::Create();
    if (!SyncManager::syncManager->Init(std::make_shared<SyncConfig>())) return false;
    while (SyncMessageThread::Get().GetLoopThread() == 0) std::this_thread::yield();
    return true;
}

inline void StopCore() {
    if (SyncManager::syncManager == nullptr) return;
    SyncManager::syncManager->Shutdown();
    SyncManager::Destroy();
}

class FolderCore {
public:
    FolderCore(const FolderScratch& scratch, uint8_t keySeed) : folder_(scratch.Folder()) {
        CreateDebugOptions();
        SetTaskHost(&SyncMessageThread::Get());
        SetStoragePath(scratch.Storage());
        GetDebugOptions()->SetStorageFolder(scratch.Storage());
        SyncManager::Create();
        if (!SyncManager::syncManager->Init(std::make_shared<SyncConfig>())) return;
        while (SyncMessageThread::Get().GetLoopThread() == 0) std::this_thread::yield();
        CoreLockGuard lock;
        SyncManager& core = *SyncManager::syncManager;
        auto settings = TransferSettings::CreateChild(*core.GetRunContext()->settings);
        fc = SyncFilesController::Create(settings, std::make_shared<ShareContext>(), 0);
        fc->Init(coretest::FolderParams(folder_, keySeed), 0, nullptr, core.GetDiskIO(), {}, core.GetJobActivityMonitor());
        transfer_ = std::make_unique<Transfer>();
        transfer_->controller = fc;
        core.RegisterTransfer(transfer_.get());
    }
    ~FolderCore() {
        if (fc) {
            {
                CoreLockGuard lock;
                SyncManager::syncManager->DeactivateTransfer(transfer_.release(), false);
                fc->Shutdown();
            }
            while (!Locked([&] { return fc->IsIdle(); })) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            CoreLockGuard lock;
            fc.reset();
        }
        SyncManager::Destroy();
    }
    FolderCore(const FolderCore&) = delete;
    FolderCore& operator=(const FolderCore&) = delete;

    template <class F>
    static auto Locked(F fn) -> decltype(fn()) {
        CoreLockGuard lock;
        return fn();
    }
    const std::string& Folder() const { return folder_; }

    std::shared_ptr<SyncFilesController> fc;

private:
    class Transfer final : public NullTransfer {
    public:
        // Asked once, as a folder owes one initial scan: asking on every tick
        // would start a full scan each second while the benchmark runs.
        bool WantsInitialScan() const override { return !std::exchange(asked_, true); }

    private:
        // Read and set by the core thread alone.
        mutable bool asked_ = false;
    };
    std::string folder_;
    std::unique_ptr<Transfer> transfer_;
};

}  // namespace benchsupport
