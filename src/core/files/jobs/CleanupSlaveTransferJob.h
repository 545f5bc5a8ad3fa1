#pragma once
// Clean-up of a receiving transfer job's destination: every item on disk that
// the folder's entry tree does not know is deleted (a folder with all it
// holds); known items stay and known folders are walked further. The
// service folder at the top level is never touched, and nothing outside the
// folder is reached: items are looked up without following links, a link is
// removed as a link, and every removal is confined to the folder root.
//
// Threads: constructed and queued on the core thread (core lock held);
// Perform runs the whole walk on one thread of the folder's disk pool and
// reads the entry tree only while it holds the core lock; Complete runs on
// the completion queue the creator set (the core message thread's). The
// controller's stopping flag is an atomic read from the disk thread.

#include <memory>
#include <string>

#include "fs/Worker.h"
#include "util/memory/ByteVector.h"

class SyncFileInfo;
class SyncFilesController;

// Told on the core thread once the clean-up walked the destination; not told
// when the controller was shutting down. Must outlive the queued job or shut
// the controller down before it goes.
class CleanupSlaveTransferJobListener {
public:
    virtual ~CleanupSlaveTransferJobListener() = default;
    virtual void OnCleanupDone() = 0;
};

// What a folder clean-up needs, and the order of its two steps: the walk from
// the folder root, then the service-folder step.
class CleanupSyncFolderJob : public Worker::Job {
public:
    // Throws std::bad_weak_ptr when the controller is no longer held by a
    // shared pointer. Keeps the controller alive until destroyed.
    explicit CleanupSyncFolderJob(SyncFilesController& fc);
    ~CleanupSyncFolderJob() override;

    bool Perform() override;
    bool Complete() override { return true; }
    // A queued job dropped unrun completes without running.
    bool Cancel() { return true; }
    const char* GetName() override { return "CleanupSyncFolderJob"; }

protected:
    // One folder of the walk; the base version removes nothing.
    virtual void CleanupFolder(const std::string& path, bool topLevel);
    virtual void CleanupServiceFolder() {}
    // Deletes a looked-up item below the folder root (a folder with its
    // content, a link itself); a failure leaves it and is not reported.
    void RemoveItem(const SyncFileInfo& info) const;

    SyncFilesController& Controller() const { return *controllerRef_; }
    const std::string& FolderPath() const { return folderPath_; }
    const std::string& ServiceFolderName() const { return serviceFolderName_; }
    // What "%R" prints in the log lines.
    const ByteVector& LogName() const { return logName_; }

private:
    std::string folderPath_;
    std::string serviceFolderName_;
    ByteVector logName_;
    std::shared_ptr<SyncFilesController> controllerRef_;
};

class CleanupSlaveTransferJob final : public CleanupSyncFolderJob {
public:
    // listener: not owned; told in Complete unless the controller is stopping.
    CleanupSlaveTransferJob(SyncFilesController& fc, CleanupSlaveTransferJobListener* listener);
    ~CleanupSlaveTransferJob() override;

    bool Complete() override;
    const char* GetName() override { return "CleanupSlaveTransferJob"; }

protected:
    void CleanupFolder(const std::string& path, bool topLevel) override;
    void CleanupServiceFolder() override {}

private:
    bool AbortsForShutdown() const;

    CleanupSlaveTransferJobListener* listener_;
};
