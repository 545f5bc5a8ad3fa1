#pragma once
// The folder's trash (archive) and its in-memory index of archived copies:
// a tree mirroring the archive's folders and a map from content key to the
// copies holding that content, saved in the folder database.
//
// Threads: lookups run on the core thread, archiving and the scan on worker
// and disk threads, loading and saving on the files controller's jobs. The
// recursive mutex_ guards the tree, versionsByKey_, every record's flags,
// removedPaths_ and the managed counters. The scan's actual and seen
// counters are atomics: the size report reads them without the lock.
// FindDeletedFile and GetEntryVersions take no lock: callers hold mutex_.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/memory/ByteVector.h"

class BencodedDict;
enum class StorageType : int32_t;
class ShareContext;
class SyncDb;
class SyncFileEntry;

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

    // archivePath names the tree's root; ctx (kept, may be null) tells this
    // agent's own key.
    SyncTrashFolder(std::string archivePath, char separator, const ShareContext* ctx);
    ~SyncTrashFolder();
    SyncTrashFolder(const SyncTrashFolder&) = delete;
    SyncTrashFolder& operator=(const SyncTrashFolder&) = delete;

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
    // stay dirty and the removed paths queued for the next save.
    bool SaveDb(SyncDb& db);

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

    mutable std::recursive_mutex mutex_;
    std::string archivePath_;
    const ShareContext* ctx_;
    FilesTree tree_;
    std::unordered_map<ByteVector, VersionList, KeyHash> versionsByKey_;
    std::vector<std::string> removedPaths_;
    uint32_t managedCount_ = 0;
    uint64_t managedSize_ = 0;
    std::atomic<bool> shuttingDown_{false};
    // The scan's counters (its owner sets scanRunning_).
    std::atomic<bool> scanRunning_{false};
    std::atomic<uint32_t> seenCount_{0};
    std::atomic<uint64_t> seenSize_{0};
    std::atomic<uint32_t> actualCount_{0};
    std::atomic<uint64_t> actualSize_{0};
};
