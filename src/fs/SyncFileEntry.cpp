/*
 * Builds, copies and disposes of file records, resolves their names, paths and state, and carries
 * change marks up to their ancestors. The inTree bit steers most of it: it tells whether third_ is
 * the parent or an owned RootRecord, and whether the blob came from the tree's allocator or the
 * heap. A tree entry finds its tree, allocator and path by climbing parent links; a standalone one
 * reads its path from the root record. Assign is where the kinds meet: the target keeps its own
 * kind and the source is converted to it.
 */
#include "fs/SyncFileEntry.h"

#include <cstring>
#include <new>

#include "events/EventIdGenerator.h"
#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntryRootRecord.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/codec/ByteOrder.h"
#include "util/memory/ByteVector.h"
#include "util/memory/Memory.h"
#include "util/posix/PosixFiles.h"
#include "util/print/LogPrint.h"
#include "util/string/NumberParse.h"
#include "util/time/CoreClock.h"

#if defined(__SANITIZE_ADDRESS__)
#define QS_ENTRY_WEAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test has an #if of its own because a preprocessor without __has_feature could not
// parse it in the same condition as defined().
#define QS_ENTRY_WEAK_ASAN 1
#endif
#endif
#ifdef QS_ENTRY_WEAK_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr const char* kEntrySource = QS_ASSERT_SOURCE("fs/SyncFileEntry");
constexpr const char* kEntryHeapSource = QS_ASSERT_SOURCE("util/util");
constexpr int kLineMoveAcrossKinds = 233;
constexpr int kLineReleaseTreeBlob = 5527;
constexpr int kLineHeapAlloc = 89;
// Our own: a tree request refused or made outside a tree.
constexpr int kLineTreeAllocRefused = 5600;
constexpr int kLineChildrenOutsideTree = 5601;

constexpr uint32_t Bit(SyncFileEntry::FlagBit b) { return 1u << b; }

constexpr uint32_t kNameField = 0;
constexpr uint32_t kNameOnDiskField = 1;
constexpr uint32_t kLinkField = 4;
constexpr uint32_t kAclField = 5;
constexpr uint32_t kEtagField = 6;
constexpr uint32_t kVersionField = 19;
// Sum of the parts GetOrCreateVersionRecord writes: 4 + 4 + 8 + 4 + 4 bytes.
constexpr size_t kVersionRecordSize = 24;
constexpr uint32_t kVersionDefaultFlags = 2;

// Memory for a standalone entry's blob; FreeBlob gives it back with MemFree, so it must not end up
// in a tree entry.
uint8_t* EntryHeapAlloc(uint64_t size) {
    void* p = MemAlloc(size);
    if (p == nullptr) AssertFailed(kEntryHeapSource, kLineHeapAlloc, kAssertCode);
    return static_cast<uint8_t*>(p);
}

// Room a tree copy's blob keeps for the disk version that the download of
// its file adds (fields 19 to 21: the version record, then the content hash
// and entity tag again): a file to download, its pieces known and not all
// held. A file received from a peer gets it on every download; grown only
// then, the blob left its first block as a hole in the tree's pages that no
// later block of a grown blob fits, a fifth of a large receiver's tree. The
// allocator keeps the block in place while the grown blob still fits it. A
// file indexed here keeps no disk version, so its copy gets no room. A file
// without a hash yet gets room for the one its checked bytes bring, of the
// usual digest size.
uint64_t DiskVersionRoom(const SyncFileEntry& e) {
    constexpr uint64_t kCheckedHashRoom = 1 + 20;
    if (!e.IsFileOrStream() || e.GetSize() == 0 || !e.IsSelected() || e.GetStateRaw() != SyncFileEntry::kCreated)
        return 0;
    if (e.GetTotalPieces() == 0 || e.GetHavePiecesRaw() >= e.GetTotalPieces()) return 0;
    const FileEntryExtra extra(&e);
    if (extra.Has(kVersionField)) return 0;
    // With a 20-byte hash and no entity tag this comes to 24 + 21 = 45 bytes; a file without a
    // hash gets the same 45. A 30-byte tag adds 31 more.
    uint64_t room = kVersionRecordSize;
    const uint64_t hash = e.GetHashView().size();
    room += hash != 0 ? 1 + hash : kCheckedHashRoom;
    if (const uint64_t etag = e.GetStringFieldView(kEtagField).size()) room += 1 + etag;
    return room;
}

uint8_t* EntryTreeAlloc(BaseAllocator& allocator, uint64_t size) {
    void* p = allocator.Alloc(size);
    if (p == nullptr) AssertFailed(kEntrySource, kLineTreeAllocRefused, kAssertCode);
    return static_cast<uint8_t*>(p);
}

}  // namespace

// ---- construction ----

SyncFileEntry::SyncFileEntry() : third_(new RootRecord) {}

// third_ stays null, so nothing is allocated here and GetParent gives null, which is how the
// climbing loops recognise the top.
SyncFileEntry::SyncFileEntry(TreeRootTag) {}

// The members start from their defaults with inTree clear, so the result is standalone even when
// the source is a tree entry; Assign then builds the root record from the tree path.
SyncFileEntry::SyncFileEntry(const SyncFileEntry& other) { Assign(other, false); }

