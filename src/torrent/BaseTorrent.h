#pragma once
// The per-file transfer object of a folder (a torrent), whatever its kind:
// what every kind shares of its entry, its state, its first error, its
// priority, its metadata, its reference count and its jobs. The files
// controller creates one per file whose content moves, the torrent
// controller (TorrentController.h) registers it, ticks it and destroys it
// once it is removed and unreferenced.
//
// Threads: everything here runs on the core thread under the core lock; the
// reference count is a plain integer for that reason. Only the perform step
// of a files-controller job runs on a disk worker, and it touches nothing of
// the torrent; a torrent disk job reads the deleted flag (atomic), the path,
// the entry copy and the storage, all fixed before its first job.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fs/SyncFileEntry.h"
#include "fs/Worker.h"
#include "torrent/CoreTorrentRegistry.h"
#include "torrent/TrafficStatListener.h"
#include "util/memory/ByteVector.h"
#include "util/path/PathVector.h"

class BaseFileEntryError;
class BencodedDict;
class ChangeListReader;
class DiskIO;
class ErrorInfo;
class FileStorage;
class ShareContext;
class SyncFileInfo;
class TorrentFolder;
class TorrentPeer;
class TransferSettings;
class WorkerPool;
struct PeerID;

class BaseTorrentFile : public Torrent {
public:
    enum State : int32_t {
        LOAD = 1,
        LOADED = 2,
        REC_METADATA = 3,
        LOOKUP_LOCAL_COPY = 4,
        RECHECK = 5,
        DOWNLOAD = 6,
        STATE_VERIFY_DATA = 7,
        POST_DOWNLOAD_WORK = 8,
        SEED = 9,
    };
    // Kind codes (GetType).
    enum Kind : int32_t {
        kDirectTorrent = 0,
        kDirectTorrentV2 = 1,
        kDirectTorrentV3 = 2,
        kTorrentFile = 3,
        kArchiveTorrent = 4,
    };
    static constexpr int32_t kNoPriority = INT32_MIN;
    // The interceptor event of a state change.
    static constexpr uint32_t kStateChangeEvent = 9;
    // The activity of a torrent's disk jobs until they name their own.
    static constexpr int32_t kTorrentActivity = 15;

    // What a metadata load hands to ApplyMetadata.
    struct MetadataRecord {
        ByteVector data;
    };
    // One piece of the table.
    struct PieceRecord {
        ByteVector hash;
        uint32_t rp = 0;
        uint32_t index = 0;
    };

    explicit BaseTorrentFile(std::shared_ptr<TransferSettings> settings);
    // Refs must be 0; posts the unload report to the core message thread.
    ~BaseTorrentFile() override;
    BaseTorrentFile(const BaseTorrentFile&) = delete;
    BaseTorrentFile& operator=(const BaseTorrentFile&) = delete;

    // ---- What each kind supplies or may change
    virtual bool CanCreateMetadata();
    // The first error stays.
    virtual void SetError(std::shared_ptr<BaseFileEntryError> error);
    virtual bool ApplyMetadata(MetadataRecord& record);
    virtual void OnMetadataLoaded() = 0;
    // Starts the torrent right after registration.
    virtual void Load() = 0;
    // Logs the reason and marks the torrent deleted; it stays registered
    // until nothing references it.
    void Remove(const char* reason) override = 0;
    // The controller's per-second call.
    virtual void OnTimer() = 0;
    virtual void PrintStatus() = 0;
    virtual bool CanAddPeer() = 0;
    // True lets the controller remove the torrent as "unloadable".
    virtual bool CanUnload() = 0;
    bool IsActive() const override { return true; }
    // Attaches the peer to this torrent; false when refused.
    virtual bool ConnectPeer(const std::shared_ptr<TorrentPeer>& peer) = 0;
    // Ends this torrent's connection to the peer with reason; false when it
    // has none. Only the piece exchange keeps such connections.
    virtual bool DropSyncPeer(const std::shared_ptr<TorrentPeer>& /*peer*/, const char* /*reason*/) { return false; }
    virtual const void* GetInMemoryData() const { return nullptr; }
    virtual void KillPeers(const char* reason) = 0;
    virtual std::vector<std::shared_ptr<TorrentPeer>> GetPeers() const = 0;
    virtual void DisconnectPeersWithError(uint64_t /*syncError*/) {}
    virtual void AddRef() { ++refs_; }
    // A release at 0 is fatal.
    virtual void Release();
    virtual int32_t GetRefCount() const { return refs_; }
    virtual int32_t GetType() const = 0;
    virtual bool UpdateEntry(const std::shared_ptr<TorrentPeer>& /*peer*/, SyncFileEntry* /*newer*/) { return false; }
    // newer keeps the content of this torrent's entry copy.
    bool IsSameContent(const SyncFileEntry& newer) const;
    // Bytes still to be written.
    virtual uint64_t GetBytesToDownload() const = 0;
    // Empty with directWrite; else the entry's download file path.
    virtual std::string GetPartialSuffix() const;
    virtual void ReleaseSource() {}
    // The storage of a kind that keeps its file on disk piece by piece;
    // null for the others. Its disk jobs reach the files through it.
    virtual FileStorage* GetFileStorage() { return nullptr; }
    // Pieces already had; a storage preallocates only while it is 0.
    virtual uint64_t GetHaveCount() const { return 0; }
    // The disk worker all write jobs go to, -1 for any.
    virtual int64_t GetWriteWorker() const { return -1; }

