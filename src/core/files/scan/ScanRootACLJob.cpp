/*
 * Keeps the service entry for the root's ACLs in step with the disk in three steps that share the
 * job's fields. GetNextState copies what the tree knows, Perform reads the file and the root's
 * ACLs and decides whether there is something to record, and Complete inserts the new version of
 * the entry. fileAcls_ ends up as the set to record, and Complete acts only when valid_ is set
 * together with entryMissing_ or updatedOnDisk_. The helpers Read and Write open the file relative
 * to a descriptor of the root and can be used without a job.
 */
#include "core/files/scan/ScanRootACLJob.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/files/controller/SyncFilesController.h"
#include "errors/ErrorInfo.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/acl/FSAcl.h"
#include "fs/tree/FileEntryArray.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

constexpr uint32_t kScanAclLogMask = 2;

// Returns a descriptor the caller must close, or -1 with errno telling why. The mode matters only
// when flags contain O_CREAT.
int OpenInRoot(const std::string& root, int flags, mode_t mode) {
    const int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return -1;
    // A link planted under the file's name is refused, never followed.
    int fd;
    do fd = ::openat(rootFd, root_acl_file::kName, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    // Closing the root may change errno, and the callers need the value from openat: Read tells a
    // missing file from an unreadable one by it.
    const int err = errno;
    ::close(rootFd);
    errno = err;
    return fd;
}

// A key that cannot sign: the folder only receives.
bool IsReadOnlyFolder(const SyncFilesController* fc) {
    const std::shared_ptr<const ShareContext> ctx = fc->GetShareContext();
    // A missing context, key or secret does not count as read-only here; Perform and Complete make
    // their own check for a missing context.
    return ctx && ctx->folderKey && ctx->folderKey->secret && !ctx->folderKey->secret->IsReadWrite();
}

}  // namespace