// The new record is standalone, so the source has to be standalone too: Assign reports a move
// between the two kinds as an assertion failure.
SyncFileEntry::SyncFileEntry(SyncFileEntry&& other) { Assign(other, true); }

SyncFileEntry& SyncFileEntry::operator=(const SyncFileEntry& other) {
    Assign(other, false);
    return *this;
}

SyncFileEntry& SyncFileEntry::operator=(SyncFileEntry&& other) {
    Assign(other, true);
    return *this;
}

SyncFileEntry::~SyncFileEntry() {
    // The blob of a tree entry belongs to the tree's allocator, and third_ is then the parent,
    // which must not be deleted from here.
    if (IsInTree()) return;
    FreeBlob();
    DestroyRootRecord();
}

SyncFileEntry::SyncFileEntry(const ShareContext& ctx, const PathVectorT<std::string>& path, FileType type)
    : SyncFileEntry(ctx, path, ByteVector(), 0, 0, type) {}

SyncFileEntry::SyncFileEntry(const ShareContext& ctx, const PathVectorT<std::string>& path, const ByteVector& hash,
                             uint32_t totalPieces, uint64_t size, FileType type)
    : third_(new RootRecord{path, nullptr, ctx.GetRootPathShared()}) {
    time_ = ClampToUInt32(static_cast<uint64_t>(CoreWallNow.load()));
    SetStateRaw(kCreated);
    SetTypeRaw(type);
    size_ = size;
    totalPieces_ = totalPieces;
    // The fields are gathered first so that the blob is allocated once at its exact size. extra_
    // has to be set before WriteAll, which fills it.
    FileEntryExtra::Builder builder;
    if (!path.empty()) builder.SetString(kNameField, path.GetFileName());
    // Field 3 is the content hash; an empty one leaves the field out.
    if (!hash.empty()) builder.SetBytes(3, hash.data(), hash.size());
    AddDefaultExtraFields(*this, ctx, builder);
    if (const uint64_t total = builder.GetTotalSize()) extra_ = EntryHeapAlloc(total);
    FileEntryExtra(this).WriteAll(builder);
}

SyncFileEntry::SyncFileEntry(SyncFileEntry* parent, const SyncFileEntry& source, BaseAllocator& allocator) {
    next_ = source.next_;
    prev_ = source.prev_;
    inode_ = source.inode_;
    CopyFixedFrom(source);
    if (const uint64_t size = FileEntryExtra(&source).GetSize()) {
        // Only the source's own bytes are copied; the rest of the block is spare room behind them.
        // A source without extra fields gets neither blob nor room.
        extra_ = EntryTreeAlloc(allocator, size + DiskVersionRoom(source));
        std::memcpy(extra_, source.extra_, size);
    }
    // Comes after the blob and the fixed fields: SetParent looks up the name on disk in them to
    // enter the entry in the parent's index. It also sets inTree, which CopyFixedFrom took over
    // from the source.
    SetParent(parent);
    MarkNewTreeEntry();
    if (parent) parent->SetChildrenModified(true);
    // The parent was marked just above, so the plain flag write is enough here.
    SetFlag(modified, true);
    if (havePieces_ != 0 && parent) parent->SetChildrenHavePieces(true);
}

SyncFileEntry::SyncFileEntry(SyncFileEntry* parent, std::string_view name, BaseAllocator& allocator) {
    FileEntryExtra::Builder builder;
    if (!name.empty()) builder.SetString(kNameField, name);
    if (const uint64_t total = builder.GetTotalSize()) extra_ = EntryTreeAlloc(allocator, total);
    FileEntryExtra(this).WriteAll(builder);
    SetParent(parent);
    MarkNewTreeEntry();
}

// flags_ comes over whole, inTree included, so a caller has to set that bit again for the target.
// presence_ describes the source's blob, so extra_ must be made to match it as well.
void SyncFileEntry::CopyFixedFrom(const SyncFileEntry& s) {
    time_ = s.time_;
    perm_ = s.perm_;
    totalPieces_ = s.totalPieces_;
    havePieces_ = s.havePieces_;
    size_ = s.size_;
    otime_ = s.otime_;
    mtime_ = s.mtime_;
    ctime_ = s.ctime_;
    ownerId_ = s.ownerId_;
    flags_ = s.flags_;
    packed_ = s.packed_;
    presence_ = s.presence_;
}

void SyncFileEntry::MarkNewTreeEntry() {
    // An entry without a parent leaves with this bit clear; under a parent the next step sets it
    // again.
    SetFlag(needTreeHash, false);
    if (GetParent()) {
        flags_ |= Bit(needTreeHash) | Bit(availabilityStale);
        MarkAncestorsHashStale();
    }
    // Has an effect only without a parent: otherwise the bit is already set and the call returns
    // at once.
    SetAvailabilityStale(true);
}

// Climbs to the root without stopping at a marked ancestor. An ancestor gets the children-hash bit
// and not needTreeHash, because its own metadata has not changed, only what lies below it.
void SyncFileEntry::MarkAncestorsHashStale() {
    for (SyncFileEntry* a = GetParent(); a != nullptr; a = a->GetParent())
        a->flags_ |= Bit(needChildrenTreeHash) | Bit(availabilityStale);
}

