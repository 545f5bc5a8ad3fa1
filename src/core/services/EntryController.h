#pragma once
// A live, sorted view of one folder of a folder's entry tree, and of a chosen
// set of single entries, for a user interface; plus the rename of an entry.
// It reads the trees through EntrySource and never changes them itself.
//
// Threads: every operation runs on the core thread or under the core lock;
// the change callback is called on the core thread.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events/SyncCoreListener.h"
#include "fs/util/FileInfo.h"

class BaseTransfer;
class SyncFileEntry;
class SyncFilesController;

// Snapshot of one file entry for display.
struct Entry {
    SyncFileEntry* entry = nullptr;  // not owned
    uint64_t transferId = 0;
    std::string path;  // inside the folder, joined with "/"
    std::string fullPath;
    FileType type = FT_NONE;
    int32_t progress = 0;
    bool selected = false;
    bool existsOnDisk = false;
    uint64_t size = 0;
    int64_t mtime = 0;
    bool alwaysSelected = false;
    bool selectable = false;
    bool available = false;
    bool hasRemoteCopy = false;

    // Path, type and size are not compared.
    bool EqualForDisplay(const Entry& other) const;
    // The last path component.
    std::string_view GetName() const;
};

// What a rename job reports back.
class RenameFileJobCallback {
public:
    virtual void OnTransferLookup(const std::string& transferKey, int64_t value) = 0;
    virtual void OnRenameFinished(const std::string& transferKey, SyncFileEntry* oldEntry,
                                  SyncFileEntry* newEntry) = 0;

protected:
    ~RenameFileJobCallback() = default;
};

// What the controller reads of the folders, their files controllers and
// peers; the entries and their trees it reads itself. The core object
// installs its own (CoreEntrySource); without one no folder is known and
// nothing can be watched.
class EntrySource {
public:
    struct TransferFacts {
        uint64_t id = 0;
        bool job = false;        // the job family; otherwise a synchronised folder
        bool selective = false;  // a selective synchronised folder
        bool visible = false;    // not hidden
        bool loaded = false;
        int32_t filesControllerKind = 0;
    };
    // What one peer's piece information says of an entry.
    struct PeerPieces {
        bool connected = false;
        bool holdsFile = false;
        uint32_t count = 0;
    };

    virtual ~EntrySource() = default;
    // In registry order.
    virtual std::vector<BaseTransfer*> ListTransfers() = 0;
    virtual BaseTransfer* FindTransferById(uint64_t id) = 0;
    virtual BaseTransfer* FindTransferByKey(const std::string& key) = 0;
    virtual TransferFacts GetTransferFacts(BaseTransfer* transfer) = 0;
    // Null when the transfer has none or it is not ready.
    virtual std::shared_ptr<SyncFilesController> GetReadyFilesController(BaseTransfer* transfer) = 0;
    // "" names the root.
    virtual SyncFileEntry* FindEntry(BaseTransfer* transfer, const std::string& path) = 0;
    // The transfer's peers in order.
    virtual void GetPeerPieces(BaseTransfer* transfer, SyncFileEntry* entry, std::vector<PeerPieces>& out) = 0;
    // Queues the rename job on the transfer's files controller.
    virtual void QueueRename(BaseTransfer* transfer, const std::string& oldPath, const std::string& newPath,
                             RenameFileJobCallback* callback) = 0;
};

