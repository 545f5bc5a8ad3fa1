#pragma once
// The on-demand volume's inode table: the numbers the volume gives the
// kernel, one node per name filed under each (the names of one file with
// several hard links share a number and its lookup counter), and the map
// from the file's inode number on disk (its real ino) to the number.
// Nodes are made by lookups, which the kernel counts and later forgets, and
// by directory listings, which it does not: those stay only while the
// kernel looks them up or until the bound on them evicts them.
//
// Log lines of the table go under mask 2 behind the calling request's
// prefix (logPrefix, "FUSE[...] [...] [...] [...]: ").
//
// Threads: core thread only, under the core lock; the table has no lock of
// its own. Nothing here touches the disk: a lookup is prepared here, its
// disk step runs on a disk worker with the prepared path, and the worker's
// result comes back as arguments on the core thread. Requests keep weak
// pointers to nodes across their disk steps; a node forgotten meanwhile is
// simply gone when they lock it again.
//
// Nodes never hold a tree entry by raw pointer: the entry is a weak
// reference, and once it no longer holds (the entry was deleted, replaced,
// downloaded or changed) the node finds its name again in its parent's
// entry through the files controller.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <time.h>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fs/SyncFileEntry.h"

class SyncFilesController;

struct FuseInoCacheEntry {
    // The kernel's lookup count of the number; one counter per number.
    std::shared_ptr<int32_t> lookupCount = std::make_shared<int32_t>(0);
    // The modification time reported for a directory; seconds -1 while
    // unset. Requests that change the directory set it to the current time.
    int64_t dirTimeSec = -1;
    int64_t dirTimeNsec = 0;
    uint64_t ino = 0;
    uint64_t parentIno = 0;
    // Last seen on disk; 0 for a name seen only in the tree.
    uint64_t realIno = 0;
    // The tree's entry of the name; see FuseInoTable::EntryOf.
    FileEntryWeakPtr entry;
    // Names of this directory that have nodes, as last registered.
    std::map<std::string, uint64_t, std::less<>> children;
    // The path on disk when the node was made (the parent's path and the
    // name); its last component is the node's name.
    std::string path;
    // Made by a listing and not looked up since: its place among the
    // nodes the table may evict (FuseInoTable::RegisterListed).
    bool evictable = false;
    std::list<FuseInoCacheEntry*>::iterator evictablePos;

    std::string_view Name() const;
    bool HasDirTime() const { return dirTimeSec != -1; }

    // The directory changed now: its time is the current wall-clock time.
    void SetDirTimeNow() {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        dirTimeSec = now.tv_sec;
        dirTimeNsec = now.tv_nsec;
    }
};

using FuseInoNode = std::shared_ptr<FuseInoCacheEntry>;
using FuseInoNodeWeak = std::weak_ptr<FuseInoCacheEntry>;

// What a lookup's core step found, carried across its disk step.
struct FuseLookupTarget {
    uint64_t parentIno = 0;
    std::string name;
    FuseInoNodeWeak parent;
    // The node already filed for the name, or (when there is none) a new
    // node not yet filed.
    FuseInoNodeWeak existing;
    FuseInoNode prepared;
    // What the disk step looks up, with exact letter case.
    std::string diskPath;
};

class FuseInoTable {
public:
    static constexpr uint64_t kRootIno = 1;
    static constexpr uint64_t kFirstIno = 2;
    // Nodes made by listings that the kernel never looked up: it holds no
    // reference to them, so beyond this many the least recently listed go.
    // A directory of many placeholders would otherwise grow the table by
    // every name it lists.
    static constexpr size_t kEvictableBound = 16384;

    // How a name is registered: a lookup raises the kernel's counter, a
    // directory listing files the node without counting.
    enum class Registration { kLookup, kListing };
    enum class ForgetOutcome { kIgnored, kKept, kRemoved };