// ---- copying ----

void SyncFileEntry::Assign(const SyncFileEntry& source, bool move) {
    // A self-move would otherwise free the very blob it is about to take over.
    if (&source == this) return;
    auto& from = const_cast<SyncFileEntry&>(source);

    uint8_t* blob;
    if (move) {
        // A move hands over the blob pointer itself, and a tree blob and a heap blob are freed in
        // different ways, so both sides must be of the same kind.
        if (IsInTree() != source.IsInTree()) AssertFailed(kEntrySource, kLineMoveAcrossKinds, kAssertCode);
        FreeBlob();
        blob = from.extra_;
    } else {
        // The blob is settled before the fixed fields, while this entry's inTree bit and presence
        // word still describe its old blob. A block of equal size is reused: 40 bytes over 40 are
        // copied in place, 41 over 40 need a new block.
        const uint64_t size = FileEntryExtra(&source).GetSize();
        if (extra_ == nullptr || FileEntryExtra(this).GetSize() != size) {
            FreeBlob();
            if (size) extra_ = IsInTree() ? EntryTreeAlloc(*GetAllocator(), size) : EntryHeapAlloc(size);
        }
        if (size) std::memcpy(extra_, source.extra_, size);
        blob = extra_;
    }

    // A tree entry keeps its place: parent, children, change-list links and inode stay, and only
    // content and metadata are replaced.
    if (IsInTree()) {
        const uint32_t oldFlags = flags_;
        const bool hadContent = IsFileOrStream() && size_ != 0;
        CopyFixedFrom(source);
        // These bits describe the entry's place and pending work in this tree, not the version
        // being copied, so the old values survive.
        constexpr uint32_t kKept = Bit(forceIndex) | Bit(childrenModified) | Bit(pendingFolderScan);
        flags_ = (flags_ & ~kKept) | (oldFlags & kKept) | Bit(inTree);
        // Bit 14 means indexed for a file with content but scanNotCompleted for a folder. When the
        // entry gains or loses content, as when a 10-byte file replaces an empty one, the source's
        // bit is dropped.
        if (hadContent != (IsFileOrStream() && size_ != 0)) SetFlag(indexed, false);
        // The children array was not replaced, so whether its hash is stale is still answered by
        // the old flag.
        flags_ = (flags_ & ~Bit(needChildrenTreeHash)) | (oldFlags & Bit(needChildrenTreeHash));
        if (GetParent()) {
            SetFlag(availabilityStale, true);
            MarkAncestorsHashStale();
        }
    } else {
        RootRecord* record;
        if (source.IsInTree()) {
            record = source.MakeRootRecordForCopy();
        } else if (move) {
            // The record changes owner; clearing the source's third_ keeps its destructor from
            // deleting it as well.
            record = source.GetRootRecord();
            from.third_ = nullptr;
        } else {
            record = source.GetRootRecord() ? new RootRecord(*source.GetRootRecord()) : new RootRecord;
        }
        // Must run before CopyFixedFrom: a tree source brings inTree along, and with that bit set
        // DestroyRootRecord returns without freeing the old record.
        DestroyRootRecord();
        CopyFixedFrom(source);
        inode_ = source.inode_;
        // A standalone copy stands in no change list and has no children, whatever the source had.
        next_ = prev_ = nullptr;
        children_ = nullptr;
        third_ = record;
        flags_ = (flags_ & ~Bit(inTree)) | Bit(needChildrenTreeHash) | Bit(availabilityStale);
    }

    extra_ = blob;
    if (move) {
        // Blob, presence word and third_ are cleared together, so the source no longer claims
        // fields or memory that now belong to this entry.
        from.extra_ = nullptr;
        from.presence_ = 0;
        from.third_ = nullptr;
    }

    if (SyncFileEntry* parent = GetParent()) {
        parent->SetChildrenModified(true);
        SetFlag(modified, true);
        if (havePieces_ != 0) parent->SetChildrenHavePieces(true);
    } else {
        SetFlag(modified, true);
    }
}

