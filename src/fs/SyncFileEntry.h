#pragma once
// The record of one file, folder, symbolic link, empty file or stream of a
// synchronised folder. Frequent fields sit in the fixed part; everything
// optional or variable lives in the extra-fields blob (FileEntryExtra), so a
// folder of millions of entries stays small.
//
// A record is either a tree entry (in a tree's block allocator, linked under
// its parent folder) or a standalone copy that owns a root record carrying
// its path. Records take no lock: tree entries belong to the core thread,
// standalone copies to one owner at a time.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/FSMetaImplBase.h"
#include "fs/util/FileInfo.h"

class BaseAllocator;
class BaseHash;
class BencodedDict;
class ByteVector;
class ErrorInfo;
class FSMeta;
class FileEntryArray;
class PVInfo;
struct PeerID;
class ShareContext;
class StringSerializable;
class SyncHandle;
class SyncFileEntryTree;
class TransferSettings;
template <class T>
class PathVectorT;

class SyncFileEntry {
public:
    // Bit numbers of the flag word.
    enum FlagBit : uint32_t {
        forceIndex = 0,
        invalidated = 1,
        modified = 2,
        selected = 3,
        alwaysSelected = 4,
        ignored = 5,
        pendingDiskOperation = 6,
        forceUpdate = 7,
        streamInFile = 8,
        alwaysSelectedInherited = 9,
        triedToDownload = 10,
        hasRemoteCopy = 11,
        waitingFullIndex = 12,
        exists = 13,
        indexed = 14,  // files and streams with a size
        scanNotCompleted = 14,  // folders
        modificationIgnored = 15,
        systemPlaceholder = 16,
        pendingFSEvent = 17,
        torrentRecheckCompleted = 18,
        needTreeHash = 19,
        needChildrenTreeHash = 20,
        availabilityStale = 21,
        inTree = 22,
        placeholderPopulated = 23,
        remoteNotInserted = 24,
        childrenModified = 25,
        directTorrentFailed = 26,
        childrenHavePieces = 27,
        pendingFolderScan = 28,
        currentLayout = 29,
        explicitFolder = 30,
        dehydrated = 31,
    };

    enum SyncFileState : uint32_t { kUnknown = 0, kCreated = 1, kDeleted = 2 };

    static constexpr uint32_t kUnsetTime = 0xFFFFFFFF;
    static constexpr uint32_t kDefaultFlags = 0x2038000C;
    static constexpr uint32_t kDefaultPacked = 0x0E000400;
    static constexpr uint32_t kLocalMainPartSize = 56;

    struct RootRecord;
    class IteratorFilter;
    class IteratorSyncableFilter;
    class d_iterator;
    class PostOrderIterator;
    class AncestorIterator;

    // Standalone, with an empty root record (SyncFileEntryRootRecord.h).
    SyncFileEntry();
    SyncFileEntry(const SyncFileEntry& other);
    SyncFileEntry(SyncFileEntry&& other);
    SyncFileEntry& operator=(const SyncFileEntry& other);
    SyncFileEntry& operator=(SyncFileEntry&& other);
    // A standalone record frees its blob and root record. A tree entry is
    // disposed of by Delete and the tree; its destructor does nothing.
    ~SyncFileEntry();

    // New local standalone entry: named by the last component, created now.
    SyncFileEntry(const ShareContext& ctx, const PathVectorT<std::string>& path, FileType type);
    SyncFileEntry(const ShareContext& ctx, const PathVectorT<std::string>& path, const ByteVector& hash,
                  uint32_t totalPieces, uint64_t size, FileType type);
    // New tree entry under parent holding a copy of a standalone source.
    SyncFileEntry(SyncFileEntry* parent, const SyncFileEntry& source, BaseAllocator& allocator);
    // New tree entry under parent whose only extra field is the name.
    SyncFileEntry(SyncFileEntry* parent, std::string_view name, BaseAllocator& allocator);

    // The tree's embedded root: the defaults, no root record.
    struct TreeRootTag {};
    explicit SyncFileEntry(TreeRootTag);

    void Assign(const SyncFileEntry& source, bool move);
    void Delete();
    void SetParent(SyncFileEntry* parent);
    // The tree's allocator for a tree entry; null for a standalone one.
    BaseAllocator* GetAllocator() const;
    RootRecord* GetRootRecord() const;
    // The tree this entry belongs to; null for a standalone entry.
    SyncFileEntryTree* GetTree() const;

    // ---- fixed fields ----
    SyncFileEntry* GetParent() const { return IsInTree() ? static_cast<SyncFileEntry*>(third_) : nullptr; }
    FileEntryArray* GetChildrenArray() const { return children_; }
    bool IsInTree() const { return HasFlag(inTree); }
    uint64_t GetInode() const { return inode_; }
    void SetInode(uint64_t v) { inode_ = v; }
    // -1 when unset.
    int64_t GetTime() const { return time_ == kUnsetTime ? -1 : int64_t{time_}; }
    uint32_t GetTimeRaw() const { return time_; }
    void SetTimeRaw(uint32_t v) { time_ = v; }
    uint32_t GetPerm() const { return perm_; }
    void SetPermRaw(uint32_t v) { perm_ = v; }
    uint32_t GetTotalPieces() const { return totalPieces_; }
    void SetTotalPiecesRaw(uint32_t v) { totalPieces_ = v; }
    // Only files and streams with a non-zero size have pieces.
    uint32_t GetHavePieces() const { return IsFileWithContent() ? havePieces_ : 0; }
    uint32_t GetHavePiecesRaw() const { return havePieces_; }
    void SetHavePiecesRaw(uint32_t v) { havePieces_ = v; }
    uint64_t GetSize() const { return size_; }
    void SetSizeRaw(uint64_t v) { size_ = v; }
    uint64_t GetOwnerTime() const { return otime_; }
    void SetOwnerTimeRaw(uint64_t v) { otime_ = v; }
    uint32_t GetMTimeRaw() const { return mtime_; }
    void SetMTimeRaw(uint32_t v) { mtime_ = v; }
    uint32_t GetCTimeRaw() const { return ctime_; }
    void SetCTimeRaw(uint32_t v) { ctime_ = v; }
    uint32_t GetOwnerID() const { return ownerId_; }
    void SetOwnerIDRaw(uint32_t v) { ownerId_ = v; }

