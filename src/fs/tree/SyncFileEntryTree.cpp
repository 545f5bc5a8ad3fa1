/*
 * Carries out the tree's lookups, insertions, updates and removals, the cache of availability
 * objects and two helpers that write hashes into messages. A lookup starts at the root and goes
 * down one children array per path component. Linking, updating and removing keep three things in
 * step: the parent's children array, the change list and entryCount_, which leaves stubs out. An
 * entry therefore has to be detached and uncounted while it still has its parent, before its
 * record goes back to the allocator. Entries that outlive such calls are not freed one by one when
 * the tree goes.
 */
#include "fs/tree/SyncFileEntryTree.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/SyncFileEntryRootRecord.h"
#include "fs/tree/AvailabilityInfo.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncTreeMemAllocator.h"
#include "util/bencode/bencoding.h"
#include "util/codec/TextCodecs.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"

namespace {

using TreeAllocator = MemAllocator<1024u, 8u>;

constexpr const char* kTreeSource = QS_ASSERT_SOURCE("fs/tree/SyncFileEntryTree");
// Our own: the layout entries rely on.
constexpr int kLineRootNotFirst = 40;
constexpr int kLineStubWithoutParent = 198;
constexpr int kLineRemoveRoot = 504;
constexpr int kLineMissingFolder = 355;
constexpr int kLineEmptyStoredHash = 557;
constexpr int kLineFixedHashLength = 592;
constexpr int kLineFixedHashVectorLength = 609;
// Our own: a record for a new entry refused by the allocator.
constexpr int kLineEntryAllocRefused = 610;

// Stubs are cleaned one by one while a folder is small, and in one pass once
// this many have gathered in a larger one.
constexpr size_t kStubCleanupThreshold = 1024;

// InsertFixedHash takes either the first 20 or all 32 of these bytes for an empty hash, so the
// array must not become shorter than 32.
constexpr uint8_t kSharedZeros[32] = {};

// No entry hash is longer than a 1-byte length prefix holds.
constexpr uint8_t kZeroHash[255] = {};

}  // namespace

SyncFileEntryTree::SyncFileEntryTree(std::shared_ptr<ShareContext> shareContext,
                                     std::shared_ptr<TransferSettings> settings, char delimiter,
                                     std::shared_ptr<BaseAllocator> allocator)
    : root_(SyncFileEntry::TreeRootTag{}),
      settings_(std::move(settings)),
      delimiter_(delimiter),
      allocator_(allocator ? std::move(allocator) : std::make_shared<TreeAllocator>(kPageSize)),
      shareContext_(std::move(shareContext)) {
    // Entries find the tree at their root's address.
    if (static_cast<void*>(&root_) != static_cast<void*>(this))
        AssertFailed(kTreeSource, kLineRootNotFirst, kAssertCode);
    root_.SetFlag(SyncFileEntry::inTree, true);
    // The share context holds the digest size of the folder key's entry hash.
    hashLength_ = shareContext_->entryHashLength;
    // The root starts with an entry hash of hashLength_ zero bytes. The upper bound keeps the read
    // inside kZeroHash; with a length of 0 or above 255 no hash is set here.
    if (hashLength_ != 0 && hashLength_ <= sizeof(kZeroHash)) root_.SetEntryHash(kZeroHash, hashLength_);
}

SyncFileEntryTree::~SyncFileEntryTree() {
    // The entries go with the allocator's pages.
    root_.children_ = nullptr;
    // Members are destroyed in reverse order, so root_, the first one, goes after allocator_ has
    // been released. Pointers left in it could then lead into pages that no longer exist.
    root_.extra_ = nullptr;
    // The cast matches the tree's own kind of allocator and not a LentAllocator, so a lender goes
    // on reusing what it frees. An allocator of the matching kind that was passed in is switched
    // as well.
    if (auto* own = dynamic_cast<TreeAllocator*>(allocator_.get())) own->IgnoreFree();
}

