#pragma once
// Hashes a file again whose stored piece metadata proved broken, and resets
// the entry's pieces when the content no longer matches the entry's hash.
// The first form only looks the file up and then queues the second.
//
// Threads: as NewEntryJob. The pending mark in the controller's job info
// tree is set and cleared on the core thread.

#include <memory>

#include "core/files/scan/NewEntryJob.h"

class CalcMetadataJob : public NewEntryJob {
public:
    // Looks the entry's file up first.
    CalcMetadataJob(SyncFilesController* fc, SyncFileEntry* entry);
    CalcMetadataJob(SyncFilesController* fc, SyncFileEntry* entry, const SyncFileInfo& info);
    CalcMetadataJob(SyncFilesController* fc, CalcMetadataJob&& other);
    ~CalcMetadataJob() override;

    const char* GetName() override { return "CalcMetadataJob"; }
    FCPriority GetPriority() const override { return FCPriority::Background; }
    bool Complete(SyncFilesController* fc) override;
    bool HasUsableMetaHash() const override { return false; }
    bool IsTooNewToIndex() override { return false; }

protected:
    int32_t Prepare(SyncFilesController* fc) override;
    int32_t PerformDisk(SyncFilesController* fc) override;
    int32_t FinishOnDisk(SyncFilesController* fc) override;
    std::unique_ptr<NewEntryJob> MoveForResume(SyncFilesController* fc) override;
    void OnOutdated(SyncFilesController* fc) override;

private:
    void Mark(SyncFilesController* fc);
    // The entry changed before the comparison ended: the entry now at the
    // path is compared at the next recheck instead.
    void CompareAgain(SyncFilesController* fc);

    bool queryFirst_ = false;
    FileEntryWeakPtr entryRef_;
    PathVectorT<std::string> markedPath_;
    bool marked_ = false;
};