    uint32_t GetFlags() const { return flags_; }
    void SetFlagsRaw(uint32_t v) { flags_ = v; }
    bool HasFlag(FlagBit bit) const { return (flags_ >> bit & 1) != 0; }
    void SetFlag(FlagBit bit, bool value) {
        flags_ = value ? (flags_ | 1u << bit) : (flags_ & ~(1u << bit));
    }
    uint32_t GetPacked() const { return packed_; }
    void SetPackedRaw(uint32_t v) { packed_ = v; }
    uint32_t GetExtraPresence() const { return presence_; }
    const uint8_t* GetExtraBlob() const { return extra_; }

    // ---- packed word ----
    uint32_t GetWriteTimes() const { return packed_ & 3; }
    void SetWriteTimesRaw(uint32_t v) { packed_ = (packed_ & ~3u) | (v & 3); }
    // The record's own state.
    SyncFileState GetStateRaw() const { return static_cast<SyncFileState>(packed_ >> 2 & 0xF); }
    void SetStateRaw(SyncFileState s) { packed_ = (packed_ & ~(0xFu << 2)) | (uint32_t(s) & 0xF) << 2; }
    // With checkAncestors, for a created entry in a tree: the state of the
    // first ancestor below the root that is not created (or not in a tree),
    // and deleted when a link below the root is neither a stream under any
    // entry nor an entry under a folder. The root's own state and the link
    // to the root are never examined.
    SyncFileState GetState(bool checkAncestors) const;
    FileType GetType() const { return static_cast<FileType>(packed_ >> 6 & 0xF); }
    void SetTypeRaw(FileType t) { packed_ = (packed_ & ~(0xFu << 6)) | (uint32_t(t) & 0xF) << 6; }
    bool IsFileOrStream() const {
        const FileType t = GetType();
        return t == FT_FILE || t == FT_STREAM;
    }
    bool IsFolder() const { return GetType() == FT_DIRECTORY; }
    // 0 when the current-layout flag is clear.
    uint32_t GetLayoutVersion() const;
    uint32_t GetMainPartSize() const { return packed_ >> 22; }
    void SetMainPartSize(uint32_t v) { packed_ = (packed_ & 0x3FFFFF) | (v & 0x3FF) << 22; }

    // ---- names and paths ----
    std::string_view GetName() const;
    const char* GetNameCString() const;
    std::string GetNameString() const;
    // Field 0 with its NUL; an empty name removes the field. A linked entry
    // keeps its slot: rename it only outside a children array.
    void SetName(std::string_view name);
    bool HasNameOnDisk() const;
    bool HasAbsoluteNameOnDisk() const;
    std::string GetNameOnDisk() const;
    // Field 1's text, or null.
    const char* GetNameOnDiskCString() const;
    std::string GetNameOnDiskOrName() const;
    std::string_view GetNameOnDiskOrNameView() const;
    std::string GetFullPath() const;
    std::string GetPath() const;
    SyncFileEntry* GetParentFolder() const;
    std::vector<uint32_t> GetAclIds() const;
    std::string GetLink() const;
    std::string GetEtag() const;
    std::vector<std::string_view> GetPathComponents() const;
    std::vector<std::string_view> GetRootRecordComponents() const;
    PathVectorT<std::string_view> GetPathView() const;
    PathVectorT<std::string> GetPathVector() const;
    std::string BuildPathString(char separator) const;
    std::string GetRelativeDiskPath() const;
    std::string GetRootPathString() const;
    SyncFileEntry* GetTopmostAncestor() const;
    // Fields 0, 1, 4, 6 without their NUL; empty when absent or when the
    // stored bytes do not end in their NUL.
    std::string_view GetStringFieldView(uint32_t field) const;
    ByteVector GetFieldBytes(uint32_t field) const;
    std::string GetFieldString(uint32_t field) const;
    // The 24 bytes of field 19, created with unset times first when absent.
    uint8_t* GetOrCreateVersionRecord();

    // ---- hash, signature and stored version (SyncFileEntryVersion.cpp) ----
    // Field 3; empty when absent or its first eight bytes are all zero.
    ByteVector GetHash() const;
    // Field 2 when present; else owner time, owner id, time, mtime and total
    // pieces, little-endian (24 bytes).
    ByteVector GetSignature() const;
    // The stored version; type 0 without field 19.
    PVInfo GetPVInfo() const;
    // Nothing when the stored version equals it; else modified, availability
    // stale. Type 0 removes the stored version; a version without owner
    // time, ACL id or attributes keeps those fields as they were. Logged
    // unless a copy is made to show a state the entry has not reached.
    void SetPVInfo(const PVInfo& version, const ShareContext& ctx, bool logged = true);
    void ClearPVInfo(const ShareContext& ctx);
    bool HasDiskSize() const;
    // The stored version's size; 0 without one.
    uint64_t GetDiskSize() const;
    // Field 20; empty when absent.
    ByteVector GetPVInfoHash() const;
    // The metadata record a storage without its own times or ACLs keeps
    // beside the file: mode, times (no mtime for a folder), piece count,
    // hash, and the ids of the ACLs the disk cannot hold. Types 1-4 only.
    FSMetaImplBase::Attributes BuildFSMetaAttributes(const ShareContext& ctx) const;
    // Frees a standalone entry's blob through allocator (null: the heap).
    void ReleaseStandaloneBlob(BaseAllocator* allocator);
    // Time and owner id all ones, otime all ones: weak pointers die.
    void MarkDead();
    // The owner time becomes the core's next event id; marks the entry
    // modified and its tree hashes stale.
    void TouchOTime();

