#pragma once
// The operations of a folder's on-demand volume that its strategies call,
// and the seam through which the volume's own code (fs/fuse, FUSEVolume)
// makes one; the program installs its maker at start.
//
// Threads: every operation is called on the core thread with the core lock
// held; the volume hands work of its own loop thread back to the core. The
// maker is set once before folders start and read under its own mutex.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fs/SyncFileEntry.h"
#include "util/threads/CoTask.h"

class BaseTransfer;
class ErrorInfo;
class ErrorHandler;
class PVInfo;
class SyncFileInfo;
class SyncFilesController;
struct FileID;
struct ScanContext;
struct ScannedChildren;

class FuseVolume {
public:
    // Makes the volume of a folder at the mount path.
    using Maker = std::function<std::shared_ptr<FuseVolume>(SyncFilesController* fc, const std::string& mountPath,
                                                            std::weak_ptr<ErrorHandler> errors)>;
    // An open request of the volume and the entries it waits for.
    struct PendingRequest {
        std::string operation;
        std::vector<FileEntryWeakPtr> waitsFor;
        // The process that asked (the driver's caller).
        int32_t pid = 0;
    };
    // Above this the volume is mounted.
    static constexpr int kStateMounted = 1;

    // Installs (or, with an empty maker, removes) the way volumes are made.
    static void SetMaker(Maker maker);
    static bool CanMake();
    // Null when no maker is installed.
    static std::shared_ptr<FuseVolume> Make(SyncFilesController* fc, const std::string& mountPath,
                                            std::weak_ptr<ErrorHandler> errors);
    // The name of the first folder other than transfer whose mounted volume
    // equals, contains or lies inside path; none for an empty path.
    static std::optional<std::string> FindFuseConflict(const BaseTransfer* transfer, const std::string& path);
    // SE_FUSE_RESTRICTED_AREA naming the folder whose mounted volume the
    // path lies on, in or around; no error otherwise. Lexical only: a path
    // on the agent's own volume is served by the core thread itself, so
    // nothing may look at it on disk before this.
    // skip: the folder whose own volume does not count.
    static ErrorInfo CheckVolumeConflict(const std::string& path, const BaseTransfer* skip = nullptr);
    // (process id, application path) of the processes that keep files of a
    // mounted volume open, and whether the list is complete.
    using AppsAccessing = std::set<std::pair<int64_t, std::string>>;
    using AppsAccessingDone = std::function<void(AppsAccessing apps, bool complete)>;
    struct AppsAccessingResult {
        AppsAccessing apps;
        // False when the scan ran out of time.
        bool complete = true;
    };
    // The processes with an open file, working directory or mapping below
    // the mount path (every mounted volume's for an empty path), each once
    // by name. Blocks for up to 30 s: never call it under the core lock.
    static AppsAccessingResult GetAppsAccessingToFuse(const std::string& mountPath);
    // The same on a thread of its own; delivers the list on the core thread.
    static void AsyncGetAppsAccessingToFuse(AppsAccessingDone done, const std::string& mountPath);

    // The volumes mounted now (CoreServices::MountedVolumeCount), for callers
    // that do not see the core.
    static int64_t MountedCount();

    // Counted in CoreServices::liveFuseVolumes for as long as it lives.
    FuseVolume();
    FuseVolume(const FuseVolume&) = delete;
    FuseVolume& operator=(const FuseVolume&) = delete;
    virtual ~FuseVolume();

    virtual void Start() = 0;
    // Every pending request is answered with an error and dropped.
    virtual void Stop() = 0;
    // The entry's content is on disk: the requests that waited for it go on.
    virtual void OnEntryDownloaded(SyncFileEntry* entry) = 0;
    virtual void OnEntryDownloadFailed(SyncFileEntry* entry) = 0;
    virtual void OnGotFileFromRemote(SyncFileEntry* existing, SyncFileEntry* remote) = 0;
    virtual void OnInsertedFileFromRemote(SyncFileEntry* entry, bool a, bool b) = 0;
    virtual bool ShouldPerformFileEntryJobForInsertedEntry(SyncFileEntry* entry, const PeerID* peer) = 0;
    virtual bool CanPerformJobForKnownState(SyncFileEntry* entry, const PVInfo& known) = 0;
    // A local copy unused for longer than the folder's time-out is freed.
    virtual void CheckFreeUpByTimeout(SyncFileEntry* entry, const SyncFileInfo& info, bool flag) = 0;
    // False while the file may not be freed yet (not on the priority peers).
    virtual bool CanFreeUpFileSpace(SyncFileEntry* entry, bool force) = 0;
    virtual SyncFileEntry::ErrorStatus ApplyEntryState(SyncFileEntry* entry, const SyncFileInfo& current,
                                                       const SyncFileInfo& target, FileID& fileId) = 0;
    // The folder cancels the entry's download: the requests waiting for it
    // are answered with an error and their entries may not be downloaded
    // again for a moment. Returns every entry those requests waited for,
    // each once, in the order they named them; the entries may go away
    // while the caller cancels them in turn.
    virtual std::vector<FileEntryWeakPtr> OnDownloadCancelled(SyncFileEntry* entry) = 0;
    virtual void OnPeriodicScanFinished(const ScanContext& scan) = 0;
    virtual void OnTimer() = 0;
    virtual CoTask::LazyTask CoOnFolderScanned(const ScanContext* scan, std::string parentPath,
                                               const ScannedChildren& names, CoUtil::Scheduler& scheduler) = 0;
    virtual void OnTorrentUnloaded(SyncFileEntry* entry) = 0;
    virtual void OnEntryHasRemoteCopy(SyncFileEntry* entry) = 0;
    virtual void OnCacheSizeExceeded(uint64_t bytesToFree) = 0;
    virtual bool HasNoOpenHandles() const = 0;
    virtual int GetState() const = 0;
    virtual const std::string& GetMountPath() const = 0;
    virtual std::vector<PendingRequest> GetPendingRequests() const = 0;
};
