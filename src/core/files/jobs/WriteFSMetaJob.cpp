#include "core/files/jobs/WriteFSMetaJob.h"

#include "core/files/controller/SyncFilesController.h"
#include "fs/FSBridge.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/util/FileInfo.h"
#include "fs/util/Handle.h"
#include "util/print/LogPrint.h"

WriteFSMetaJob::WriteFSMetaJob(SyncFilesController* fc, SyncFileEntry* entry)
    : BaseEntryJob(fc, entry), queuedPath_(entry->GetFullPath()) {}

WriteFSMetaJob::~WriteFSMetaJob() {
    // A later hash check may queue the path again.
    ReleaseOnCoreThread([path = queuedPath_](SyncFilesController& fc) { fc.Attributes().ForgetFSMetaWrite(path); });
}

EntryJobState WriteFSMetaJob::GetNextState(SyncFilesController* fc) {
    SyncFileEntry* entry = GetEntry();
    bridge_ = fc->GetFSBridge();
    if (entry == nullptr || !bridge_) return EntryJobState::Skip;
    const ShareContext& ctx = *fc->GetShareContextShared();
    logName_ = ByteVector(ctx.GetLogName());
    meta_ = entry->GetFSMeta(ctx);
    path_ = entry->GetFullPath();
    size_ = entry->GetSize();
    mtime_ = entry->GetRMTimeOrMTime();
    startTime_ = mtime_;
    // The write gives the object a new time: transfers holding the file by
    // its old state let go of it first.
    if (bridge_->FSMetaWriteChangesMTime()) entry->UnregisterTorrents("will write fs meta and modify file time");
    return EntryJobState::PerformDisk;
}

bool WriteFSMetaJob::Perform(SyncFilesController* /*fc*/) {
    ErrorInfo error;
    const std::shared_ptr<SyncHandle> handle = bridge_->OpenHandle(path_, FT_FILE);
    WriteFSMetaResult result;
    if (handle) result = handle->WriteFSMeta(meta_, size_, static_cast<uint64_t>(mtime_), &error);
    if (!result.success) {
        written_ = false;
        const std::string path = handle ? handle->GetPath() : path_;
        LogPrintMasked(LOG_FILES, "FC[%R]: Failed to write fs meta to file \"%s\" - %O", &logName_, path.c_str(),
                       &error);
        recheck_ = error.IsPreconditionFailed() || error.IsNoSuchFile();
        return true;
    }
    written_ = true;
    switch (result.time) {
        case WriteFSMetaResult::Time::kUnchanged:
            LogPrintMasked(LOG_FILES, "FC[%R]: Written fs meta to file \"%s\", mtime = %t (unchanged): %O", &logName_,
                           path_.c_str(), static_cast<uint64_t>(mtime_), &meta_);
            return true;
        case WriteFSMetaResult::Time::kChanged:
            mtime_ = result.mtime;
            break;
        case WriteFSMetaResult::Time::kUnknown: {
            const SyncFileInfo info = bridge_->GetFileInfo(path_, 0);
            if (info.IsNull() || info.GetError().HasError()) {
                const ErrorInfo lookup = info.IsNull() ? ErrorInfo() : info.GetError();
                LogPrintMasked(LOG_FILES, "FC[%R]: Failed to fetch file mtime after writing fs meta to file \"%s\" - %O",
                               &logName_, path_.c_str(), &lookup);
                written_ = false;
                recheck_ = true;
                return true;
            }
            mtime_ = static_cast<int64_t>(info.GetModificationTime());
            break;
        }
    }
    LogPrintMasked(LOG_FILES, "FC[%R]: Written fs meta to file \"%s\", mtime = %t: %O", &logName_, path_.c_str(),
                   static_cast<uint64_t>(mtime_), &meta_);
    return true;
}

bool WriteFSMetaJob::Complete(SyncFilesController* fc) {
    if (written_) {
        if (SyncFileEntry* entry = GetEntry()) {
            if (mtime_ != startTime_) FollowNewTime(fc, *entry);
            entry->SetRMTime(mtime_);
            // Until it is saved, a restart finds the object's new time
            // unrecorded and takes the write for a change made in the
            // storage, newer than what peers did meanwhile.
            if (mtime_ != startTime_) fc->SaveAppliedEntriesSoon();
        }
    } else if (recheck_) {
        fc->PostPathChange(path_, false);
    }
    return true;
}

void WriteFSMetaJob::FollowNewTime(SyncFilesController* fc, SyncFileEntry& entry) const {
    // The recorded version is the object as it was before the write: it
    // takes the new time and the written metadata, else the next check on
    // disk takes this write for a change. A record of another state is left
    // for that check to judge.
    const ShareContext& ctx = *fc->GetShareContextShared();
    PVInfo version = entry.GetPVInfo();
    if (version.type != FT_FILE || version.size != size_ || version.mtime != SyncFileEntry::ClampTime(startTime_))
        return;
    version.mtime = SyncFileEntry::ClampTime(mtime_);
    if (meta_.HasImpl()) version.attributes = meta_.GetImpl()->GetAttributes(ctx);
    entry.SetPVInfo(version, ctx);
}
