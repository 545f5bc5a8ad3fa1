// What a torrent does once it holds every piece: flush (and, where the
// folder asks, verify) the partial file, measure it and hand it to the
// folder's post-download job; and the job that closes its handles.
#include <cerrno>
#include <memory>
#include <string>

#include "errors/ErrorInfo.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ShareContext.h"
#include "fs/WorkerPool.h"
#include "fs/util/Handle.h"
#include "torrent/FileEntryError.h"
#include "torrent/FileStorage.h"
#include "torrent/FinishedTorrent.h"
#include "torrent/TorrentFile.h"
#include "torrent/TorrentFolder.h"

namespace torrent_post_download {

// The torrent as the post-download job holds it: one reference, given back
// on the core thread. The path and the in-place flag are taken at the
// hand-over, so the job's disk step reads nothing of the torrent.
class FinishedTorrentFile final : public FinishedTorrent {
public:
    FinishedTorrentFile(TorrentFile* torrent, std::string path)
        : torrent_(torrent), path_(std::move(path)), inPlace_(torrent->IsDirectWrite()) {
        torrent_->AddRef();
    }
    // A job that a stopping disk pool drops goes away on its thread.
    ~FinishedTorrentFile() override { torrent_->ReleaseAndNotifyOnCoreThread(); }
    FinishedTorrentFile(const FinishedTorrentFile&) = delete;
    FinishedTorrentFile& operator=(const FinishedTorrentFile&) = delete;

    bool IsDirect() const override { return false; }
    std::string GetFilePath() const override { return path_; }
    bool IsInTargetDirectory() const override { return inPlace_; }
    // Core thread (the job's completion).
    void SetErrorStatus(const SyncFileEntry::ErrorStatus& status) override { torrent_->SetErrorStatus(status); }
    // Disk worker: the storage's partial-file handle is the target's.
    std::shared_ptr<SyncHandle> OpenWrittenHandle(ErrorInfo* error) override {
        FileStorage* storage = torrent_->GetFileStorage();
        if (storage == nullptr) return nullptr;
        return storage->GetHandle(kFileStoragePartial, 0, *error);
    }
    void CloseWrittenHandles() override {
        if (FileStorage* storage = torrent_->GetFileStorage()) storage->CloseHandles();
    }
    void EndWrittenUpload() override { torrent_->EndWrittenUpload(); }

private:
    TorrentFile* torrent_;
    std::string path_;
    bool inPlace_;
};

}  // namespace torrent_post_download

void TorrentFile::SetupPostDownloadWork(bool verified) {
    // The last piece and the metadata that follows it may both find the file
    // complete: a second work would measure and hand over the file beside
    // the first.
    if (postDownloadQueued_) return;
    postDownloadQueued_ = true;
    SetState(POST_DOWNLOAD_WORK);
    finalSizeKnown_ = false;
    const auto& settings = GetSettings();
    const bool verify =
        !verified && IsHashRequired() && settings && settings->Get<bool>(tsid::transfer_job_verify_downloaded_files);
    if (verify) {
        Log("will verify downloaded file");
        QueueAnonJob([this] { FlushSuffixFile(); }, [this] { OnSuffixFlushed(); }, false);
        return;
    }
    QueueAnonJob([this] { MeasureFinalFile(); }, [this] { HandOverFinishedFile(); }, false);
}

// Disk worker.
void TorrentFile::FlushSuffixFile() {
    ErrorInfo error;
    const std::shared_ptr<SyncHandle> handle = storage_->GetHandle(kFileStoragePartial, 0, error);
    if (handle && handle->IsOpen()) {
        Log("flushing suffix file buffers..");
        if (handle->Flush(&error)) {
            storage_->CloseHandles();
            Log("suffix file buffers were flushed");
            return;
        }
        if (!error.HasError()) error = handle->GetLastError();
    }
    // A partial file that does not even open cannot be trusted either.
    if (error.system_error == 0) error.system_error = EIO;
    Log("unable to flush buffers on suffix file - %O", &error);
    flushErrno_ = error.system_error;
    flushFailed_ = true;
}

void TorrentFile::OnSuffixFlushed() {
    if (flushFailed_) {
        SetError(std::make_shared<FileEntryError>(FileEntryErrorCode::FixSuffixFile, ErrorInfo(flushErrno_)));
        flushFailed_ = false;
    }
    if (HasError()) {
        postDownloadQueued_ = false;
        return;
    }
    // Every piece is read back from the flushed file and hashed again.
    checkState_ = FreshCheckState();
    checkState_.verifying = true;
    checkState_.onFinished = [this](State) { OnVerificationFinished(); };
    checkState_.scanOriginal = 0;
    checkState_.scanEnd = entry_.GetSize();
    ForgetPieces();
    StartFullRescan();
}