    // ---- marks travelling up the tree ----
    bool IsModified() const { return HasFlag(modified); }
    bool AreChildrenModified() const { return HasFlag(childrenModified); }
    bool GetChildrenHavePieces() const { return HasFlag(childrenHavePieces); }
    bool IsAvailabilityStale() const { return HasFlag(availabilityStale); }
    void SetModified(bool value, bool force);
    void SetChildrenModified(bool value);
    void SetChildrenHavePieces(bool value);
    void InvalidateTreeHash();
    void SetAvailabilityStale(bool value);

    // ---- properties and state changes (SyncFileEntryProperties.cpp) ----
    // Setters apply the change marks they name: "modified" (SetModified:
    // the save finds the entry), "tree hash" (InvalidateTreeHash) and
    // "availability" (SetAvailabilityStale). Each does nothing when the
    // value is unchanged unless said otherwise.

    // A file or stream with a non-zero size: the only entries with pieces.
    bool IsFileWithContent() const { return IsFileOrStream() && size_ != 0; }
    bool IsCreated(bool checkAncestors) const { return GetState(checkAncestors) == kCreated; }
    // "invalid", "created", "deleted", else "unknown".
    static const char* GetStateName(uint32_t state);
    // "file", "folder", "symlink", "empty", "stream", else "unknown".
    static const char* GetTypeName(uint32_t type);
    // The type while it exists on disk, else the kind of the stored version,
    // else 0.
    uint32_t GetTypeOnDisk(bool checkAncestors) const;
    // 0 unless a folder that exists on disk; then 1 when it exists as an
    // object of its own (explicitFolder), 2 when only through its children
    // (storages without real folders).
    int IsFolderOnDisk(bool checkAncestors) const;
    bool IsScanCompleted() const { return IsFolder() && !HasFlag(scanNotCompleted); }
    // Folders only; no mark.
    void SetScanCompleted(bool completed);
    // A torrent exists for the file.
    bool IsIndexed() const { return IsFileWithContent() && HasFlag(indexed); }
    bool IsComplete() const { return GetHavePieces() == totalPieces_; }
    bool HasMissingPieces() const { return IsFileWithContent() && havePieces_ < totalPieces_; }
    // Strict ancestry through tree links; the root is never matched.
    bool IsDescendantOf(const SyncFileEntry* ancestor) const;
    // In a tree: the number of ancestors (the root has 0). Outside: the
    // components of the root record's path.
    size_t GetDepth() const;

    bool IsSelected() const { return HasFlag(selected); }
    // Modified, availability.
    void SetSelected(bool value);
    // alwaysSelected, or with inherited alwaysSelectedInherited.
    bool IsAlwaysSelectedForDownload(bool inherited) const {
        return HasFlag(alwaysSelected) || (inherited && HasFlag(alwaysSelectedInherited));
    }
    bool IsAlwaysSelectedInherited() const { return HasFlag(alwaysSelectedInherited); }
    // Modified.
    void SetAlwaysSelectedForDownload(bool value);
    void SetAlwaysSelectedInherited(bool value);
    void CopyAlwaysSelected(const SyncFileEntry& other);
    // Un-ignoring an entry that is created with its ancestors, and has no
    // content to download, leaves its creation on disk pending. Writes the
    // flag and marks availability on every call.
    void SetIgnored(bool value);
    // Created itself, selected, neither invalidated nor ignored, and a
    // stream or under the root or a folder.
    bool IsParentAvailable() const;
    bool ShouldDownload(const ShareContext& ctx) const;
    // The file waits for its owner to hash it before it is downloaded.
    // settings null: every setting reads false.
    bool NeedsFullIndex(const TransferSettings* settings) const;
    // A file (type 1) to index or to download.
    bool IsPendingDownloadOrIndex(const ShareContext& ctx) const;
    // The ancestor below the root that keeps the entry from being
    // synchronised (missing on disk, invalidated, a folder with a pending
    // disk operation, or with withErrors one holding an error status);
    // with walkUp the whole chain is searched. Null when none.
    SyncFileEntry* GetBlockingAncestor(bool walkUp, bool withErrors) const;
    // Bytes still to download: the size less the bytes of the pieces
    // present (the short last piece counted at its length).
    uint64_t GetRemainingDownloadSize(const ShareContext& ctx) const;

