#pragma once
// GlobalFileStorage: the process-wide index of file contents in "storage.db"
// of the storage folder. A row maps a file's content hash to the numeric id
// of the folder holding the file and its folder-relative path, so that a
// download can read a local copy instead of fetching it. The core's file
// events fill and prune it; its statements run as jobs on the disk service
// pool inside one long transaction, committed in batches.
//
// Threads: the core events, LookupFile, the completion of a lookup and the
// tick-pending flag belong to the core thread; so do Stop and the disk
// service reference. Every job of the index prefers the same thread of the
// disk service pool, so the jobs run one at a time in the order they were
// queued (a rename's removal cannot overtake its addition). The mutex guards
// the connection and the commit counters: every statement, the commit
// policy and CommitNow (any thread) take it. The destructor runs where the
// last reference goes, with no other user left.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "events/SyncCoreListener.h"
#include "fs/storage/SqliteDb.h"
#include "torrent/LocalCopyIndex.h"

class BaseTransfer;
class ByteVector;
class DiskBuffer;
class DiskIO;
class ErrorInfo;
class SyncFileEntry;
class SyncFilesController;
class TorrentFolder;
class CoreServices;

class GlobalFileStorage final : public SyncCoreListener,
                                public LocalCopyIndex,
                                public std::enable_shared_from_this<GlobalFileStorage> {
public:
    // Writes after which the next write commits first; seconds after which a
    // write or tick commits whatever is pending.
    static constexpr int kCommitWrites = 1000;
    static constexpr int64_t kCommitSeconds = 10;

    // Opens or creates "storage.db" of the storage folder and registers with
    // the core's listeners. A damaged file (SQLite finds it no database, or
    // its quick_check fails) is kept aside and a new index begins; a
    // database that cannot be opened leaves the index inert: events and
    // lookups still answer, nothing is written.
    static std::shared_ptr<GlobalFileStorage> Create(CoreServices* core, std::shared_ptr<DiskIO> diskIo);
    ~GlobalFileStorage();
    GlobalFileStorage(const GlobalFileStorage&) = delete;
    GlobalFileStorage& operator=(const GlobalFileStorage&) = delete;

    // Core thread: no more events, no more disk service. Jobs already queued
    // keep the index alive until they are gone.
    void Stop();
    // COMMIT, then BEGIN; the result of the BEGIN. Any thread.
    bool CommitNow();
    // ---- LocalCopyIndex (core thread)
    void LookupFile(const ByteVector& hash, uint64_t pieceSize, LookupCallback callback, FoundSource found) override;
    // The hash's row goes, as for OnFileRemoved.
    void DropContent(const ByteVector& hash) override { OnFileRemoved(nullptr, hash); }
    // Queues work on the disk service pool; the completion runs when the job
    // object goes (on the core thread, or at once when it cannot be queued).
    // Throws std::bad_weak_ptr unless a shared pointer owns the index.
    void QueueJob(std::function<void(GlobalFileStorage&)> work, std::function<void()> completion);

    // Path and statements, for the jobs and tests.
    const std::string& GetPath() const { return db_.GetName(); }
    bool HasError();

    // ---- SyncCoreListener
    void OnSecondsTick(int64_t wallSeconds) override;
    void OnTransferRemoved(BaseTransfer* transfer) override;
    void OnFileDownloadingComplete(SyncFileEntry* entry, BaseTransfer* transfer, bool success) override;
    void OnLocalFileAdded(SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnLocalFileChanged(SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnFileEntryInserted(SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnLocalFileRenamed(SyncFileEntry* newEntry, SyncFileEntry* oldEntry, BaseTransfer* transfer) override;
    void OnLocalFileRemoved(SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnLocalFileDeleted(SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnRemoteFileRemoved(SyncFileEntry* entry, BaseTransfer* transfer, const PeerID& peer) override;
    void OnLocalFileUpdated(SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnRemoteFileChanged(SyncFileEntry* previous, SyncFileEntry* updated, BaseTransfer* transfer,
                             const PeerID& owner) override;
    // Queue the addition of a row; the size is not used.
    void OnFileAdded(BaseTransfer* transfer, const std::string& path, const ByteVector& hash, uint64_t size) override;
    // Queue the removal of the hash's row; the transfer may be null.
    void OnFileRemoved(BaseTransfer* transfer, const ByteVector& hash) override;

private:
    class StorageJob;
    class LookupFileJob;

    GlobalFileStorage(CoreServices* core, std::shared_ptr<DiskIO> diskIo);
    void Open();
    // Under the mutex: opens and checks the file, its pragmas and tables;
    // failures stay held in the connection.
    void OpenConnectionLocked(int synchronous, const std::string& journal);
    // Under the mutex: closes the damaged file and moves it and its
    // companions aside, logging it once; false when it could not be moved.
    bool SetAsideDamagedLocked();

    bool IsFeatureOn() const;
    void AddEntry(SyncFileEntry* entry, BaseTransfer* transfer);
    void RemoveEntryHash(SyncFileEntry* entry, BaseTransfer* transfer);
    // Under the mutex: commits the batch when it is due; tick checks only,
    // a write counts itself first.
    void CommitIfNeededLocked(bool tick);
    // Job work, disk thread.
    void InsertRow(const ByteVector& hash, uint64_t folderId, const std::string& path);
    void DeleteRow(const ByteVector& hash);
    void DeleteFolderRows(uint64_t folderId);
    void SelectRow(const ByteVector& hash, uint64_t& folderId, std::string& path);
    // Core thread: the file on disk a row stands for; empty when none.
    std::string FindSource(uint64_t folderId, const std::string& path, const ByteVector& hash,
                           std::shared_ptr<SyncFilesController>& controller) const;

    CoreServices* const core_;
    std::shared_ptr<DiskIO> diskIo_;
    bool stopped_ = false;
    bool tickJobPending_ = false;

    std::mutex mutex_;
    SqliteDb db_;
    // Prepared once: an addition or removal per file event.
    SqliteStatement insert_;
    SqliteStatement remove_;
    int pendingWrites_ = 0;
    int64_t lastCommit_ = 0;
};
