#pragma once
// Every entry of one synchronised folder in memory, shaped like the folder.
// The tree object begins with its root entry, so an entry finds its tree by
// following parents to the entry without one. Entries, children arrays and
// blobs live in the tree's block allocator; the tree never walks its entries
// to destroy them but drops the allocator's pages.
//
// The tree threads a change list through its entries: a circular list with
// the root as sentinel, oldest change first. Readers register an owner time;
// while one stands below it, a later change of the agent's own entries
// (owner id 0) is parked and joins the tail once no earlier reader remains.
//
// The entry count is the root plus every entry below it that is not a stub
// (an entry whose own state is unknown): stubs keep a name's slot while the
// name is being replaced, and are not counted.
//
// Threads: built, used and destroyed on the core thread that owns the
// folder's files controller; no lock. The one exception is the reader
// positions: RegisterChangeReader, ChangeListReader::Register and
// IsPassedByAllReaders may be called from any thread; they take the reader
// mutex, a leaf lock held for nothing but the positions and the owner-time
// touch of a registration. Unregistering releases parked entries and so runs
// on the core thread.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "fs/SyncFileEntry.h"
#include "util/memory/ByteVector.h"
#include "util/path/PathVector.h"
#include "util/threads/CoTask.h"

class AvailabilityInfo;
class BaseAllocator;
class BaseHash;
class BencodedDict;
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
    void SetDelimiter(char delimiter) { delimiter_ = delimiter; }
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

    // ---- lookups ----
    // The entry at the path below the root (split with the tree's
    // delimiter); the empty path is the root. Once disk-name lookups are on,
    // an entry that has a name on disk is found only by that name.
    SyncFileEntry* FindByPath(std::string_view path) const;
    SyncFileEntry* FindByPath(const PathVectorT<std::string_view>& path) const;
    // The first entry of start's subtree in post-order whose name on disk
    // has exactly these bytes.
    static SyncFileEntry* FindByNameOnDisk(SyncFileEntry* start, std::string_view nameOnDisk);
    // Every folder above the last component of a standalone entry's path
    // exists here.
    bool HasParentFolder(const SyncFileEntry& standalone) const;
    // Has a parent and its own state is unknown.
    static bool IsStub(const SyncFileEntry* entry);

    // A path to walk downward from a start entry.
    struct PathCursor {
        // The child of the start named by the first component, or null.
        SyncFileEntry* entry = nullptr;
        PathVectorT<std::string> path;
        uint32_t index = 0;

        PathCursor() = default;
        PathCursor(const SyncFileEntryTree& tree, std::string_view text);
        PathCursor(SyncFileEntry* start, PathVectorT<std::string> path);
        // Null entry, empty path.
        static const PathCursor& Empty();
    };

    // ---- insertion and update ----
    // Links a new entry (from this tree's allocator) under parent. A stub of
    // the same name is replaced in place and hands over its children; false,
    // nothing changed, when a live entry has the name.
    bool InsertEntry(SyncFileEntry* parent, SyncFileEntry* entry);
    // InsertEntry under the folder the path names (all but the last
    // component), then to the change-list tail; false when a folder is
    // missing or the name is taken.
    bool InsertAtPath(SyncFileEntry* entry, const PathVectorT<std::string_view>& path);
    // The tree entry now holding a standalone copy's values, moved to the
    // change-list tail; null when a folder on its path is missing.
    SyncFileEntry* UpdateFromCopy(const SyncFileEntry& copy);
    // Like UpdateFromCopy, but missing folders are made (state unknown) and
    // nothing moves in the change list.
    SyncFileEntry* LoadFromCopy(const SyncFileEntry& copy);

    // ---- removal ----
    // Clears the state of an entry with a parent; name, children and slot
    // stay.
    void ConvertToStub(SyncFileEntry* entry);
    // ConvertToStub, then frees it and the stub folders it leaves empty.
    void ConvertToStubAndCleanup(SyncFileEntry* entry);
    // Frees the entry (not the root) and its subtree.
    void RemoveEntry(SyncFileEntry* entry);
    // Frees every stub's subtree; the callback sees each live entry inside
    // one before.
    void RemoveStubs(const std::function<void(SyncFileEntry*)>& callback);
    // Frees every child of the entry and its children array.
    void DestroyChildren(SyncFileEntry* entry);

    // ---- availability cache ----
    // The cached object of the peer protocol version's format, made on first
    // use; stale objects are dropped first.
    AvailabilityInfo* GetAvailabilityInfo(uint32_t protocolVersion);
    const ByteVector& GetAvailabilityData(uint32_t protocolVersion);
    // Its digest: the folder's have-pieces hash for that format.
    const ByteVector& GetHavePiecesHash(uint32_t protocolVersion);
    // Drops the cached objects when the root's availability is stale.
    void ResetAvailabilityInfo();
    // 1 to 4.
    static int AvailabilityFormat(uint32_t protocolVersion);

    // Stored bytes (not empty) equal the value; an empty value equals
    // all-zero stored bytes.
    static bool FixedHashEquals(std::string_view stored, std::string_view value);

    // ---- tree hash (SyncFileEntryTreeHash.cpp) ----
    // The calculations are coroutines on the core thread that may suspend
    // at each scheduler check; whoever runs one must destroy it before the
    // tree. A folder whose children change meanwhile is abandoned and left
    // stale.
    //
    // L bytes, the first 1, the rest 0: one shared value for L = 20 and
    // one for any other L.
    static const ByteVector& GetStaleMarker(uint64_t digestSize);
    // The bytes equal this tree's marker.
    bool IsStaleMarker(const ByteVector& bytes) const;
    // The folder's children hash without the excluded child (may be null)
    // into out; empty when the folder was fresh, has no children or was
    // abandoned. The root with an excluded child is computed even when
    // fresh, its bit 20 left alone.
    CoTask::EagerTask CalcUpdateOfTreeHashWithout(CoUtil::Scheduler& scheduler, SyncFileEntry* folder,
                                                  SyncFileEntry* excluded, ByteVector& out);
    // Brings the folder's children hash up to date in its array's header.
    CoTask::EagerTask CalcFolderHash(CoUtil::Scheduler& scheduler, SyncFileEntry* folder);
    // Before entry is freed (entryFreed) or only its children array is: a
    // calculation suspended inside it is abandoned, since its frames hold
    // pointers into what goes, and the folders it leaves are marked stale.
    void AbandonHashCalcFor(const SyncFileEntry* entry, bool entryFreed);
    // Brings the root's children hash and the tree hash up to date. One at
    // a time (fatal otherwise).
    CoTask::EagerTask CalcTreeHash(CoUtil::Scheduler& scheduler);
    // The tree hash as it would be without the top-level child (may be
    // null: the tree hash itself).
    CoTask::EagerTask CalcTreeHashWithout(CoUtil::Scheduler& scheduler, SyncFileEntry* excluded, ByteVector& out);
    // The tree hash, computed first when the root is stale and force or
    // hash on demand is set; the stale marker while the root is not fresh.
    const ByteVector& GetTreeHash(bool force);

    // ---- change list ----
    void ActivateChangeList();
    bool IsChangeListActive() const { return root_.next_ != nullptr; }
    // Records a change of the entry (see the top of this file).
    void MoveToChangeListTail(SyncFileEntry* entry);
    void UpdateLatestTime(const SyncFileEntry* entry);
    // Relinks every entry, per owner in owner-time order, shallow entries of
    // each owner first.
    void RebuildChangeList();
    // Touches the entry's owner time and adds it as a reader position. Any
    // thread.
    void RegisterChangeReader(SyncFileEntry* entry);
    // Drops one reader at the position and lets parked entries no reader
    // holds back join the tail in owner-time order. Core thread.
    void UnregisterChangeReader(uint64_t position);
    // No reader stands below the entry's owner time. Any thread.
    bool IsPassedByAllReaders(const SyncFileEntry* entry);
    int64_t GetLatestTime() const { return latestTime_; }
    const std::vector<uint64_t>& GetLatestOwnerTimes() const { return latestOwnerTimes_; }
    // The list's links: the root for the list's ends, null for an entry
    // that is not listed.
    static SyncFileEntry* ChangeListNext(const SyncFileEntry* entry) { return entry->next_; }
    static SyncFileEntry* ChangeListPrev(const SyncFileEntry* entry) { return entry->prev_; }