    // ---- Binding, state, priority
    // Binds the torrent to a live tree entry; once, before Load.
    virtual void Init(SyncFileEntry* liveEntry, const std::shared_ptr<TorrentFolder>& fc,
                      TrafficStatListener* trafficListener);
    void SetState(State next);
    static const char* StateName(int32_t state);
    void SetPriority(int32_t priority);
    int32_t GetPriority() const { return priority_; }
    // Payload moved for the folder; dropped once the torrent is removed.
    void ReportBytesSent(uint64_t count) const {
        if (trafficListener_ != nullptr) trafficListener_->OnBytesSent(count);
    }
    void ReportBytesReceived(uint64_t count) const {
        if (trafficListener_ != nullptr) trafficListener_->OnBytesReceived(count);
    }

    // ---- Metadata
    // Loads the stored metadata of the entry, then FinishLoadMetadata.
    void LoadMetadata();
    void FinishLoadMetadata(MetadataRecord& record, bool partial);
    // Stores the metadata under the entry's hash (which it must have).
    void StoreMetadataInDb();
    // Reads metadata into the piece table after checking it against the
    // entry. On failure error holds the text to log (empty where none is
    // given); a digest mismatch still fills the table.
    bool ParseMetadata(const uint8_t* buffer, size_t length, std::string& error);
    uint64_t GetInfoBegin() const { return infoBegin_; }
    uint64_t GetInfoEnd() const { return infoEnd_; }
    const std::vector<PieceRecord>& GetPieceTable() const { return pieces_; }

    // ---- Inactivity, errors
    void CheckInactivity();
    // True (with file error 2) when the seeded file changed on disk or its
    // state cannot be compared.
    bool CheckFileUpdatedWhileSeeding(const SyncFileInfo& onDisk, const ErrorInfo& readError);
    void SetTimeoutError();
    void SetFileError(int32_t code);
    void SetErrorStatus(const SyncFileEntry::ErrorStatus& status);
    int32_t GetErrorCode() const;
    std::string GetErrorName() const;

    // ---- Entries from peers
    SyncFileEntry EntryFromDict(const BencodedDict& dict, bool& bad);
    SyncFileEntry EntryFromNet(const uint8_t* data, size_t length, const PeerID& sender, bool& bad);
    // Puts the entry copy into the folder tree in the files controller's job
    // order.
    void UpdateSyncTreeFileEntry(const std::shared_ptr<TorrentPeer>& peer, uint32_t code);

    // ---- Disk jobs
    // Runs job on the disk workers of the folder's drive; it completes on the
    // core thread. A deleted torrent drops it unless force is set.
    void QueueTorrentJob(std::unique_ptr<Worker::Job> job, bool force);
    // Both functions may be empty: perform on a disk worker, completion on
    // the core thread.
    void QueueAnonJob(std::function<void()> perform, std::function<void()> completion, bool force);
    // The folder's storage does asynchronous I/O and "async_io" is on.
    bool UseAsyncIO() const;

    // ---- Lifetime
    bool IsReadyToDelete() const { return IsDeleted() && GetRefCount() == 0; }
    // Release, then lets the controller destroy a removed torrent at once.
    void ReleaseAndNotify();
    // Any thread: hands one reference to a core-thread task that runs first
    // (if given), then ReleaseAndNotify. A task the stopping loop refuses
    // only gives the reference back.
    void ReleaseAndNotifyOnCoreThread(std::function<void()> first = nullptr);
    // A v3 direct transfer is also a v2 one.
    bool IsOfType(int32_t kind) const;
    void RefreshEntryRef();
    // The bytes a download of the entry needs on disk.
    static uint64_t GetEntryDownloadSize(const SyncFileEntry& entry);

    // ---- What the core reads (Torrent)
    int32_t GetState() const override { return state_; }
    std::string GetName() const override { return path_; }
    const TorrentFolder* GetFilesController() const override { return filesController_.get(); }
    int32_t GetKind() const override { return GetType(); }
    // Any thread: disk jobs read it on their worker.
    bool IsDeleted() const override { return deleted_.load(std::memory_order_acquire); }
    bool HasError() const override { return error_ != nullptr || errorStatus_.code != 0; }
    int32_t GetErrorObjectCode() const override { return GetErrorCode(); }
    SyncFileEntry* GetEntry() const override { return entryRef_.Get(); }
    void SetIndexWhenDone() override { forceFullIndexOnUnload_ = true; }

