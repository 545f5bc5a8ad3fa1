#pragma once
// The jobs a torrent's folder runs for it in the files controller's job
// order (SyncFilesController::QueueTorrentJob): perform (optional) on a disk
// worker, completion on the core thread.

#include <functional>

#include "core/files/folder/BaseEntryJob.h"

class BaseTorrentFile;

// Work of a torrent that only its files controller may do. The job holds no
// torrent reference.
class FCUnsafeJob : public BaseEntryJob {
public:
    FCUnsafeJob(BaseTorrentFile* torrent, std::function<void()> perform, std::function<void()> completion);

    using BaseEntryJob::Complete;
    using BaseEntryJob::Perform;
    const char* GetName() override { return "TorrentJob"; }
    // Without perform: the completion runs here and the job is skipped.
    EntryJobState GetNextState(SyncFilesController* fc) override;
    bool Perform(SyncFilesController* fc) override;
    bool Complete(SyncFilesController* fc) override;

protected:
    BaseTorrentFile* torrent_;
    std::function<void()> perform_;
    std::function<void()> completion_;
};

// The same job holding one torrent reference, given back exactly once: in
// Complete, or in the destructor of a job that never completed (skipped,
// refused or dropped).
class FCFinishWithTorrentJob final : public FCUnsafeJob {
public:
    FCFinishWithTorrentJob(BaseTorrentFile* torrent, std::function<void()> perform, std::function<void()> completion);
    ~FCFinishWithTorrentJob() override;

    using BaseEntryJob::Complete;
    bool Complete(SyncFilesController* fc) override;

private:
    void GiveBack();
    bool holding_ = true;
};
