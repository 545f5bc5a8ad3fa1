#pragma once
// Takes one created or changed item of the folder in: decides whether its
// content must be hashed, hashes it with the file indexer on the folder's
// disk pool, builds the fresh entry and hands it to the controller, whose
// strategy puts it into the tree. NewEntryWithAbsolutePathJob does the same
// for an item given by an absolute path and the tree path it is to take.
//
// Threads: constructed, Prepare and Complete on the core thread; PerformDisk
// on a disk thread of the folder's drive; the worker step on a pool worker,
// or inside the disk step or the indexer's finished callback. While the
// indexer runs the job belongs to it alone; its control and progress
// callbacks only read atomic flags (the job's, the controller's stop flag and
// queue counters, the scan state's status).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/files/folder/NewEntryJobContext.h"
#include "core/files/folder/TridentJob.h"
#include "errors/ErrorInfo.h"
#include "fs/SyncFileEntry.h"

class FSBridgeImplBase;
class ChangeListReader;
class FullFileIndexer;
class SyncDb;
struct FSEvent;

class NewEntryJob : public TridentJob, public BaseIndexingJob {
public:
    // Kinds: a new or changed item, a metadata calculation; 2 and 3 never hash.
    static constexpr int32_t kKindNew = 0;
    static constexpr int32_t kKindMetadata = 1;
    static constexpr int32_t kKindNoHashA = 2;
    static constexpr int32_t kKindNoHashB = 3;

    NewEntryJob(SyncFilesController* fc, const NewEntryJobContext& context, FileType entryKind,
                const ScanContext& scan, int32_t kind = kKindNew);
    // Empty context: the metadata calculation that looks its file up first.
    explicit NewEntryJob(SyncFilesController* fc);
    // Takes over a job whose indexing paused: it resumes the same indexer.
    NewEntryJob(SyncFilesController* fc, NewEntryJob&& other);
    ~NewEntryJob() override;

    using TridentJob::Complete;
    bool ResolveEntry(const std::shared_ptr<SyncFilesController>& fc) override;
    void OnEntryResolved(SyncFilesController* fc) override;
    FCPriority GetPriority() const override;
    const char* GetName() override { return "NewEntryJob"; }
    int32_t GetIOWeight() const override { return 2; }
    bool Complete(SyncFilesController* fc) override;

    // The file carries a stored hash whose pieces fit its size.
    virtual bool HasUsableMetaHash() const;
    // The file changed within its custom delay; the answer is kept.
    virtual bool IsTooNewToIndex();
    // Records the name on disk when it differs from the tree name.
    virtual void UpdateNameOnDisk(SyncFileEntry& entry);
    // A new name that, Unicode-normalised, is the tree name of another file
    // on disk: the file the tree holds keeps the name, else the one whose
    // name is already composed. A refused file is reported to the listener.
    bool RefusesTakenName(SyncFilesController* fc, bool lookOnDisk);
    // A file found under another spelling of its entry's name runs under the
    // entry's tree path, after the jobs already at work on that entry (one
    // finishing its deletion would write its copy over this version).
    void HoldEntryPath();

    const NewEntryJobContext& GetContext() const { return context_; }
    const ErrorInfo& GetError() const { return error_; }
    bool GetNeedsHashing() const { return needsHashing_; }
    int32_t GetKind() const { return kind_; }

protected:
    // The steps; also run directly by the derived jobs.
    int32_t Prepare(SyncFilesController* fc) override;
    int32_t PerformDisk(SyncFilesController* fc) override;
    int32_t PerformWorker(SyncFilesController* fc) override;
    bool WakesDiskWorker() const override { return true; }
    // Posts the change again for a fresh look.
    virtual void OnOutdated(SyncFilesController* fc);
    // A moved copy of the job, queued at the front: the paused indexer goes on.
    virtual std::unique_ptr<NewEntryJob> MoveForResume(SyncFilesController* fc);

