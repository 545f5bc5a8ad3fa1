// Where an entry meets its file: reading times, permissions, link, file id
// and ACLs from a lookup, and writing times and ACLs back. Failures come
// back as error statuses whose texts go to the folder's error table.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/ErrorInfo.h"
#include "settings/GlobalSettingsValues.h"
#include "fs/ErrorStorage.h"
#include "fs/FSBridge.h"
#include "fs/FSMeta.h"
#include "fs/FileEntryExtra.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncTorrentCreator.h"
#include "fs/acl/FSAcl.h"
#include "fs/util/Handle.h"
#include "util/codec/ByteOrder.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

namespace {

constexpr uint32_t kDiskHashField = 3;
constexpr uint32_t kDiskLinkField = 4;
constexpr uint32_t kDiskAclField = 5;
constexpr uint32_t kDiskEtagField = 6;
constexpr uint32_t kDiskMTimeField = 26;
constexpr uint32_t kDiskCTimeField = 27;
constexpr uint32_t kDiskFileIdField = 28;

constexpr uint32_t kPackedCTimeFromMeta = 1u << 18;
constexpr uint32_t kPackedMTimeFromMeta = 1u << 19;
constexpr uint32_t kPackedHashFromMeta = 1u << 20;

constexpr uint32_t kWriteTimesUnsupported = 1;
constexpr uint32_t kWriteTimesSupported = 2;
constexpr uint32_t kPermExecutable = 0755;
constexpr uint32_t kPermPlain = 0644;
constexpr uint32_t kAnyExecuteBits = 0111;
constexpr uint32_t kOwnerAll = 0700;
// A lookup flag that asks for the folder itself.
constexpr uint32_t kLookupFolder = 128;

// The code a storage reports for a file another process holds locked; no
// Linux call returns it.
constexpr int kErrnoFileLocked = 300;

constexpr int32_t kStatusLockBusy = 1;
constexpr int32_t kStatusLockPermissions = 2;
constexpr int32_t kStatusWriteAcl = 3;
constexpr int32_t kStatusReadAcl = 4;
constexpr int32_t kStatusSetModificationTime = 5;

const char* const kRootAclEntryName = "root_acl_entry";
const char* const kDiskAssertSource = QS_ASSERT_SOURCE("fs/SyncFileEntry");
constexpr int kLineNewEntryOwnerTime = 2760;
constexpr uint64_t kNewEntryOwnerTime = ~uint64_t{0};

uint32_t ClampDiskTime(uint64_t t) { return t >= 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(t); }

bool HoldsPermissionBits(FileType type) { return type == FT_FILE || type == FT_EMPTY_FILE || type == FT_DIRECTORY; }

// A folder's mode on disk keeps its owner's rwx: without them the agent
// could no longer place, rename or remove what lies inside. An entry that
// carries no bits of its own (perm 0) gives the mode folders always had.
uint32_t FolderModeOnDisk(uint32_t perm) { return perm == 0 ? kPermExecutable : (perm & 0777) | kOwnerAll; }

// An item's own permission bits when the lookup read a local item's status
// (a folder's with its owner's rwx, which its peers keep anyway); else only
// whether it is executable: a private file or folder must never become
// readable by others on a peer.
uint32_t PermOf(FileType type, const SyncFileInfo& info,
                const std::optional<FSMetaImplBase::Attributes>& attributes) {
    const bool folder = type == FT_DIRECTORY;
    if (attributes) return folder || (attributes->mode & kAnyExecuteBits) != 0 ? kPermExecutable : kPermPlain;
    if (!HoldsPermissionBits(type)) return kPermPlain;
    if (info.GetStat() != nullptr && !info.GetError().HasError())
        return folder ? info.GetPermissions() | kOwnerAll : info.GetPermissions();
    return folder || info.IsExecutable() ? kPermExecutable : kPermPlain;
}

}  // namespace

