#pragma once
// The jobs that delete from this device: an entry's file or folder (then the
// strategy drops the entry), a path on disk walked without its entry
// (read-only folders that delete unknown files, a folder kept for its
// user's items once they are gone), and a removed folder's preferences
// folder. None of them follows a link below the folder root: a link is
// removed itself, never what it points at.
//
// Threads: constructed, started and completed on the core thread with the
// core lock held; the disk steps run on the folder's disk pool and touch only
// the job's own copies (paths, the entry copy).

#include <cstdint>
#include <memory>
#include <string>

#include "core/files/folder/BaseEntryJob.h"
#include "fs/util/FileInfo.h"
#include "util/path/PathVector.h"

class RemovePathJob final : public BaseEntryJob {
public:
    // markRemoved: an entry with nothing on disk is dropped without disk work.
    RemovePathJob(SyncFilesController* fc, SyncFileEntry* entry, bool markRemoved);
    ~RemovePathJob() override;

    const char* GetName() override { return "RemovePathJob"; }
    FCPriority GetPriority() const override { return FCPriority::Normal; }
    EntryJobState GetNextState(SyncFilesController* fc) override;
    bool Perform(SyncFilesController* fc) override;
    bool Complete(SyncFilesController* fc) override;

    bool IsDone() const { return done_; }

private:
    // Standalone copy taken when the job starts; disposed with Delete.
    SyncFileEntry* copy_ = nullptr;
    std::string fullPath_;
    std::string root_;
    // The partial download file of the entry.
    std::string partialPath_;
    bool markRemoved_;
    bool done_ = false;
};

class RemoveUnknownPathJob final : public BaseEntryCoJob {
public:
    RemoveUnknownPathJob(SyncFilesController* fc, const std::string& diskPath, FileType kind);
    ~RemoveUnknownPathJob() override;

    const char* GetName() override { return "RemoveUnknownPathJob"; }
    FCPriority GetPriority() const override { return FCPriority::Low; }

protected:
    EntryJobState CoPrepare(SyncFilesController* fc) override;
    CoTask::EagerTask CoPerform(SyncFilesController* fc, CoUtil::Scheduler& scheduler) override;
    CoTask::EagerTask CoComplete(SyncFilesController* fc, CoUtil::Scheduler& scheduler) override;

private:
    std::string diskPath_;
    FileType kind_;
};

// Not an entry job: queued straight on the folder's disk pool, completed on
// the core message thread.
class RemovePrefsFolderJob final : public Worker::Job {
public:
    // path: a preferences folder that passed the folder's path check; it is
    // removed without following links, its last component included.
    explicit RemovePrefsFolderJob(const std::string& path);
    ~RemovePrefsFolderJob() override;

    const char* GetName() override { return "RemovePrefsFolderJob"; }
    bool Perform() override;
    bool Cancel() { return true; }
    bool Complete() override;

private:
    std::string path_;
};
