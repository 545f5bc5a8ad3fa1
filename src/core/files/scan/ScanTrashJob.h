#pragma once
// Runs the folder archive's scan and stream clean-up on the disk pool, drops
// the database rows of the records the scan expired, and tells the
// controller's listener of each dropped record's content hash on the core
// thread. The controller's trash-scan flag is cleared exactly once: by the
// completion, or by the destructor of a job that never completed.
//
// Threads: constructed, started, completed and destroyed on the core thread
// with the core lock held; Perform on one disk worker. The archive guards its
// records with its own mutex; the rows go through the database's main
// connection in one transaction.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/files/folder/BaseEntryJob.h"
#include "util/memory/ByteVector.h"

class SyncDb;
class SyncTrashFolder;

class ScanTrashJob final : public BaseEntryJob {
public:
    // knownNames: the controller's, emptied on completion.
    ScanTrashJob(SyncFilesController* fc, std::set<std::string>* knownNames, SyncDb* db);
    ~ScanTrashJob() override;

    std::string GetActivityInfo() const override;
    const char* GetName() override { return "ScanTrashJob"; }
    EntryJobState GetNextState(SyncFilesController* fc) override;
    using BaseEntryJob::Complete;
    using BaseEntryJob::Perform;
    bool Perform(SyncFilesController* fc) override;
    bool Complete(SyncFilesController* fc) override;

    // The folder's stream directory under root.
    static std::string StreamsPath(const std::string& root);

private:
    int64_t startTime_;
    std::set<std::string>* knownNames_;
    SyncDb* db_;
    SyncTrashFolder* trash_ = nullptr;
    // Fixed on the core thread for the disk pass.
    std::string rootPath_;
    ByteVector logName_;
    std::set<std::string> knownNamesCopy_;
    // Content hashes of the dropped records, told on the core thread.
    std::vector<ByteVector> droppedHashes_;
    bool finished_ = false;
};
