#pragma once
// The folder's trash (archive): deleted and replaced files are moved into
// the service folder's Archive under their relative path, with a revision
// number when the path is taken, a small metadata record and an entry in an
// in-memory index (a tree mirroring the archive's folders and a map from
// content key to the copies holding that content) saved in the folder
// database. A periodic scan expires old copies and reconciles the index.
//
// Threads: lookups run on the core thread, archiving and the scan on worker
// and disk threads, loading and saving on the files controller's jobs. The
// recursive mutex_ guards the tree, versionsByKey_, every record's flags,
// removedPaths_, the managed counters and the scan's found/dropped lists.
// File-system work is done without it. The scan's actual and seen counters
// are atomics: the walk and the size report use them without the lock.
// FindDeletedFile and GetEntryVersions take no lock: callers hold mutex_.
// Init runs before the trash is shared (and again from the core thread when
// the service folder moves); enabled_, folderReady_ and shuttingDown_ are
// atomics read anywhere.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/memory/ByteVector.h"

class BencodedDict;
class BencEntity;
class ErrorInfo;
class FSMeta;
class SyncFileInfo;
enum FileType : int32_t;
enum class StorageType : int32_t;
class ShareContext;
class SyncDb;
class SyncFileEntry;
class TransferSettings;

// Under which archived copies are found: a content hash, or exactly 8 bytes
// of a 64-bit owner time in little-endian order. Empty means no key.
class SyncTrashFolderKey : public ByteVector {
public:
    SyncTrashFolderKey() = default;
    explicit SyncTrashFolderKey(const ByteVector& bytes) : ByteVector(bytes) {}
    explicit SyncTrashFolderKey(uint64_t otime);
    SyncTrashFolderKey(const SyncFileEntry& entry, const ShareContext& ctx);

    bool IsOtime() const { return size() == kOtimeSize; }
    ByteVector GetHash() const;
    uint64_t GetOtime() const;

    static constexpr size_t kOtimeSize = 8;
};

class SyncTrashFolder {
public:
    class FilesTree;
    struct Node;

    // One archived copy.
    struct DeletedFile {
        enum Flag : uint8_t { kDirty = 1, kUnseen = 2, kRemoved = 4, kReserved = 8, kOtimeKey = 16 };
        static constexpr uint32_t kInvalidTime = UINT32_MAX;
        static constexpr uint64_t kInvalidSize = UINT64_MAX;

        uint32_t mtime = kInvalidTime;
        uint32_t addTime = 0;
        uint64_t size = kInvalidSize;
        Node* node = nullptr;
        const ByteVector* key = nullptr;
        // Empty when it equals the trash path.
        std::string originalPath;
        int32_t revision = 0;
        uint8_t flags = kDirty | kUnseen;

        bool IsValid() const { return mtime != kInvalidTime && size != kInvalidSize; }
        bool IsLive() const { return (flags & (kRemoved | kReserved)) == 0; }
        void WriteDbData(BencodedDict& out, char separator) const;
        // The file at path (the record's full path when empty), looked up
        // without following links through a bridge of the kind, has the
        // record's size and a time within tolerance seconds of mtime.
        bool IsUnchanged(StorageType kind, int64_t tolerance, const std::string& path) const;
        std::vector<std::string> GetOriginalPathVector(char separator) const;
    };

    // A node of the archive tree: a folder, or a file carrying its record.
    struct Node {
        Node* parent = nullptr;
        // Sorted by name in byte order.
        std::vector<std::unique_ptr<Node>> children;
        std::string name;
        std::unique_ptr<DeletedFile> data;

        Node* FindChild(std::string_view childName) const;
        // Components below the root joined with separator; empty for the root.
        std::string GetPath(char separator) const;
        // The root's name and the components below it, a full path.
        std::string GetFullPath() const;
        std::vector<std::string> GetPathVector() const;
    };

    class FilesTree {
    public:
        explicit FilesTree(char separator) : separator_(separator) {}
        void SetRoot(std::string_view name);
        Node* GetRoot() const { return root_.get(); }
        char GetSeparator() const { return separator_; }
        // Walks down the path, creating missing nodes; the last node.
        Node* Insert(std::string_view path);
        Node* Find(std::string_view path) const;
        // Deletes the node with its subtree; the root empties the tree.
        void RemoveNode(Node* node);

    private:
        char separator_;
        std::unique_ptr<Node> root_;
    };

