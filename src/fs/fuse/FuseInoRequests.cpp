/*
 * Answers lookup, forget, getattr and readlink from the volume's inode table and, where needed,
 * its storage folder. A request starts in Perform, which turns inode numbers into a path;
 * PerformOnDisk then touches only the storage root and the request's own members, and
 * PerformAfterDisk goes back to the table to build the reply. Disk errors are carried in a member
 * between these steps, not answered on the spot. Forget finishes in Perform, and so does getattr
 * when the tree can answer.
 */
#include "fs/fuse/FuseInoRequests.h"

#include <cinttypes>
#include <utility>

#include "core/SyncFilesController.h"
#include "fs/fuse/FUSEVolume.h"
#include "fs/fuse/FuseAttributes.h"

// ---- lookup

FuseLookupRequest::FuseLookupRequest(FUSEVolume* volume, fuse_req_t req, uint64_t parentIno, std::string name)
    : FuseRequest(volume, req), parentIno_(parentIno), name_(std::move(name)) {}

FuseRequest::State FuseLookupRequest::Perform() {
    FuseInoTable& table = GetVolume()->GetInoTable();
    // An empty failure text is passed on as null, so ReplyError gets either a real message or
    // none.
    if (FuseFailure failure = FuseAttributes::LookupBeforeDisk(table, parentIno_, name_, *GetController(), target_))
        return ReplyError(failure.error, failure.text.empty() ? nullptr : failure.text.c_str());
    diskPath_ = target_.diskPath;
    SetPath(diskPath_);
    Log("parent = %" PRIu64 ", name = \"%s\", cache_size = %zu", parentIno_, name_.c_str(), table.Size());
    return RUN_ON_DISK;
}

FuseRequest::State FuseLookupRequest::PerformOnDisk() {
    // Names on this system are exact bytes: lstat finds no other letter case.
    diskError_ = GetVolume()->GetStorageRoot().Lstat(diskPath_, &attr_);
    return RUN_AFTER_DISK;
}

FuseRequest::State FuseLookupRequest::PerformAfterDisk() {
    FUSEVolume& volume = *GetVolume();
    FuseAttributes::EntryAnswer answer =
        FuseAttributes::LookupAnswer(volume.GetInoTable(), target_, diskError_, attr_, volume.GetTreeStatContext(),
                                     *GetController(), LogPrefix());
    if (answer.failure)
        return ReplyError(answer.failure.error, answer.failure.text.empty() ? nullptr : answer.failure.text.c_str());
    // Zeroing the entry leaves both cache timeouts at 0, so the kernel asks again instead of
    // relying on an old name or old attributes.
    fuse_entry_param entry = {};
    entry.ino = answer.node->ino;
    entry.attr = answer.attr;
    Reply([&](const FuseDriverTable& driver, fuse_req_t req) { driver.reply_entry(req, &entry); });
    Log("\"%s\" -> %" PRIu64 " (real: %" PRIu64 ", nlookup:%d)", answer.node->path.c_str(), answer.node->ino,
        answer.node->realIno, *answer.node->lookupCount);
    return DONE;
}

// ---- forget

FuseForgetMultiRequest::FuseForgetMultiRequest(FUSEVolume* volume, fuse_req_t req, std::vector<Item> items)
    : FuseRequest(volume, req) {
    Log("create, forgets = %zu", items.size());
    for (const Item& item : items) {
        // Only the low 32 bits of the count are kept: 0x100000002 becomes 2. The log line above
        // shows the count as it came.
        Log("forget %" PRIu64 ": -%" PRIu64, item.ino, item.count);
        // The root is never forgotten.
        if (item.ino != FuseInoTable::kRootIno) items_.push_back(Item{item.ino, item.count & 0xffffffffU});
    }
}

FuseRequest::State FuseForgetMultiRequest::Perform() {
    FuseInoTable& table = GetVolume()->GetInoTable();
    const std::string prefix = LogPrefix();
    for (const Item& item : items_) table.Forget(item.ino, item.count, prefix);
    // Forget never fails: its only answer is the empty one.
    return ReplyError(0);
}

