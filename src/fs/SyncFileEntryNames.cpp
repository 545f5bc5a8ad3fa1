// An entry's hash and link setters, file identity, queue rank, the name its
// file has on disk, the move of a standalone entry, and the local state one
// entry hands to another for the same file.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "crypto/BaseHash.h"
#include "crypto/FolderKey.h"
#include "crypto/Hashes.h"
#include "crypto/SyncSecret.h"
#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryRootRecord.h"
#include "fs/storage/PiecesStorage.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/memory/ByteVector.h"
#include "util/posix/PosixFiles.h"

namespace {

// Keeps an entry's optional values as numbered extra fields and updates whatever depends on them.
// The hash, link and path setters drop the tree hash, while the setters of the name on disk bring
// an index up to date before they change the field. That index is the parent's children array for
// an entry in a tree and the root record's diskPath for a standalone one. CopyLocalState gathers
// another entry's fields into one batch and applies it last, after the steps that still read this
// entry's old names. The comparisons at the end change neither entry.
constexpr uint32_t kNameOnDiskFieldN = 1;
constexpr uint32_t kSignatureFieldN = 2;
constexpr uint32_t kHashFieldN = 3;
constexpr uint32_t kLinkFieldN = 4;
constexpr uint32_t kEtagFieldN = 6;
constexpr uint32_t kAttrFieldN = 15;
constexpr uint32_t kStatusFieldN = 17;
constexpr uint32_t kPriorityFieldN = 18;
constexpr uint32_t kLocalStateFields[] = {19, 20, 21, 22, kAttrFieldN, 28, 26, 27, kStatusFieldN, 23};
constexpr uint32_t kFileIdFieldN = 28;
constexpr size_t kSignatureSizeN = 64;
constexpr size_t kUsableHashPrefix = 8;
constexpr size_t kZeroHashSize = 20;

// Built once on first use and handed out by reference for the life of the process.
const ByteVector& ZeroHash() {
    static const ByteVector zero(std::vector<uint8_t>(kZeroHashSize, 0).data(), kZeroHashSize);
    return zero;
}

// The empty test comes first because an empty view may have a null data pointer.
bool IsAbsoluteText(std::string_view text) { return !text.empty() && IsAbsolutePath(text.data(), text.size()); }

}  // namespace

// A hash whose leading bytes are all zero counts as none: 20 bytes with only the tenth set give an
// empty span. The span refers to the field's own bytes, so it must not be held across a change of
// the entry's fields.
std::span<const uint8_t> SyncFileEntry::GetHashView() const {
    const FileEntryExtra::FieldView hash = FileEntryExtra(this).GetView(kHashFieldN);
    if (hash.data == nullptr || hash.size == 0) return {};
    // A field shorter than eight bytes is probed over its own length, so a 5-byte one is read for
    // 5 bytes.
    const size_t probe = std::min<size_t>(hash.size, kUsableHashPrefix);
    if (std::all_of(hash.data, hash.data + probe, [](uint8_t b) { return b == 0; })) return {};
    return {hash.data, static_cast<size_t>(hash.size)};
}

ByteVector SyncFileEntry::GetHashOrZero() const {
    const std::span<const uint8_t> hash = GetHashView();
    return hash.empty() ? ZeroHash() : ByteVector(hash.data(), hash.size());
}

// An empty hash removes the field. Size and piece count are replaced in the same call, so the
// three describe one version of the content.
void SyncFileEntry::SetHash(const ShareContext& /*ctx*/, const ByteVector& hash, uint64_t size, uint32_t totalPieces) {
    FileEntryExtra extra(this);
    // A hash too long for its field is not stored; the old one must not stay
    // beside the new size.
    if (hash.empty() || !extra.SetOrRemove(kHashFieldN, hash.data(), hash.size())) extra.Remove(kHashFieldN);
    size_ = size;
    totalPieces_ = totalPieces;
    InvalidateTreeHash();
    SetModified(true, false);
}

void SyncFileEntry::SetLink(std::string_view target) {
    FileEntryExtra extra(this);
    if (target.empty()) {
        extra.Remove(kLinkFieldN);
    } else if (!extra.Set(kLinkFieldN, target.data(), target.size(), target.size() + 1)) {
        // A target that was not stored leaves the tree hash and the modified mark alone, since the
        // entry still has its old link.
        return;
    }
    InvalidateTreeHash();
    SetModified(true, false);
}

