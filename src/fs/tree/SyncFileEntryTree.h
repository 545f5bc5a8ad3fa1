#pragma once
// Every entry of one synchronised folder in memory, shaped like the folder.
// The tree object begins with its root entry, so an entry finds its tree by
// following parents to the entry without one. Entries, children arrays and
// blobs live in the tree's block allocator; the tree never walks its entries
// to destroy them but drops the allocator's pages.
//
// Threads: built, used and destroyed on the core thread that owns the
// folder's files controller; no lock.

#include <cstdint>
#include <memory>

#include "fs/SyncFileEntry.h"

class BaseAllocator;
class ShareContext;
class TransferSettings;

class SyncFileEntryTree {
public:
    // The allocator's page size when the tree makes its own.
    static constexpr uint64_t kPageSize = 1048576;

    // Without an allocator the tree makes a MemAllocator<1024u, 8u>.
    SyncFileEntryTree(std::shared_ptr<ShareContext> shareContext, std::shared_ptr<TransferSettings> settings,
                      char delimiter, std::shared_ptr<BaseAllocator> allocator = nullptr);
    // Leaves the allocator ignoring frees; its pages go with its last owner.
    ~SyncFileEntryTree();
    SyncFileEntryTree(const SyncFileEntryTree&) = delete;
    SyncFileEntryTree& operator=(const SyncFileEntryTree&) = delete;

    // The tree of a root entry (an in-tree entry without a parent).
    static SyncFileEntryTree* FromRoot(SyncFileEntry* root) { return reinterpret_cast<SyncFileEntryTree*>(root); }

    SyncFileEntry& Root() { return root_; }
    const SyncFileEntry& Root() const { return root_; }
    BaseAllocator& GetAllocator() const { return *allocator_; }
    const std::shared_ptr<BaseAllocator>& GetAllocatorShared() const { return allocator_; }
    const ShareContext& GetShareContext() const { return *shareContext_; }
    const std::shared_ptr<TransferSettings>& GetSettings() const { return settings_; }
    char GetDelimiter() const { return delimiter_; }
    // Digest size of the folder's entry hash; the header size of every
    // children array of the tree.
    uint64_t GetHashLength() const { return hashLength_; }
    uint32_t GetEntryCount() const { return entryCount_; }

    // Path lookups also consult the disk-name indexes once an entry with a
    // name on disk was linked. One way.
    bool HasDiskNameLookups() const { return diskNameLookups_; }
    void EnableDiskNameLookups() { diskNameLookups_ = true; }
    bool IsHashCalcRunning() const { return hashCalcRunning_; }
    bool IsHashOnDemand() const { return hashOnDemand_; }
    void SetHashOnDemand(bool value) { hashOnDemand_ = value; }

    // The allocator's page bytes and free-list bytes; 0 for an allocator of
    // another kind.
    uint64_t GetAllocatedSize() const;
    uint64_t GetFreedSize() const;

private:
    // First member: the root's address is the tree's.
    SyncFileEntry root_;
    std::shared_ptr<TransferSettings> settings_;
    bool diskNameLookups_ = false;
    bool hashCalcRunning_ = false;
    bool hashOnDemand_ = false;
    char delimiter_;
    std::shared_ptr<BaseAllocator> allocator_;
    uint32_t entryCount_ = 1;
    std::shared_ptr<ShareContext> shareContext_;
    uint64_t hashLength_ = 0;
};