uint64_t SyncFileEntryTree::GetAllocatedSize() const {
    // For a LentAllocator the cast sees the wrapper and not the lender behind it, so a borrowing
    // tree reports 0.
    const auto* own = dynamic_cast<const TreeAllocator*>(allocator_.get());
    return own ? own->GetAllocatedSize() : 0;
}

uint64_t SyncFileEntryTree::GetFreedSize() const {
    const auto* own = dynamic_cast<const TreeAllocator*>(allocator_.get());
    return own ? own->GetFreedSize() : 0;
}

// ---- lookups ----

template <class Path>
SyncFileEntry* SyncFileEntryTree::FindFolder(const Path& path, size_t components) const {
    // With 0 components the loop does not run and the root is returned; InsertAtPath relies on
    // this for a path of one component.
    const SyncFileEntry* current = &root_;
    for (size_t i = 0; i < components; ++i)
        if (!Step(current, path[i])) return nullptr;
    return const_cast<SyncFileEntry*>(current);
}

SyncFileEntry* SyncFileEntryTree::FindByPath(std::string_view path) const {
    // Splits as PathVectorT does (empty components vanish, a leading
    // delimiter is a component of its own) without building one: this is
    // the lookup every path-addressed request makes.
    const SyncFileEntry* current = &root_;
    size_t at = 0;
    if (!path.empty() && path[0] == delimiter_) {
        if (!Step(current, path.substr(0, 1))) return nullptr;
        at = 1;
    }
    while (at < path.size()) {
        // With '/' as delimiter, "a//b" gives "a" (0 to 1), then an empty piece at 2 that is
        // skipped, then "b" (3 to 4). After the last component, at is one past the size, which
        // ends the loop before another find.
        size_t end = path.find(delimiter_, at);
        if (end == std::string_view::npos) end = path.size();
        if (end > at && !Step(current, path.substr(at, end - at))) return nullptr;
        at = end + 1;
    }
    return const_cast<SyncFileEntry*>(current);
}

bool SyncFileEntryTree::Step(const SyncFileEntry*& current, std::string_view name) const {
    const FileEntryArray* children = current->GetChildrenArray();
    const SyncFileEntry* next = children ? children->Find(name) : nullptr;
    // A hit by name does not count when that child has a name on disk. If "a" is stored on disk as
    // "a1", looking up "a" finds it by name, drops it and asks the disk-name index, which yields
    // another child or none; "a1" finds it through the index.
    if (diskNameLookups_ && (next == nullptr || next->HasNameOnDisk()))
        next = children ? children->FindByNameOnDisk(name) : nullptr;
    current = next;
    return next != nullptr;
}

SyncFileEntry* SyncFileEntryTree::FindByPath(const PathVectorT<std::string_view>& path) const {
    return FindFolder(path, path.size());
}

SyncFileEntry* SyncFileEntryTree::FindByNameOnDisk(SyncFileEntry* start, std::string_view nameOnDisk) {
    // Visits the subtree entry by entry and uses no index, so the cost grows with the subtree.
    // Start itself comes last: a match below it wins.
    for (SyncFileEntry::PostOrderIterator it(start); it != SyncFileEntry::end(); ++it) {
        if ((*it)->HasNameOnDisk() && (*it)->GetStringFieldView(1) == nameOnDisk) return *it;
    }
    return nullptr;
}

bool SyncFileEntryTree::HasParentFolder(const SyncFileEntry& standalone) const {
    const SyncFileEntry::RootRecord* record = standalone.GetRootRecord();
    // A path of at most one component has the root as its folder, which is there in any case. For
    // a/b/c the loop below checks a and b but not c. It goes by entry names alone, even with
    // disk-name lookups on, and accepts stubs as folders.
    if (record == nullptr || record->relativePath.size() <= 1) return true;
    const PathVectorT<std::string>& path = record->relativePath;
    const SyncFileEntry* current = &root_;
    for (size_t i = 0; i + 1 < path.size(); ++i) {
        current = current->GetChildrenArray() ? current->GetChildrenArray()->Find(path[i]) : nullptr;
        if (current == nullptr) return false;
    }
    return true;
}