class EntryController final : public SyncCoreListener,
                              public RenameFileJobCallback,
                              public std::enable_shared_from_this<EntryController> {
public:
    // The user interface's receiver; installed by it, not owned.
    class ChangeCallback {
    public:
        virtual void OnEntriesChanged(const std::vector<Entry>& entries) = 0;
        virtual void OnListing(const std::vector<Entry>& entries) = 0;
        virtual void OnRenameDone(BaseTransfer* transfer, const Entry& oldEntry, const Entry& newEntry) = 0;
        virtual void OnTransferHook(BaseTransfer* transfer, int64_t value) = 0;

    protected:
        ~ChangeCallback() = default;
    };

    enum SortMode : int32_t { kSortByName = 0, kSortBySize = 1, kSortByTime = 2 };

    // Hold it in a shared pointer: posted listing tasks keep a weak one.
    EntryController() = default;
    ~EntryController();
    EntryController(const EntryController&) = delete;
    EntryController& operator=(const EntryController&) = delete;

    void SetSource(std::shared_ptr<EntrySource> source) { source_ = std::move(source); }
    void SetChangeCallback(ChangeCallback* callback) { callback_ = callback; }

    void GetEntries(BaseTransfer* transfer, std::vector<Entry>& out, SyncFileEntry* folder, bool filesOnly,
                    bool recursive, bool watch);
    bool WatchNode(BaseTransfer* transfer, const std::string& path, bool recursive);
    void UpdateNode(bool force);
    std::optional<Entry> FindEntry(const std::string& path);
    std::optional<Entry> Search(std::string_view text);
    void SetWatchedEntries(const std::vector<std::pair<SyncFileEntry*, uint64_t>>& entries);
    void SetSortOrder(bool groupExistingFirst, int32_t mode, bool ascending);
    void Rename(BaseTransfer* transfer, const std::string& oldPath, const std::string& newPath);
    void Tick();
    void Clear();

    // The display snapshot of an entry of a transfer.
    Entry MakeEntry(SyncFileEntry* entry, BaseTransfer* transfer);
    // Orders a listing by the current sort order.
    void SortEntries(std::vector<Entry>& entries) const;

    // Inspection.
    bool HasWatchedNode() const { return watchedNode_.has_value(); }
    size_t WatchedEntryCount() const { return watched_.size(); }
    bool IsUpdatePending() const { return updatePending_; }
    bool IsFilesOnly() const { return filesOnly_; }
    bool IsRecursive() const { return recursive_; }

    // SyncCoreListener
    void OnTransferRemoved(BaseTransfer* transfer) override;
    void OnTransferFilesControllerLoaded(BaseTransfer* transfer) override;
    void OnTransferPropertyChanged(BaseTransfer* transfer, int property) override;
    void OnFileDownloadingComplete(SyncFileEntry* entry, BaseTransfer* transfer, bool success) override;
    void OnRemoteFileAdded(SyncFileEntry* entry, BaseTransfer* transfer, const PeerID& peer) override;
    void OnLocalFileAdded(SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnLocalFileRenamed(SyncFileEntry* newEntry, SyncFileEntry* oldEntry, BaseTransfer* transfer) override;
    void OnRemoteFileRemoved(SyncFileEntry* entry, BaseTransfer* transfer, const PeerID& peer) override;
    void OnLocalFileRemoved(SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnLocalFileChanged(SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnFileEntryInserted(SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnEntryStatusChanged(SyncFileEntry* entry, BaseTransfer* transfer) override;

    // RenameFileJobCallback
    void OnTransferLookup(const std::string& transferKey, int64_t value) override;
    void OnRenameFinished(const std::string& transferKey, SyncFileEntry* oldEntry, SyncFileEntry* newEntry) override;

private:
    struct WatchedNode {
        SyncFileEntry* entry = nullptr;
        BaseTransfer* transfer = nullptr;
    };
    struct WatchedEntry {
        SyncFileEntry* entry = nullptr;
        BaseTransfer* transfer = nullptr;
        Entry snapshot;
        bool dirty = false;
        std::weak_ptr<SyncFilesController> filesController;
    };

    Entry MakeEntry(SyncFileEntry* entry, const EntrySource::TransferFacts& folder, BaseTransfer* transfer);
    void MakeListing();
    // True when a change of this entry changes the watched listing; with
    // selfCounts the watched node itself (or its subtree) counts as well.
    bool ChangesListing(SyncFileEntry* entry, BaseTransfer* transfer, bool selfCounts);
    // Marks dirty the watched folders of the transfer that are or contain one
    // of the paths; clears the flag of every other record.
    void MarkDirty(std::initializer_list<std::string_view> paths, BaseTransfer* transfer);
    void OnFileNotification(SyncFileEntry* entry, BaseTransfer* transfer);
    void OnRenamed(SyncFileEntry* oldEntry, SyncFileEntry* newEntry, BaseTransfer* transfer);
    void DropTransfer(BaseTransfer* transfer);
    // The subtree below root in post-order, root excluded; or its children.
    void CollectSubtree(SyncFileEntry* root, bool recursive, std::vector<SyncFileEntry*>& out);

    std::optional<WatchedNode> watchedNode_;
    std::vector<WatchedEntry> watched_;
    std::vector<Entry> lastListing_;
    bool groupExistingFirst_ = false;
    int32_t sortMode_ = kSortByName;
    bool ascending_ = false;
    int64_t lastUpdate_ = 0;
    bool updatePending_ = false;
    bool recursive_ = false;
    bool filesOnly_ = false;
    ChangeCallback* callback_ = nullptr;
    std::shared_ptr<EntrySource> source_;
};