    bool IsDehydrated() const { return HasFlag(dehydrated); }
    // Modified; setting true is refused unless a file with content.
    void SetDehydrated(bool value);
    bool IsSystemPlaceholder() const { return HasFlag(systemPlaceholder); }
    // Modified.
    void SetSystemPlaceholder(bool value);
    void SetSystemPlaceholderPopulated(bool value);
    // A file (type 1) marked placeholder that does not exist on disk.
    bool IsMissingSystemPlaceholder() const;
    // Modified.
    void SetPendingDiskOperation(bool value);
    // Availability only.
    void SetPendingFSEvent(bool value);
    // Tree hash only.
    void SetWaitingFullIndex(bool value);
    // Modified.
    void SetDirectTorrentDownloadAttemptFailed(bool value);
    // No mark; written even when unchanged.
    void SetTriedToDownload(bool value) { SetFlag(triedToDownload, value); }
    void ClearTreeHashDirty() { SetFlag(needTreeHash, false); }
    // Files with content only (the torrent engine made a torrent); no mark.
    void SetIndexedFlag(bool value);

    // Sets the present count; false when refused (a non-zero count for an
    // entry that is not created with its ancestors and selected) or when
    // nothing changed (the same count without force). The bitmap, when
    // given, is stored in the whole words of the total pieces (a shorter
    // one padded with absent pieces) while the file is incomplete; it is
    // dropped when the file is complete or, given none, has no piece.
    // log: log a changed count.
    bool SetHavePieces(uint32_t count, std::span<const uint8_t> bitmap, const ShareContext& ctx, bool force,
                       bool log);
    // A file with content: all pieces or none. Others: the exists flag,
    // and on storages without real folders whether a folder exists as an
    // object of its own (folderPresence 1). Modified.
    void SetExists(bool value, int folderPresence, const ShareContext& ctx);
    // A copy of the stored bitmap; empty when none is stored.
    ByteVector GetPieces(const ShareContext& ctx) const;
    // Every piece of a file on disk; else the stored bitmap's bit.
    bool HavePiece(uint32_t index, const ShareContext& ctx) const;
    // All pieces present; the stored bitmap stays for its owner to drop.
    void OnDownloadFinished(const ShareContext& ctx);
    // The same without the log line, for a copy that shows the entry as it
    // is once its download is placed.
    void MarkDownloaded();
    // Once: no pieces and never downloaded again.
    void SetModificationIgnored(const ShareContext& ctx);
    // Modified, tree hash; nothing when the owner is already none.
    void ClearOwnerID();
    // ---- error statuses (SyncFileEntryErrors.cpp) ----
    // Why an operation on the file failed: a code and the id of the text in
    // the folder's error table (-1: none). Stored as it is in memory, one
    // record after another, in extra field 17.
    struct ErrorStatus {
        int32_t code = 0;
        int32_t detail = -1;

        ErrorStatus() = default;
        explicit ErrorStatus(int32_t c) : code(c) {}
        ErrorStatus(int32_t c, int32_t d) : code(c), detail(d) {}
        // The detail is the id of the error's text in the folder's error
        // table; -1 when the record carries no error.
        static ErrorStatus Make(const ShareContext& ctx, int32_t code, const ErrorInfo& error);
        friend bool operator==(const ErrorStatus&, const ErrorStatus&) = default;
    };
    static_assert(sizeof(ErrorStatus) == 8);
    // The field's length is one byte.
    static constexpr size_t kMaxErrorStatuses = 31;

    // A copy of the stored records: the blob does not align them for
    // reading in place. Empty without the field.
    std::vector<ErrorStatus> GetErrorStatusList() const;
    // The first record of the code, or {0, -1}.
    ErrorStatus FindErrorStatus(int32_t code) const;
    // Any record with a code of 0 or more.
    bool HasErrorStatus() const;
    // Code 0: any record at all.
    bool HasErrorStatus(uint32_t code) const;
    // Whether the list changed. A known code takes the new detail in place;
    // a new code is appended, or refused (false) when the list is full.
    bool AddErrorStatus(const ErrorStatus& status);
    // Removes every record of the code (code 0: whether any record exists,
    // nothing removed); the field goes with the last record.
    bool RemoveErrorStatusCode(int32_t code);
    void ClearErrorStatuses();
    void CopyErrorStatuses(const SyncFileEntry& other);
    // Names of the records' codes in list order; empty for unknown codes.
    std::vector<std::string> GetErrorStatusNames() const;
    // "Unknown error type" for a code without a name.
    static std::string ErrorStatusName(int32_t code);
    // The code of the exact name; -1 for a text that names no code.
    static int32_t ErrorStatusCodeFromName(std::string_view name);
    // The entry's references into the folder's tables hold; the first that
    // does not is reported as an assertion failure.
    bool CheckConsistency(const ShareContext& ctx) const;
    // Overwrites a present file identity with the empty one.
    void ClearFileID();
    // The time a change made on this agent gets: now, or after the time of
    // a foreign owner's version when that lies ahead. seen: the wall second
    // the change was seen, when it is recorded later (0: now); never before
    // the entry's own version.
    int64_t NextLocalTime(const ShareContext& ctx, int64_t seen = 0) const;