bool SyncFileEntryTree::IsStub(const SyncFileEntry* entry) {
    // The parent test keeps the root from being a stub, whatever its state. It also means that an
    // entry must have its parent set before this is asked, or an unknown one passes for live.
    return entry->GetParent() != nullptr && entry->GetState(false) == SyncFileEntry::kUnknown;
}

SyncFileEntryTree::PathCursor::PathCursor(const SyncFileEntryTree& tree, std::string_view text)
    : PathCursor(const_cast<SyncFileEntry*>(&tree.Root()), PathVectorT<std::string>(text, tree.GetDelimiter())) {}

SyncFileEntryTree::PathCursor::PathCursor(SyncFileEntry* start, PathVectorT<std::string> p) : path(std::move(p)) {
    if (start != nullptr && !path.empty() && start->GetChildrenArray() != nullptr)
        entry = start->GetChildrenArray()->Find(path[0]);
}

const SyncFileEntryTree::PathCursor& SyncFileEntryTree::PathCursor::Empty() {
    static const PathCursor empty;
    return empty;
}

// ---- insertion and update ----

bool SyncFileEntryTree::InsertEntry(SyncFileEntry* parent, SyncFileEntry* entry) {
    FileEntryArray* children = parent->GetChildrenArray();
    SyncFileEntry* existing = children ? children->Find(entry->GetName()) : nullptr;
    if (existing != nullptr) {
        // The caller still owns the new entry after this refusal; nothing here has linked or freed
        // it.
        if (!IsStub(existing)) return false;
        children->Replace(entry);
        entry->SetParent(parent);
        // The stub's children move over with their array. They must then point to the new entry,
        // because the way from a child to its tree runs through its parents, and the stub's record
        // is freed below.
        if (existing->children_ != nullptr) std::swap(existing->children_, entry->children_);
        if (entry->children_ != nullptr)
            for (SyncFileEntry* child : *entry->children_) child->SetParent(entry);
        // The stub is no longer reachable: out of the list before it is freed.
        DetachFromChangeList(existing);
        existing->SetParent(nullptr);
        // Detached, the record no longer finds the tree: free through ours.
        if (existing->extra_ != nullptr) allocator_->Free(existing->extra_);
        // Cleared so that Delete does not meet the block just freed.
        existing->extra_ = nullptr;
        existing->Delete();
        allocator_->Free(existing);
    } else {
        parent->AddChild(entry);
        entry->SetParent(parent);
    }
    // Both branches have set the parent by now, which IsStub needs. The replaced stub was not
    // counted, so a live entry in its place takes a count of 5 to 6, while a new stub leaves it at
    // 5.
    if (!IsStub(entry)) ++entryCount_;
    return true;
}

bool SyncFileEntryTree::InsertAtPath(SyncFileEntry* entry, const PathVectorT<std::string_view>& path) {
    SyncFileEntry* folder = path.empty() ? nullptr : FindFolder(path, path.size() - 1);
    // An entry without a children array is refused as a folder. The root is exempt for a path of
    // one component, since a tree that is still empty has no array yet.
    if (folder == nullptr || (path.size() > 1 && folder->GetChildrenArray() == nullptr)) {
        ReportAssertFailure(kTreeSource, kLineMissingFolder, kAssertCode);
        return false;
    }
    if (!InsertEntry(folder, entry)) return false;
    MoveToChangeListTail(entry);
    return true;
}

SyncFileEntry* SyncFileEntryTree::ParentOfCopy(const SyncFileEntry& copy, bool create) {
    const SyncFileEntry::RootRecord* record = copy.GetRootRecord();
    if (record == nullptr || record->relativePath.empty()) return nullptr;
    const PathVectorT<std::string>& path = record->relativePath;
    SyncFileEntry* current = &root_;
    for (size_t i = 0; i + 1 < path.size(); ++i) {
        SyncFileEntry* next = current->GetChildrenArray() ? current->GetChildrenArray()->Find(path[i]) : nullptr;
        if (next == nullptr) {
            // For a copy at a/b/c with only a present, this gives null without create; with
            // create, b is made under a and returned as the parent. Folders made here are stubs,
            // so entryCount_ stays as it is.
            if (!create) return nullptr;
            void* memory = allocator_->Alloc(sizeof(SyncFileEntry));
            if (memory == nullptr) AssertFailed(kTreeSource, kLineEntryAllocRefused, kAssertCode);
            next = new (memory) SyncFileEntry(current, path[i], *allocator_);
            current->AddChild(next);
        }
        current = next;
    }
    return current;
}

