#pragma once
// Applies a peer's version of the folder root's ACL entry: the root folder
// gets the entry's permission bits (never an owner or group change) and the
// "root_acl_entry" file lists the entry's ACLs. A root whose ACLs differ from
// those last recorded here is not overwritten: a root ACL scan runs instead.
//
// Threads: CoPrepare and CoComplete on the core thread with the core lock
// held; CoPerform on the folder's disk pool, reading the job's copy only.

#include <memory>

#include "core/files/folder/BaseFileEntryJob.h"
#include "fs/FSMetaImplBase.h"

class ApplyRootACLJob final : public BaseFileEntryJob {
public:
    // peer set: a version received from that peer, inserted first.
    ApplyRootACLJob(SyncFilesController* fc, const SyncFileEntry& entry, std::shared_ptr<SyncPeer> peer);
    ~ApplyRootACLJob() override;

    const char* GetName() override { return "ApplyRootACLJob"; }
    std::string GetActivityInfo() const override;

protected:
    EntryJobState CoPrepare(SyncFilesController* fc) override;
    CoTask::EagerTask CoPerform(SyncFilesController* fc, CoUtil::Scheduler& scheduler) override;
    CoTask::EagerTask CoComplete(SyncFilesController* fc, CoUtil::Scheduler& scheduler) override;

private:
    FSAclSet localAcls_;
    std::string root_;
    uint32_t aclMode_ = 0;
    bool aclSync_ = false;
    bool localChangesAllowed_ = false;
    // A local version existed before the peer's was inserted.
    bool hadLocal_ = false;
};
