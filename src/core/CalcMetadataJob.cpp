/*
 * Forwards preparation and disk work to NewEntryJob, adding a remembered entry pointer and a
 * completion step that reports true at once.
 */
#include "core/CalcMetadataJob.h"

CalcMetadataJob::CalcMetadataJob(SyncFilesController* fc, SyncFileEntry* entry)
    : NewEntryJob(fc), queryFirst_(true), entryRef_(entry) {}
CalcMetadataJob::CalcMetadataJob(SyncFilesController* fc, SyncFileEntry* entry, const SyncFileInfo&)
    : NewEntryJob(fc), entryRef_(entry) {}
// Reading other.entryRef_ after std::move(other) works because the base constructor takes only the
// NewEntryJob part; this pointer belongs to the derived class.
CalcMetadataJob::CalcMetadataJob(SyncFilesController* fc, CalcMetadataJob&& other)
    : NewEntryJob(fc, std::move(other)), entryRef_(other.entryRef_) {}
CalcMetadataJob::~CalcMetadataJob() = default;
bool CalcMetadataJob::Complete(SyncFilesController*) { return true; }
int32_t CalcMetadataJob::Prepare(SyncFilesController* fc) { return NewEntryJob::Prepare(fc); }
int32_t CalcMetadataJob::PerformDisk(SyncFilesController* fc) { return NewEntryJob::PerformDisk(fc); }
std::unique_ptr<NewEntryJob> CalcMetadataJob::MoveForResume(SyncFilesController* fc) {
    return std::make_unique<CalcMetadataJob>(fc, std::move(*this));
}
