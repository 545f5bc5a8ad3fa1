#include "core/files/controller/TorrentFolderJobs.h"

#include <memory>
#include <utility>
#include <vector>

#include "core/files/db/LoadMetadataJob.h"
#include "core/files/controller/SyncFilesController.h"
#include "torrent/BaseTorrent.h"
#include "util/memory/ByteVector.h"

namespace {

// The files controller is the only folder torrents are given.
SyncFilesController* ControllerOf(const BaseTorrentFile& torrent) {
    return static_cast<SyncFilesController*>(torrent.GetFilesControllerShared().get());
}

}  // namespace

void SyncFilesController::QueueTorrentJob(BaseTorrentFile* torrent, std::function<void()> perform,
                                          std::function<void()> completion) {
    auto job = std::make_unique<FCFinishWithTorrentJob>(torrent, std::move(perform), std::move(completion));
    QueueJobParams params;
    params.driveId = -1;
    QueueDefaultJob(std::move(job), params);
}

void SyncFilesController::LoadTorrentMetadata(std::shared_ptr<const void> requester, ByteVector hash,
                                              ByteVector pathKey, ByteVector versionKey,
                                              std::function<void(ByteVector&& data, bool partial)> done) {
    auto result = std::make_shared<LoadMetadataJob::Result>();
    const bool partialOnly = hash.empty();
    auto job = std::make_unique<LoadMetadataJob>(
        this, std::move(requester), std::move(hash), std::move(pathKey), std::move(versionKey),
        std::vector<uint32_t>(), partialOnly, result,
        [result, done = std::move(done)](bool /*found*/) { done(std::move(result->data), result->partial); });
    QueueJobParams params;
    params.driveId = GetDriveId();
    QueueDefaultJob(std::move(job), params);
}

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
