#pragma once
// Lists the streams (extended attributes) of a file a scan found and hands
// them to the files controller, which turns them into stream entries.
//
// Threads: GetNextState and Complete on the core thread with the core lock
// held; Perform on the folder's disk pool. The entry is only touched on the
// core thread (Perform takes its path in GetNextState).

#include <memory>
#include <string>

#include "core/files/folder/BaseEntryJob.h"
#include "core/files/folder/ScanContext.h"

class FSBridgeImplBase;
class SyncFileInfo;

class ReadStreamsJob final : public IndexingJob {
public:
    ReadStreamsJob(SyncFilesController* fc, SyncFileEntry* entry, std::shared_ptr<SyncFileInfo> info,
                   const ScanContext& scan);
    ~ReadStreamsJob() override;

    const char* GetName() override { return "ReadStreamsJob"; }
    FCPriority GetPriority() const override;
    EntryJobState GetNextState(SyncFilesController* fc) override;
    bool Perform(SyncFilesController* fc) override;
    bool Complete(SyncFilesController* fc) override;

private:
    std::shared_ptr<SyncFileInfo> info_;
    ScanContext scan_;
    std::shared_ptr<FSBridgeImplBase> bridge_;
    std::string fullPath_;
    bool blocked_ = false;
    bool streamsRead_ = false;
};