// Needs a tree entry, since it starts from GetTree. The result has to give GetFullPath and GetPath
// of the copy what the tree gives for the original.
SyncFileEntry::RootRecord* SyncFileEntry::MakeRootRecordForCopy() const {
    const ShareContext& ctx = GetTree()->GetShareContext();
    auto* record = new RootRecord;
    const std::vector<const SyncFileEntry*> chain = PathFromTop();
    // An absolute name on disk anywhere on the path replaces all above it:
    // the full path then no longer starts at the folder root.
    bool absolute = false;
    for (const SyncFileEntry* e : chain) absolute = absolute || e->HasAbsoluteNameOnDisk();
    // In this case root stays null, so GetFullPath returns the disk path alone and puts nothing in
    // front of it.
    if (ctx.GetRootPath().empty() || absolute) {
        // No delimiter given: the parser takes '/'.
        record->diskPath = std::make_shared<const PathVectorT<std::string>>(GetFullPath(), '\0');
        record->relativePath = PathVectorT<std::string>(GetPath(), '/');
        return record;
    }
    // The top entry's name is the folder's root path. When it equals the context's, the shared
    // string is reused, so many copies do not each hold their own.
    const std::string_view rootName = GetTopmostAncestor()->GetName();
    if (rootName == ctx.GetRootPath()) record->root = ctx.GetRootPathShared();
    else record->root = std::make_shared<const std::string>(rootName);

    record->relativePath = PathVectorT<std::string>(ctx.separator);
    PathVectorT<std::string> disk(ctx.separator);
    size_t nameBytes = 0;
    size_t diskBytes = 0;
    for (const SyncFileEntry* e : chain) {
        nameBytes += e->GetName().size() + 1;
        diskBytes += e->GetNameOnDiskOrNameView().size() + 1;
    }
    record->relativePath.reserve(nameBytes);
    disk.reserve(diskBytes);
    bool anyDiskName = false;
    for (const SyncFileEntry* e : chain) {
        record->relativePath.push_back(e->GetName());
        anyDiskName = anyDiskName || e->HasNameOnDisk();
        disk.push_back(e->GetNameOnDiskOrNameView());
    }
    // The second path is stored only when some name on the way differs on disk. A folder "a"
    // stored as "a1" with a file "b" gives relative path a/b and disk path a1/b; without diskPath,
    // GetFullPath falls back to relativePath.
    if (anyDiskName) record->diskPath = std::make_shared<const PathVectorT<std::string>>(std::move(disk));
    return record;
}

// ---- disposal and linking ----

void SyncFileEntry::FreeBlob() {
    if (extra_ == nullptr) return;
    // The allocator is found through the parent links, so a tree entry must still be linked when
    // its blob is freed.
    if (BaseAllocator* allocator = BlobAllocator()) allocator->Free(extra_);
    else MemFree(extra_);
    extra_ = nullptr;
}

// third_ is an untyped pointer whose meaning hangs on inTree; deleting it for a tree entry would
// destroy the parent as if it were a root record.
void SyncFileEntry::DestroyRootRecord() {
    if (IsInTree() || third_ == nullptr) return;
    delete static_cast<RootRecord*>(third_);
    third_ = nullptr;
}

void SyncFileEntry::Delete() {
    if (!IsInTree()) {
        FreeBlob();
        DestroyRootRecord();
        return;
    }
    // Comes first so that weak pointers stop matching, also for the root, which returns right
    // after and keeps its blob and children.
    MarkDead();
    if (GetParent() == nullptr) return;
    // If both bits are already set, the ancestors were marked when they were, so the climb is
    // skipped.
    if (!HasFlag(needTreeHash) || !HasFlag(availabilityStale)) {
        flags_ |= Bit(needTreeHash) | Bit(availabilityStale);
        MarkAncestorsHashStale();
    }
    // Neither the entry's own memory nor its slot in the parent's array is released here; only
    // what hangs below it is.
    BaseAllocator& allocator = *GetAllocator();
    FreeBlob();
    if (children_) {
        // The array was built by placement new in tree memory, so it is taken down by hand:
        // contents first, as Clear needs the allocator, then the destructor, then the block.
        children_->Clear(allocator);
        children_->~FileEntryArray();
        allocator.Free(children_);
        children_ = nullptr;
    }
}

void SyncFileEntry::SetParent(SyncFileEntry* parent) {
    // third_ is about to hold the parent, so an owned root record has to go while inTree still
    // says that it is one.
    if (parent && !IsInTree()) DestroyRootRecord();
    SyncFileEntry* old = IsInTree() ? GetParent() : nullptr;
    third_ = parent;
    SetFlag(inTree, parent != nullptr);
    // From here on only the index by name on disk is kept in step, so an entry without such a name
    // is done. The slot in the children array is AddChild's work.
    if (!HasNameOnDisk()) return;
    const std::string_view key = GetNameOnDiskOrNameView();
    if (old && old->children_) old->children_->RemoveDiskName(this, key, *old->GetAllocator());
    if (parent) {
        parent->GetTree()->EnableDiskNameLookups();
        parent->GetOrCreateChildren().InsertDiskName(this, key, *parent->GetAllocator());
    }
}

SyncFileEntryTree* SyncFileEntry::GetTree() const {
    if (!IsInTree()) return nullptr;
    // The root is embedded in its tree object, so the tree is derived from the root's address.
    // That holds only if the chain of parents ends at a tree's own root; the cost grows with
    // depth.
    return SyncFileEntryTree::FromRoot(GetTopmostAncestor());
}

BaseAllocator* SyncFileEntry::GetAllocator() const {
    SyncFileEntryTree* tree = GetTree();
    return tree ? &tree->GetAllocator() : nullptr;
}

SyncFileEntry::RootRecord* SyncFileEntry::GetRootRecord() const {
    return IsInTree() ? nullptr : static_cast<RootRecord*>(third_);
}

// The caller names the allocator because an unlinked record can hold a blob from a tree's
// allocator, which BlobAllocator, going by inTree alone, would take for a heap block.
void SyncFileEntry::ReleaseStandaloneBlob(BaseAllocator* allocator) {
    if (IsInTree()) AssertFailed(kEntrySource, kLineReleaseTreeBlob, kAssertCode);
    if (allocator) allocator->Free(extra_);
    else MemFree(extra_);
    extra_ = nullptr;
    presence_ = 0;
}

