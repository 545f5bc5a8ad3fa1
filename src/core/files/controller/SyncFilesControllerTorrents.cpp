// The torrent engine's calls on the folder: the partial pieces, the archive
// torrent, the folder's torrent and metadata jobs, and the forwards to the
// torrent loading and admission (FolderTorrents.h).

#include <cstdint>
#include <memory>
#include <string>

#include "core/files/controller/FolderTorrents.h"
#include "core/files/controller/TorrentFolderJobs.h"
#include "core/files/db/LoadMetadataJob.h"
#include "core/files/scan/CheckFileOnFSEventJob.h"
#include "core/files/folder/FSEvent.h"
#include "core/files/controller/SyncFilesController.h"
#include "fs/storage/SyncDb.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/SyncFileEntry.h"
#include "torrent/CoreTorrentRegistry.h"
#include "torrent/PartialPieces.h"
#include "torrent/TorrentLoginRequisites.h"

const std::shared_ptr<PartialPiecesStore>& SyncFilesController::GetPartialPieces() {
    if (!partialPieces) partialPieces = std::make_shared<PartialPiecesStore>();
    return partialPieces;
}

bool SyncFilesController::LoadArchiveTorrent(SyncFileEntry& entry, int /*priority*/) {
    return torrents.Load(entry, Torrent::kArchiveKind).torrent != nullptr;
}

SyncFilesController::TorrentLoad SyncFilesController::GetTorrentForPath(const std::string& relativePath,
                                                                        const TorrentLoginRequisites& requisites,
                                                                        int32_t kind, uint32_t peerVersion) {
    return torrents.GetForPath(relativePath, requisites, kind, peerVersion);
}

bool SyncFilesController::OnEntryMetadataLoaded(Torrent* torrent, SyncFileEntry* entry, bool present, bool parsed) {
    return torrents.OnMetadataLoaded(torrent, entry, present, parsed);
}

bool SyncFilesController::IsHashRequired(const SyncFileEntry& entry) const {
    return entry.IsFileWithContent() && entry.HasNoHash() &&
           (settings ? settings->Get<bool>(tsid::transfer_job_force_owner_to_hash_file) : true);
}

void SyncFilesController::QueueCheckFileForFullIndexing(SyncFileEntry* entry) {
    if (entry == nullptr) return;
    const FSEvent event(entry, *this);
    QueueJob(15, std::make_unique<CheckFileForFullIndexingJob>(this, event, FSEventPostOptions()), QueueJobParams());
}

void SyncFilesController::SavePartialMetadata(const SyncFileEntry& entry, const ByteVector& data) {
    if (SyncDb* folderDb = database.Get()) folderDb->SetPartialMeta(entry.GetPathHash(), entry.GetSignature(), data);
}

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