    // ---- hashes, names on disk, disk state, partial files (SyncFileEntryNames.cpp,
    // SyncFileEntryDisk.cpp, SyncFileEntryStreams.cpp) ----
    // The hash bytes; empty when not usable (GetHash).
    std::span<const uint8_t> GetHashView() const;
    bool HasNoHash() const { return GetHashView().empty(); }
    // The hash, or 20 zero bytes when not usable.
    ByteVector GetHashOrZero() const;
    // Field 3 (removed when empty), size, total pieces; tree hash, modified.
    void SetHash(const ShareContext& ctx, const ByteVector& hash, uint64_t size, uint32_t totalPieces);
    // Field 4 with its NUL (removed when empty); tree hash, modified.
    void SetLink(std::string_view target);
    // The folder-keyed digest of path and content; empty without a key.
    ByteVector GetVersionDigest(const ShareContext& ctx) const;
    // Field 2; false, nothing written, unless 64 bytes.
    bool SetSignature(const ByteVector& signature);
    // Written when valid or when the field exists.
    void SetFileID(const FileID& id);
    // Field 28, or the empty identity.
    FileID GetFileID() const;
    // Field 18: the download priority, kNoCachedPriority while not computed.
    static constexpr int32_t kNoCachedPriority = -1;
    int32_t GetCachedPriority() const;
    void SetCachedPriority(int32_t priority);
    bool HasEtag() const;
    // Empty text removes; the same text changes nothing; else modified.
    void SetNameOnDisk(std::string_view name);
    void RemoveNameOnDisk();
    std::string_view GetNameOnDiskView() const;
    // Keeps the parent's index by name on disk (tree entries) or the root
    // record's disk path (standalone) in step with a new name on disk.
    void UpdateNameOnDiskIndex(std::string_view newName, std::string_view oldName);
    // A standalone entry moves to path; modified, tree hash.
    void SetStandalonePath(const ShareContext& ctx, std::string_view path);
    bool IsSamePath(const SyncFileEntry& other) const;
    // Takes over what is known of the local copy from another entry of the
    // same file.
    void CopyLocalState(const SyncFileEntry& source, const ShareContext& ctx);
    // The same version: owner, times, perm, sizes, kind fields and ACL ids.
    bool EqualsMetadata(const SyncFileEntry& other) const;
    // Two created files with the same bytes (size, then the content hash),
    // perm and ACL ids: versions that differ at most in times and owner.
    // Files with content are never the same while either has no usable hash.
    bool HoldsSameContent(const SyncFileEntry& other) const;

    // 13 (permission) gives 2, 300 (locked) 1, anything else the default.
    static int32_t ErrorStatusCodeForErrno(int err, int32_t defaultCode);
    // Reads times, perm, link, etag, file id and ACLs of a lookup. Streams
    // are left alone. Status 4 when an ACL on disk is invalid.
    ErrorStatus UpdateFromFileInfo(const SyncFileInfo& info, const ShareContext& ctx, bool markFromMeta);
    // Sets the file's times through the handle (opened into holder when
    // empty); status 2, 1 or 5 when that fails.
    ErrorStatus ApplyTimes(std::shared_ptr<SyncHandle>& holder, const std::string& path, int64_t mtime,
                           int64_t ctime, const ShareContext& ctx);
    // Sets the permission bits of a file or folder (through the holder when
    // it is open) on a storage that keeps them; a folder keeps its owner's
    // rwx. Status 3 (2 for EACCES) when that fails.
    ErrorStatus ApplyPermissions(const std::shared_ptr<SyncHandle>& holder, const std::string& path,
                                 const ShareContext& ctx) const;
    // The lookup gives the perm the entry holds (always for kinds without one).
    bool PermMatchesFileInfo(const SyncFileInfo& info, const ShareContext& ctx) const;
    // The same for an entry of that kind and perm.
    static bool PermMatches(FileType type, uint32_t perm, const SyncFileInfo& info, const ShareContext& ctx);
    // Records the storage's times in fields 26 and 27.
    ErrorStatus ReadDiskTimes(const ShareContext& ctx, const std::string& path);
    // Applies the entry's ACLs in kind order; status 3 at the first failure.
    ErrorStatus ApplyAcls(std::shared_ptr<SyncHandle>& holder, const std::string& path, const ShareContext& ctx,
                          bool* applied);
    // Modified, tree hash, also when unchanged.
    void SetPerm(uint32_t perm);
    bool IsRootAclEntry() const;
    static FSAclSet ResolveAcls(const std::vector<uint32_t>& ids, const ShareContext& ctx);
    static FSAclSet ResolveAcl(uint32_t id, const ShareContext& ctx);
    // A null ACL in the set empties its kind's slot (with replace).
    void SetAcls(const FSAclSet& acls, const ShareContext& ctx, bool replace);
    static std::vector<uint32_t> MergeAclIds(const std::vector<uint32_t>& ids, const FSAclSet& acls, bool replace,
                                             const ShareContext& ctx);
    static bool AclsMatch(const FSAclSet& recorded, const FSAclSet& current, const ShareContext& ctx);
    static bool SameIds(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b);
    bool AclsDifferOnDisk(const SyncFileInfo& info, const ShareContext& ctx) const;
    // The entry's version equals the lookup's under the folder's time rules;
    // diskCheck: asking whether the file changed on disk.
    bool MatchesFileInfo(const SyncFileInfo& info, const ShareContext& ctx, bool diskCheck) const;
    // For an entry whose owner time is all ones: times, pieces and hash only
    // where they came from the metadata record (packed bits 18-20).
    FSMetaImplBase::Attributes BuildFSMetaAttributesForNewEntry(const ShareContext& ctx) const;
    // Empty for a stream or without a bridge.
    FSMeta GetFSMeta(const ShareContext& ctx) const;
    FSMeta GetFSMeta(const ShareContext& ctx, const ByteVector& hash) const;