int32_t SyncFileEntry::ErrorStatusCodeForErrno(int err, int32_t defaultCode) {
    if (err == EACCES) return kStatusLockPermissions;
    if (err == kErrnoFileLocked) return kStatusLockBusy;
    return defaultCode;
}

SyncFileEntry::ErrorStatus SyncFileEntry::UpdateFromFileInfo(const SyncFileInfo& info, const ShareContext& ctx,
                                                            bool markFromMeta) {
    if (GetType() == FT_STREAM) return ErrorStatus();
    ErrorStatus result;
    FileEntryExtra extra(this);
    FileEntryExtra::Builder batch;
    // Every buffer a slot points to lives until the batch is applied.
    uint8_t unsetTime[4];
    uint8_t diskMTime[4];
    uint8_t diskCTime[4];
    uint8_t fileId[FileID::kByteSize];
    std::vector<uint8_t> aclIds;
    ByteOrder::StoreLE32(unsetTime, kUnsetTime);

    const FSMeta& meta = info.GetFSMeta();
    std::optional<FSMetaImplBase::Attributes> attributes;
    if (meta.HasImpl()) attributes = meta->GetAttributes(ctx);

    for (uint32_t field : {kDiskMTimeField, kDiskCTimeField})
        if (extra.Has(field)) batch.SetBytes(field, unsetTime, sizeof(unsetTime));
    mtime_ = ClampDiskTime(info.GetModificationTime());
    ctime_ = ClampDiskTime(info.GetCreationTime());
    const uint32_t storageMTime = mtime_;
    const uint32_t storageCTime = ctime_;

    const bool bridgeSetsTimes = ctx.bridge && ctx.bridge->SupportsFileAttributes();
    SetWriteTimesRaw(bridgeSetsTimes ? kWriteTimesSupported : kWriteTimesUnsupported);

    const FileType type = GetType();
    perm_ = PermOf(type, info, attributes);

    if (attributes && !bridgeSetsTimes) {
        if (attributes->modificationTime != kUnsetTime) {
            mtime_ = attributes->modificationTime;
            SetWriteTimesRaw(kWriteTimesSupported);
            if (markFromMeta) packed_ |= kPackedMTimeFromMeta;
            if (storageMTime != kUnsetTime) {
                ByteOrder::StoreLE32(diskMTime, storageMTime);
                batch.SetBytes(kDiskMTimeField, diskMTime, sizeof(diskMTime));
            }
        }
        if (attributes->creationTime != kUnsetTime) {
            ctime_ = attributes->creationTime;
            if (markFromMeta) packed_ |= kPackedCTimeFromMeta;
            if (storageCTime != kUnsetTime) {
                ByteOrder::StoreLE32(diskCTime, storageCTime);
                batch.SetBytes(kDiskCTimeField, diskCTime, sizeof(diskCTime));
            }
        }
    }

    if (type == FT_FILE && attributes && !attributes->hash.empty() && HasNoHash()) {
        if (IsValidPieceCount(size_, attributes->pieceCount)) {
            if (!batch.SetBytes(kDiskHashField, attributes->hash.data(), attributes->hash.size())) {
                // Too long for the field: no hash, so no pieces either.
            } else {
            totalPieces_ = attributes->pieceCount;
            havePieces_ = attributes->pieceCount;
            if (markFromMeta) packed_ |= kPackedHashFromMeta;
            }
        } else {
            const ByteVector name(ctx.GetLogName());
            const std::string stored = meta->Get("qvmhash", false).value_or(std::string());
            LogPrintMasked(LOG_FILES, "FC[%R]: ignore file \"%s\" hash %S from fs meta due to invalid pieces count",
                           &name, info.GetPath().c_str(), stored.c_str());
        }
    }

    if (ctx.tracksFileIds) {
        info.GetFileID().ToBytes(fileId);
        batch.SetBytes(kDiskFileIdField, fileId, sizeof(fileId));
    }
    if (type == FT_SYMLINK) {
        // A target too long for the field leaves the old one.
        const std::string& target = info.GetSymlinkTarget();
        if (target.empty()) batch.MarkRemoved(kDiskLinkField);
        else batch.SetString(kDiskLinkField, target);
    }
    // Local lookups carry no entity tag: on storages that use them the
    // field goes.
    if (ctx.SupportsEtags()) batch.MarkRemoved(kDiskEtagField);

    InvalidateTreeHash();
    SetFlag(explicitFolder, info.IsDirectory());
    SetModified(true, false);

    batch.MarkRemoved(kDiskAclField);
    if (info.Exists() && !info.IsNotFound() && ctx.IsAnyAclModeEnabled()) {
        FSAclSet acls = FSAclBase::FromFileInfo(info, ctx, false);
        bool valid = true;
        for (const auto& [kind, acl] : acls) {
            if (acl->IsValid(ctx)) continue;
            const ByteVector name(ctx.GetLogName());
            const std::string json = SerializeAcl(*acl);
            LogPrintMasked(LOG_FILES, "FC[%R]: Invalid acl of type %d on file \"%s\": %s", &name, kind,
                           info.GetPath().c_str(), json.c_str());
            ErrorInfo error(EINVAL, StrFormat("Failed to parse acls: %s", json.c_str()));
            result = ErrorStatus::Make(ctx, kStatusReadAcl, error);
            valid = false;
            break;
        }
        if (valid && ctx.acls) {
            for (auto& [kind, acl] : acls) {
                std::unique_ptr<FSAclBase> owned = std::move(acl);
                const uint32_t id = ctx.acls->Intern(owned).first;
                aclIds.resize(aclIds.size() + 4);
                ByteOrder::StoreLE32(aclIds.data() + aclIds.size() - 4, id);
            }
            if (!aclIds.empty()) batch.SetBytes(kDiskAclField, aclIds.data(), aclIds.size());
        }
    }

    extra.Apply(batch);
    return result;
}

