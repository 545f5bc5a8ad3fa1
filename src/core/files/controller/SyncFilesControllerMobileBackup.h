#pragma once
// A folder that backs up a mobile device. The phone's versions are never
// taken as updates: an entry the folder already knows is renewed as this
// agent's own, so its copy stays the newest, and unknown ones are ignored.
// The Android form keeps no mutex file and sets its ignore list up only
// while the folder root is a folder.
//
// Threads: core thread with the core lock held, like the base controller.

#include <memory>
#include <vector>

#include "core/files/controller/SyncFilesController.h"

class SyncFilesControllerMobileBackup : public SyncFilesController {
public:
    // Kind byte 4.
    SyncFilesControllerMobileBackup(std::shared_ptr<TransferSettings> settings,
                                    std::shared_ptr<ShareContext> shareContext);
    ~SyncFilesControllerMobileBackup() override;

    // In order: an inconsistent entry ends the batch. The received entries
    // are never inserted. Always true.
    bool OnFilesFromRemote(std::vector<SyncFileEntry>&& entries, std::shared_ptr<SyncPeer> sender) override;
    bool IsMobileBackup() const override { return true; }
};

class SyncFilesControllerAndroidMobileBackup : public SyncFilesControllerMobileBackup {
public:
    using SyncFilesControllerMobileBackup::SyncFilesControllerMobileBackup;

    void CreateMutexFile(uint8_t /*initMode*/) override {}
    void LoadMutexFile(const BencodedDict& /*stored*/) override {}
    // The base forms, only for a folder path whose root is a folder (or on
    // storage without folders).
    void InitIgnoreList() override;
    void LoadIgnoreList(BencodedDict& dict) override;

private:
    bool HasFolderRoot() const;
};