namespace root_acl_file {

// Adds to out without clearing it first. With any result other than kRead, out is left as it was.
ReadResult Read(const std::string& root, uint32_t aclMode, FSAclSet& out, const ByteVector& tag) {
    const std::string path = root + "/" + kName;
    const int fd = OpenInRoot(root, O_RDONLY, 0);
    if (fd < 0) {
        // Not logged, as a folder may simply have no such file yet. A root that does not exist
        // gives the same errno and so the same result.
        if (errno == ENOENT) return ReadResult::kMissing;
        const ErrorInfo error(static_cast<int32_t>(errno));
        LogPrintMasked(kScanAclLogMask, "FC[%R]: ScanRootACLJob: can't open root acl \"%s\" file: %O", &tag, path.c_str(),
                       &error);
        return ReadResult::kUnreadable;
    }
    ByteVector bytes;
    bytes.resize(kMaxSize);
    size_t total = 0;
    // A read may return fewer bytes than asked for, so the loop goes on until the end of the file
    // or a full buffer.
    while (total < kMaxSize) {
        const ssize_t n = ::read(fd, bytes.data() + total, kMaxSize - total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const ErrorInfo error(static_cast<int32_t>(errno));
            ::close(fd);
            LogPrintMasked(kScanAclLogMask, "FC[%R]: ScanRootACLJob: can't read root acl \"%s\" file: %O", &tag,
                           path.c_str(), &error);
            return ReadResult::kUnreadable;
        }
        if (n == 0) break;
        total += static_cast<size_t>(n);
    }
    ::close(fd);
    // A file of exactly 4096 bytes fills the buffer just as a longer one does, and the two cannot
    // be told apart here. The largest file accepted has 4095 bytes.
    if (total >= kMaxSize) {
        LogPrintMasked(kScanAclLogMask, "FC[%R]: ScanRootACLJob: root acl \"%s\" file is too big: %Lu", &tag, path.c_str(),
                       static_cast<uint64_t>(total));
        return ReadResult::kTooBig;
    }
    // Cut to the bytes read, so that the parser does not see the unused rest of the buffer.
    bytes.resize(total);
    const BencodedDict dict(bytes);
    if (dict.GetType() != BENC_DICT) {
        LogPrintMasked(kScanAclLogMask, "FC[%R]: ScanRootACLJob: can't parse root acl \"%s\" file. File content: %O", &tag,
                       path.c_str(), &bytes);
        return ReadResult::kUnparsable;
    }
    const BencEntity* acls = dict.Get("acls");
    // The list must be there but may be empty: that gives kRead and adds nothing to out.
    if (acls == nullptr || acls->GetType() != BENC_LIST) {
        LogPrintMasked(kScanAclLogMask, "FC[%R]: ScanRootACLJob: can't parse root acl \"%s\" file, no 'acls' key. File content: %O",
                       &tag, path.c_str(), &bytes);
        return ReadResult::kUnparsable;
    }
    const auto* list = static_cast<const BencodedList*>(acls);
    for (size_t i = 0; i < list->GetCount(); ++i) {
        const BencodedDict* element = list->GetDict(i);
        std::unique_ptr<FSAclBase> acl;
        if (element != nullptr) {
            BencodedDict copy = *element;
            acl = FSAclBase::FromDict(copy);
        }
        // One bad element is logged and skipped. The others are still read and the result stays
        // kRead.
        if (!acl) {
            const ByteVector encoded = list->At(i) != nullptr ? list->At(i)->SerializeToByteVector() : ByteVector();
            const std::string text(encoded.begin(), encoded.end());
            LogPrintMasked(kScanAclLogMask,
                           "FC[%R]: ScanRootACLJob: can't parse root acl \"%s\" file, invalid entry at index %z. "
                           "Encoded entry: %s",
                           &tag, path.c_str(), i, text.c_str());
            continue;
        }
        // The mode leaves out only ACLs of the POSIX type; one of another type is kept even if it
        // is not applicable. Write filters by the same rule.
        if (!acl->IsApplicable(static_cast<int32_t>(aclMode)) && acl->GetType() == FSAclBase::kPosix) continue;
        const int32_t type = acl->GetType();
        out[type] = std::move(acl);
    }
    return ReadResult::kRead;
}

ErrorInfo Write(const std::string& root, uint32_t aclMode, const FSAclSet& acls, const ByteVector& tag) {
    const std::string path = root + "/" + kName;
    // O_TRUNC empties an existing file as soon as it is opened. The permissions 0644, reduced by
    // the umask, apply only to a file created here.
    const int fd = OpenInRoot(root, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        const ErrorInfo error(static_cast<int32_t>(errno));
        LogPrintMasked(kScanAclLogMask, "FC[%R]: can't open root acl \"%s\" file for write: %O", &tag, path.c_str(), &error);
        return error;
    }
    BencodedDict dict;
    BencodedList& list = dict.InsertList("acls");
    for (const auto& [type, acl] : acls) {
        if (!acl || (type == FSAclBase::kPosix && !acl->IsApplicable(static_cast<int32_t>(aclMode)))) continue;
        acl->ToDict(list.AppendDict());
    }
    const ByteVector bytes = dict.SerializeToByteVector();
    size_t written = 0;
    // A short write is continued from where it stopped, and an interrupted one is repeated.
    // Another error, or a write of 0 bytes, ends the loop.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    // Saved before the close, which may change it.
    const int err = errno;
    ::close(fd);
    // The byte count decides success, not err, which may hold a value left by an earlier call.
    // This test must therefore come before the one on err.
    if (written == bytes.size()) return ErrorInfo();
    // The system error is returned only if nothing was written. If 120 of 300 bytes got out, the
    // caller gets SE_FS_CANNOT_WRITE_ACL instead.
    if (written == 0 && err != 0) {
        const ErrorInfo error(static_cast<int32_t>(err));
        LogPrintMasked(kScanAclLogMask, "FC[%R]: can't write root acl \"%s\" file: %O", &tag, path.c_str(), &error);
        return error;
    }
    LogPrintMasked(kScanAclLogMask, "FC[%R]: can't write root acl \"%s\" file: %z of %z bytes written", &tag, path.c_str(),
                   written, bytes.size());
    return ErrorInfo(SE_FS_CANNOT_WRITE_ACL, "partially written");
}

// Mode 0 without aclSync gives false, and with aclSync every mode gives true.
bool FolderHandlesAcls(uint32_t aclMode, bool aclSync) { return aclMode == 1 || aclMode == 2 || aclSync; }

}  // namespace root_acl_file