SyncFileEntry::ErrorStatus SyncFileEntry::ApplyTimes(std::shared_ptr<SyncHandle>& holder, const std::string& path,
                                                    int64_t mtime, int64_t ctime, const ShareContext& ctx) {
    if (!holder) {
        if (!ctx.bridge) return ErrorStatus(kStatusSetModificationTime);
        holder = ctx.bridge->OpenHandle(path, GetType());
    }
    ErrorInfo error;
    if (holder->SetTimes(static_cast<uint64_t>(mtime), ctime, &error)) {
        SetRCTime(-1);
        SetRMTime(-1);
        return ErrorStatus();
    }

    const ByteVector name(ctx.GetLogName());
    const std::string handlePath = holder->GetPath();
    if (!g_remoteTimes || !ctx.bridge) {
        LogPrintMasked(LOG_FILES, "FC[%R]: SyncFileEntry: Failed to write attributes for file %s - %O", &name,
                       handlePath.c_str(), &error);
        return ErrorStatus::Make(ctx, ErrorStatusCodeForErrno(error.system_error, kStatusSetModificationTime),
                                 error);
    }

    // The storage keeps its own times: remember them beside ours.
    const SyncFileInfo info = ctx.bridge->GetFileInfo(handlePath, IsFolder() ? kLookupFolder : 0);
    const uint64_t diskM = info.GetModificationTime();
    const uint64_t diskC = info.GetCreationTime();
    SetRMTime(diskM == ~uint64_t{0} ? -1 : static_cast<int64_t>(ClampDiskTime(diskM)));
    SetRCTime(diskC == ~uint64_t{0} ? -1 : static_cast<int64_t>(ClampDiskTime(diskC)));
    const ErrorInfo& lookupError = info.GetError();
    if (lookupError.HasError()) {
        LogPrint(LOG_FILES, "FC[%R]: SyncFileEntry: Failed to get mtime/ctime for file %s - %O", &name,
                 handlePath.c_str(), &lookupError);
        return ErrorStatus::Make(ctx, ErrorStatusCodeForErrno(lookupError.system_error, kStatusSetModificationTime),
                                 lookupError);
    }
    SetModified(true, false);
    LogPrintMasked(LOG_FILES, "FC[%R]: SyncFileEntry: Can't change mtime/ctime to %t/%t, will use %t/%t - %O", &name,
                   static_cast<uint64_t>(mtime), static_cast<uint64_t>(ctime),
                   static_cast<uint64_t>(GetRMTime()), static_cast<uint64_t>(GetRCTime()), &error);
    return ErrorStatus();
}

