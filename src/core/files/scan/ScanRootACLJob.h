#pragma once
// The folder root's ACLs travel as the service entry "root_acl_entry", backed
// by a file of that name in the root listing them. The scan keeps the entry
// in step with the root folder and the file: a missing file is written from
// the root's current ACLs, and a root whose ACLs changed gives the entry a
// new local version.
//
// Threads: GetNextState and Complete on the core thread with the core lock
// held; Perform on the folder's disk pool, reading the root and the file only.

#include <cstdint>
#include <memory>
#include <string>

#include "core/files/folder/BaseEntryJob.h"
#include "core/files/folder/ScanContext.h"
#include "fs/FSMetaImplBase.h"

class ByteVector;
class ErrorInfo;

namespace root_acl_file {
constexpr const char* kName = "root_acl_entry";
// Reads at most this many bytes; a file that fills them is refused.
constexpr size_t kMaxSize = 4096;

enum class ReadResult { kRead, kMissing, kTooBig, kUnreadable, kUnparsable };
// The ACLs listed in the file under root, one per type (a later one of a
// type replaces an earlier one); aclMode leaves out kinds it excludes. The
// file is opened without following a link planted in its place.
ReadResult Read(const std::string& root, uint32_t aclMode, FSAclSet& out, const ByteVector& tag);
// Writes the ACLs the mode does not exclude; an error on failure.
ErrorInfo Write(const std::string& root, uint32_t aclMode, const FSAclSet& acls, const ByteVector& tag);
// Whether the folder carries ACLs at all; without, the root's ACLs neither
// travel nor get a file.
bool FolderHandlesAcls(uint32_t aclMode, bool aclSync);
}  // namespace root_acl_file

class ScanRootACLJob final : public IndexingJob {
public:
    ScanRootACLJob(SyncFilesController* fc, const ScanContext& scan, const std::string& path);
    ~ScanRootACLJob() override;

    const char* GetName() override { return "ScanRootACLJob"; }
    std::string GetActivityInfo() const override { return path_; }
    FCPriority GetPriority() const override;
    EntryJobState GetNextState(SyncFilesController* fc) override;
    bool Perform(SyncFilesController* fc) override;
    bool Complete(SyncFilesController* fc) override;

private:
    struct CopyDeleter {
        void operator()(SyncFileEntry* entry) const;
    };
    std::unique_ptr<SyncFileEntry, CopyDeleter> copy_;
    FSAclSet fileAcls_;
    FSAclSet diskAcls_;
    std::string path_;
    std::string root_;
    ScanContext scan_;
    uint32_t aclMode_ = 0;
    bool entryMissing_ = false;
    bool updatedOnDisk_ = false;
    bool aclSync_ = false;
    bool valid_ = false;
};