SyncFileEntry* SyncFileEntryTree::TakeCopy(const SyncFileEntry& copy, bool createFolders) {
    SyncFileEntry* parent = ParentOfCopy(copy, createFolders);
    if (parent == nullptr) return nullptr;
    // The root record needs no null test here: ParentOfCopy returned a folder, which it does only
    // for a record with a path that is not empty.
    const std::string_view name = copy.GetRootRecord()->relativePath.GetFileName();
    SyncFileEntry* entry = parent->GetChildrenArray() ? parent->GetChildrenArray()->Find(name) : nullptr;
    if (entry != nullptr) {
        // Read before the assignment below, which can change the state and with it the answer.
        const bool wasStub = IsStub(entry);
        // The copy may bring another name on disk: the parent's index of
        // names on disk follows, or the entry is not found under its name.
        const std::string before(entry->HasNameOnDisk() ? entry->GetNameOnDiskView() : std::string_view());
        *entry = copy;
        const std::string_view after = entry->HasNameOnDisk() ? entry->GetNameOnDiskView() : std::string_view();
        if (after != before) entry->UpdateNameOnDiskIndex(after, before);
        // The difference is unsigned and wraps on purpose: a stub turned live adds 1; a live entry
        // turned stub adds 0 - 1, that is 4294967295, which takes a count of 5 to 4.
        entryCount_ += static_cast<uint32_t>(!IsStub(entry)) - static_cast<uint32_t>(!wasStub);
        return entry;
    }
    void* memory = allocator_->Alloc(sizeof(SyncFileEntry));
    if (memory == nullptr) AssertFailed(kTreeSource, kLineEntryAllocRefused, kAssertCode);
    entry = new (memory) SyncFileEntry(parent, copy, *allocator_);
    // Null links mean "not listed". LoadFromCopy leaves the entry that way, while UpdateFromCopy
    // lists it afterwards.
    entry->next_ = entry->prev_ = nullptr;
    entry->SetParent(parent);
    parent->AddChild(entry);
    if (!IsStub(entry)) ++entryCount_;
    return entry;
}

SyncFileEntry* SyncFileEntryTree::UpdateFromCopy(const SyncFileEntry& copy) {
    SyncFileEntry* entry = TakeCopy(copy, false);
    if (entry != nullptr) MoveToChangeListTail(entry);
    return entry;
}

SyncFileEntry* SyncFileEntryTree::LoadFromCopy(const SyncFileEntry& copy) { return TakeCopy(copy, true); }

// ---- removal ----

void SyncFileEntryTree::ConvertToStub(SyncFileEntry* entry) {
    if (entry->GetParent() == nullptr) AssertFailed(kTreeSource, kLineStubWithoutParent, kAssertCode);
    // A second call on the same entry must stop here, or entryCount_ would drop twice for it.
    if (entry->GetStateRaw() == SyncFileEntry::kUnknown) return;
    entry->SetStateRaw(SyncFileEntry::kUnknown);
    entry->MarkDead();
    --entryCount_;
}

