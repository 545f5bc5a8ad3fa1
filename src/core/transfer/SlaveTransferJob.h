#pragma once
// The receiving end of a transfer job. It holds a destination folder, takes
// the job tree from the distributing agent through the ordinary folder merge
// and follows that agent's commit entry: once its own tree hashes to the
// committed hash it knows every file of the job; once every file exists
// locally it runs its stages in a fixed order: an optional pre-move script
// and the move of the received files from the temporary folder into place,
// an optional clean-up of destination items the job does not know, and the
// post-download script, each script optionally held to a daily window.
//
// Refusals that keep a destination safe: the file system root, the home or
// storage folder and restricted places are never a destination (see
// SlaveJobDestination.h); unknown files are deleted only in a destination
// that holds this job's own mutex file; tree names that could leave the
// destination stop the job.
//
// Threads: everything on the core thread "mt" (or under the core lock), like
// every transfer. The clean-up and move jobs run on the folder's disk pool
// and report back on the core thread; a move result that arrives once the
// job is in a terminal state or has no files controller is ignored.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/files/jobs/CleanupSlaveTransferJob.h"
#include "events/PeerID.h"
#include "core/transfer/TransferJob.h"
#include "util/memory/ByteVector.h"

class SyncFileEntry;

class SlaveTransferJob : public TransferJob, public CleanupSlaveTransferJobListener {
public:
    // extra: bit 0 holds received files back in the temporary folder until
    // the pre-move stage has run.
    SlaveTransferJob(std::shared_ptr<RunContext> context, const std::string& path, int extra);
    ~SlaveTransferJob() override;

    // Registers the kind with TransferJob's factories.
    static void RegisterKind();

    // The local API's "set_folder_path" for a receiving job: 0, or why the
    // new folder cannot be used.
    SYNC_ERROR SetPath(const std::string& newPath, bool force);
    // The console's pre-move script.
    bool SetPreMoveCommand(const BencodedDict& command, ErrorInfo* error = nullptr);

    // ---- Values
    const std::string& GetPath() const override { return path; }
    std::optional<std::string> GetJobPath() const override { return path; }
    const ByteVector& GetDesiredTreeHash() const { return desiredTreeHash; }
    bool IsPreMove() const { return preMove; }
    int64_t GetMoveRetryTime() const { return moveRetryTime; }
    bool IsSource() const override { return false; }
    int GetJobType() const override { return kSlaveJob; }
    // The commit entry and the job's preferences entry: bookkeeping of the
    // job tree, never files to receive.
    static bool IsJobServiceEntry(const SyncFileEntry& entry);
    // A name a received entry may carry: not empty, ".", ".." and without a
    // separator or NUL, so that its place stays inside the destination.
    static bool IsSafeEntryName(std::string_view name);

    // ---- What a receiving job does not do
    bool SetMasterCommand(const BencodedDict& command, ErrorInfo* error = nullptr) override;
    ErrorInfo Commit() override;

    // ---- Stages (core thread)
    // The commit check and, once every file is there, the next stage.
    bool CheckCompletion();
    void StartDestinationStages();
    void PostScriptOrWait();
    void RunPreMoveScript();
    void RunPostScript();
    void MoveFilesToOrignalDestination();
    // The move job's result.
    virtual void OnMoveFilesFinished(bool ok);
    void OnCleanupDone() override;

    // ---- TransferJob and BaseTransfer
    void CheckScriptWindow() override;
    void RunWaitingScript() override { RunPostScript(); }
    void OnCommandExecuted(int exitCode) override;
    void SecondsTick() override;
    void SerializeFields(BencodeWriter& writer) override;
    bool AddFilesFromRemote(std::vector<SyncFileEntry>&& entries, std::shared_ptr<SyncPeer> peer) override;
    bool OnPeerMessage(PeerMessageConnection* connection, const BencodedDict& message) override;
    void OnFilesControllerReady(SyncFilesController* controller) override;
    void FinishExclusiveMerge() override;
    void OnRemoteFileAdded(SyncFileEntry* entry) override;
    void OnRemoteFileRemoved(SyncFileEntry* remote, SyncFileEntry* local) override;
    void OnRemoteFileChanged(SyncFileEntry* local, SyncFileEntry* remote, uint32_t flags) override;
    void OnRootAclChanged(SyncFileEntry* entry, int32_t value) override;

protected:
    bool InitNew(std::shared_ptr<FolderKey> folderKey, std::shared_ptr<void> creationContext,
                 const BencodedDict& clusterInfo, const MCInfo& info) override;
    bool InitFromRecord(const BencodedDict& record, bool allowPlaceholderKey,
                        std::shared_ptr<void> creationContext) override;
    void RunRestoredState() override;
    std::shared_ptr<SyncFilesController> CreateFilesController(bool newFolder) override;
    std::shared_ptr<SyncFilesController> CreateFilesControllerFromDict(const BencodedDict& record) override;
    void OnInit() override;
    void OnTreeOrPiecesChanged() override;

private:
    // A tree change in a working stage sends the job back to waiting for a commit.
    void AbortOnTreeChange();
    std::shared_ptr<SyncFilesController> NewController();
    AddTransferParams ControllerParams(bool tmpFiles) const;
    // The path as the bridge of its storage writes it, links not followed.
    static std::string NormalizeJobPath(const std::string& path);
    // Refuses the destination: the error in scope 7 and CRITICAL_ERROR.
    bool CheckDestination();
    // Whether the destination holds this job's own mutex file, so that
    // deleting what the job does not know cannot hit another folder.
    bool HoldsOwnMutexFile() const;
    // The first entry whose name could leave the destination; null when none.
    SyncFileEntry* FindUnsafeEntry() const;
    // Trusts commit entries of the writer that signed the first one seen.
    void LearnCommitMaster();
    // Writes the folder database and the core's state file now, so that a
    // killed agent resumes the stage it was in.
    void SaveStateNow(const char* reason);

    std::shared_ptr<ScheduledTask> checkCompletionTask;
    std::string path;
    ByteVector desiredTreeHash;
    bool preMove = false;
    int64_t moveRetryTime = 0;
    // The writer whose commit entries count, learned from the first signed one.
    std::optional<PeerID> commitMaster;
};
