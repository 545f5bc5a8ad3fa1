// The archive restore torrent: reserve, check, clean and hand over an
// archived copy of the entry's content.
#include "torrent/ArchiveTorrent.h"
#include "torrent/TorrentFolder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "errors/ErrorInfo.h"
#include "fs/FSBridge.h"
#include "fs/FSProbes.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/util/FileInfo.h"
#include "fs/util/Handle.h"
#include "torrent/FileEntryError.h"
#include "torrent/FinishedTorrent.h"
#include "util/time/CoreClock.h"

namespace archive_torrent {


// The torrent as the post-download job holds it: one reference, given back
// on the core thread. The file is moved out of the archived copy.
class FinishedArchiveTorrent final : public FinishedTorrent {
public:
    FinishedArchiveTorrent(ArchiveTorrent* torrent, std::string path) : torrent_(torrent), path_(std::move(path)) {
        torrent_->AddRef();
    }
    ~FinishedArchiveTorrent() override {
        ArchiveTorrent* t = torrent_;
        // A copy that left the archive leaves its records too.
        std::function<void()> first;
        if (moved_.load(std::memory_order_acquire)) first = [t] { t->ReleaseSource(); };
        t->ReleaseAndNotifyOnCoreThread(std::move(first));
    }
    FinishedArchiveTorrent(const FinishedArchiveTorrent&) = delete;
    FinishedArchiveTorrent& operator=(const FinishedArchiveTorrent&) = delete;

    bool IsDirect() const override { return false; }
    std::string GetFilePath() const override { return path_; }
    bool IsArchiveRestore() const override { return true; }
    void SetErrorStatus(const SyncFileEntry::ErrorStatus& status) override { torrent_->SetErrorStatus(status); }
    // The job's disk step.
    void OnFileMoved(const std::string& /*targetPath*/) override { moved_.store(true, std::memory_order_release); }

private:
    ArchiveTorrent* torrent_;
    std::atomic<bool> moved_{false};
    std::string path_;
};

uint32_t ClampArchiveTime(int64_t t) { return static_cast<uint32_t>(std::clamp<int64_t>(t, 0, int64_t{UINT32_MAX})); }

}  // namespace archive_torrent

ArchiveTorrent::ArchiveTorrent(std::shared_ptr<TransferSettings> settings) : BaseTorrentFile(std::move(settings)) {}

ArchiveTorrent::~ArchiveTorrent() {
    if (archivedCopy_.record == nullptr) return;
    if (SyncTrashFolder* archive = Archive()) archive->ReleaseArchivedCopy(archivedCopy_);
}

SyncTrashFolder* ArchiveTorrent::Archive() const {
    return filesController_ ? filesController_->GetTrashFolder() : nullptr;
}

void ArchiveTorrent::Remove(const char* reason) {
    Log("removing archive torrent for file: %s, io: %d", reason, GetRefCount());
    MarkDeleted();
}

void ArchiveTorrent::PrintStatus() {
    const int64_t now = CoreNow.load(std::memory_order_relaxed);
    if (now - lastStatusTime_ <= kArchiveStatusInterval) return;
    lastStatusTime_ = now;
    Log("state: '%S' error: '%s', refs: %d, deleted: %d", StateName(GetState()), GetErrorName().c_str(),
        GetRefCount(), int(IsDeleted()));
}

void ArchiveTorrent::ReleaseSource() {
    if (archivedCopy_.record == nullptr) return;
    if (SyncTrashFolder* archive = Archive()) archive->OnArchivedCopyRestored(entry_, archivedCopy_);
    if (filesController_) {
        if (TorrentFolderListener* listener = filesController_->GetListener())
            listener->OnArchivedCopyDropped(entry_.GetHash());
    }
    archivedCopy_ = SyncTrashFolder::ArchivedCopy();
}