private:
    friend class ChangeListReader;

    // One component down from current (by name, and by name on disk once
    // enabled); false, current null, when there is none.
    bool Step(const SyncFileEntry*& current, std::string_view name) const;
    // Follows names (and disk names once enabled) from the root.
    template <class Path>
    SyncFileEntry* FindFolder(const Path& path, size_t components) const;
    // The tree entry holding the copy's values: an existing one assigned, or
    // a new one linked; null when a folder on the way is missing.
    SyncFileEntry* TakeCopy(const SyncFileEntry& copy, bool createFolders);
    // The folder a standalone copy's path names its parent, or null.
    SyncFileEntry* ParentOfCopy(const SyncFileEntry& copy, bool create);
    // Takes an entry about to be freed out of the change list and the parked
    // entries.
    void DetachFromChangeList(SyncFileEntry* entry);
    // Detaches and uncounts every entry of the subtree, the entry included.
    void ForgetSubtree(SyncFileEntry* entry);
    // Any reader position below the owner time. Reader mutex held.
    bool AnyReaderBelowLocked(uint64_t otime) const;
    void AppendToChangeList(SyncFileEntry* entry);
    static void Unlink(SyncFileEntry* entry);

    // First member: the root's address is the tree's.
    SyncFileEntry root_;
    std::shared_ptr<TransferSettings> settings_;
    bool diskNameLookups_ = false;
    bool hashCalcRunning_ = false;
    // The folders the running calculation's frames work on, root first; set
    // when a free abandons it, cleared as its last frame ends.
    std::vector<SyncFileEntry*> hashChain_;
    bool hashCalcAbandoned_ = false;
    bool hashOnDemand_ = false;
    char delimiter_;
    std::shared_ptr<BaseAllocator> allocator_;
    uint32_t entryCount_ = 1;
    // Change list: the greatest time seen.
    int64_t latestTime_ = 0;
    std::array<std::unique_ptr<AvailabilityInfo>, 4> availability_;
    std::shared_ptr<ShareContext> shareContext_;
    uint64_t hashLength_ = 0;
    // The last computed tree hash, or the stale marker.
    ByteVector treeHash_;
    // Change list, core thread: per owner id the greatest owner time that
    // reached the tail, and the entries held back by readers.
    std::vector<uint64_t> latestOwnerTimes_;
    std::vector<SyncFileEntry*> parked_;
    // Guards readerPositions_ only.
    std::mutex readerMutex_;
    std::unordered_multiset<uint64_t> readerPositions_;
};