    // Where a download is written before it is moved into place.
    std::string GetDownloadFilePath(const ShareContext& ctx) const;
    std::string GetPartialFilePath(const ShareContext& ctx, std::string_view suffix) const;
    std::string GetPartialPathInPlace(const ShareContext& ctx, std::string_view suffix) const;
    // A stream kept in a file of its own: <.sync>/Streams/<AB>/<hash>.
    std::string GetStreamFilePath(const ShareContext& ctx) const;
    std::string GetStreamDirName(char delimiter) const;
    // SHA-1 over the names below the root, each followed by a zero byte.
    ByteVector GetPathHash() const;
    std::string GetPathHashHex() const;
    // Modified (children-modified first for a tree entry) when it changes.
    void SetStreamInFile(bool value);
    // ---- database form (SyncFileEntryDatabase.cpp) ----
    // The stored row: an 88-byte header (size, checksum, the fixed fields
    // from inode on) followed by the blob, little-endian throughout.
    static constexpr size_t kDatabaseHeaderSize = 88;
    // A stored row. A null allocator makes a standalone entry at path; the
    // tree's allocator an entry the tree links later (no root record). A
    // form shorter than the header is not read; a refused one leaves state 0.
    SyncFileEntry(const uint8_t* data, size_t length, const PathVectorT<std::string>& path,
                  BaseAllocator* allocator, const ShareContext& ctx, uint64_t expectedChecksum);
    SyncFileEntry(const uint8_t* data, size_t length, BaseAllocator* allocator, uint64_t expectedChecksum);
    // A record of the older tagged form, standalone at path; state 0 when
    // refused. inodeCounter gives ids to records that carry none.
    SyncFileEntry(const uint8_t* data, size_t length, const PathVectorT<std::string>& path,
                  uint64_t& inodeCounter, const ShareContext& ctx);
    // out becomes exactly the stored form. It never carries the modified
    // bit: the owner clears the mark once the row is committed.
    void WriteBinary(ByteVector& out) const;
    // CRC-64/XZ of a stored form (its checksum bytes taken as zero) and the
    // bytes of the path's components, with no separator between them.
    static uint64_t ComputeBinaryChecksum(const uint8_t* data, size_t length, std::string_view path,
                                          char delimiter);
    // Rebuilds a record that is not linked in a tree; a refused form is
    // reported and leaves the record without blob. allocator: the tree's,
    // or null for the heap.
    bool ReadDatabaseRecord(const uint8_t* data, size_t length, BaseAllocator* allocator,
                            uint64_t expectedChecksum);
    // The older tagged form; true when a name was read. Refused as well: a
    // time out of range, a bad ACL, and extra keys nothing here can carry.
    bool ConstructFromBinSerializer(const uint8_t* data, size_t length, uint64_t& inodeCounter,
                                    const ShareContext& ctx);
    // The previous layout's twelve error bits as error statuses.
    static std::vector<ErrorStatus> ConvertLegacyErrorBits(FileType type, uint32_t bits);

    // ---- times and owner (SyncFileEntryTimes.cpp) ----
    // Setters clamp to 32 bits (-1 and values past 0xFFFFFFFF store the
    // unset value); getters give -1 for it.
    static uint32_t ClampTime(int64_t t) {
        return t < 0 || t > int64_t{kUnsetTime} ? kUnsetTime : static_cast<uint32_t>(t);
    }
    static int64_t WidenTime(uint32_t t) { return t == kUnsetTime ? -1 : int64_t{t}; }
    // Modified, tree hash; nothing when unchanged.
    void SetTime(int64_t t);
    int64_t GetMTime() const { return WidenTime(mtime_); }
    int64_t GetCTime() const { return WidenTime(ctime_); }
    // Modified, tree hash, also when unchanged.
    void SetMTime(int64_t t);
    void SetCTime(int64_t t);
    // The times the storage really holds; -1 when absent (equal to mtime,
    // ctime).
    int64_t GetRMTime() const;
    int64_t GetRCTime() const;
    int64_t GetRMTimeOrMTime() const;
    int64_t GetRCTimeOrCTime() const;
    // -1 on an entry without the field adds nothing.
    void SetRMTime(int64_t t);
    void SetRCTime(int64_t t);
    // Modified, tree hash.
    void IncrementOTime();
    void SetOTime(uint64_t value);
    // The default when absent or unset.
    int64_t GetLastSeen(int64_t defaultValue) const;
    // -1 removes the field.
    void SetLastSeen(int64_t t);
    // 0 when absent.
    int64_t GetSubtreeChangeTime() const;
    uint32_t GetSubtreeChangeTimeRaw() const;
    void SetSubtreeChangeTime(uint32_t value);
    // The owner's storage sets file times; unknown: the entry has no etag.
    bool OwnerWritesTimes() const;
    bool HasNoOwner() const { return ownerId_ == 0; }
    // Modified, tree hash; nothing when unchanged.
    void SetOwnerId(uint32_t id);
    // The agent's 8-byte key, then the rename's owner time.
    void SetRenameRecord(const uint8_t (&record)[16]);
    bool IsRenamedLocally(const ShareContext& ctx) const;
    bool IsLocalOrRenamedLocally(const ShareContext& ctx) const;

    // ---- owner and the order of versions (SyncFileEntryOwner.cpp) ----
    // The owner's peer id; null when the id lies beyond the peer table.
    const PeerID* GetOwner(const ShareContext& ctx) const;
    // The rename record: the renaming agent's key and the rename's owner
    // time; both 0 without one.
    std::pair<uint64_t, uint64_t> GetRenameInfo() const;
    // Enters the peer in the context's peer table (which must exist) and
    // stores its id. Modified, tree hash, also when unchanged.
    void SetOwner(const PeerID& peer, const ShareContext& ctx);
    // No owner, or one of the folder's cluster (never in cluster type 2).
    bool CheckOwner(const ShareContext& ctx) const;
    // CheckOwner, or renamed here or by a member of the cluster.
    bool IsOwnerKnown(const ShareContext& ctx) const;
    // Writes t (clamped) into this folder's and its ancestors' subtree
    // change times, stopping at the first that holds t or later; only for
    // a local change (no owner, or a cluster member's).
    void PropagateSubtreeChangeTime(const ShareContext& ctx, int64_t t);
    // Whether this version wins over other's.
    bool IsNewerThan(const SyncFileEntry& other, const ShareContext& ctx, bool preferOwnerTime) const;
    // A version taking the place of its owner's earlier one (a later owner
    // time) gets at least that one's version time; modified when raised.
    void KeepTimeOfReplaced(const SyncFileEntry& replaced);