// A weak pointer captured at time 1000 now reads -1 from GetTime, fails its comparison and gives
// null.
void SyncFileEntry::MarkDead() {
    time_ = kUnsetTime;
    ownerId_ = 0xFFFFFFFF;
    otime_ = ~uint64_t{0};
}

void SyncFileEntry::TouchOTime() {
    otime_ = GetNextEventID();
    SetModified(true, false);
    InvalidateTreeHash();
}

// ---- children ----

FileEntryArray& SyncFileEntry::GetOrCreateChildren() {
    if (children_ == nullptr) {
        SyncFileEntryTree* tree = GetTree();
        if (tree == nullptr) AssertFailed(kEntrySource, kLineChildrenOutsideTree, kAssertCode);
        BaseAllocator& allocator = tree->GetAllocator();
        // Array and contents live in the tree's allocator; Delete undoes this step by step.
        void* memory = EntryTreeAlloc(allocator, sizeof(FileEntryArray));
        children_ = new (memory) FileEntryArray(static_cast<uint32_t>(tree->GetHashLength()), allocator);
    }
    return *children_;
}

// Takes only the slot in the array; the child's parent link is not set here.
bool SyncFileEntry::AddChild(SyncFileEntry* child) {
    FileEntryArray& children = GetOrCreateChildren();
    return children.Insert(child, *GetAllocator());
}

// ---- marks ----

void SyncFileEntry::SetModified(bool value, bool force) {
    // The parent is told only when the mark is new. force repeats this for an entry already
    // modified, whose parent's mark may have been cleared since. Clearing the mark does not touch
    // the parent.
    if (value && (!HasFlag(modified) || force))
        if (SyncFileEntry* parent = GetParent()) parent->SetChildrenModified(true);
    SetFlag(modified, value);
}

// Stopping early relies on a marked entry having marked ancestors. If a folder is cleared while
// one below it keeps the mark, later marks from deeper down stop there and do not reach the
// folder. Clearing affects this entry alone.
void SyncFileEntry::SetChildrenModified(bool value) {
    if (value) {
        // Stops at the first ancestor already marked.
        for (SyncFileEntry* e = this; e != nullptr && !e->HasFlag(childrenModified); e = e->GetParent())
            e->SetFlag(childrenModified, true);
        return;
    }
    SetFlag(childrenModified, false);
}

// The same early stop as in SetChildrenModified, with the same condition on clearing.
void SyncFileEntry::SetChildrenHavePieces(bool value) {
    if (value) {
        for (SyncFileEntry* e = this; e != nullptr && !e->HasFlag(childrenHavePieces); e = e->GetParent())
            e->SetFlag(childrenHavePieces, true);
        return;
    }
    SetFlag(childrenHavePieces, false);
}

void SyncFileEntry::InvalidateTreeHash() {
    if (!IsInTree()) {
        flags_ |= Bit(needTreeHash) | Bit(availabilityStale);
        return;
    }
    // The root's bits are left alone.
    if (GetParent() == nullptr) return;
    // Both bits have to be set before the climb is skipped: needTreeHash alone does not show that
    // the ancestors carry availabilityStale.
    if (HasFlag(needTreeHash) && HasFlag(availabilityStale)) return;
    flags_ |= Bit(needTreeHash) | Bit(availabilityStale);
    MarkAncestorsHashStale();
}

void SyncFileEntry::SetAvailabilityStale(bool value) {
    // An entry already stale does not climb again, so its ancestors are taken to be stale too.
    // Clearing stays with this entry.
    if (HasFlag(availabilityStale) == value) return;
    SetFlag(availabilityStale, value);
    if (!value) return;
    for (SyncFileEntry* a = GetParent(); a != nullptr; a = a->GetParent()) a->SetFlag(availabilityStale, true);
}

// ---- state ----

SyncFileEntry::SyncFileState SyncFileEntry::GetState(bool checkAncestors) const {
    const SyncFileState own = GetStateRaw();
    if (!checkAncestors || own == kUnknown || own == kDeleted || !IsInTree()) return own;
    const SyncFileEntry* parent = GetParent();
    // Directly below the root there is no ancestor to check, and the root's state does not count.
    if (parent == nullptr || parent->GetParent() == nullptr) return own;
    // An ordinary entry can exist only inside a folder; a stream may hang under a file. A created
    // entry whose parent turned into a file therefore reads as deleted.
    if (GetType() != FT_STREAM && !parent->IsFolder()) return kDeleted;
    for (const SyncFileEntry* a = parent;;) {
        const SyncFileState state = a->GetStateRaw();
        // For root/a/b/f with f and b created and a deleted, the climb passes b and returns a's
        // deleted state. With a created, it ends at a, as the entry above is the root.
        if (state == kUnknown || state == kDeleted || !a->IsInTree()) return state;
        const SyncFileEntry* above = a->GetParent();
        if (above == nullptr || above->GetParent() == nullptr) return state;
        if (a->GetType() != FT_STREAM && !above->IsFolder()) return kDeleted;
        a = above;
    }
}