    // The root node (number 1) for the storage folder at storagePath. It
    // is never forgotten.
    explicit FuseInoTable(std::string storagePath);
    FuseInoTable(const FuseInoTable&) = delete;
    FuseInoTable& operator=(const FuseInoTable&) = delete;

    // The first node filed under ino; null when none.
    FuseInoNode Find(uint64_t ino) const;
    // Every node filed under ino (the names of one file).
    std::vector<FuseInoNode> FindAll(uint64_t ino) const;
    size_t CountNodes(uint64_t ino) const { return table_.count(ino); }
    // The table's element count ("cache_size").
    size_t Size() const { return table_.size(); }
    const FuseInoNode& Root() const { return root_; }
    // The number a real ino is mapped to; 0 when none.
    uint64_t NumberOfRealIno(uint64_t realIno) const;
    uint64_t NextIno() const { return nextIno_; }

    // The node's tree entry: the controller's current root entry for the
    // root; else the held one while it is still valid, else the name found
    // again below the parent node's entry, which the node then holds. Null
    // for a name the tree does not know.
    SyncFileEntry* EntryOf(FuseInoCacheEntry& node, const SyncFilesController& fc) const;
    // The node's current path on disk: the storage path for the root, the
    // entry's full path, else the parent node's current path and the name,
    // else the stored path. A node keeps a correct path after an ancestor
    // directory has moved.
    std::string GetInoPath(FuseInoCacheEntry& node, const SyncFilesController& fc) const;

    // Core step of a lookup of name under parentIno. False (ENOENT) when
    // the parent number has no node; else target says what to look up on
    // disk.
    bool PrepareLookup(uint64_t parentIno, std::string_view name, const SyncFilesController& fc,
                       FuseLookupTarget& target) const;
    // Files the looked-up name after its disk step (realIno and nlink from
    // the disk's stat record, 0 and 0 for a name answered from the tree)
    // and returns the node; null when the parent has gone meanwhile (a
    // looked-up node gone meanwhile is filed anew). A name whose file changed on disk (another real ino)
    // keeps its number when it is the number's only name, else moves to the
    // number of its new real ino or a new one.
    FuseInoNode AddToCache(FuseLookupTarget& target, uint64_t realIno, uint64_t nlink, bool regularFile,
                           Registration how, std::string_view logPrefix);

    // Subtracts count from the number's lookup counter; at 0 or below every
    // node of the number leaves the table and its parent's children. The
    // root and unknown numbers are ignored.
    ForgetOutcome Forget(uint64_t ino, uint64_t count, std::string_view logPrefix);

    // The node reached from the root through the names, each looked up in
    // the children of the node before; null when a name has no node.
    FuseInoNode FindByPath(const std::vector<std::string_view>& names) const;
    // The file of entry changed under ino (downloaded, freed, replaced by a
    // peer): the node of that entry leaves the table when other names
    // share the number (hard links); a number's only node keeps its number
    // but loses its real ino, so that the next lookup reads the disk again.
    // Nothing when no node of the number belongs to the entry.
    void ForgetEntry(uint64_t ino, const SyncFileEntry* entry, const SyncFilesController& fc);

    // A name a directory listing shows (a readdir), under the directory
    // node dir: entry is the tree's entry or null, realIno the file's inode
    // number on disk or 0. Returns the name's number, making or updating its
    // node: a registered name keeps its number (a changed real ino is
    // re-linked when the number has no other name), a new name whose real
    // ino is linked already shares that number and its lookup counter (a
    // hard link), else takes the next number. Lookup counters stay as they
    // are; a node whose counter is 0 becomes evictable, and the least
    // recently listed evictable nodes beyond the bound leave the table.
    uint64_t RegisterListed(const FuseInoNode& dir, std::string_view name, SyncFileEntry* entry, uint64_t realIno,
                            std::string_view logPrefix);
    // The bound on evictable nodes (kEvictableBound until set).
    void SetEvictableBound(size_t bound) { evictableBound_ = bound; }
    size_t CountEvictable() const { return evictable_.size(); }

