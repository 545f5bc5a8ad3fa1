#pragma once
// The distributing end of a transfer job: the agent that holds the source
// files. The console hands it source paths, each with its place in the job
// tree, and commits it: the pre-indexing script runs, the sources go into a
// virtual files controller, and once everything is indexed the job writes
// its commit entry (the tree hash the receivers must reach, the expiration
// and the receivers' commands) and seeds until it is completed.
//
// With "delete_synced_files" the job takes its sources out once the
// reference peers of "transfer_priority_peers" hold them: after the complete
// script it asks each of them for its whole availability and then queues the
// clean-up job on its files controller (MasterSourceCleanup.cpp).
//
// Threads: core thread (or under the core lock), like every transfer.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/files/jobs/CleanupMasterTransferJob.h"
#include "core/peers/ReferencePeerAvailabilityResolver.h"
#include "core/transfer/JobPathList.h"
#include "core/transfer/TransferJob.h"

class DiskIO;
class FSBridgeImplBase;
class ScheduledTask;

class MasterTransferJob : public TransferJob, private ReferenceAvailabilityJob {
public:
    explicit MasterTransferJob(std::shared_ptr<RunContext> context);
    ~MasterTransferJob() override;

    // ---- What the console asks
    // Refuses a cloud source, a source the agent may not share (the check a
    // new folder passes) and a tree path that leaves the job tree; then the
    // list's own rules.
    bool AddPath(const std::string& path, const std::string& treePath, bool createParents,
                 ErrorInfo* error) override;
    ErrorInfo Commit() override;
    bool SetMasterCommand(const BencodedDict& command, ErrorInfo* error = nullptr) override;
    void SetWorkingDir(const std::string& dir);

    // ---- Values
    bool IsSource() const override { return true; }
    int GetJobType() const override { return kMasterJob; }
    std::optional<std::string> GetJobPath() const override;
    // Where scripts run and the status file lies.
    const std::string& GetPath() const override { return scriptPath; }
    const JobPathList& GetPathList() const { return pathList; }
    const std::string& GetWorkingDir() const { return workingDir; }
    const std::shared_ptr<ScheduledTask>& GetApplyCommitTask() const { return applyCommitTask; }

    // ---- Job stages
    void OnCommandExecuted(int exitCode) override;
    // The commit check, run by applyCommitTask; false: again in a second.
    bool ApplyCommit();
    // True unless hashing is deferred while owners must hash: then false
    // at the first content file that has no hash yet.
    bool AllFilesHashed() const;

    // ---- Stored record and removal
    void SerializeFields(BencodeWriter& writer) override;
    bool Remove(bool deleteFiles) override;

    // ---- Files-controller events: a leader commits changes of its tree again.
    // The commit check runs again on the new leader.
    void OnBecameClusterLeader() override;
    void OnRemoteFileAdded(SyncFileEntry* entry) override;
    void OnRemoteFileRemoved(SyncFileEntry* remote, SyncFileEntry* local) override;
    void OnRemoteFileChanged(SyncFileEntry* local, SyncFileEntry* remote, uint32_t flags) override;
    // A source could not be added: the job ends in CRITICAL_ERROR.
    void OnJobAddFailed(const std::string& diskPath, const ErrorInfo& error) override;
    // The controller refused a source's tree path: the same end.
    void OnJobFileListed(const std::string& treePath, const ErrorInfo& error) override {
        OnOperationFailed(treePath, error);
    }
    void OnOperationFailed(const std::string& path, const ErrorInfo& error);
    // While the source is cleaned up, an entry the clean-up could not remove
    // is not reported as skipped.
    bool ReportFileErrors(SyncFileEntry* entry, int reason) override;
    void OnFilesControllerReady(SyncFilesController* controller) override;