SyncFileEntry::ErrorStatus SyncFileEntry::ReadDiskTimes(const ShareContext& ctx, const std::string& path) {
    if (!ctx.bridge) return ErrorStatus(kStatusLockPermissions);
    const SyncFileInfo info = ctx.bridge->GetFileInfo(path, IsFolder() ? kLookupFolder : 0);
    const ErrorInfo& error = info.GetError();
    if (error.HasError())
        return ErrorStatus::Make(ctx, error.system_error == kErrnoFileLocked ? kStatusLockBusy : kStatusLockPermissions,
                                 error);
    const uint64_t diskM = info.GetModificationTime();
    const uint64_t diskC = info.GetCreationTime();
    SetRMTime(diskM == ~uint64_t{0} ? -1 : static_cast<int64_t>(ClampDiskTime(diskM)));
    SetRCTime(diskC == ~uint64_t{0} ? -1 : static_cast<int64_t>(ClampDiskTime(diskC)));
    SetModified(true, false);
    return ErrorStatus();
}

SyncFileEntry::ErrorStatus SyncFileEntry::ApplyAcls(std::shared_ptr<SyncHandle>& holder, const std::string& path,
                                                   const ShareContext& ctx, bool* applied) {
    const std::vector<uint32_t> ids = GetAclIds();
    if (ids.empty()) return ErrorStatus();
    const FSAclSet acls = ResolveAcls(ids, ctx);
    const int32_t mode = static_cast<int32_t>(ctx.GetEffectiveAclMode());
    // The root's ACLs ride on a link entry but belong to the folder.
    const FileType kind = IsRootAclEntry() ? FT_DIRECTORY : GetType();
    for (const auto& [type, acl] : acls) {
        if (!acl->IsApplicable(mode)) continue;
        const bool throughHandle = holder && holder->IsOpen();
        errno = 0;
        const bool ok = throughHandle ? acl->ApplyToHandle(*holder, mode) : acl->Apply(path, kind, mode);
        if (!ok) {
            const int err = errno;
            const ByteVector name(ctx.GetLogName());
            const std::string text = SerializeAcl(*acl);
            const std::string target = throughHandle ? holder->GetPath() : path;
            LogPrint(LOG_FILES, "FC[%R]: SyncFileEntry: Failed to apply acl (%s) to file \"%s\" - %d", &name,
                     text.c_str(), target.c_str(), err);
            return err == 0 ? ErrorStatus(kStatusWriteAcl) : ErrorStatus::Make(ctx, kStatusWriteAcl, ErrorInfo(err));
        }
        if (applied != nullptr) *applied = true;
    }
    return ErrorStatus();
}

bool SyncFileEntry::PermMatchesFileInfo(const SyncFileInfo& info, const ShareContext& ctx) const {
    return PermMatches(GetType(), perm_, info, ctx);
}

bool SyncFileEntry::PermMatches(FileType type, uint32_t perm, const SyncFileInfo& info, const ShareContext& ctx) {
    const bool folder = type == FT_DIRECTORY;
    if (!HoldsPermissionBits(type) || info.IsNull() || !(folder ? info.IsDirectory() : info.IsFile())) return true;
    const FSMeta& meta = info.GetFSMeta();
    std::optional<FSMetaImplBase::Attributes> attributes;
    if (meta.HasImpl()) attributes = meta->GetAttributes(ctx);
    return PermOf(type, info, attributes) == (folder ? FolderModeOnDisk(perm) : perm);
}