void SyncFileEntryTree::ConvertToStubAndCleanup(SyncFileEntry* entry) {
    ConvertToStub(entry);
    SyncFileEntry* folder = entry->GetParent();
    // On a folder, inode_ counts the conversions below it that are not cleaned up yet. In a folder
    // of 5,000 children the first 1,024 calls on childless entries leave their stubs in place; the
    // next one brings the count to 1,025 and a single pass removes them all.
    ++folder->inode_;
    // A stub that still has children stays, since they are reached through it. When this does not
    // return, entry may be freed below, so a caller must not use it afterwards.
    if (entry->children_ != nullptr && !entry->children_->IsEmpty()) return;
    for (SyncFileEntry* stub = entry;;) {
        FileEntryArray& children = *folder->children_;
        if (children.Size() <= kStubCleanupThreshold) {
            DetachFromChangeList(stub);
            children.Remove(stub, *allocator_);
            // Stubs made by ParentOfCopy were not counted in inode_, so it can be 0 here; the test
            // keeps the unsigned value from wrapping.
            if (folder->inode_ != 0) --folder->inode_;
        } else if (folder->inode_ > kStubCleanupThreshold) {
            const size_t removed = children.RemoveIf(
                [this](SyncFileEntry* child) {
                    const bool gone = child->GetParent() != nullptr && IsStub(child) &&
                                      (child->children_ == nullptr || child->children_->IsEmpty());
                    if (gone) DetachFromChangeList(child);
                    return gone;
                },
                *allocator_);
            // The pass also takes childless stubs that were not counted, so removed can exceed
            // inode_; the minimum stops at 0.
            folder->inode_ -= std::min<uint64_t>(folder->inode_, removed);
        } else {
            return;  // a later call cleans it up
        }
        // Climbs while the folder just emptied is itself a stub. With a and b stubs in a/b/c,
        // removing c takes b and then a, and the root ends the climb.
        if (!children.IsEmpty() || folder->GetParent() == nullptr || !IsStub(folder)) return;
        stub = folder;
        folder = folder->GetParent();
    }
}

void SyncFileEntryTree::ForgetSubtree(SyncFileEntry* entry) {
    // Must run before anything in the subtree is freed or loses its parent: the walk reads the
    // records, and IsStub needs the parent to tell which ones were counted.
    for (SyncFileEntry::PostOrderIterator it(entry); it != SyncFileEntry::end(); ++it) {
        DetachFromChangeList(*it);
        // Stubs were uncounted when they became stubs.
        if (!IsStub(*it)) --entryCount_;
    }
}

void SyncFileEntryTree::RemoveEntry(SyncFileEntry* entry) {
    if (entry->GetParent() == nullptr) AssertFailed(kTreeSource, kLineRemoveRoot, kAssertCode);
    entry->InvalidateTreeHash();
    ForgetSubtree(entry);
    // Comes last because it frees the record; the entry pointer is dead afterwards.
    entry->GetParent()->children_->Remove(entry, *allocator_);
}

void SyncFileEntryTree::RemoveStubs(const std::function<void(SyncFileEntry*)>& callback) {
    struct StubFinder final : SyncFileEntry::IteratorFilter {
        std::vector<SyncFileEntry*> stubs;
        // Every entry the walk reaches is offered here, folders or not.
        bool Accept(SyncFileEntry* e) override {
            if (IsStub(e)) stubs.push_back(e);
            return true;
        }
        // Staying out of stubs keeps nested ones off the list. Otherwise removing the outer stub
        // would free the inner one, and its own turn in the last loop would touch freed memory.
        bool ShouldDescend(SyncFileEntry* e) override { return !IsStub(e); }
    } finder;
    // The body is empty because the filter collects the stubs during the walk. Removing them here
    // would change the arrays being walked.
    for (SyncFileEntry::d_iterator it(&root_, &finder); it != SyncFileEntry::d_end(); ++it) {
    }
    // The callback runs for every stub's descendants before the first removal, so the entries it
    // gets are still linked. It must not free any listed stub, as the last loop still uses those
    // pointers.
    for (SyncFileEntry* stub : finder.stubs) {
        // The stub itself is never live; its descendants may be.
        for (SyncFileEntry::d_iterator it(stub); it != SyncFileEntry::d_end(); ++it)
            if (!IsStub(*it) && callback) callback(*it);
    }
    for (SyncFileEntry* stub : finder.stubs) RemoveEntry(stub);
}

