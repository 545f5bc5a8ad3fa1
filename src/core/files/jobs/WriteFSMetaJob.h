#pragma once
// Writes a file entry's metadata to the stored object on storages that keep
// it with their objects, and records the modification time the write gave
// the file. A file that vanished or changed meanwhile is checked again.
//
// Threads: constructed, started (GetNextState) and completed on the core
// thread with the core lock held; Perform runs on a disk worker and uses
// only the job's own copies (path, metadata, bridge, log name).

#include <cstdint>
#include <memory>
#include <string>

#include "core/files/folder/BaseEntryJob.h"
#include "fs/FSMeta.h"
#include "util/memory/ByteVector.h"

class FSBridgeImplBase;

class WriteFSMetaJob final : public BaseEntryJob {
public:
    WriteFSMetaJob(SyncFilesController* fc, SyncFileEntry* entry);
    ~WriteFSMetaJob() override;

    using BaseEntryJob::Complete;
    using BaseEntryJob::Perform;
    const char* GetName() override { return "WriteFSMetaJob"; }
    FCPriority GetPriority() const override { return FCPriority::High; }
    int32_t GetIOWeight() const override { return 8; }
    EntryJobState GetNextState(SyncFilesController* fc) override;
    bool Perform(SyncFilesController* fc) override;
    bool Complete(SyncFilesController* fc) override;

    bool IsWritten() const { return written_; }
    bool NeedsRecheck() const { return recheck_; }
    int64_t GetModificationTime() const { return mtime_; }

private:
    void FollowNewTime(SyncFilesController* fc, SyncFileEntry& entry) const;

    // The path the controller counts as queued until the job is gone.
    std::string queuedPath_;
    FSMeta meta_;
    std::string path_;
    uint64_t size_ = 0;
    int64_t mtime_ = -1;
    // The time before the write.
    int64_t startTime_ = -1;
    bool written_ = false;
    bool recheck_ = false;
    std::shared_ptr<FSBridgeImplBase> bridge_;
    ByteVector logName_;
};