void ScanRootACLJob::CopyDeleter::operator()(SyncFileEntry* entry) const {
    if (entry == nullptr) return;
    // The entry's own Delete has to run before its memory is freed, which is why copy_ does not
    // use the default deleter.
    entry->Delete();
    delete entry;
}

// An empty path stands for the folder root. The base class gets the root path in its place, while
// path_ stays empty and Perform makes the same replacement.
ScanRootACLJob::ScanRootACLJob(SyncFilesController* fc, const ScanContext& scan, const std::string& path)
    : IndexingJob(fc, path.empty() ? fc->GetRootPath() : path), path_(path), scan_(scan) {}

ScanRootACLJob::~ScanRootACLJob() = default;

FCPriority ScanRootACLJob::GetPriority() const {
    // Caps the class at 5: a file job class of 7 becomes 5, and 3 stays 3.
    return static_cast<FCPriority>(scan_.FileJobClass() > 5 ? 5 : scan_.FileJobClass());
}

EntryJobState ScanRootACLJob::GetNextState(SyncFilesController* fc) {
    const ByteVector name = fc->LogName();
    if (IsReadOnlyFolder(fc)) {
        LogPrintMasked(kScanAclLogMask, "FC[%R]: ScanRootACLJob: Skipping due to RO folder (%d)", &name, 3);
        return EntryJobState::Skip;
    }
    if (scan_.state && scan_.state->IsAborted()) return EntryJobState::Skip;
    SyncFileEntry* root = fc->GetRootEntry();
    // A missing root entry or child array is treated like a missing service entry.
    const FileEntryArray* children = root != nullptr ? root->GetChildrenArray() : nullptr;
    SyncFileEntry* entry = children != nullptr ? children->Find(root_acl_file::kName) : nullptr;
    // Perform runs on a disk worker and must not touch the tree, so it compares against this copy.
    // Complete uses the copy's time as well.
    if (entry != nullptr) copy_.reset(new SyncFileEntry(*entry));
    else entryMissing_ = true;
    // Root path, mode and sync flag are fixed here on the core thread for the disk pass.
    root_ = fc->GetRootPath();
    aclMode_ = fc->GetAclMode();
    aclSync_ = fc->IsPosixAclSyncEnabled();
    // Every periodic scan queues this job; a folder that keeps no ACLs must
    // not get the file nor the entry.
    if (root_.empty() || !root_acl_file::FolderHandlesAcls(aclMode_, aclSync_)) return EntryJobState::Skip;
    return EntryJobState::PerformDisk;
}