    // ---- Source clean-up
    // "transfer_priority_peers" split at ';': empty items are skipped, 40
    // hex digits give 20 bytes, anything else is read as base32; an item
    // that decodes to nothing is dropped.
    static std::vector<ByteVector> ParseReferencePeers(const std::string& text);
    // The reference id names the peer: its last ten bytes are the peer's
    // device part (bytes 10 to 19), or, for a cluster member's id, its last
    // nine bytes are the member's cluster part (bytes 1 to 9).
    static bool MatchesReferencePeer(const ByteVector& reference, const PeerID& peer);
    // After the complete script: true when a clean-up started (the job then
    // waits for it). saveState: sync.dat is saved at the next tick.
    bool StartCleanup(bool saveState);
    // The resolve task: asks each connected reference peer that has not
    // answered; true (done) once the job expired or left CLEANING_UP_SRC.
    bool OnResolveReferencePeersAvailabilityTask();
    // Every resolver has its answer (also when there is none).
    bool AllResolversDone() const;
    // Queues the clean-up job with the answers.
    void Cleanup();
    size_t GetResolverCount() const { return resolvers.size(); }
    // The resolver of that reference id; null when there is none.
    ReferencePeerAvailabilityResolver* FindResolver(const ByteVector& id) const;
    const std::shared_ptr<ScheduledTask>& GetResolveTask() const { return resolveTask; }
    std::string GetStatusText() const override;
    // Also while the job keeps its peers for the clean-up.
    bool IsActive() const override;
    // A follower completes its clean-up once the leader has.
    void OnLeaderPassedTransferState() override;

protected:
    bool InitNew(std::shared_ptr<FolderKey> folderKey, std::shared_ptr<void> creationContext,
                 const BencodedDict& clusterInfo, const MCInfo& info) override;
    bool InitFromRecord(const BencodedDict& record, bool allowPlaceholderKey,
                        std::shared_ptr<void> creationContext) override;
    void RunRestoredState() override;
    void OnInit() override;
    std::shared_ptr<SyncFilesController> CreateFilesController(bool newFolder) override;
    std::shared_ptr<SyncFilesController> CreateFilesControllerFromDict(const BencodedDict& record) override;
    // A master that will clean up its source keeps its peers and files
    // controller until the clean-up is over.
    bool StopsOnState(JobState newState) const override;
    bool ReleasesOnState(JobState newState) const override;

    // A virtual controller takes the sources with AddFile and carries the
    // commit entry; the continuous kind's plain controller does neither.
    virtual bool HasVirtualController() const { return true; }

    // ---- Shared with the continuous kind
    void LoadConfig(const BencodedDict& record);
    void CreateApplyCommitTask();
    void ScheduleApplyCommit(const char* reason);
    void NewJobBridge(const std::string& path);
    const std::shared_ptr<FSBridgeImplBase>& GetJobBridge() const { return jobBridge; }
    JobPathList& MutablePathList() { return pathList; }

private:
    // The "fc" record of the latest expired run of the same console job,
    // when file hashes are to be kept between runs; null otherwise.
    std::shared_ptr<const BencodedDict> FindPreviousRun();
    // The job's virtual files controller, not yet started, with the
    // parameters and disk pools both ways of starting it share.
    std::shared_ptr<SyncFilesController> NewFilesController(AddTransferParams& params, std::shared_ptr<DiskIO>& diskIO);
    void AddPathsToFilesController(SyncFilesController& controller);
    void CreateCommitEntry();
    void UpdateScriptPath();
    bool DeletesSyncedFiles() const;
    // Sets the job COMPLETED and lets go of the peers and files controller
    // it kept for the clean-up.
    void FinishKeptJob();
    // Only a connected peer whose id its tunnel carried may answer for a
    // reference peer.
    bool HasAuthenticatedTunnel(const SyncPeer& peer) const;

    // ---- What a resolver needs of the job
    std::shared_ptr<ShareContext> GetShareContext() const override { return shareContext; }
    SyncFileEntryTree* GetTree() const override;
    void OnReferencePeerResolved(ReferencePeerAvailabilityResolver& resolver) override;

    std::shared_ptr<ScheduledTask> resolveTask;
    std::map<ByteVector, std::unique_ptr<ReferencePeerAvailabilityResolver>, CleanupPeerIdLess> resolvers;
    JobPathList pathList;
    std::string workingDir;
    std::shared_ptr<ScheduledTask> applyCommitTask;
    // The sources wait for the controller's initialisation: its disk thread
    // reads the bridge and pools that the first source sets.
    bool pathsAwaitController = false;
    // The bridge of the first source: it normalises the sources.
    std::shared_ptr<FSBridgeImplBase> jobBridge;
    std::string scriptPath;
};

// Lets TransferJob::Create and CreateFromRecord make job type 0.
void RegisterMasterTransferJobKind();