    // Answer of the lookups; an empty path means no copy.
    struct ArchivedCopy {
        std::string path;
        int64_t time = -1;
        int64_t size = -1;
        DeletedFile* record = nullptr;
    };

    // What the trash takes from the files controller that owns it.
    class Controller {
    public:
        virtual const std::string& GetRootPath() const = 0;

    protected:
        ~Controller() = default;
    };

    // An archived file the walk met, with its metadata record when read.
    struct FoundFile;
    // A record the scan's closing step dropped; the key is empty for an
    // otime key.
    struct DroppedFile {
        std::string trashPath;
        SyncTrashFolderKey key;
    };

    // The state of a running scan (owner set); outside a scan the counters
    // keep the last result and follow the index.
    class ScanState {
    public:
        ScanState();
        ~ScanState();
        ScanState(const ScanState&) = delete;
        ScanState& operator=(const ScanState&) = delete;

        bool CanRemoveExpired(const SyncFileInfo& info);
        void OnWalkFailed(const std::string& folder, const ErrorInfo& error);
        void FlushFound();
        void Finish();

        static constexpr size_t kFoundBatch = 1000;

        std::atomic<SyncTrashFolder*> owner{nullptr};
        std::vector<FoundFile> found;
        std::vector<DroppedFile> dropped;
        std::atomic<uint32_t> seenCount{0};
        std::atomic<uint64_t> seenSize{0};
        std::atomic<uint32_t> actualCount{0};
        std::atomic<uint64_t> actualSize{0};
        std::atomic<uint32_t> deletedFromDisk{0};
        std::atomic<uint32_t> deletedFromCache{0};

    private:
        void AdoptFromDict(const std::string& trashPath, const FoundFile& file, const BencodedDict& dict);
        void AdoptFromMeta(const std::string& trashPath, const FoundFile& file);
    };

    enum class PathState { InUse, Unique, Failed };

    // The bencoded dictionary of an archived file lives in this stream (the
    // extended attribute "user." + the name on local disks).
    static constexpr const char* kMetaStreamName = "com.orvanti.QuorbelAgent.metadata";
    static constexpr size_t kMetaReadLimit = 4096;

    // folderPath is the controller's root path.
    SyncTrashFolder(Controller* controller, bool enabled);
    SyncTrashFolder(std::string folderPath, bool enabled);
    ~SyncTrashFolder();
    SyncTrashFolder(const SyncTrashFolder&) = delete;
    SyncTrashFolder& operator=(const SyncTrashFolder&) = delete;

    // Makes the index's tree under serviceFolderPath/Archive (dropping every
    // record) and, off the core lock, the archive folder.
    void Init(const std::string& serviceFolderPath, std::shared_ptr<TransferSettings> settings,
              std::shared_ptr<ShareContext> ctx);
    void SetEnabled(bool on) { enabled_ = on; }
    bool IsEnabled() const { return enabled_; }
    // The next scan reads the stored metadata of every archived file again,
    // as the first one does.
    void ReadMetaOnNextScan() { readMetaOnScan_ = true; }
    bool WillReadMetaOnScan() const { return readMetaOnScan_.load(); }
    const std::string& GetArchivePath() const { return archivePath_; }

    // ---- archiving ----
    bool EnsureFolder();
    // size UINT64_MAX: no index record. False leaves the file where it is,
    // unless it was deleted because archiving is off. from, when given, is
    // the file's replacement: the two trade places, the archive keeping the
    // old version from before the trade (archiving off, it is left at from's
    // name); false (errno set) leaves both as they were.
    bool MoveFileToTrash(const std::string& relativePath, const SyncTrashFolderKey& key, uint64_t size,
                         std::string& trashPath, bool deleteWhenNoTrash, const std::string& from = std::string());
    // The archived path and its revision; empty and -1 on failure.
    std::pair<std::string, int32_t> PlaceInTrash(const std::string& relativePath, int64_t& time, FSMeta meta,
                                                 BencodedDict dict, bool removeSource,
                                                 const std::string& from = std::string());
    ErrorInfo DeleteFile(const std::string& path, FileType type);
    static ErrorInfo MoveFile(const ShareContext& ctx, const std::string& source, const std::string& destination,
                              const FSMeta& meta, bool removeSource);
    std::pair<std::string, int32_t> MakeUniqueTrashPath(const std::string& target);
    PathState IsTrashPathUnique(const std::string& path);
    // The first revision of target the index leaves free: one above the
    // highest kept for the same original path, else 0.
    int32_t FirstTrashRevision(const std::string& target) const;
    // Revision n's name of target: target itself for 0, else stem.n.ext
    // (stem.n without an extension).
    std::string TrashCandidate(const std::string& target, int32_t n) const;
    // The index holds a record at this full trash path.
    bool IsTrashPathIndexed(const std::string& path) const;
    bool PrepareParentFolders(const std::string& relativePath);
    // The parent folder in the archive that the last placement made ready,
    // so that a folder of files archived one by one checks it once. A scan
    // may remove it meanwhile: a failed move forgets it and prepares again.
    bool IsParentPrepared(const std::string& relativePath) const;
    void SetPreparedParent(const std::string& relativePath, bool prepared);
    std::string GetTrashRelativePath(const std::string& fullPath) const;
    std::string GetArchiveFilePath(const std::string& name) const;
    void CreateNoMediaStub();
    bool IsExpired(int64_t time) const;