    // ---- Accessors
    const std::string& GetPath() const { return path_; }
    const ByteVector& GetShareId() const { return shareId_; }
    void SetShareId(ByteVector id) { shareId_ = std::move(id); }
    const SyncFileEntry& GetEntryCopy() const { return entry_; }
    const FileEntryWeakPtr& GetEntryRef() const { return entryRef_; }
    const PathVectorT<std::string>& GetPathVector() const { return pathVector_; }
    const std::shared_ptr<TorrentFolder>& GetFilesControllerShared() const { return filesController_; }
    const std::shared_ptr<const ShareContext>& GetShareRecord() const { return shareRecord_; }
    const std::shared_ptr<TransferSettings>& GetSettings() const { return settings_; }
    const std::shared_ptr<BaseFileEntryError>& GetError() const { return error_; }
    const SyncFileEntry::ErrorStatus& GetErrorStatus() const { return errorStatus_; }
    bool ExistedOnDisk() const { return existedOnDisk_; }
    uint64_t GetDeviceId() const { return deviceId_; }
    int64_t GetDriveId() const { return driveId_; }
    uint64_t GetPieceLength() const { return pieceLength_; }
    uint64_t GetPieceCount() const { return pieceCount_; }
    const ByteVector& GetMetadata() const { return metadata_; }
    // The "info" part of the metadata held: what peers exchange, its size
    // the metadata size they announce. Empty while none is held.
    std::span<const uint8_t> GetMetadataInfo() const {
        if (infoEnd_ <= infoBegin_ || infoEnd_ > metadata_.size()) return {};
        return std::span<const uint8_t>(metadata_.data() + infoBegin_, infoEnd_ - infoBegin_);
    }
    const ByteVector& GetPartialMetadata() const { return partialMetadata_; }
    const std::string& GetControllerKey() const { return controllerKey_; }
    void SetControllerKey(std::string key) { controllerKey_ = std::move(key); }
    bool IsHashRequired() const { return hashRequired_; }
    void SetHashRequired(bool on) { hashRequired_ = on; }
    bool IsDirectWrite() const { return directWrite_; }
    bool ForcesFullIndexOnUnload() const { return forceFullIndexOnUnload_; }
    void SetStoreHashOnUnload(bool on) { storeHashOnUnload_ = on; }

protected:
    // One line with the torrent's prefix, debug-log mask 2.
    void Log(const char* fmt, ...) const;
    // The same without the path in the prefix.
    void LogWithoutPath(const char* fmt, ...) const;
    void MarkDeleted() { deleted_.store(true, std::memory_order_release); }
    void InsertEntryFromPeer(const std::shared_ptr<TorrentPeer>& peer, uint32_t code);
    void RefreshEntryRefTo(SyncFileEntry* live);
    // The live entry object bound at Init, valid or not.
    SyncFileEntry* GetBoundEntry() const { return boundEntry_; }
    // A reader that holds the change list back for the entry copy; the
    // previous one is released.
    void ReplaceChangeListReader(std::unique_ptr<ChangeListReader> reader);
    // Work on the host's worker pool, complete back on the core thread; both
    // here while there is no pool.
    void RunOnWorkerPool(std::function<void()> work, std::function<void()> complete) const;
    // The host's pool when the torrent was made; null once it is gone.
    std::shared_ptr<WorkerPool> GetWorkerPool() const { return workers_.lock(); }

    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<TorrentFolder> filesController_;
    std::shared_ptr<const ShareContext> shareRecord_;
    std::shared_ptr<DiskIO> diskIO_;
    TrafficStatListener* trafficListener_ = nullptr;
    SyncFileEntry entry_;
    ByteVector metadata_;
    ByteVector partialMetadata_;
    std::vector<PieceRecord> pieces_;
    uint64_t infoBegin_ = 0;
    uint64_t infoEnd_ = 0;
    uint64_t pieceLength_ = 0;
    uint64_t pieceCount_ = 0;

private:
    // The host's pool when the torrent was made.
    std::weak_ptr<WorkerPool> workers_;
    int32_t refs_ = 0;
    int32_t state_ = 0;
    int32_t priority_ = kNoPriority;
    std::shared_ptr<BaseFileEntryError> error_;
    SyncFileEntry::ErrorStatus errorStatus_;
    std::atomic<bool> deleted_{false};
    bool existedOnDisk_ = false;
    bool hashRequired_ = false;
    bool directWrite_ = false;
    bool forceFullIndexOnUnload_ = false;
    bool storeHashOnUnload_ = false;
    std::string path_;
    ByteVector shareId_;
    FileEntryWeakPtr entryRef_;
    // The entry object bound at Init, whose torrent mark the unload clears.
    SyncFileEntry* boundEntry_ = nullptr;
    PathVectorT<std::string> pathVector_;
    uint64_t deviceId_ = 0;
    int64_t driveId_ = -1;
    std::string controllerKey_;
    std::unique_ptr<ChangeListReader> changeListReader_;
    ByteVector logName_;
    // "TF[name] [this][path]: ", made by Init.
    std::string logPrefix_;
};
