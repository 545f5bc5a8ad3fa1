#pragma once
// Stops the download of one file: deselects it, unloads its piece transfers
// and lets a file entry job bring the disk in line.
//
// Threads: made and processed on the core thread with the core lock held;
// the count of cancelled downloads is atomic and read anywhere.

#include <atomic>
#include <cstdint>

#include "core/files/folder/BaseEntryJob.h"

class CancelDownloadingEntryMessage final : public BaseEntryMessage {
public:
    CancelDownloadingEntryMessage(SyncFilesController* fc, SyncFileEntry* entry) : BaseEntryMessage(fc, entry) {}

    const char* GetName() override { return "CancelDownloadingEntryMessage"; }
    void Process(SyncFilesController* fc) override;

    // Downloads cancelled in this process.
    static uint64_t GetCancelledCount() { return cancelled_.load(std::memory_order_relaxed); }

private:
    static inline std::atomic<uint64_t> cancelled_{0};
};