void ArchiveTorrent::OnMetadataLoaded() {
    SyncTrashFolder* archive = Archive();
    if (archive != nullptr) archivedCopy_ = archive->ReserveArchivedCopy(entry_);
    if (archivedCopy_.record == nullptr) {
        archivedCopy_ = SyncTrashFolder::ArchivedCopy();
        Remove("invalid deleted file");
        return;
    }
    SetState(RECHECK);
    QueueAnonJob([this] { Check(); }, [this] { Finish(); }, false);
}

void ArchiveTorrent::Check() {
    const std::shared_ptr<FSBridgeImplBase> bridge = filesController_ ? filesController_->GetFSBridge() : nullptr;
    const std::string& path = archivedCopy_.path;
    const SyncFileInfo info = bridge ? bridge->GetFileInfo(path, 0) : SyncFileInfo();
    if (!bridge || info.IsNull() || info.GetError().HasError()) {
        const ErrorInfo error = !bridge || info.IsNull() ? ErrorInfo(static_cast<int32_t>(EBADF)) : info.GetError();
        Log("unable to obtain file \"%s\" stat, error: %O", path.c_str(), &error);
        resultCode_ = !info.IsNull() && info.IsNotFound() ? 2 : error.system_error;
        failed_ = true;
        return;
    }
    if (shareRecord_) {
        const ShareContext& ctx = *shareRecord_;
        const PVInfo current(info, ctx);
        PVInfo expected;
        expected.type = static_cast<uint32_t>(FT_FILE);
        expected.mtime = archive_torrent::ClampArchiveTime(archivedCopy_.time);
        expected.size = static_cast<uint64_t>(archivedCopy_.size);
        if (!current.Equals(expected, ctx, PVInfo::MakeOptions(ctx, false))) {
            const auto now = current.GetFmt(ctx);
            const auto was = expected.GetFmt(ctx);
            Log("file \"%s\" was modified, %O != %O", path.c_str(), now.get(), was.get());
            resultCode_ = 0;
            failed_ = true;
            // A copy that is not the recorded one is left as it is.
            return;
        }
    }
    const FSMeta& meta = info.GetFSMeta();
    if (meta.HasImpl()) {
        fsMeta_ = meta;
        fsMeta_->SetHash(entry_.GetHash(), static_cast<uint32_t>(pieceCount_));
        for (const char* key : {"qvmorigpath", "qvmrev", "qvmotime"}) fsMeta_->Remove(key);
        return;
    }
    const bool streams = bridge->SupportsStreams() && shareRecord_ && shareRecord_->probes &&
                         shareRecord_->probes->AreStreamsSupported();
    if (!streams) return;
    std::string streamPath = path;
    streamPath += bridge->GetSeparator();
    streamPath += SyncTrashFolder::kMetaStreamName;
    ErrorInfo deleted;
    if (!bridge->OpenHandle(streamPath, FT_STREAM)->Delete(false, &deleted) && !deleted.IsNoSuchFile())
        Log("unable to delete meta stream \"%s\", error: %O", streamPath.c_str(), &deleted);
}

void ArchiveTorrent::Finish() {
    if (failed_) {
        if (resultCode_ == 2) {
            Log("looks like archive file was deleted, path=%s", archivedCopy_.path.c_str());
        } else if (resultCode_ != 0) {
            // A modified copy is no error of the entry.
            SetError(std::make_shared<FileEntryError>(FileEntryErrorCode::SourceHasProblem, ErrorInfo(resultCode_)));
        }
        ReleaseSource();
        failed_ = false;
    } else if (SyncFileEntry* live = GetEntry(); live != nullptr && filesController_) {
        SetState(POST_DOWNLOAD_WORK);
        auto finished = std::make_shared<archive_torrent::FinishedArchiveTorrent>(this, GetPartialSuffix());
        filesController_->OnTorrentFinished(live, std::move(finished), static_cast<uint64_t>(archivedCopy_.size),
                                            true);
    } else {
        Log("Won't move file from archive, entry has changed");
    }
    Remove("work complete");
}