SyncFileEntry::ErrorStatus SyncFileEntry::ApplyPermissions(const std::shared_ptr<SyncHandle>& holder,
                                                          const std::string& path, const ShareContext& ctx) const {
    if (!HoldsPermissionBits(GetType()) || !ctx.bridge || ctx.bridge->IsCloud()) return ErrorStatus();
    const mode_t mode = static_cast<mode_t>(GetType() == FT_DIRECTORY ? FolderModeOnDisk(perm_) : perm_ & 0777);
    const int fd = holder && holder->IsOpen() ? static_cast<int>(holder->GetDescriptor()) : -1;
    // A link put in the file's place is never followed.
    const int rc = fd >= 0 ? ::fchmod(fd, mode) : ::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW);
    if (rc == 0) return ErrorStatus();
    const int err = errno;
    const ByteVector name(ctx.GetLogName());
    LogPrintMasked(LOG_FILES, "FC[%R]: SyncFileEntry: Failed to set mode %o of file \"%s\" - %d", &name,
                   static_cast<unsigned>(mode), path.c_str(), err);
    return ErrorStatus::Make(ctx, ErrorStatusCodeForErrno(err, kStatusWriteAcl), ErrorInfo(err));
}

void SyncFileEntry::SetPerm(uint32_t perm) {
    perm_ = perm;
    SetModified(true, false);
    InvalidateTreeHash();
}

bool SyncFileEntry::IsRootAclEntry() const { return GetType() == FT_SYMLINK && GetName() == kRootAclEntryName; }

FSAclSet SyncFileEntry::ResolveAcls(const std::vector<uint32_t>& ids, const ShareContext& ctx) {
    FSAclSet acls;
    if (!ctx.acls) return acls;
    for (uint32_t id : ids) {
        const FSAclBase* acl = ctx.acls->GetAclObject(id);
        // The first id of a kind wins.
        if (acl != nullptr && acls.count(acl->GetType()) == 0) acls.emplace(acl->GetType(), acl->Clone());
    }
    return acls;
}

FSAclSet SyncFileEntry::ResolveAcl(uint32_t id, const ShareContext& ctx) { return ResolveAcls({id}, ctx); }

void SyncFileEntry::SetAcls(const FSAclSet& acls, const ShareContext& ctx, bool replace) {
    const std::vector<uint32_t> ids = MergeAclIds(GetAclIds(), acls, replace, ctx);
    std::vector<uint8_t> bytes(ids.size() * 4);
    for (size_t i = 0; i < ids.size(); ++i) ByteOrder::StoreLE32(bytes.data() + 4 * i, ids[i]);
    FileEntryExtra(this).SetOrRemove(kDiskAclField, bytes.data(), bytes.size());
}

std::vector<uint32_t> SyncFileEntry::MergeAclIds(const std::vector<uint32_t>& ids, const FSAclSet& acls, bool replace,
                                                 const ShareContext& ctx) {
    constexpr uint32_t kNone = FSAclStorage::kNoId;
    uint32_t slots[2] = {kNone, kNone};
    for (uint32_t id : ids) {
        const FSAclBase* acl = ctx.acls ? ctx.acls->GetAclObject(id) : nullptr;
        if (acl == nullptr) continue;
        const int32_t kind = acl->GetType();
        if (kind == FSAclBase::kPosix || kind == FSAclBase::kWindows) slots[kind] = id;
    }
    for (const auto& [kind, acl] : acls) {
        if (kind != FSAclBase::kPosix && kind != FSAclBase::kWindows) continue;
        if (!replace && slots[kind] != kNone) continue;
        if (acl == nullptr) {
            if (replace) slots[kind] = kNone;
            continue;
        }
        if (!ctx.acls) continue;
        std::unique_ptr<FSAclBase> copy = acl->Clone();
        slots[kind] = ctx.acls->Intern(copy).first;
    }
    std::vector<uint32_t> out;
    for (uint32_t id : slots)
        if (id != kNone) out.push_back(id);
    return out;
}

