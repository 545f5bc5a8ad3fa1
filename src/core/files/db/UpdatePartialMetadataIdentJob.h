#pragma once
// Moves a file's partial-metadata record in the folder database from one
// identity to another, when the record could not be moved at once.
//
// Threads: made and queued on the core thread; Perform runs on the
// database's disk worker and uses only the job's own byte strings and the
// database, which that worker alone uses while the job runs.

#include "core/files/folder/BaseEntryJob.h"
#include "util/memory/ByteVector.h"

class UpdatePartialMetadataIdentJob final : public BaseEntryJob {
public:
    UpdatePartialMetadataIdentJob(SyncFilesController* fc, ByteVector key, ByteVector oldIdent, ByteVector newIdent);
    ~UpdatePartialMetadataIdentJob() override;

    using BaseEntryJob::Complete;
    using BaseEntryJob::Perform;
    const char* GetName() override { return "UpdatePartialMetadataIdentJob"; }
    FCPriority GetPriority() const override { return FCPriority::Urgent; }
    EntryJobState GetNextState(SyncFilesController* /*fc*/) override { return EntryJobState::PerformDisk; }
    bool Perform(SyncFilesController* fc) override;
    bool Complete(SyncFilesController* /*fc*/) override { return true; }

private:
    ByteVector oldIdent_;
    ByteVector newIdent_;
    ByteVector key_;
};
