#pragma once
// The attribute records the on-demand volume answers, and the rules that
// decide whether a name's attributes come from the folder's tree (a tracked
// entry whose content is not on disk: a placeholder) or from the storage
// folder on disk.
//
// Threads: everything that takes the inode table or a tree entry runs on the
// core thread under the core lock. RoundDiskBlocks and SetAttrReply touch
// only the record they are given and serve the disk workers too. Nothing
// here calls the file system: the disk steps' results (lstat or fstat
// records, a link's target, their errno) come in as arguments.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "volume/FuseInoTable.h"

class ShareContext;
class SyncFileEntry;
class SyncFilesController;

// A failed answer: errno (0: none) and the text logged with it.
struct FuseFailure {
    int error = 0;
    std::string text;

    explicit operator bool() const { return error != 0; }
};

// What attributes from the tree take from the volume.
struct FuseTreeStatContext {
    // The agent process's ids, owner and group of every name without an ACL.
    uid_t uid = 0;
    gid_t gid = 0;
    // st_dev of the mount point.
    dev_t device = 0;
    // The folder's POSIX ACL mode, 0 unless the agent runs as root on a
    // local file system: 1 numeric ids, 2 owner and group by name, 3 the
    // group by name only.
    uint32_t aclOwnerMode = 0;
};

namespace FuseAttributes {

// Every size is shown in whole blocks of 1 MiB, so that a placeholder and
// its downloaded file report the same block count.
constexpr blksize_t kBlockSize = 1048576;
constexpr mode_t kFileMode = 0100644;
constexpr mode_t kFolderMode = 040755;
constexpr mode_t kLinkMode = 0120644;

// Attached, not ignored, created with its ancestors.
bool IsTracked(const SyncFileEntry* entry);
// Tracked, and its content not on disk.
bool IsPlaceholder(const SyncFileEntry* entry);
// The child of that name; null without a parent or children.
SyncFileEntry* ChildOf(SyncFileEntry* parent, std::string_view name);
// The folder's strategy is a read-only one.
bool IsReadOnlyFolder(const SyncFilesController& fc);
// The path up to its last '/' (empty without one).
std::string ParentDir(const std::string& path);

// The record of a tree entry; st_ino is left 0 for the caller. share holds
// the folder's ACLs; null: no ACL applies.
struct stat StatFromTree(const SyncFileEntry& entry, const FuseTreeStatContext& volume, const ShareContext* share);
// Seconds: the newest time of the entry's children that are not ignored,
// its own time when it has a parent and is newer, else the folder's
// creation time.
int64_t GetFolderMTime(const SyncFileEntry& entry, const SyncFilesController& fc);
// A disk record of a non-empty file gets the tree's block rounding.
void RoundDiskBlocks(struct stat& st);
// A directory node reports link count 2 and one modification time per
// node: computed once from the tree (or taken from the record) and kept
// until a request that changes the directory sets it.
void ApplyDirectoryTime(FuseInoCacheEntry& node, SyncFileEntry* entry, const SyncFilesController& fc,
                        struct stat& st);

// ---- getattr ----
enum class Source { kTree, kDisk };
// A placeholder answers from the tree without a disk step.
Source ChooseGetAttrSource(const SyncFileEntry* entry);
// After the disk step (or at once for kTree): diskError is lstat's errno (0
// with st filled); ENOENT falls back to the tree. Fills st with the node's
// number; a failure names its cause.
FuseFailure GetAttrAnswer(const FuseInoTable& table, const FuseInoNodeWeak& node, int diskError,
                          const FuseTreeStatContext& volume, const SyncFilesController& fc, struct stat& st);

// ---- lookup ----
// Before a lookup's disk step: ENOENT when the parent number has no node or
// the name is a tracked stream; else target says what to look up.
FuseFailure LookupBeforeDisk(const FuseInoTable& table, uint64_t parentIno, std::string_view name,
                             const SyncFilesController& fc, FuseLookupTarget& target);
// After a lookup's disk step: diskError is the exact-case lookup's errno (0
// with st filled). Files the name and fills st and the node; a name on
// disk only in another letter case, or not tracked, is ENOENT.
struct EntryAnswer {
    FuseFailure failure;
    FuseInoNode node;
    struct stat attr {};
};
EntryAnswer LookupAnswer(FuseInoTable& table, FuseLookupTarget& target, int diskError, const struct stat& st,
                         const FuseTreeStatContext& volume, const SyncFilesController& fc,
                         std::string_view logPrefix);

// ---- setattr ----
enum class SetAttrStep { kFail, kDownloadFirst, kDisk };
// downloadBlocked: the caller or the entry may not start a download now.
// The root is never changed (EPERM); a placeholder's content comes first.
SetAttrStep ChooseSetAttrStep(uint64_t ino, const SyncFileEntry* entry, bool downloadBlocked, FuseFailure& failure);
// The answer after the change: the record read after it (lstat, or fstat of
// the open descriptor) with the node's number and getattr's rounding, so
// that the kernel sees one inode whatever asked.
void SetAttrReply(uint64_t ino, struct stat& st);

// ---- readlink ----
// After the disk lookup of the node's path: lookupError its errno (0: the
// name is on disk, diskTarget its target, empty for a name that is not a
// link). A placeholder link answers its stored target.
FuseFailure ReadLinkAnswer(const FuseInoTable& table, const FuseInoNodeWeak& node, int lookupError,
                           std::string_view diskTarget, const SyncFilesController& fc, std::string& target);

}  // namespace FuseAttributes