// The version sits in bits 10 to 17; the default packed word 0x0E000400 gives 1.
uint32_t SyncFileEntry::GetLayoutVersion() const { return HasFlag(currentLayout) ? (packed_ >> 10 & 0xFF) : 0; }

bool SyncFileEntry::ExistsOnDisk(bool checkAncestors) const {
    const SyncFileState state = checkAncestors ? GetState(true) : GetStateRaw();
    if (state != kCreated) return false;
    if (HasFlag(ignored) || HasFlag(pendingDiskOperation)) return false;
    if (IsFileOrStream()) {
        // An empty file has no pieces to count, so it goes by flags as a folder does.
        if (size_ == 0) return HasFlag(selected) && HasFlag(exists);
        // Without this test a file whose pieces are not known yet would pass as 0 of 0 and count
        // as present.
        if (totalPieces_ == 0) return false;
        return havePieces_ == totalPieces_;
    }
    return HasFlag(selected) && HasFlag(exists);
}

bool SyncFileEntry::IsAliveInTree(const SyncFileEntry* entry) {
    if (entry == nullptr || entry->GetParent() == nullptr) return false;
    if (entry->HasFlag(ignored)) return false;
    return entry->GetState(true) == kCreated;
}

SyncFileEntry* SyncFileEntry::FindByPath(std::string_view path, char delimiter) const {
    const PathVectorT<std::string_view> components(path, delimiter);
    size_t i = 0;
    // A leading delimiter may arrive as a component of its own; it names no child and is skipped.
    if (!components.empty() && components[0].size() == 1 && components[0][0] == delimiter) i = 1;
    const SyncFileEntry* current = this;
    for (; i < components.size(); ++i) {
        if (current->children_ == nullptr) return nullptr;
        current = current->children_->Find(components[i]);
        if (current == nullptr) return nullptr;
    }
    return const_cast<SyncFileEntry*>(current);
}

// ---- names and fields ----

std::string_view SyncFileEntry::GetStringFieldView(uint32_t field) const {
    // Other fields are binary, where a last byte of zero would be data and not the end of a text.
    if (field != kNameField && field != kNameOnDiskField && field != kLinkField && field != kEtagField) return {};
    const FileEntryExtra::FieldView v = FileEntryExtra(this).GetView(field);
    // Only bytes that end in their NUL are a string.
    if (v.size == 0 || v.data[v.size - 1] != 0) return {};
    // The view points into the blob and is good only until the blob changes. "a.txt" is stored in
    // 6 bytes and viewed as 5.
    return std::string_view(reinterpret_cast<const char*>(v.data), v.size - 1);
}

std::string_view SyncFileEntry::GetName() const {
    static_assert(kNameField == 0);
    // As GetStringFieldView reads it, without the field walk.
    const FileEntryExtra::FieldView v = FileEntryExtra(this).GetFirstView();
    if (v.size == 0 || v.data[v.size - 1] != 0) return {};
    return std::string_view(reinterpret_cast<const char*>(v.data), v.size - 1);
}

const char* SyncFileEntry::GetNameCString() const {
    const std::string_view name = GetName();
    // The view ends right before the stored NUL, so its data can serve as a C string; an absent
    // name has null data and becomes "".
    return name.data() ? name.data() : "";
}

std::string SyncFileEntry::GetNameString() const { return std::string(GetName()); }

void SyncFileEntry::SetName(std::string_view name) {
    FileEntryExtra extra(this);
    // The last argument is the stored length, one more than the text to make room for the NUL: 5
    // and 6 for "a.txt".
    if (name.empty()) extra.Remove(kNameField);
    else extra.Set(kNameField, name.data(), name.size(), name.size() + 1);
}

bool SyncFileEntry::HasNameOnDisk() const { return FileEntryExtra(this).Has(kNameOnDiskField); }

bool SyncFileEntry::HasAbsoluteNameOnDisk() const {
    const std::string_view name = GetStringFieldView(kNameOnDiskField);
    return !name.empty() && IsAbsolutePath(name.data(), name.size());
}

std::string SyncFileEntry::GetNameOnDisk() const { return GetNameOnDiskOrName(); }

const char* SyncFileEntry::GetNameOnDiskCString() const { return GetStringFieldView(kNameOnDiskField).data(); }

std::string SyncFileEntry::GetNameOnDiskOrName() const {
    return std::string(HasNameOnDisk() ? GetStringFieldView(kNameOnDiskField) : GetName());
}

std::string_view SyncFileEntry::GetNameOnDiskOrNameView() const {
    const std::string_view onDisk = GetStringFieldView(kNameOnDiskField);
    return onDisk.empty() ? GetName() : onDisk;
}

std::vector<uint32_t> SyncFileEntry::GetAclIds() const {
    const FileEntryExtra::FieldView v = FileEntryExtra(this).GetView(kAclField);
    std::vector<uint32_t> ids;
    ids.reserve(v.size / 4);
    // Ids are packed as 4-byte little-endian values, and a shorter rest is ignored: 10 bytes give
    // two ids.
    for (uint64_t at = 0; at + 4 <= v.size; at += 4) ids.push_back(ByteOrder::LoadLE32(v.data + at));
    return ids;
}

std::string SyncFileEntry::GetLink() const { return std::string(GetStringFieldView(kLinkField)); }