    bool NeedsHashing();
    // How the entry's peer version of the file's size may be on disk here
    // unrecorded. Never placed: met in the first scan, a crash may have come
    // between its download and the save that records it. Recorded for
    // another version: the file has the version's mtime, and the row was
    // saved before the placement while what recorded the placement was
    // lost. Either is hashed; the same bytes take the version. Core thread.
    enum class AwaitedShape : uint8_t { kNone, kNeverPlaced, kRecordedForAnother };
    AwaitedShape GetAwaitedShape() const;
    bool MayHoldAwaitedVersion() const;
    // The hashed file is that version: the entry takes it as present.
    bool TakeAwaitedVersion(SyncFilesController& fc, SyncFileEntry& entry);
    bool NeedsDiskForMetadata() const;
    int64_t ChooseVersionTime(const SyncFileInfo& info, const SyncFileEntry* entry) const;
    SyncFileEntry* FindPreviousRunEntry();
    // missing: a stream that is no longer listed.
    uint64_t GetSizeToIndex(bool& missing) const;
    bool IsRetryableFailure() const;
    SyncFileEntry::ErrorStatus GetFailureStatus() const;
    int32_t PerformIndexing(SyncFilesController* fc);
    void OnIndexingFinished(FullFileIndexer* indexer);
    std::shared_ptr<SyncFileEntry> BuildEntry(SyncFilesController* fc);
    // The worker step; always COMPLETE.
    int32_t BuildNewEntry(SyncFilesController* fc);
    // Worker step now, or on the pool when the entry gets signed there.
    virtual int32_t FinishOnDisk(SyncFilesController* fc);
    bool HasJobError() const;
    void SetJobError(const char* message, int32_t systemError);
    // Aborted, stopping, scan stopped, or a newer event is pending.
    bool ShouldStopIndexing() const;
    // The indexer's control answer (a FullFileIndexer::ControlState).
    int ControlIndexing() const;
    void OnIndexingProgress(uint64_t bytes, bool done) const;
    void WriteHashToFile(SyncFilesController* fc, const FSBridgeImplBase& bridge, const FullFileIndexer& indexer);
    // The completion of a job that went its whole way.
    void FinishOnCore(SyncFilesController* fc);
    void ReleaseChangeRecord();
    void ReleasePreviousRunEntry();
    void Log(const char* format, const std::string& text) const;
    // The job's effective path is the folder root.
    bool IsRootExclusive() const;
    static std::string PartialSuffixOf(const SyncFileEntry& entry);

    // What the job asks of the controller's other parts.
    static bool ScanSkipsHashing(const ScanContext& scan);
    static int32_t CustomDelayFor(const SyncFilesController& fc, const std::string& path);
    static void PostPathEvent(SyncFilesController& fc, const std::string& path);
    void RepostEvent(SyncFilesController& fc);
    // The event without its lookup, for a fresh look at the path.
    static void RepostEvent(SyncFilesController& fc, const FSEvent& event, const ScanContext& scan);
    SyncFileEntry* HandToController(SyncFilesController& fc);

    std::unique_ptr<FullFileIndexer> indexer_;
    SyncDb* database_ = nullptr;
    FileEntryWeakPtr parentRef_;
    int64_t indexingStart_ = -1;
    // The wall second the job began to look at the file (a fresh lookup
    // starts it again, a resume after a pause keeps it): a version hashed
    // from then on may miss a rewrite of the same size later in the file's
    // mtime second.
    int64_t lookedFrom_ = -1;
    int64_t versionTime_ = -1;
    bool needsHashing_ = false;
    bool mayHoldAwaitedVersion_ = false;
    bool canModifyFiles_ = false;
    // The strategy's kind is 1 (Prepare asks; the worker step reads it).
    bool readsMetaHash_ = false;
    // Streams are synced (Prepare asks; the worker step looks whether the
    // file has any, sparing the core a listing job for most files).
    bool readsStreams_ = false;
    bool resumeIndexing_ = false;
    // The disk step fetched the file's info again; whether it is hashed
    // depends on the tree, so the core thread decides it before the next
    // disk step.
    enum class Refetch : uint8_t { kNone, kAwaitsDecision, kDecided };
    Refetch refetch_ = Refetch::kNone;
    bool vanished_ = false;
    bool deletePartialDownload_ = false;
    // Prepare keeps the partial file's whole path here.
    std::string partialSuffix_;
    int32_t kind_ = kKindNew;
    bool tooNew_ = false;
    bool tooNewCached_ = false;
    // While tooNew_: the seconds the custom delay still holds the file back.
    int64_t holdLeft_ = 0;
    SyncFileEntry::ErrorStatus errorStatus_;
    ErrorInfo error_;
    SyncFileEntry* previousRunEntry_ = nullptr;
    NewEntryJobContext context_;
    // The entry's path in the tree, made when the job is set up: a scan's
    // file checks wait queued by the thousand before they need one.
    PathVectorT<std::string>& TreePath();
    std::unique_ptr<PathVectorT<std::string>> treePath_;
    std::string_view name_;
    bool skipLockedFiles_ = false;
    std::unique_ptr<ChangeListReader> changeRecord_;
};

class NewEntryWithAbsolutePathJob : public NewEntryJob {
public:
    // info: the lookup of the absolute path.
    NewEntryWithAbsolutePathJob(SyncFilesController* fc, const SyncFileInfo& info,
                                const PathVectorT<std::string>& treePath, const ScanContext& scan,
                                bool skipLockedFiles, bool keepDiskName);
    NewEntryWithAbsolutePathJob(SyncFilesController* fc, NewEntryWithAbsolutePathJob&& other);
    // Reports its failure to the listener unless locked files are skipped.
    ~NewEntryWithAbsolutePathJob() override;

    const char* GetName() override { return "NewEntryWithAbsolutePathJob"; }
    std::string GetActivityInfo() const override { return context_.path; }
    bool ShouldLogSetup() const override { return false; }
    void UpdateNameOnDisk(SyncFileEntry& entry) override;

protected:
    std::unique_ptr<NewEntryJob> MoveForResume(SyncFilesController* fc) override;

    bool keepDiskName_ = false;
};