    // Modified; invalidating a file with content drops its pieces and its
    // torrents.
    void SetInvalidated(const ShareContext& ctx, bool value);
    // Leaves a deletion record: name, size, hash and total pieces, but no
    // pieces, disk times, owner, file identity, placeholder or dehydration.
    // seen as for NextLocalTime.
    void MarkDeletedLocally(const ShareContext& ctx, int64_t seen = 0);
    void MarkCreatedLocally(const ShareContext& ctx);
    // Removes the torrents of an indexed file with content, abandoned: the
    // entry changed or goes; true when one existed. Only for tree entries
    // (fatal otherwise).
    bool UnregisterTorrents(const char* reason);

    // Printable forms for %O: the relative and the full path, quoted.
    std::unique_ptr<StringSerializable> GetPathFmt() const;
    std::unique_ptr<StringSerializable> GetFullPathFmt() const;

    // ---- peer and network forms (SyncFileEntryPeerForms.cpp) ----
    // Owners travel as peer ids in the bencoded form and as the sender's
    // table ids in the network form. A reader refuses a message (false,
    // one log line, the record as it was) before it adds any table row;
    // the constructors leave state 0 on refusal.
    SyncFileEntry(const ShareContext& ctx, const class BencodedDict& message);
    SyncFileEntry(const ShareContext& ctx, const uint8_t* data, size_t length, const struct PeerID& sender,
                  const SyncFileEntry* base);
    // "main", then "sig" and "have"; keys already in out keep their values.
    void WriteBencoded(class BencodedDict& out, const ShareContext& ctx) const;
    // The main part; carried-over keys first, so they win.
    void WriteMainPart(class BencodedDict& main, const ShareContext& ctx) const;
    // message: the outer dictionary; it is not changed.
    bool ReadBencoded(const ShareContext& ctx, const class BencodedDict& message);
    void WriteNet(ByteVector& out) const;
    // The network form with every agent-local value made portable; only
    // signed and hashed, never read back.
    void WriteSigningForm(ByteVector& out, const ShareContext& ctx) const;
    // Appends either form; ctx is read by the signing form only.
    void SerializeInternalV2(ByteVector& out, bool signing, const ShareContext* ctx) const;
    // base: this agent's record of the file; supplies the owner and ACL ids
    // the conversion tables cannot translate.
    bool ConstructFromNet(const ShareContext& ctx, const uint8_t* data, size_t length, const struct PeerID& sender,
                          const SyncFileEntry* base);
    // ---- tree hash, peer main part, JSON dump (SyncFileEntryHash.cpp, SyncFileEntryDump.cpp) ----
    // Bits 19 (entry hash) and 20 (children hash) both clear.
    bool IsHashFresh() const { return (flags_ & (1u << needTreeHash | 1u << needChildrenTreeHash)) == 0; }
    bool IsChildrenHashStale() const { return HasFlag(needChildrenTreeHash); }
    void MarkChildrenHashStale() { SetFlag(needChildrenTreeHash, true); }
    // The digest over the entry's metadata, path, owner and ACLs (sign mode
    // 1: over its main part); empty without a folder key.
    ByteVector CalcEntryHash(const ShareContext& ctx) const;
    // The sign-mode-0 input of CalcEntryHash.
    void FeedEntryHash(BaseHash& hash, const ShareContext& ctx) const;
    // When the entry hash is stale: computes and stores it.
    void UpdateEntryHash(const ShareContext& ctx);
    // The same with the caller's entry hasher, which must be in its
    // starting state and is left so: one hasher serves a whole folder.
    void UpdateEntryHash(const ShareContext& ctx, BaseHash& hasher);
    // Only on a stale entry hash (fatal otherwise), which it clears; empty
    // bytes remove the field.
    void SetEntryHash(const uint8_t* data, size_t length);
    // Field 24; empty when absent or its first eight bytes are zero.
    ByteVector GetEntryHash() const;
    // The children array's header; empty without an array.
    ByteVector GetChildrenHash() const;
    // What a parent's children hash takes of this entry: the own hash for
    // an entry without children, the tree hash for one with children; the
    // stale marker while not fresh.
    ByteVector GetOwnHash() const;
    ByteVector GetTreeHash(const ShareContext& ctx) const;
    // The same into out (64 bytes at least); the length written.
    size_t WriteOwnHash(const ByteVector& marker, uint8_t* out) const;
    size_t WriteTreeHash(const ByteVector& marker, const ShareContext& ctx, uint8_t* out) const;
    // The tree's hash length; standalone: the stored entry hash's, else 20.
    size_t HashLengthForMarker() const;
    // One JSON object of every stored field. escape: the console's form,
    // valid JSON whatever the debug log mask. Else the log's form, empty
    // while the mask is 0: texts and ACLs as they are, but control bytes
    // escaped so that a name cannot break the line.
    std::string DumpJson(const ShareContext& ctx, bool escape) const;
    // For %O: DumpJson of the log's form.
    std::unique_ptr<StringSerializable> GetAllFmt(const ShareContext& ctx) const;
    // "/" for the root, else "/" and the names from the top down.
    std::string GetSlashPath() const;