std::string SyncFileEntry::GetEtag() const { return std::string(GetStringFieldView(kEtagField)); }

ByteVector SyncFileEntry::GetFieldBytes(uint32_t field) const {
    const FileEntryExtra::FieldView v = FileEntryExtra(this).GetView(field);
    return v.data ? ByteVector(v.data, v.size) : ByteVector();
}

std::string SyncFileEntry::GetFieldString(uint32_t field) const {
    const FileEntryExtra::FieldView v = FileEntryExtra(this).GetView(field);
    if (v.data == nullptr) return std::string();
    // Drops one trailing NUL if there is one, so text and binary fields can both be read this way.
    const uint64_t n = v.size != 0 && v.data[v.size - 1] == 0 ? v.size - 1 : v.size;
    return std::string(reinterpret_cast<const char*>(v.data), n);
}

uint8_t* SyncFileEntry::GetOrCreateVersionRecord() {
    FileEntryExtra extra(this);
    if (!extra.Has(kVersionField)) {
        uint8_t record[kVersionRecordSize];
        ByteOrder::StoreLE32(record, kUnsetTime);        // mtime
        ByteOrder::StoreLE32(record + 4, kUnsetTime);    // ctime
        ByteOrder::StoreLE64(record + 8, ~uint64_t{0});  // size
        ByteOrder::StoreLE32(record + 16, 0);            // type
        ByteOrder::StoreLE32(record + 20, kVersionDefaultFlags);
        extra.Set(kVersionField, record, sizeof(record), sizeof(record));
    }
    // Looked up again after Set, since adding a field can move the blob. The caller writes
    // straight into the blob, so the pointer must not be kept across another field change.
    return const_cast<uint8_t*>(extra.Get(kVersionField));
}

// ---- paths ----

char SyncFileEntry::PathDelimiter() const {
    if (IsInTree()) return GetTree()->GetDelimiter();
    const RootRecord* record = GetRootRecord();
    return record ? record->relativePath.GetDelimiter() : '/';
}

SyncFileEntry* SyncFileEntry::GetTopmostAncestor() const {
    const SyncFileEntry* e = this;
    while (SyncFileEntry* parent = e->GetParent()) e = parent;
    return const_cast<SyncFileEntry*>(e);
}

// Null for a standalone entry and for one directly below the root: the root does not count as a
// parent folder.
SyncFileEntry* SyncFileEntry::GetParentFolder() const {
    SyncFileEntry* parent = GetParent();
    return parent && parent->GetParent() ? parent : nullptr;
}

// The top itself is not counted: the root and a standalone entry give 0, b in root/a/b gives 2.
size_t SyncFileEntry::DepthBelowTop() const {
    size_t depth = 0;
    for (const SyncFileEntry* e = this; e->GetParent() != nullptr; e = e->GetParent()) ++depth;
    return depth;
}

std::vector<const SyncFileEntry*> SyncFileEntry::PathFromTop() const {
    // Sized once and filled from the end: the path of an entry is asked for
    // several times per file it receives.
    size_t depth = DepthBelowTop();
    std::vector<const SyncFileEntry*> chain(depth);
    for (const SyncFileEntry* e = this; depth > 0; e = e->GetParent()) chain[--depth] = e;
    return chain;
}

std::vector<std::string_view> SyncFileEntry::GetPathComponents() const {
    std::vector<std::string_view> out;
    // A standalone entry gives just its own name here; the full path in its record comes from
    // GetRootRecordComponents.
    if (!IsInTree()) {
        out.push_back(GetName());
        return out;
    }
    for (const SyncFileEntry* e : PathFromTop()) out.push_back(e->GetName());
    return out;
}

std::vector<std::string_view> SyncFileEntry::GetRootRecordComponents() const {
    const RootRecord* record = GetRootRecord();
    if (record == nullptr) return {};
    return std::vector<std::string_view>(record->relativePath.begin(), record->relativePath.end());
}

// The names are views into the blobs of the entry and its ancestors, or into the root record, so
// the result must not outlive a rename or removal of one of them.
PathVectorT<std::string_view> SyncFileEntry::GetPathView() const {
    if (!IsInTree()) {
        const RootRecord* record = GetRootRecord();
        return record ? record->relativePath.ToView() : PathVectorT<std::string_view>();
    }
    // Filled from the end in place, without a list of the ancestors.
    PathVectorT<std::string_view> path(PathDelimiter());
    size_t depth = DepthBelowTop();
    // Empty slots first, because the climb meets the names from last to first and SetAt needs the
    // slot to exist.
    for (size_t i = 0; i < depth; ++i) path.push_back(std::string_view());
    for (const SyncFileEntry* e = this; depth > 0; e = e->GetParent()) path.SetAt(--depth, e->GetName());
    return path;
}

PathVectorT<std::string> SyncFileEntry::GetPathVector() const {
    if (!IsInTree()) {
        const RootRecord* record = GetRootRecord();
        return record ? record->relativePath : PathVectorT<std::string>();
    }
    const PathVectorT<std::string_view> names = GetPathView();
    PathVectorT<std::string> path(PathDelimiter());
    size_t bytes = 0;
    // One byte more than each name, for its delimiter.
    for (const std::string_view name : names) bytes += name.size() + 1;
    path.reserve(bytes);
    for (const std::string_view name : names) path.push_back(name);
    return path;
}