bool ScanRootACLJob::Perform(SyncFilesController* fc) {
    const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge();
    const std::shared_ptr<const ShareContext> ctx = fc->GetShareContext();
    // The result is true on every path; what was found is told by the fields. Leaving early here
    // keeps valid_ false, so Complete records nothing.
    if (!bridge || !ctx || root_.empty()) return true;
    const ByteVector name = fc->LogName();
    const root_acl_file::ReadResult read = root_acl_file::Read(root_, aclMode_, fileAcls_, name);
    const SyncFileInfo info = bridge->GetFileInfo(path_.empty() ? root_ : path_, 0);
    if (info.IsNull() || !info.Exists()) return true;
    diskAcls_ = FSAclBase::FromFileInfo(info, *ctx, false);
    valid_ = true;
    // One null or invalid ACL makes the whole set invalid. An empty set counts as valid.
    for (const auto& [type, acl] : diskAcls_) valid_ = valid_ && acl && acl->IsValid(*ctx);
    if (!valid_) {
        LogPrintMasked(kScanAclLogMask, "FC[%R]: ScanRootACLJob: Skipping due to invalid acls:", &name);
        entryMissing_ = false;
        return true;
    }
    if (entryMissing_) {
        LogPrintMasked(kScanAclLogMask, "FC[%R]: ScanRootACLJob: %s not presented, adding", &name, root_acl_file::kName);
        // Noted before the merge and needed below to decide whether the file is written.
        const bool fileGaveNone = fileAcls_.empty();
        // The file wins over the root for a type both have, and types found only on the root are
        // kept. If the file lists type A and the root has A and B, the result is the file's A and
        // the root's B.
        for (auto& [type, acl] : fileAcls_) diskAcls_[type] = acl->Clone();
        const std::string text = FSAclBase::FormatAcls(diskAcls_);
        LogPrintMasked(kScanAclLogMask, "FC[%R]: \"%s\" new acls: %s", &name, root_.c_str(), text.c_str());
        // A file that gave at least one ACL, or is too big, is left as it is. A failed write is
        // logged by Write and does not stop the entry from being added.
        if (fileGaveNone && read != root_acl_file::ReadResult::kTooBig)
            root_acl_file::Write(root_, aclMode_, diskAcls_, name);
        fileAcls_.clear();
        // Each set owns its ACLs, so they are cloned and not shared.
        for (const auto& [type, acl] : diskAcls_) fileAcls_[type] = acl->Clone();
    } else if (aclSync_ && copy_) {
        // Reached only for a known entry with ACL sync on. The entry records ids, which are
        // resolved to ACLs first so that they can be compared with those on disk.
        const FSAclSet recorded = SyncFileEntry::ResolveAcls(copy_->GetAclIds(), *ctx);
        updatedOnDisk_ = !SyncFileEntry::AclsMatch(recorded, diskAcls_, *ctx);
        LogPrintMasked(kScanAclLogMask, "FC[%R]: ScanRootACLJob: %s %s on disk", &name, root_acl_file::kName,
                       updatedOnDisk_ ? "updated" : "not updated");
        const std::string cached = FSAclBase::FormatAcls(recorded);
        const std::string current = FSAclBase::FormatAcls(diskAcls_);
        LogPrintMasked(kScanAclLogMask, "FC[%R]: \"%s\" cached  acls: %s", &name, root_.c_str(), cached.c_str());
        LogPrintMasked(kScanAclLogMask, "FC[%R]: \"%s\" current acls: %s", &name, root_.c_str(), current.c_str());
        if (updatedOnDisk_) {
            // Complete records fileAcls_, so what was read from the file gives way to the root's
            // current ACLs.
            fileAcls_.clear();
            for (const auto& [type, acl] : diskAcls_) fileAcls_[type] = acl->Clone();
        }
    }
    return true;
}

bool ScanRootACLJob::Complete(SyncFilesController* fc) {
    // The scan may have been aborted during the disk pass; its result is then dropped.
    if (scan_.state && scan_.state->IsAborted()) return true;
    if (!valid_ || (!entryMissing_ && !updatedOnDisk_)) return true;
    const std::shared_ptr<const ShareContext> ctx = fc->GetShareContext();
    if (!ctx) return true;
    PathVectorT<std::string> path(fc->GetDelimiter());
    path.push_back(root_acl_file::kName);
    SyncFileEntry entry(*ctx, path, FT_SYMLINK);
    entry.SetFlag(SyncFileEntry::ignored, true);
    entry.SetAcls(fileAcls_, *ctx, true);
    const int64_t now = CoreWallNow.load(std::memory_order_relaxed);
    int64_t time = now;
    // Keeps the new version later than the recorded one when the recorded time is not in the past
    // and its owner is not known. With now at 1000, a recorded 1005 gives 1006 and a recorded 990
    // gives 1000.
    if (copy_ && copy_->GetTime() >= time && !copy_->IsOwnerKnown(*ctx)) time = copy_->GetTime() + 1;
    entry.SetTime(time);
    // The modification time stays at the wall clock, even if the version time was moved ahead.
    entry.SetMTime(now);
    SyncFileEntry* inserted = fc->InsertEntry(entry);
    if (inserted == nullptr) return true;
    // The local entry ends with this function, so the flag and the change mark go to the one
    // InsertEntry returned.
    inserted->SetFlag(SyncFileEntry::ignored, true);
    fc->MarkEntryChangedLocally(inserted);
    return true;
}