    bool ExistsOnDisk(bool checkAncestors) const;
    // Linked below the root, not ignored, and created with its ancestors.
    static bool IsAliveInTree(const SyncFileEntry* entry);
    // Follows '/'-separated names below this entry; empty text: this entry.
    SyncFileEntry* FindByPath(std::string_view path, char delimiter = '/') const;

    // ---- children and walks ----
    // The children array, or a shared empty one.
    const FileEntryArray& GetChildren() const;
    const FileEntryArray& GetSiblings() const;
    // Creates the array in the tree's allocator with the tree's hash length
    // as its header size when missing.
    FileEntryArray& GetOrCreateChildren();
    // Inserts into the children array (creating it); false on a name clash.
    bool AddChild(SyncFileEntry* child);
    SyncFileEntry* GetRoot() const;
    SyncFileEntry* FindChildByDiskName(std::string_view name) const;
    void TakeChildren(SyncFileEntry& other);
    template <class Pred>
    static std::deque<SyncFileEntry*> CollectAncestors(SyncFileEntry* entry, Pred pred);
    static void CollectPathFromTop(SyncFileEntry* entry, std::deque<SyncFileEntry*>& out);
    static const PostOrderIterator& end();
    static const d_iterator& d_end();

    // ---- records of a database load (SyncFileEntryLoad.cpp)
    // Gives the blob of a record that is not in a tree back to the allocator
    // it was read into, so the record can be destroyed and its memory freed.
    void ReleaseLoadedExtra(BaseAllocator& allocator);

private:
    friend class FileEntryExtra;
    friend class SyncFileEntryTree;
    friend class PackedEntryBatch;

    // Writes a flag; whether it changed.
    bool ChangeFlag(FlagBit bit, bool value);
    // Availability; the present count; at the total the last-seen time
    // goes; a non-zero count marks children-have-pieces up the tree.
    void StoreHavePieces(uint32_t count);
    // A tree entry just linked: hash and availability marks up the tree.
    void MarkNewTreeEntry();
    // Bits 20 and 21 on every ancestor.
    void MarkAncestorsHashStale();
    // The allocator a blob of this record lives in: the tree's, or null for
    // the heap.
    BaseAllocator* BlobAllocator() const { return IsInTree() ? GetAllocator() : nullptr; }
    void FreeBlob();
    void DestroyRootRecord();
    // Every fixed field but the links, the third word, children and inode.
    void CopyFixedFrom(const SyncFileEntry& source);
    // The root record a standalone copy of this tree entry gets.
    RootRecord* MakeRootRecordForCopy() const;
    // The tree's delimiter, or the root record path's.
    char PathDelimiter() const;
    // This tree entry and its ancestors below the root, root-most first.
    std::vector<const SyncFileEntry*> PathFromTop() const;
    // How many entries PathFromTop holds.
    size_t DepthBelowTop() const;

    SyncFileEntry* next_ = nullptr;  // change list
    SyncFileEntry* prev_ = nullptr;
    // Tree entry: the parent (null for the root). Standalone: its RootRecord.
    void* third_ = nullptr;
    FileEntryArray* children_ = nullptr;
    uint8_t* extra_ = nullptr;
    uint64_t inode_ = 0;
    uint32_t time_ = kUnsetTime;
    uint32_t perm_ = 0;
    uint32_t totalPieces_ = 0;
    uint32_t havePieces_ = 0;
    uint64_t size_ = 0;
    uint64_t otime_ = 0;
    uint32_t mtime_ = kUnsetTime;
    uint32_t ctime_ = kUnsetTime;
    uint32_t ownerId_ = 0;
    uint32_t flags_ = kDefaultFlags;
    uint32_t packed_ = kDefaultPacked;
    uint32_t presence_ = 0;
};

template <class Pred>
std::deque<SyncFileEntry*> SyncFileEntry::CollectAncestors(SyncFileEntry* entry, Pred pred) {
    std::deque<SyncFileEntry*> out;
    out.push_back(entry);
    if (!entry->IsInTree()) return out;
    for (SyncFileEntry* a = entry->GetParent(); a != nullptr && a->GetParent() != nullptr; a = a->GetParent()) {
        if (pred(a)) break;
        out.push_back(a);
        if (!a->IsInTree()) break;
    }
    return out;
}

// Refers to an entry without owning it; valid while the entry's time, owner
// time, owner id and existence on disk still match what was captured.
class FileEntryWeakPtr {
public:
    FileEntryWeakPtr() = default;
    explicit FileEntryWeakPtr(SyncFileEntry* entry) { Capture(entry); }
    FileEntryWeakPtr(const FileEntryWeakPtr&) = default;
    FileEntryWeakPtr& operator=(const FileEntryWeakPtr&) = default;

    // Captures a new entry; the previous pointer.
    SyncFileEntry* Reset(SyncFileEntry* entry);
    SyncFileEntry* Get() const { return IsValid() ? entry_ : nullptr; }
    bool IsValid() const;
    bool IsNull() const { return entry_ == nullptr; }
    bool operator<(const FileEntryWeakPtr& other) const { return entry_ < other.entry_; }
    bool operator==(const SyncFileEntry* p) const { return entry_ == p; }

private:
    void Capture(SyncFileEntry* entry);

    SyncFileEntry* entry_ = nullptr;
    int64_t time_ = -1;
    uint64_t otime_ = 0;
    uint32_t ownerId_ = 0;
    bool existsOnDisk_ = false;
};