bool SyncFileEntry::AclsMatch(const FSAclSet& recorded, const FSAclSet& current, const ShareContext& ctx) {
    const int32_t mode = static_cast<int32_t>(ctx.GetEffectiveAclMode());
    for (const auto& [kind, acl] : current) {
        if (!acl->IsApplicable(mode)) continue;
        const auto it = recorded.find(kind);
        if (it == recorded.end() || !it->second->Equals(*acl, mode)) return false;
    }
    for (const auto& [kind, acl] : recorded)
        if (acl->IsApplicable(mode) && current.count(kind) == 0) return false;
    return true;
}

bool SyncFileEntry::SameIds(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    if (a.size() != b.size()) return false;
    for (uint32_t id : a)
        if (std::find(b.begin(), b.end(), id) == b.end()) return false;
    return true;
}

bool SyncFileEntry::MatchesFileInfo(const SyncFileInfo& info, const ShareContext& ctx, bool diskCheck) const {
    return PVInfo(*this, ctx, false, false).Equals(PVInfo(info, ctx), ctx, diskCheck);
}

bool SyncFileEntry::AclsDifferOnDisk(const SyncFileInfo& info, const ShareContext& ctx) const {
    if (!ctx.IsAclSyncEnabled()) return false;
    const FSAclSet current = FSAclBase::FromFileInfo(info, ctx, false);
    const std::vector<uint32_t> ids = GetAclIds();
    if (ids.empty()) return !current.empty();
    const FSAclSet recorded = HasDiskSize() ? ResolveAcl(GetPVInfo().aclId, ctx) : ResolveAcls(ids, ctx);
    if (AclsMatch(recorded, current, ctx)) return false;
    const ByteVector name(ctx.GetLogName());
    const auto entryText = GetFullPathFmt();
    LogPrintMasked(LOG_FILES, "FC[%R]: %O cached  acls: %s", &name, entryText.get(),
                   FSAclBase::FormatAcls(recorded).c_str());
    LogPrintMasked(LOG_FILES, "FC[%R]: %O current acls: %s", &name, entryText.get(),
                   FSAclBase::FormatAcls(current).c_str());
    return true;
}

FSMetaImplBase::Attributes SyncFileEntry::BuildFSMetaAttributesForNewEntry(const ShareContext& ctx) const {
    if (otime_ != kNewEntryOwnerTime) ReportAssertFailure(kDiskAssertSource, kLineNewEntryOwnerTime, kAssertCode);
    FSMetaImplBase::Attributes a = BuildFSMetaAttributes(ctx);
    if ((packed_ & kPackedCTimeFromMeta) == 0) a.creationTime = kUnsetTime;
    if ((packed_ & kPackedMTimeFromMeta) == 0 || IsFolder()) a.modificationTime = kUnsetTime;
    if ((packed_ & kPackedHashFromMeta) == 0) {
        a.pieceCount = 0;
        a.hash = ByteVector();
    }
    return a;
}

FSMeta SyncFileEntry::GetFSMeta(const ShareContext& ctx) const {
    if (GetType() == FT_STREAM || !ctx.bridge) return FSMeta();
    return ctx.bridge->CreateFSMetaFromAttributes(BuildFSMetaAttributes(ctx), ctx);
}

FSMeta SyncFileEntry::GetFSMeta(const ShareContext& ctx, const ByteVector& hash) const {
    if (GetType() == FT_STREAM || !ctx.bridge) return FSMeta();
    FSMetaImplBase::Attributes a = BuildFSMetaAttributes(ctx);
    a.hash = hash;
    return ctx.bridge->CreateFSMetaFromAttributes(a, ctx);
}