namespace {

// The node of ino, its path on disk becoming the request's path; null for a
// number the table does not hold.
FuseInoNode FindNodeOfRequest(FuseRequest& request, uint64_t ino, std::string& diskPath) {
    FuseInoTable& table = request.GetVolume()->GetInoTable();
    FuseInoNode node = table.Find(ino);
    if (node == nullptr) return node;
    diskPath = table.GetInoPath(*node, *request.GetController());
    request.SetPath(diskPath);
    return node;
}

}  // namespace

// ---- getattr

FuseGetAttrRequest::FuseGetAttrRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino)
    : FuseRequest(volume, req), ino_(ino) {}

FuseRequest::State FuseGetAttrRequest::Perform() {
    const FuseInoNode node = FindNodeOfRequest(*this, ino_, diskPath_);
    if (node == nullptr) return ReplyError(ENOENT);
    // The node is kept for the answer step, which does not search the table by number again.
    node_ = node;
    SyncFileEntry* entry = GetVolume()->GetInoTable().EntryOf(*node, *GetController());
    // When the tree is the source, the reply is made at once and no disk step runs; Answer
    // therefore has to work both with and without an lstat result.
    if (FuseAttributes::ChooseGetAttrSource(entry) == FuseAttributes::Source::kTree) return Answer();
    return RUN_ON_DISK;
}

FuseRequest::State FuseGetAttrRequest::PerformOnDisk() {
    diskError_ = GetVolume()->GetStorageRoot().Lstat(diskPath_, &attr_);
    return RUN_AFTER_DISK;
}

FuseRequest::State FuseGetAttrRequest::PerformAfterDisk() { return Answer(); }

// Shared end of both routes. attr_ goes in with whatever the disk step stored and is what the
// reply sends, so it must not be replied before GetAttrAnswer has succeeded.
FuseRequest::State FuseGetAttrRequest::Answer() {
    FUSEVolume& volume = *GetVolume();
    if (FuseFailure failure = FuseAttributes::GetAttrAnswer(volume.GetInoTable(), node_, diskError_,
                                                            volume.GetTreeStatContext(), *GetController(), attr_))
        return ReplyError(failure.error, failure.text.empty() ? nullptr : failure.text.c_str());
    // A timeout of 0.0 keeps the kernel from caching the attributes, so a later stat comes back
    // here.
    Reply([&](const FuseDriverTable& driver, fuse_req_t req) { driver.reply_attr(req, &attr_, 0.0); });
    return DONE;
}

// ---- readlink

FuseReadLinkRequest::FuseReadLinkRequest(FUSEVolume* volume, fuse_req_t req, uint64_t ino)
    : FuseRequest(volume, req), ino_(ino) {}

FuseRequest::State FuseReadLinkRequest::Perform() {
    const FuseInoNode node = FindNodeOfRequest(*this, ino_, diskPath_);
    if (node == nullptr) return ReplyError(ENOENT);
    node_ = node;
    return RUN_ON_DISK;
}

FuseRequest::State FuseReadLinkRequest::PerformOnDisk() {
    const FuseStorageRoot& root = GetVolume()->GetStorageRoot();
    struct stat st = {};
    lookupError_ = root.Lstat(diskPath_, &st);
    // The target is read only for a symlink. Another kind of object leaves lookupError_ at 0 and
    // diskTarget_ unfilled, and ReadLinkAnswer has to settle that case; a failed Readlink replaces
    // the 0 with its own error.
    if (lookupError_ == 0 && S_ISLNK(st.st_mode)) lookupError_ = root.Readlink(diskPath_, &diskTarget_);
    return RUN_AFTER_DISK;
}

FuseRequest::State FuseReadLinkRequest::PerformAfterDisk() {
    std::string target;
    if (FuseFailure failure = FuseAttributes::ReadLinkAnswer(GetVolume()->GetInoTable(), node_, lookupError_,
                                                             diskTarget_, *GetController(), target))
        return ReplyError(failure.error, failure.text.empty() ? nullptr : failure.text.c_str());
    Reply([&](const FuseDriverTable& driver, fuse_req_t req) { driver.reply_readlink(req, target.c_str()); });
    return DONE;
}
