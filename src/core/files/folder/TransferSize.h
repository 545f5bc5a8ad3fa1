#pragma once
// Running byte and file counts of one folder's tree: everything in it, what
// belongs to the folder, what is selected, what is on disk and what lies in
// the trash. Updated entry by entry as the files controller reports
// changes, saved with the transfer under "size" and reported to the
// console, so that sizes never need a walk of the tree.
//
// Threads: no lock. Owned by its transfer and used on the core thread,
// where the files controller's callbacks arrive. The trash counters are
// read with the trash's own (atomic) loads.

#include <cstdint>
#include <memory>
#include <string>

class BencodeWriter;
class BencodedDict;
class SyncFileEntry;

// The files controller's summary of a periodic scan; the base counters do
// not read it.
struct PeriodicScanResult;

// stand-in until the trash folder exists: what the counters read of it.
class TrashSizesView {
public:
    virtual ~TrashSizesView() = default;
    virtual uint64_t GetTotalSize() const = 0;
    virtual uint32_t GetTotalFiles() const = 0;
    virtual uint64_t GetManagedSize() const = 0;
    virtual uint32_t GetManagedFiles() const = 0;
    // The trash folder was found or created on disk.
    virtual bool IsPresent() const = 0;
};

class TransferSize {
public:
    struct SizeAndFiles {
        uint64_t size = 0;
        uint32_t files = 0;

        uint64_t GetSize() const { return size; }
        uint32_t GetFiles() const { return files; }
        // "{size, files}".
        std::string ToString() const;
        friend bool operator==(const SizeAndFiles&, const SizeAndFiles&) = default;
    };

    TransferSize() = default;
    // Every counter from its keys; missing keys read 0, file counts keep
    // their low 32 bits.
    explicit TransferSize(const BencodedDict& dict);
    virtual ~TransferSize() = default;
    TransferSize(const TransferSize&) = default;
    TransferSize& operator=(const TransferSize&) = default;

    // The counters a stored "size" dictionary describes (an empty one for
    // a transfer without).
    static std::unique_ptr<TransferSize> Create(const BencodedDict& dict);

    // Every counter's keys and values in their fixed order, into the
    // writer's open dictionary.
    virtual bool Save(BencodeWriter& writer) const;
    // The console's "size" dictionary inside out.
    virtual void FillStats(BencodedDict& out) const;
    // Zero counters but the trash's, for a recount of the tree.
    virtual std::unique_ptr<TransferSize> CloneForRecount() const;

    // The update operations answer whether the counters may have changed.
    // sameSelection: the entry's selection is unchanged and counted already.
    virtual bool AddEntry(const SyncFileEntry* entry, bool sameSelection, bool unused);
    virtual void SetTrashSizes(const TrashSizesView& trash);
    // Takes back exactly what AddEntry added for the entry in its state.
    // countTree: the entry leaves the tree too.
    virtual bool RemoveEntry(const SyncFileEntry* entry, const SyncFileEntry* reference, bool sameSelection,
                             bool countTree);
    virtual bool UpdateEntry(const SyncFileEntry* oldEntry, const SyncFileEntry* newEntry, bool sameSelection);
    // previous: the earlier have-pieces count; all ones when unknown.
    virtual bool OnHavePiecesChanged(const SyncFileEntry* entry, uint64_t previous);
    virtual bool OnSelectionChanged(const SyncFileEntry* entry);
    virtual bool OnIgnoredChanged(const SyncFileEntry* entry);
    // Whether the download counts as one (a created file).
    virtual bool OnFileDownloaded(const SyncFileEntry* entry);
    virtual bool OnPeriodicScanFinished(const PeriodicScanResult* scan, const TrashSizesView* trash);
    virtual bool AddTrashFile(const SyncFileEntry* entry);
    virtual bool DiffersInSizeOnDisk(const TransferSize* other) const;
    virtual bool DiffersInFilesOnDisk(const TransferSize* other) const;

    // "[total: {..}, sel: {..}, cur: {..}, tree: {..}]".
    std::string ToString() const;

    const SizeAndFiles& GetTreeSize() const { return treeSize_; }
    const SizeAndFiles& GetTotalFolderSize() const { return totalFolderSize_; }
    const SizeAndFiles& GetSelectedSizeOnPeer() const { return selectedSizeOnPeer_; }
    const SizeAndFiles& GetCurrentSizeOnDisk() const { return currentSizeOnDisk_; }
    const SizeAndFiles& GetPayloadSizeOnDisk() const { return payloadSizeOnDisk_; }
    const SizeAndFiles& GetTrashTotalSize() const { return trashTotalSize_; }
    const SizeAndFiles& GetTrashManagedSize() const { return trashManagedSize_; }

private:
    SizeAndFiles treeSize_;
    SizeAndFiles totalFolderSize_;
    SizeAndFiles selectedSizeOnPeer_;
    SizeAndFiles currentSizeOnDisk_;
    SizeAndFiles payloadSizeOnDisk_;
    SizeAndFiles trashTotalSize_;
    SizeAndFiles trashManagedSize_;
};
