#pragma once
// Reads a file's stored torrent metadata from the folder database for a
// direct transfer: the full record, else the partial record of the piece
// range, and reports on the core thread whether one was found.
//
// Threads: made and queued on the core thread; Perform runs on a disk
// worker and alone writes the result; Complete runs on the core thread, and
// only after it does the caller read the result.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/files/folder/BaseEntryJob.h"
#include "util/memory/ByteVector.h"

class LoadMetadataJob final : public BaseEntryJob {
public:
    struct Result {
        ByteVector data;
        // The bytes are the partial record.
        bool partial = false;
    };
    using Callback = std::function<void(bool found)>;

    // requester: kept alive until the job is gone. An empty callback is a
    // programming error.
    LoadMetadataJob(SyncFilesController* fc, std::shared_ptr<const void> requester, ByteVector metadataKey,
                    ByteVector partialKey, ByteVector partialIdent, std::vector<uint32_t> pieces, bool partialOnly,
                    std::shared_ptr<Result> result, Callback callback);
    ~LoadMetadataJob() override;

    using BaseEntryJob::Complete;
    using BaseEntryJob::Perform;
    const char* GetName() override { return "LoadMetadataJob"; }
    bool Perform(SyncFilesController* fc) override;
    bool Complete(SyncFilesController* fc) override;
    FCPriority GetPriority() const override { return FCPriority::Urgent; }
    EntryJobState GetNextState(SyncFilesController* /*fc*/) override { return EntryJobState::PerformDisk; }

    const std::vector<uint32_t>& GetPieces() const { return pieces_; }

private:
    std::shared_ptr<const void> requester_;
    ByteVector metadataKey_;
    ByteVector partialKey_;
    ByteVector partialIdent_;
    std::vector<uint32_t> pieces_;
    bool partialOnly_;
    bool found_ = false;
    std::shared_ptr<Result> result_;
    Callback callback_;
};
