#pragma once
// The post-download job of a stream (a named side channel of a file): its
// downloaded content goes into the owning file's extended attribute when
// the folder keeps streams natively, else into the folder's Streams storage
// under its hash, where equal content is stored once.
//
// Threads: start and completion on the core thread; Perform on one disk
// worker of the folder's drive, reading only the job's copies.

#include <string>

#include "core/files/jobs/PostDownloadJob.h"

class FixSuffixOnStreamJob : public PostDownloadJob {
public:
    // Linux refuses attribute values above this many bytes.
    static constexpr size_t kMaxAttributeSize = 65536;

    FixSuffixOnStreamJob(SyncFilesController* fc, SyncFileEntry* entry, uint64_t suffixSize, bool suffixSizePresent);
    ~FixSuffixOnStreamJob() override;

    const char* GetName() override { return "FixSuffixOnStreamJob"; }
    EntryJobState GetNextState(SyncFilesController* fc) override;
    bool Perform(SyncFilesController* fc) override;
    bool Complete(SyncFilesController* fc) override;

    bool IsStoredAsFile() const { return storedAsFile_; }

private:
    // The content into the owning file's attribute; never cut to fit.
    bool WriteAttribute(ErrorInfo* error);
    bool StoreAsFile();
    void DeletePartial();

    // Standalone copy of the owning file's entry; disposed with Delete.
    SyncFileEntry* ownerCopy_ = nullptr;
    std::string ownerPath_;
    std::string streamName_;
    std::string storagePath_;
    bool native_ = false;
    bool storedAsFile_ = false;
};