void SyncFileEntryTree::DestroyChildren(SyncFileEntry* entry) {
    FileEntryArray* children = entry->children_;
    if (children == nullptr) return;
    AbandonHashCalcFor(entry, false);
    // Goes through the children and not the entry, which stays in the tree, in the list and in the
    // count.
    for (SyncFileEntry* child : *children) ForgetSubtree(child);
    children->Clear(*allocator_);
    // The array lives in allocator memory, so its destructor is called by hand, after Clear has
    // freed the blocks as that destructor requires, and its own memory is returned separately.
    children->~FileEntryArray();
    allocator_->Free(children);
    entry->children_ = nullptr;
}

// ---- availability cache ----

int SyncFileEntryTree::AvailabilityFormat(uint32_t version) { return GetAvailabilityInfoVersion(version); }

AvailabilityInfo* SyncFileEntryTree::GetAvailabilityInfo(uint32_t protocolVersion) {
    ResetAvailabilityInfo();
    const int format = AvailabilityFormat(protocolVersion);
    // Formats 1 to 4 use slots 0 to 3. The object belongs to the cache: a later call that finds
    // the root stale destroys it, so callers should not hold on to the pointer.
    std::unique_ptr<AvailabilityInfo>& slot = availability_[static_cast<size_t>(format - 1)];
    if (slot == nullptr) {
        switch (format) {
            case 1: slot = std::make_unique<AvailabilityInfo_v1>(*this); break;
            case 2: slot = std::make_unique<AvailabilityInfo_v2>(*this); break;
            case 3: slot = std::make_unique<AvailabilityInfo_v3>(*this); break;
            default: slot = std::make_unique<AvailabilityInfo_v4>(*this); break;
        }
    }
    return slot.get();
}

const ByteVector& SyncFileEntryTree::GetAvailabilityData(uint32_t protocolVersion) {
    return GetAvailabilityInfo(protocolVersion)->GetData();
}

const ByteVector& SyncFileEntryTree::GetHavePiecesHash(uint32_t protocolVersion) {
    return GetAvailabilityInfo(protocolVersion)->GetHash();
}

void SyncFileEntryTree::ResetAvailabilityInfo() {
    if (!root_.IsAvailabilityStale()) return;
    // One flag on the root stands for all formats. Dropping only the requested one and clearing
    // the flag would leave the others with old data.
    for (auto& info : availability_) info.reset();
    root_.SetFlag(SyncFileEntry::availabilityStale, false);
}

// ---- fixed-length hashes ----

bool SyncFileEntryTree::FixedHashEquals(std::string_view stored, std::string_view value) {
    // Checked first because all_of is true for an empty range, so an empty stored value would
    // equal an empty value below.
    if (stored.empty()) AssertFailed(kTreeSource, kLineEmptyStoredHash, kAssertCode);
    // Length counts here: 20 zero bytes differ from a value of 32 zero bytes, yet both equal an
    // empty value when stored.
    if (!value.empty()) return stored == value;
    return std::all_of(stored.begin(), stored.end(), [](char c) { return c == 0; });
}

void InsertFixedHash(BencodedDict& dict, const char* key, std::string_view value, size_t expectedLength) {
    if (value.empty()) {
        const size_t zeros = expectedLength == 20 ? 20 : sizeof(kSharedZeros);
        dict.InsertByteRange(key, kSharedZeros, zeros);
        return;
    }
    if (value.size() != expectedLength) ReportAssertFailure(kTreeSource, kLineFixedHashLength, kAssertCode);
    dict.InsertString(key, value.data(), static_cast<int64_t>(value.size()));
}

void InsertFixedHashVector(BencodedDict& dict, const char* key, const ByteVector& hash, size_t expectedLength) {
    if (hash.empty()) {
        // Two digits stand for a byte, so an expected length of 20 gives 40 zeros. Unlike
        // InsertFixedHash, this follows whatever length is expected.
        dict.InsertStringChecked(key, std::string(expectedLength * 2, '0'));
        return;
    }
    if (hash.size() != expectedLength) ReportAssertFailure(kTreeSource, kLineFixedHashVectorLength, kAssertCode);
    dict.InsertStringChecked(key, HexEncode(hash.data(), hash.size()));
}