    // ---- Names removed, moved and linked by requests
    // The name left parent's directory (unlink, rmdir): its node leaves the
    // table and the parent's children; the number's only node takes its
    // real ino out of the map with it, one of several names leaves alone.
    // The number the name had, 0 when it had none; lastName when no other
    // name of it is left, so that its open files lose the number.
    struct RemovedName {
        uint64_t ino = 0;
        bool lastName = false;
    };
    RemovedName RemoveName(const FuseInoNode& parent, std::string_view name, std::string_view logPrefix);
    // The name moved from one directory to another (rename): the number goes
    // along, its node gets the new parent and path. The moved number; 0 when
    // the old name had no node. A name it replaces is the caller's to remove
    // first (RemoveName).
    uint64_t MoveName(const FuseInoNode& from, std::string_view name, const FuseInoNode& to, std::string_view newName,
                      const SyncFilesController& fc);
    // After the folder processed a moved name: the node of ino and every
    // node below it take their paths from parentPath on, and the tree
    // entries found at those paths.
    void Rebase(uint64_t ino, const std::string& parentPath, const SyncFilesController& fc);
    // A new name of source's file under parent (link): it shares source's
    // number and lookup counter, which it raises by one.
    FuseInoNode AddLink(const FuseInoNode& source, const FuseInoNode& parent, std::string_view name, uint64_t realIno,
                        SyncFileEntry* entry);

    // What the volume does when its loop restarts: the root stays but loses
    // its children, every other node and the real-ino map go. Numbers are
    // never handed out again.
    void Reset();

private:
    uint64_t Allocate() { return nextIno_++; }
    // Another name of the file with this real number (0: none) lends node
    // its number and counter; false when there is none.
    // Nor does one of the folders above the node's parent: a folder whose
    // number went to a file (its name replaced) may still hold nodes below
    // it, and a name there sharing that number would be its own ancestor.
    bool ShareLinkedNumber(FuseInoCacheEntry& node, uint64_t parentIno, uint64_t realIno,
                           std::string_view logPrefix) const;
    // Whether ino is parentIno or a number above it.
    bool IsOnParentChain(uint64_t ino, uint64_t parentIno) const;
    // EntryOf and GetInoPath walk up at most `steps` parent numbers: a chain
    // that comes round to a name again ends there instead of overflowing
    // the stack.
    SyncFileEntry* EntryOfWithin(FuseInoCacheEntry& node, const SyncFilesController& fc, size_t steps) const;
    std::string InoPathWithin(FuseInoCacheEntry& node, const SyncFilesController& fc, size_t steps) const;
    void File(const FuseInoNode& node) { table_.emplace(node->ino, node); }
    void Unfile(const FuseInoCacheEntry* node);
    // Evictable bookkeeping: most recently listed at the front.
    void MarkEvictable(FuseInoCacheEntry& node);
    void ClearEvictable(FuseInoCacheEntry& node);
    void EvictBeyondBound();
    // The node of parentIno and name filed under the number the parent's
    // children give the name; null when none.
    FuseInoNode FindChild(const FuseInoCacheEntry& parent, uint64_t parentIno, std::string_view name) const;
    void RebaseNode(FuseInoCacheEntry& node, const std::string& parentPath, const SyncFilesController& fc);
    // A name whose real ino changed.
    void Remap(const FuseInoNode& parent, const FuseInoNode& node, uint64_t realIno, std::string_view logPrefix);

    FuseInoNode root_;
    std::unordered_multimap<uint64_t, FuseInoNode> table_;
    std::unordered_map<uint64_t, uint64_t> realInoMap_;
    uint64_t nextIno_ = kFirstIno;
    std::list<FuseInoCacheEntry*> evictable_;
    size_t evictableBound_ = kEvictableBound;
};
