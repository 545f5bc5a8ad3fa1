#pragma once
// Takes the files a distributing job's run has delivered out of the master's
// folder: each file moves into the run's archive folder (or is deleted when
// the folder keeps no archive) once every reference peer recorded for the run
// holds the entry's current version and the file on disk is still that
// version. With no reference peer recorded nothing is removed. Folders the
// clean-up empties go afterwards, never the folder root. Removed entries are
// told to the folder's listener in batches.
//
// Nothing outside the folder (and the archive folder) is touched: every file
// is looked up, moved and deleted below a root held open, without following
// any link; a link where a file was is moved or removed as the link.
//
// Threads: constructed and queued on the core thread (core lock held).
// CoPrepare copies what the walk needs of the entry tree there (names, kinds,
// versions, whether every reference peer holds each file): the walk on the
// folder's disk pool reads only that copy. File operations run on the disk
// pool in parallel. Entry statuses, folder errors, the archive registrations,
// the listener batches and the completion reach the folder only on the core
// thread (posted tasks, CoComplete). The state lives in a shared impl that the
// running operations hold and that is released on the core thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/files/folder/BaseEntryJob.h"
#include "util/memory/ByteVector.h"

class ArchiveCleanupController;
class CleanupMasterTransferJobImpl;
class FullFilesAvailability;

// Peer identities in bytewise order.
struct CleanupPeerIdLess {
    bool operator()(const ByteVector& a, const ByteVector& b) const;
};

class CleanupMasterTransferJob final : public BaseEntryCoJob {
public:
    // What each reference peer of the run holds; a null table counts as a
    // peer that holds nothing.
    using AvailabilityMap = std::map<ByteVector, std::unique_ptr<FullFilesAvailability>, CleanupPeerIdLess>;

    // onComplete: called on the core thread at the end of a run that the
    // shutdown did not stop. archives: where the archive folder is
    // registered for deletion; empty: the core's own.
    CleanupMasterTransferJob(SyncFilesController* fc, AvailabilityMap availability, std::function<void()> onComplete,
                             uint64_t runNumber, std::weak_ptr<ArchiveCleanupController> archives = {});
    ~CleanupMasterTransferJob() override;

    const char* GetName() override { return "CleanupMasterTransferJob"; }

protected:
    EntryJobState CoPrepare(SyncFilesController* fc) override;
    CoTask::EagerTask CoPerform(SyncFilesController* fc, CoUtil::Scheduler& scheduler) override;
    CoTask::EagerTask CoComplete(SyncFilesController* fc, CoUtil::Scheduler& scheduler) override;

private:
    std::shared_ptr<CleanupMasterTransferJobImpl> impl_;
};

// The name of a run's archive folder: "Archive.%04X-run.%llu", the four hex
// digits being the last two bytes of the folder identifier (hex text as the
// folder key prints it), 0 when it has two bytes or fewer.
std::string CleanupArchiveFolderName(const std::string& folderIdHex, uint64_t runNumber);