void TorrentFile::OnVerificationFinished() {
    postDownloadQueued_ = false;
    if (HasError() || IsDeleted()) return;
    if (GetHaveCount() == pieceCount_ && (IsMetadataLoaded() || !IsHashRequired())) {
        Log("successfully verified downloaded file");
        SetupPostDownloadWork(true);
        return;
    }
    Log("file verification failed, have %z of %z pieces", size_t(GetHaveCount()), size_t(pieceCount_));
    SetError(std::make_shared<FileEntryError>(FileEntryErrorCode::BadFileHash, ErrorInfo(ENOENT)));
    SyncFileEntry* live = GetEntry();
    if (live == nullptr || !shareRecord_) return;
    // What is really present, forced in after a reset.
    const uint32_t previous = live->GetHavePieces();
    live->SetHavePieces(0, {}, *shareRecord_, true, false);
    WriteHaveToEntry(live, previous);
}

// Disk worker.
void TorrentFile::MeasureFinalFile() {
    ErrorInfo error;
    const std::shared_ptr<SyncHandle> handle = storage_->GetHandle(kFileStoragePartial, 0, error);
    if (!handle || !handle->IsOpen()) {
        finalOpenErrno_ = error.system_error != 0 ? error.system_error : EIO;
        return;
    }
    // A handle still uploading has no final size yet.
    if (handle->HasPendingUpload()) return;
    IOResult result;
    const uint64_t size = handle->GetSize(&result);
    if (result.HasError()) return;
    finalSize_ = size;
    finalSizeKnown_ = true;
    storage_->CloseHandles();
}

SyncFileEntry* TorrentFile::FindFinishedEntry() {
    if (SyncFileEntry* live = GetEntry()) return live;
    if (!filesController_) return nullptr;
    // The same object still in the tree with this version: a folder job
    // changed it in a way the reference notices.
    SyncFileEntry* found = filesController_->FindEntryByPathVector(GetPathVector());
    if (found == nullptr || !(GetEntryRef() == found) || !SyncFileEntry::IsAliveInTree(found) ||
        !found->EqualsMetadata(entry_))
        return nullptr;
    RefreshEntryRef();
    return GetEntry();
}

void TorrentFile::HandOverFinishedFile() {
    postDownloadQueued_ = false;
    if (finalOpenErrno_ != 0) {
        SetError(std::make_shared<FileEntryError>(FileEntryErrorCode::FixSuffixFile, ErrorInfo(finalOpenErrno_)));
        finalOpenErrno_ = 0;
    }
    if (HasError()) {
        const bool hasPieces = GetHaveCount() == pieceCount_ && (IsMetadataLoaded() || !IsHashRequired());
        Log("error occurred during DoPostDownloadWork - tf error: %s, tf has pieces: %d, tf was deleted: %d",
            GetErrorName().c_str(), int(hasPieces), int(IsDeleted()));
        // The partial file is not moved into place: the old file stays.
        Remove("work complete");
        return;
    }
    SyncFileEntry* live = filesController_ ? FindFinishedEntry() : nullptr;
    // Only a handle still uploading stays open once the file is measured.
    if (live == nullptr && IsDirectWrite() && storage_->HasOpenHandle()) {
        // Its reference keeps the handles open until the upload has ended.
        AddRef();
        QueueAnonJob([this] { EndWrittenUpload(); }, [this] { Release(); }, true);
    }
    Remove("work complete");
    if (live == nullptr) {
        Log("entry changed, skipping post download");
        return;
    }
    if (filesController_->IsHashRequired(*live) && entry_.GetType() == FT_EMPTY_FILE) {
        Log("tried to complete file with empty hash which is required");
        SetFileError(FileEntryErrorCode::BadFileHash);
        return;
    }
    // Written in place, the download has no partial file of its own.
    auto finished = std::make_shared<torrent_post_download::FinishedTorrentFile>(
        this, IsDirectWrite() ? std::string() : storage_->GetPath(kFileStoragePartial));
    filesController_->OnTorrentFinished(live, std::move(finished), finalSize_, finalSizeKnown_);
}

// A pool worker.
void TorrentFile::EndWrittenUpload() {
    // Asked for closed, the partial-file handle would open and begin one.
    if (!storage_->HasPendingUpload()) return;
    ErrorInfo error;
    if (storage_->EndUpload(error))
        Log("ended the upload of a download left unused");
    else
        Log("unable to end the upload of a download left unused - %O", &error);
}

void TorrentFile::MakeCloseHandlesJob() {
    auto close = [this] {
        // Closed, the handle keeps its upload for a resume. Read here: an
        // abandon while the job waits still ends it.
        if (abandoned_ && IsDirectWrite()) EndWrittenUpload();
        storage_->CloseHandles();
    };
    auto closed = [this] { Log("closed all handles, fs_refs = %d", storage_->GetUses() - 1); };
    if (abandoned_ && IsDirectWrite()) {
        QueueUploadEnd(std::move(close), std::move(closed));
        return;
    }
    QueueAnonJob(std::move(close), std::move(closed), true);
}

void TorrentFile::QueueUploadEnd(std::function<void()> perform, std::function<void()> completion) {
    const std::shared_ptr<WorkerPool> pool = GetWorkerPool();
    if (!pool) {
        QueueAnonJob(std::move(perform), std::move(completion), true);
        return;
    }
    // Not one of the folder's torrent jobs, whose count has its scans wait:
    // the reference such a job holds is held here.
    AddRef();
    pool->RunAsync(std::move(perform), [this, completion = std::move(completion)] {
        if (completion) completion();
        Release();
    });
}
