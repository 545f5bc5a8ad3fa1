#pragma once
// The post-download jobs of a direct transfer (one file sent outside the
// piece swarm): its data source writes the bytes either straight into a
// target created exclusively, or into the entry's partial file that is then
// renamed onto the target.
//
// Threads: as every post-download job: start and completion on the core
// thread, Perform on one disk worker of the folder's drive. The write runs
// to its end inside Perform.

#include <string>

#include "core/files/jobs/PostDownloadJob.h"

class DirectPostDownloadJob : public FixSuffixOnFileJob {
public:
    DirectPostDownloadJob(SyncFilesController* fc, SyncFileEntry* entry);
    ~DirectPostDownloadJob() override;

    const char* GetName() override { return "DirectPostDownloadJob"; }
    EntryJobState GetNextState(SyncFilesController* fc) override;
    bool Perform(SyncFilesController* fc) override;
    bool Complete(SyncFilesController* fc) override;

protected:
    // The version the entry copy records at the target goes to the archive
    // (type 1 within the versioning size) or is deleted; false with the
    // status set on failure. replaced: a move onto the target follows, and
    // where it can trade places with a file, the old version leaves only
    // after it (replacing_ set).
    bool DisposeOldVersion(bool replaced = false);
    // A file the entry does not know, found at the target: archived to make
    // room when it is unsuitable and continuous transfer is on; otherwise
    // it stays and wins. True when the target is free again.
    bool MakeRoomForTarget(int32_t failureCode);
    // The torrent's bytes into fd; false with the status set. The write is
    // synchronous, so the handle keeps no unwritten data to flush.
    bool WriteContent(int fd, const std::string& path);
    // A cloud folder: the bytes and the file's metadata in one write of a
    // handle on the target.
    bool PerformThroughHandle(SyncFilesController* fc);
    // placed: the file is live, its attributes written or flagged; otherwise
    // what the target holds now is kept for the failure report.
    void FinishPlacement(SyncFilesController* fc, bool placed);
    // Exclusive create of the target in its folder opened below the root,
    // never through a link. -1 with errno.
    int CreateExclusive() const;
    // Opens the target's folder below the root; on failure sets the error
    // given and logs the refused path.
    bool OpenTargetFolderOrFail(int32_t failureCode);

    bool continuousTransfer_ = false;
    // The target holds the recorded version, which the move replaces.
    bool replacing_ = false;
};

class DirectPostDownloadWithSuffixJob : public DirectPostDownloadJob {
public:
    DirectPostDownloadWithSuffixJob(SyncFilesController* fc, SyncFileEntry* entry);
    ~DirectPostDownloadWithSuffixJob() override;

    const char* GetName() override { return "DirectPostDownloadWithSuffixJob"; }
    bool Perform(SyncFilesController* fc) override;
};