// Hashes the share id, the path and then what the entry holds, in that fixed order. A file with
// content at a/b feeds "a", a zero byte, "b" and its hash; a symlink feeds its target and its type
// byte after the path. Without a key or a hash provider the result is empty.
ByteVector SyncFileEntry::GetVersionDigest(const ShareContext& ctx) const {
    const FolderKey* key = ctx.folderKey.get();
    if (key == nullptr || key->hashProvider == nullptr) return ByteVector();
    std::unique_ptr<BaseHash> hasher = key->hashProvider->NewEntryHash();
    if (key->secret) hasher->Update(key->secret->GetShareID());

    const uint8_t zero = 0;
    std::vector<std::string_view> path;
    if (IsInTree()) {
        for (const SyncFileEntry* e : PathFromTop()) path.push_back(e->GetName());
    } else {
        path = GetRootRecordComponents();
    }
    // The zero byte between components keeps different paths apart: without it "ab", "c" and "a",
    // "bc" would feed the same bytes. None follows the last component.
    for (size_t i = 0; i < path.size(); ++i) {
        hasher->Update(path[i].data(), path[i].size());
        if (i + 1 < path.size()) hasher->Update(&zero, 1);
    }

    const FileType type = GetType();
    if (IsFileWithContent()) {
        hasher->Update(GetHashOrZero());
    } else {
        if (type == FT_SYMLINK) {
            const std::string_view target = GetStringFieldView(kLinkFieldN);
            hasher->Update(target.data(), target.size());
        }
        // Without a content hash, the type byte is what separates, say, a folder from an empty
        // file at the same path.
        const uint8_t typeByte = static_cast<uint8_t>(type);
        hasher->Update(&typeByte, 1);
    }
    ByteVector digest;
    digest.resize(hasher->DigestSize());
    hasher->Final(digest.data(), digest.size());
    return digest;
}

// Any length but 64 bytes is refused and the signature already stored stays.
bool SyncFileEntry::SetSignature(const ByteVector& signature) {
    if (signature.size() != kSignatureSizeN) return false;
    return FileEntryExtra(this).Set(kSignatureFieldN, signature.data(), kSignatureSizeN, kSignatureSizeN);
}

void SyncFileEntry::SetFileID(const FileID& id) {
    FileEntryExtra extra(this);
    // An invalid id is written only over an existing field, where it replaces the old id. An entry
    // that had none does not grow a field for it.
    if (!id.IsValid() && !extra.Has(kFileIdFieldN)) return;
    uint8_t bytes[FileID::kByteSize];
    id.ToBytes(bytes);
    extra.Set(kFileIdFieldN, bytes, sizeof(bytes), sizeof(bytes));
}

FileID SyncFileEntry::GetFileID() const {
    const FileEntryExtra::FieldView v = FileEntryExtra(this).GetView(kFileIdFieldN);
    return FileID::FromBytes(v.data, static_cast<size_t>(v.size));
}

int32_t SyncFileEntry::GetCachedPriority() const {
    const uint8_t* p = FileEntryExtra(this).Get(kPriorityFieldN);
    if (p == nullptr) return kNoCachedPriority;
    int32_t priority;
    // Copied bytewise because a field's bytes may lie at an address not aligned for an int32_t.
    std::memcpy(&priority, p, sizeof(priority));
    return priority;
}

void SyncFileEntry::SetCachedPriority(int32_t priority) {
    FileEntryExtra(this).Set(kPriorityFieldN, &priority, sizeof(priority), sizeof(priority));
}

bool SyncFileEntry::HasEtag() const { return FileEntryExtra(this).Has(kEtagFieldN); }

// ---- names on disk ----

std::string_view SyncFileEntry::GetNameOnDiskView() const { return GetStringFieldView(kNameOnDiskFieldN); }

void SyncFileEntry::SetNameOnDisk(std::string_view name) {
    if (name.empty()) {
        RemoveNameOnDisk();
        return;
    }
    // A copy, because the view refers to the field that Set replaces below, and the index must be
    // told the old name.
    const std::string current(GetNameOnDiskView());
    // Runs before the test for an unchanged name, so setting the same name again still puts it
    // back into the index while the field is not rewritten.
    UpdateNameOnDiskIndex(name, current);
    if (HasNameOnDisk() && name == current) return;
    FileEntryExtra(this).Set(kNameOnDiskFieldN, name.data(), name.size(), name.size() + 1);
    SetModified(true, false);
}