std::string SyncFileEntry::BuildPathString(char separator) const {
    return GetPathView().GetPathWithDelimiter(separator);
}

std::string SyncFileEntry::GetPath() const {
    if (!IsInTree()) {
        const RootRecord* record = GetRootRecord();
        return record ? record->relativePath.GetPath() : std::string();
    }
    return BuildPathString(PathDelimiter());
}

std::string SyncFileEntry::GetFullPath() const {
    if (IsInTree()) {
        if (HasAbsoluteNameOnDisk()) return std::string(GetStringFieldView(kNameOnDiskField));
        if (GetParent() == nullptr) return GetNameString();
        // The ancestors up to the one the path starts from (the top or an
        // absolute name on disk), their names then appended to one string
        // sized once. A deeper path starts from the full path of the last
        // ancestor the array holds.
        constexpr size_t kMaxChain = 32;
        const SyncFileEntry* chain[kMaxChain];
        size_t count = 0;
        size_t bytes = 0;
        const SyncFileEntry* start = this;
        // For an entry 40 levels below the root the array takes 32 and stops at the ancestor of
        // depth 8, whose own GetFullPath call collects the remaining 8.
        while (count < kMaxChain && start->IsInTree() && !start->HasAbsoluteNameOnDisk() &&
               start->GetParent() != nullptr) {
            chain[count++] = start;
            bytes += start->GetNameOnDiskOrNameView().size() + 1;
            start = start->GetParent();
        }
        std::string path = start->GetFullPath();
        path.reserve(path.size() + bytes);
        const char d = PathDelimiter();
        while (count > 0) {
            // A root such as "/" already ends in the delimiter, so "a" gives "/a" and not "//a".
            if (!path.empty() && path.back() != d) path.push_back(d);
            path.append(chain[--count]->GetNameOnDiskOrNameView());
        }
        return path;
    }
    const RootRecord* record = GetRootRecord();
    if (record == nullptr) return std::string();
    const PathVectorT<std::string>& path = record->diskPath ? *record->diskPath : record->relativePath;
    std::string tail = path.GetPath();
    // An absolute name on disk is the whole path.
    if (!record->root || record->root->empty() || path.IsAbsolute()) return tail;
    std::string full = *record->root;
    const char d = path.GetDelimiter();
    // Root "/data" and tail "a/b" give "/data/a/b"; with an empty tail the root is returned
    // without a closing delimiter. back() is valid because an empty root returned above.
    if (!tail.empty() && full.back() != d) full.push_back(d);
    full += tail;
    return full;
}

std::string SyncFileEntry::GetRootPathString() const {
    if (IsInTree()) return GetTopmostAncestor()->GetFullPath();
    const RootRecord* record = GetRootRecord();
    return record && record->root ? *record->root : std::string();
}

std::string SyncFileEntry::GetRelativeDiskPath() const {
    std::string full = GetFullPath();
    if (HasAbsoluteNameOnDisk()) return full;
    const std::string root = GetRootPathString();
    // A path that does not begin with the root is returned whole.
    if (root.empty() || full.compare(0, root.size(), root) != 0) return full;
    size_t cut = root.size();
    // Root "/data" and path "/data/a": the cut moves from 5 to 6 and leaves "a". With root "/" the
    // delimiter is already part of the root, so the cut stays at 1.
    if (cut < full.size() && full[cut] == PathDelimiter()) ++cut;
    return full.substr(cut);
}

// ---- weak pointers ----

void FileEntryWeakPtr::Capture(SyncFileEntry* entry) {
    entry_ = entry;
    time_ = entry ? entry->GetTime() : -1;
    otime_ = entry ? entry->GetOwnerTime() : 0;
    ownerId_ = entry ? entry->GetOwnerID() : 0;
    existsOnDisk_ = entry ? entry->ExistsOnDisk(true) : false;
}

SyncFileEntry* FileEntryWeakPtr::Reset(SyncFileEntry* entry) {
    // The old pointer is returned without a validity check, so it may refer to an entry that is
    // gone.
    SyncFileEntry* previous = entry_;
    Capture(entry);
    return previous;
}

bool FileEntryWeakPtr::IsValid() const {
    if (entry_ == nullptr) return false;
#ifdef QS_ENTRY_WEAK_ASAN
    // A freed tree entry stays in its allocator's page and the check below
    // reads it; the address sanitizer build poisons freed slots, and the
    // poison itself says the entry is gone.
    if (__asan_address_is_poisoned(entry_) != 0) return false;
#endif
    // The match covers a version, not just an address: a pointer taken with 3 of 4 pieces present
    // turns invalid when the fourth arrives, since the file then exists on disk. ExistsOnDisk
    // stands last because it follows parent links, which is skipped once a plain field differs, as
    // it does after MarkDead.
    return entry_->GetTime() == time_ && entry_->GetOwnerTime() == otime_ &&
           entry_->GetOwnerID() == ownerId_ && entry_->ExistsOnDisk(true) == existsOnDisk_;
}

#undef QS_ENTRY_WEAK_ASAN
