/*
 * Turns disk results or tree entries into the answers for getattr, lookup, setattr and readlink.
 * The caller makes the disk step in between: ChooseGetAttrSource, LookupBeforeDisk and
 * ChooseSetAttrStep run before it, while GetAttrAnswer, LookupAnswer, SetAttrReply and
 * ReadLinkAnswer take its outcome. Nodes are held weakly across that step, so the answers that
 * need one lock it again and report ENOENT if it has gone. ENOENT from disk is what leads to the
 * tree; other disk errors are passed on. Directory times are kept in the node, so getattr and
 * lookup agree on them.
 */
#include "volume/FuseAttributes.h"

#include <cerrno>
#include <cstdio>

#include "core/files/controller/SyncFilesController.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/FSAclStorage.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/acl/posix/FSAclPosix.h"
#include "fs/tree/FileEntryArray.h"

namespace FuseAttributes {

namespace {

constexpr blkcnt_t kSectorSize = 512;

// Rounds up to whole kBlockSize units, then counts in 512-byte sectors, the unit of st_blocks
// whatever st_blksize says. Size 1 gives 2048, size 1048577 gives 4096 and size 0 gives 0.
blkcnt_t BlocksOf(uint64_t size) {
    const uint64_t rounded = (size + kBlockSize - 1) / kBlockSize * kBlockSize;
    return static_cast<blkcnt_t>(rounded / kSectorSize);
}

// While applied is false the other fields mean nothing, and StatFromTree uses the volume's ids and
// the default modes.
struct AclOwner {
    bool applied = false;
    mode_t perm = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The last POSIX ACL of the entry wins; names that do not resolve give 0.
AclOwner OwnerFromAcls(const SyncFileEntry& entry, uint32_t mode, const ShareContext* share) {
    AclOwner owner;
    if (mode == 0 || share == nullptr || share->acls == nullptr) return owner;
    for (const uint32_t id : entry.GetAclIds()) {
        const FSAclBase* acl = share->acls->GetAclObject(id);
        // The type check is what makes the static_cast below valid.
        if (acl == nullptr || acl->GetType() != FSAclBase::kPosix) continue;
        const auto& posix = static_cast<const FSAclPosix&>(*acl);
        const FSAclPosix::Ids ids = posix.GetIds(static_cast<int32_t>(mode));
        owner.applied = true;
        owner.perm = static_cast<mode_t>(posix.perm & FSAclPosix::kPermMask);
        owner.uid = ids.ok ? ids.uid : 0;
        owner.gid = ids.ok ? ids.gid : 0;
    }
    return owner;
}

void SetTimes(struct stat& st, int64_t seconds) {
    // The tree's times are whole seconds, so the nanoseconds are 0.
    st.st_mtim = {static_cast<time_t>(seconds), 0};
    st.st_ctim = st.st_mtim;
    st.st_atim = st.st_mtim;
}

}  // namespace

bool IsTracked(const SyncFileEntry* entry) { return SyncFileEntry::IsAliveInTree(entry); }

// The tracked test comes first, so the entry is dereferenced only once it has passed.
bool IsPlaceholder(const SyncFileEntry* entry) { return IsTracked(entry) && !entry->ExistsOnDisk(true); }

SyncFileEntry* ChildOf(SyncFileEntry* parent, std::string_view name) {
    if (parent == nullptr || parent->GetChildrenArray() == nullptr) return nullptr;
    return parent->GetChildrenArray()->Find(name);
}

bool IsReadOnlyFolder(const SyncFilesController& fc) {
    const std::shared_ptr<FilesControllerStrategy>& strategy = fc.GetStrategy();
    // A folder without a strategy counts as writable, and any strategy value but 0 as read-only.
    return strategy && strategy->GetStrategy() != 0;
}

std::string ParentDir(const std::string& path) {
    const size_t slash = path.rfind('/');
    // "/a/b" gives "/a"; "/a" gives an empty string, the same as a name without a slash.
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

struct stat StatFromTree(const SyncFileEntry& entry, const FuseTreeStatContext& volume, const ShareContext* share) {
    struct stat st {};
    st.st_blksize = kBlockSize;
    st.st_dev = volume.device;
    st.st_nlink = 1;
    const AclOwner acl = OwnerFromAcls(entry, volume.aclOwnerMode, share);
    switch (entry.GetType()) {
    case FT_SYMLINK:
        st.st_mode = acl.applied ? (acl.perm | S_IFLNK) : kLinkMode;
        // As with lstat, a link's size is the length of its target.
        st.st_size = static_cast<off_t>(entry.GetLink().size());
        break;
    case FT_DIRECTORY:
        st.st_mode = acl.applied ? (acl.perm | S_IFDIR) : kFolderMode;
        // The number of children serves as the size, so a folder with three children reports 2048
        // blocks and an empty one 0.
        st.st_size = static_cast<off_t>(entry.GetChildren().Size());
        st.st_nlink = 2;
        break;
    // Every other entry type is shown as a regular file.
    default:
        st.st_mode = acl.applied ? (acl.perm | S_IFREG) : kFileMode;
        st.st_size = static_cast<off_t>(entry.GetSize());
        break;
    }
    // Has to follow the switch, which sets the size it is derived from.
    st.st_blocks = BlocksOf(static_cast<uint64_t>(st.st_size));
    st.st_uid = acl.applied ? acl.uid : volume.uid;
    st.st_gid = acl.applied ? acl.gid : volume.gid;
    SetTimes(st, entry.GetMTime());
    return st;
}

int64_t GetFolderMTime(const SyncFileEntry& entry, const SyncFilesController& fc) {
    // Means that no time was found yet. Only direct children are looked at: with children at 100
    // and 300 and an own time of 200, the result is 300.
    int64_t newest = -1;
    const FileEntryArray& children = entry.GetChildren();
    for (size_t i = 0; i < children.Size(); ++i) {
        const SyncFileEntry* child = children.At(i);
        if (child == nullptr || child->HasFlag(SyncFileEntry::ignored)) continue;
        if (child->GetTime() > newest) newest = child->GetTime();
    }
    if (entry.GetParent() != nullptr && entry.GetTime() > newest) newest = entry.GetTime();
    return newest == -1 ? static_cast<int64_t>(fc.GetCreationTime()) : newest;
}

void RoundDiskBlocks(struct stat& st) {
    // An empty record keeps the block count and block size that the disk gave.
    if (st.st_size <= 0) return;
    st.st_blocks = BlocksOf(static_cast<uint64_t>(st.st_size));
    st.st_blksize = kBlockSize;
}

void ApplyDirectoryTime(FuseInoCacheEntry& node, SyncFileEntry* entry, const SyncFilesController& fc,
                        struct stat& st) {
    st.st_nlink = 2;
    // The first answer fixes the time in the node. Later ones repeat it even if the tree has
    // changed since; without an entry, the record's own time is what gets kept.
    if (!node.HasDirTime()) {
        if (entry != nullptr) st.st_mtim = {static_cast<time_t>(GetFolderMTime(*entry, fc)), 0};
        node.dirTimeSec = st.st_mtim.tv_sec;
        node.dirTimeNsec = st.st_mtim.tv_nsec;
    }
    st.st_mtim = {static_cast<time_t>(node.dirTimeSec), static_cast<long>(node.dirTimeNsec)};
}

// ---- getattr ----

Source ChooseGetAttrSource(const SyncFileEntry* entry) { return IsPlaceholder(entry) ? Source::kTree : Source::kDisk; }

FuseFailure GetAttrAnswer(const FuseInoTable& table, const FuseInoNodeWeak& weak, int diskError,
                          const FuseTreeStatContext& volume, const SyncFilesController& fc, struct stat& st) {
    // Only ENOENT may go on to the tree, so an answer for Source::kTree has to come in with that
    // value as well.
    if (diskError != 0 && diskError != ENOENT) return {diskError, "lstat"};
    const FuseInoNode node = weak.lock();
    if (node == nullptr) return {ENOENT, {}};
    SyncFileEntry* entry = table.EntryOf(*node, fc);
    if (diskError == ENOENT) {
        if (entry == nullptr) return {ENOENT, "no such file"};
        if (!IsTracked(entry)) return {ENOENT, "entry not tracked"};
        st = StatFromTree(*entry, volume, fc.GetShareContext().get());
    } else {
        RoundDiskBlocks(st);
    }
    // Replaces the disk's inode number, or the tree record's 0, with the number the kernel knows
    // the node by.
    st.st_ino = node->ino;
    if (S_ISDIR(st.st_mode)) ApplyDirectoryTime(*node, entry, fc, st);
    return {};
}

// ---- lookup ----

FuseFailure LookupBeforeDisk(const FuseInoTable& table, uint64_t parentIno, std::string_view name,
                             const SyncFilesController& fc, FuseLookupTarget& target) {
    if (!table.PrepareLookup(parentIno, name, fc, target)) return {ENOENT, {}};
    FuseInoNode node = target.existing.lock();
    // A name without a live node is checked through the node prepared for it.
    if (node == nullptr) node = target.prepared;
    const SyncFileEntry* entry = node != nullptr ? table.EntryOf(*node, fc) : nullptr;
    // Streams are reached through the extended-attribute requests only.
    if (IsTracked(entry) && entry->GetType() == FT_STREAM) return {ENOENT, "block xattr lookup"};
    return {};
}

EntryAnswer LookupAnswer(FuseInoTable& table, FuseLookupTarget& target, int diskError, const struct stat& st,
                         const FuseTreeStatContext& volume, const SyncFilesController& fc,
                         std::string_view logPrefix) {
    EntryAnswer answer;
    if (diskError != 0 && diskError != ENOENT) {
        answer.failure = {diskError, {}};
        return answer;
    }
    FuseInoNode looked = target.existing.lock();
    if (looked == nullptr) looked = target.prepared;
    // The parent can disappear during the disk step, and then the name has nowhere to be filed.
    if (looked == nullptr || target.parent.expired()) {
        answer.failure = {ENOENT, {}};
        return answer;
    }
    SyncFileEntry* entry = table.EntryOf(*looked, fc);
    // Both stay 0 for an answer from the tree, which has no inode on disk.
    uint64_t realIno = 0;
    uint64_t nlink = 0;
    // A name found on disk is answered even if the tree does not track it; tracking matters only
    // when the disk has nothing.
    if (diskError == 0) {
        answer.attr = st;
        realIno = static_cast<uint64_t>(st.st_ino);
        nlink = static_cast<uint64_t>(st.st_nlink);
    } else if (IsTracked(entry)) {
        answer.attr = StatFromTree(*entry, volume, fc.GetShareContext().get());
    } else {
        answer.failure = {ENOENT, {}};
        return answer;
    }
    // Gets the disk's own inode number, saved above, because attr.st_ino is overwritten with the
    // node's number below.
    answer.node = table.AddToCache(target, realIno, nlink, S_ISREG(answer.attr.st_mode),
                                   FuseInoTable::Registration::kLookup, logPrefix);
    if (answer.node == nullptr) {
        answer.failure = {ENOENT, {}};
        return answer;
    }
    if (S_ISDIR(answer.attr.st_mode)) ApplyDirectoryTime(*answer.node, entry, fc, answer.attr);
    answer.attr.st_ino = answer.node->ino;
    return answer;
}

// ---- setattr ----

SetAttrStep ChooseSetAttrStep(uint64_t ino, const SyncFileEntry* entry, bool downloadBlocked, FuseFailure& failure) {
    // The root is refused before the entry is looked at. failure is written only together with
    // kFail.
    if (ino == FuseInoTable::kRootIno) {
        failure = {EPERM, {}};
        return SetAttrStep::kFail;
    }
    // A blocked download matters only to a placeholder; content already on disk can be changed
    // regardless.
    if (!IsPlaceholder(entry)) return SetAttrStep::kDisk;
    if (downloadBlocked) {
        failure = {EACCES, "dl blocked"};
        return SetAttrStep::kFail;
    }
    return SetAttrStep::kDownloadFirst;
}

// Takes the number instead of a node, so it needs neither the inode table nor its lock.
void SetAttrReply(uint64_t ino, struct stat& st) {
    RoundDiskBlocks(st);
    st.st_ino = static_cast<ino_t>(ino);
}

// ---- readlink ----

FuseFailure ReadLinkAnswer(const FuseInoTable& table, const FuseInoNodeWeak& weak, int lookupError,
                           std::string_view diskTarget, const SyncFilesController& fc, std::string& target) {
    if (lookupError != 0 && lookupError != ENOENT) return {lookupError, "SyncFileInfo"};
    const FuseInoNode node = weak.lock();
    if (node == nullptr) return {ENOENT, {}};
    if (lookupError == 0) {
        // The disk's target wins over the one stored in the tree.
        target = std::string(diskTarget);
        return {};
    }
    const SyncFileEntry* entry = table.EntryOf(*node, fc);
    if (entry == nullptr) return {ENOENT, "no such file"};
    if (!IsTracked(entry)) return {ENOENT, "entry not tracked"};
    if (entry->GetType() != FT_SYMLINK) {
        // A longer type name is cut to fit. The failure's std::string copies the text, so the
        // buffer may end with this block.
        char text[64];
        std::snprintf(text, sizeof text, "entry type is %s", SyncFileEntry::GetTypeName(entry->GetType()));
        return {ENOTDIR, text};
    }
    target = entry->GetLink();
    return {};
}

}  // namespace FuseAttributes