void SyncFileEntry::RemoveNameOnDisk() {
    if (!HasNameOnDisk()) return;
    // Copied and passed to the index while the field that holds it still exists.
    const std::string current(GetNameOnDiskView());
    UpdateNameOnDiskIndex(std::string_view(), current);
    FileEntryExtra(this).Remove(kNameOnDiskFieldN);
    SetModified(true, false);
}

// An empty newName means removal and an empty oldName means there was none. In a tree only the
// parent's index changes; a root has no parent and needs nothing.
void SyncFileEntry::UpdateNameOnDiskIndex(std::string_view newName, std::string_view oldName) {
    if (IsInTree()) {
        SyncFileEntry* parent = GetParent();
        if (parent == nullptr) return;
        SyncFileEntryTree* tree = GetTree();
        BaseAllocator& allocator = *GetAllocator();
        FileEntryArray& siblings = parent->GetOrCreateChildren();
        // The old key goes before the new one is added, so the entry is not left findable under
        // both names.
        if (!oldName.empty()) siblings.RemoveDiskName(this, oldName, allocator);
        if (!newName.empty()) {
            siblings.InsertDiskName(this, newName, allocator);
            if (tree != nullptr) tree->EnableDiskNameLookups();
        }
        return;
    }

    RootRecord* record = GetRootRecord();
    if (record == nullptr) return;
    const char delimiter = record->relativePath.GetDelimiter();
    if (!newName.empty()) {
        // An absolute name stands for the whole location on disk, so it becomes the entire path
        // instead of its last component.
        if (IsAbsoluteText(newName)) {
            record->diskPath = std::make_shared<const PathVectorT<std::string>>(newName, delimiter);
            return;
        }
        // An absolute name on disk replaced the whole path: start again from
        // the path by name.
        const bool reuse = record->diskPath && !HasAbsoluteNameOnDisk();
        // The stored path is const and shared, so a changed copy replaces it and holders of the
        // old pointer keep what they had. With the relative path docs/a and the new name a_1, the
        // disk path becomes docs/a_1.
        auto path = std::make_shared<PathVectorT<std::string>>(reuse ? *record->diskPath : record->relativePath);
        if (path->empty()) path->push_back(newName);
        else path->ReplaceLast(newName);
        record->diskPath = std::move(path);
        return;
    }

    // The absolute name had replaced the whole path, so without it no separate disk path is left
    // to keep.
    if (HasAbsoluteNameOnDisk()) {
        record->diskPath.reset();
        return;
    }
    // Guards the back() calls below, which need a component in both paths.
    if (!record->diskPath || record->diskPath->empty() || record->relativePath.empty()) return;
    if (record->diskPath->back() == record->relativePath.back()) return;
    auto path = std::make_shared<PathVectorT<std::string>>(*record->diskPath);
    path->ReplaceLast(record->relativePath.back());
    // Once the last component is the plain name again, the disk path is needed only if a folder
    // above still differs: Docs_1/a is kept beside Docs/a, while Docs/a is dropped.
    if (*path == record->relativePath) record->diskPath.reset();
    else record->diskPath = std::move(path);
    SetModified(true, false);
}

// Gives a standalone entry a new path and carries its own name on disk along. An entry moved from
// a/b to c/d whose disk name is b_1 gets the disk path c/b_1: new folders, old last component.
void SyncFileEntry::SetStandalonePath(const ShareContext& /*ctx*/, std::string_view path) {
    RootRecord* record = GetRootRecord();
    if (record == nullptr || IsInTree()) return;
    const char delimiter = record->relativePath.GetDelimiter();
    std::string diskName;
    // Taken before relativePath changes. The last component of the disk path is preferred, since
    // an absolute name on disk would be a whole path.
    if (HasNameOnDisk())
        diskName = record->diskPath && !record->diskPath->empty() ? std::string(record->diskPath->back())
                                                                  : std::string(GetNameOnDiskView());
    record->relativePath = PathVectorT<std::string>(path, delimiter);
    if (HasNameOnDisk() && !record->relativePath.empty()) {
        auto disk = std::make_shared<PathVectorT<std::string>>(record->relativePath);
        disk->ReplaceLast(diskName);
        record->diskPath = std::move(disk);
    } else {
        record->diskPath.reset();
    }
    // An empty path has no last component to take the name from.
    if (record->relativePath.empty()) SetName(std::string_view());
    else SetName(std::string(record->relativePath.back()));
    SetModified(true, false);
    InvalidateTreeHash();
}

