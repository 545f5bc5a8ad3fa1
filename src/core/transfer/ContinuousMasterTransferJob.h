#pragma once
// A distributing job over one whole source folder that never waits for a
// console commit: it watches the folder's tree hash and, whenever it differs
// from the one last committed, goes through the master's commit steps again.
// Its files controller is a plain one rooted at the source, so it takes no
// AddFile calls and writes no commit entry.
//
// Threads: core thread (or under the core lock), like every transfer.

#include <memory>
#include <string>

#include "core/transfer/MasterTransferJob.h"

class ContinuousMasterTransferJob : public MasterTransferJob {
public:
    ContinuousMasterTransferJob(std::shared_ptr<RunContext> context, const std::string& jobPath);
    ~ContinuousMasterTransferJob() override;

    // Lets TransferJob::Create and CreateFromRecord make job type 1.
    static void RegisterKind();

    int GetJobType() const override { return kContinuousMasterJob; }
    // Commits come from the tree check, never from the console.
    ErrorInfo Commit() override { return ErrorInfo(); }
    void OnTreeOrPiecesChanged() override;
    // The callback of checkTreeTask; false: again in a second.
    bool CheckTree();

    const std::string& GetSourcePath() const { return sourcePath; }
    const ByteVector& GetCommittedTreeHash() const { return committedTreeHash; }
    const std::shared_ptr<ScheduledTask>& GetCheckTreeTask() const { return checkTreeTask; }

    void SerializeFields(BencodeWriter& writer) override;

protected:
    bool InitNew(std::shared_ptr<FolderKey> folderKey, std::shared_ptr<void> creationContext,
                 const BencodedDict& clusterInfo, const MCInfo& info) override;
    bool InitFromRecord(const BencodedDict& record, bool allowPlaceholderKey,
                        std::shared_ptr<void> creationContext) override;
    std::shared_ptr<SyncFilesController> CreateFilesController(bool newFolder) override;
    std::shared_ptr<SyncFilesController> CreateFilesControllerFromDict(const BencodedDict& record) override;
    bool HasVirtualController() const override { return false; }

private:
    std::shared_ptr<SyncFilesController> NewFilesController(AddTransferParams& params, std::shared_ptr<DiskIO>& diskIO);
    void CreateCheckTreeTask();
    std::string NormalizeSource(const std::string& path) const;

    std::string sourcePath;
    ByteVector committedTreeHash;
    std::shared_ptr<ScheduledTask> checkTreeTask;
};
