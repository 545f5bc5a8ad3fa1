#include "core/FixFSErrorJob.h"

#include <utility>

FixFSErrorJob::FixFSErrorJob(SyncFilesController* fc, SyncFileEntry* entry, std::function<void()> onFinished)
    : FileEntryJob(fc, *entry, nullptr), onFinished_(std::move(onFinished)) {}

FixFSErrorJob::~FixFSErrorJob() {
    if (onFinished_) onFinished_();
}