bool SyncFileEntry::IsSamePath(const SyncFileEntry& other) const {
    // Names are compared first, so the full paths are built only for entries whose names match.
    return GetName() == other.GetName() && GetFullPath() == other.GetFullPath();
}

// ---- local state and metadata ----

void SyncFileEntry::CopyLocalState(const SyncFileEntry& source, const ShareContext& ctx) {
    // Collects the source's fields here, but this entry's own fields change only at the Apply in
    // the last line.
    FileEntryExtra::Builder batch;
    for (uint32_t field : kLocalStateFields) batch.LoadFrom(source, field);

    if (source.IsFileWithContent() && ctx.pieces) {
        // A copy made from a peer's record has no id yet: it takes the id of
        // the local entry it stands for, under which the pieces are kept, and
        // keeps it when it replaces that entry in the tree.
        if (inode_ == 0) inode_ = source.inode_;
        const ByteVector bitmap = ctx.pieces->GetPieces(source);
        ctx.pieces->SetPieces(*this, bitmap.data(), bitmap.size());
    }

    // The index reads the names; keep copies past the batch.
    const std::string sourceName(source.GetNameOnDiskView());
    const std::string ownName(GetNameOnDiskView());
    if (source.HasNameOnDisk() != HasNameOnDisk() || sourceName != ownName) {
        batch.LoadFrom(source, kNameOnDiskFieldN);
        // The index needs the old name and is updated now; the field itself follows with the
        // batch.
        if (sourceName != ownName) UpdateNameOnDiskIndex(sourceName, ownName);
    }

    if (source.IsSelected() != IsSelected()) SetSelected(source.IsSelected());
    const uint32_t have = source.GetHavePieces();
    if (have != havePieces_) StoreHavePieces(have);
    SetSystemPlaceholder(source.HasFlag(systemPlaceholder));
    SetWaitingFullIndex(source.HasFlag(waitingFullIndex));
    for (FlagBit bit : {invalidated, alwaysSelected, alwaysSelectedInherited, ignored, pendingDiskOperation,
                        forceUpdate, streamInFile, hasRemoteCopy, placeholderPopulated, exists, explicitFolder})
        SetFlag(bit, source.HasFlag(bit));

    FileEntryExtra(this).Apply(batch);
}

// Compares the fixed members and the ACL ids. Path, hash, link and names on disk are not looked
// at, so equal here does not mean equal content.
bool SyncFileEntry::EqualsMetadata(const SyncFileEntry& other) const {
    // The low ten bits: 2 for write times, 4 for state and 4 for type. The layout and main part
    // size above them say how a record is stored and are left out.
    constexpr uint32_t kKindBits = 0x3FF;  // write-times, state, type
    return otime_ == other.otime_ && ownerId_ == other.ownerId_ && perm_ == other.perm_ &&
           totalPieces_ == other.totalPieces_ && size_ == other.size_ && time_ == other.time_ &&
           mtime_ == other.mtime_ && ctime_ == other.ctime_ && (packed_ & kKindBits) == (other.packed_ & kKindBits) &&
           SameIds(GetAclIds(), other.GetAclIds());
}

bool SyncFileEntry::HoldsSameContent(const SyncFileEntry& other) const {
    // Cheapest first: every ordering of two owners' versions of different
    // times asks this.
    if (size_ != other.size_ || perm_ != other.perm_ || GetType() != other.GetType()) return false;
    // Files only: folders, links and streams are not the same content by this test, even when they
    // match in everything else.
    if (GetType() != FT_FILE && GetType() != FT_EMPTY_FILE) return false;
    if (GetStateRaw() != kCreated || other.GetStateRaw() != kCreated) return false;
    // An empty file needs no hash. For the rest a missing hash means no match, so two files not
    // yet hashed are not taken for equal.
    if (size_ != 0) {
        const std::span<const uint8_t> hash = GetHashView();
        const std::span<const uint8_t> otherHash = other.GetHashView();
        if (hash.empty() || !std::ranges::equal(hash, otherHash)) return false;
    }
    return SameIds(GetAclIds(), other.GetAclIds());
}
