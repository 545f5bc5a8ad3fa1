#include "core/files/controller/TorrentFolderJobs.h"

#include <memory>
#include <utility>

#include "core/files/controller/SyncFilesController.h"
#include "torrent/BaseTorrent.h"

namespace {

// The files controller is the only folder torrents are given.
SyncFilesController* ControllerOf(const BaseTorrentFile& torrent) {
    return static_cast<SyncFilesController*>(torrent.GetFilesControllerShared().get());
}

}  // namespace

FCUnsafeJob::FCUnsafeJob(BaseTorrentFile* torrent, std::function<void()> perform, std::function<void()> completion)
    : BaseEntryJob(ControllerOf(*torrent), PathVectorT<std::string>(torrent->GetPathVector()), torrent->GetEntryRef(),
                   false),
      torrent_(torrent),
      perform_(std::move(perform)),
      completion_(std::move(completion)) {}

EntryJobState FCUnsafeJob::GetNextState(SyncFilesController* /*fc*/) {
    if (perform_) return EntryJobState::PerformDisk;
    completion_();
    return EntryJobState::Skip;
}

bool FCUnsafeJob::Perform(SyncFilesController* /*fc*/) {
    perform_();
    return true;
}

bool FCUnsafeJob::Complete(SyncFilesController* /*fc*/) {
    completion_();
    return true;
}

FCFinishWithTorrentJob::FCFinishWithTorrentJob(BaseTorrentFile* torrent, std::function<void()> perform,
                                               std::function<void()> completion)
    : FCUnsafeJob(torrent, std::move(perform), std::move(completion)) {
    torrent_->AddRef();
}

FCFinishWithTorrentJob::~FCFinishWithTorrentJob() {
    if (holding_) GiveBack();
}

bool FCFinishWithTorrentJob::Complete(SyncFilesController* /*fc*/) {
    completion_();
    completion_ = nullptr;
    GiveBack();
    return true;
}

void FCFinishWithTorrentJob::GiveBack() {
    holding_ = false;
    torrent_->ReleaseAndNotify();
}