    // ---- index ----
    DeletedFile* AddDeletedFile(const std::string& pathInFolder, const std::string& trashPath,
                                const SyncTrashFolderKey& key, int64_t time, int64_t addTime, uint64_t size,
                                int32_t revision);
    DeletedFile* FindDeletedFile(std::string_view trashPath) const;
    const std::vector<DeletedFile*>& GetEntryVersions(const SyncFileEntry& entry) const;
    bool HasArchivedCopy(const SyncFileEntry& entry);
    ArchivedCopy FindArchivedCopy(const SyncTrashFolderKey& key);
    ArchivedCopy FindArchivedCopy(const SyncFileEntry& entry);
    ArchivedCopy ReserveArchivedCopy(const SyncFileEntry& entry);
    void ReleaseArchivedCopy(const ArchivedCopy& copy);
    void OnArchivedCopyRestored(const SyncFileEntry& entry, const ArchivedCopy& copy);
    void GetTotals(uint32_t& count, uint64_t& size) const;
    void GetManaged(uint32_t& count, uint64_t& size) const;

    void ReadDb(SyncDb& db);
    // True when every row was written and committed; otherwise the records
    // stay dirty and the removed paths queued for the next save. The counts
    // of written records and deleted paths go to updated and removed.
    bool SaveDb(SyncDb& db, size_t* updated = nullptr, size_t* removed = nullptr);

    // ---- scan ----
    // Expires old copies and reconciles the index; out gets the dropped
    // records. False when the scan was skipped or cut short.
    bool Scan(std::vector<DroppedFile>& dropped);
    // True when every entry of the folder was removed.
    bool WalkFolder(const std::string& folder, const std::set<std::string>& keep);
    const ScanState& GetScanState() const { return scan_; }

    void SetShuttingDown(bool on) { shuttingDown_ = on; }
    std::recursive_mutex& GetMutex() const { return mutex_; }
    const std::vector<std::string>& GetRemovedPaths() const { return removedPaths_; }

private:
    using VersionList = std::vector<DeletedFile*>;
    struct KeyHash {
        size_t operator()(const ByteVector& key) const;
    };

    ArchivedCopy FirstLive(const VersionList& list) const;
    ArchivedCopy LookUp(const SyncFileEntry& entry, bool reserve);
    void ApplyScanDelta(int64_t count, int64_t size);
    // Deletes the node's record and every ancestor left empty (not the root).
    void DropRecordNode(Node* node);
    char Separator() const;
    bool StreamsSupported() const;
    int64_t TrashTtlDays() const;
    FoundFile MakeFoundFile(const SyncFileInfo& info) const;
    void RecordFound(FoundFile&& file);

    mutable std::recursive_mutex mutex_;
    // Under mutex_; empty: none known.
    std::string preparedParent_;
    std::unordered_map<ByteVector, VersionList, KeyHash> versionsByKey_;
    std::unique_ptr<FilesTree> tree_;
    std::string folderPath_;
    std::string archivePath_;
    std::string serviceFolderPath_;
    std::atomic<bool> enabled_;
    std::atomic<bool> folderReady_{false};
    ScanState scan_;
    std::atomic<bool> shuttingDown_{false};
    std::vector<std::string> removedPaths_;
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<ShareContext> shareContext_;
    Controller* controller_ = nullptr;
    uint32_t managedCount_ = 0;
    uint64_t managedSize_ = 0;
    std::atomic<bool> readMetaOnScan_{true};
};