// A reader's place in a tree's change list; released when reset or
// destroyed.
class ChangeListReader {
public:
    explicit ChangeListReader(SyncFileEntryTree* tree) : tree_(tree) {}
    ~ChangeListReader() { Reset(); }
    ChangeListReader(const ChangeListReader&) = delete;
    ChangeListReader& operator=(const ChangeListReader&) = delete;

    // Touches the entry's owner time and stands there. Any thread for an
    // unplaced reader; one already placed releases its place first, which
    // runs on the core thread.
    void Register(SyncFileEntry* entry);
    // Releases the place and unbinds. Core thread.
    void Reset();
    uint64_t GetPosition() const { return position_; }

private:
    SyncFileEntryTree* tree_;
    uint64_t position_ = 0;
};

// The folder key's entry hasher; null without a key.
std::unique_ptr<BaseHash> NewEntryHasher(const ShareContext& ctx);

// Hash values of a fixed length in peer messages. A non-empty value goes in
// as a byte string; an empty one as shared zeros (20 bytes when 20 are
// expected, else 32). A length other than the expected one is reported and
// inserted anyway.
void InsertFixedHash(BencodedDict& dict, const char* key, std::string_view value, size_t expectedLength);
// As upper-case hexadecimal text; an empty hash as expectedLength zero bytes.
void InsertFixedHashVector(BencodedDict& dict, const char* key, const ByteVector& hash, size_t expectedLength);
