// Whether a file may have a torrent object (to download or to seed it), whether
// a peer may be connected to one, and what happens when a torrent's metadata
// could not be read. The torrent engine asks; the registry of the core's
// torrent controller is the only record of loaded torrents.

#include <cstdint>
#include <memory>
#include <string>

#include "core/files/controller/TorrentFolderJobs.h"
#include "core/files/db/LoadMetadataJob.h"
#include "core/files/scan/CalcMetadataJob.h"
#include "core/files/scan/CheckFileOnFSEventJob.h"
#include "core/files/folder/FSEvent.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/controller/SyncFilesController.h"
#include "fs/ClusterRole.h"
#include "fs/storage/SyncDb.h"
#include "core/files/controller/SyncFilesControllerTasks.h"
#include "core/files/folder/SyncMutexFile.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "torrent/CoreTorrentRegistry.h"
#include "torrent/PartialPieces.h"
#include "torrent/TorrentLoginRequisites.h"
#include "util/print/LogPrint.h"

namespace fc_torrents {

// Peers from this version on open direct transfers of the third kind.
constexpr int32_t kDirectKindV2 = 1;
constexpr int32_t kDirectKindV3 = 2;

bool IsDirectKind(int32_t kind) { return kind >= 0 && kind <= kDirectKindV3; }
// Peer versions compared as unsigned numbers.
constexpr uint32_t kMetadataPeerVersionMin = 0x020B0005;
constexpr int32_t kDefaultMaxActiveUploads = 2000;

bool SettingOn(const std::shared_ptr<TransferSettings>& settings, uint64_t id, bool fallback) {
    return settings ? settings->Get<bool>(id) : fallback;
}

bool KeyGrantsWrite(const ShareContext* ctx) {
    return ctx != nullptr && ctx->folderKey && ctx->folderKey->secret && ctx->folderKey->secret->IsReadWrite();
}

uint32_t MaxActiveUploads() {
    // Zero means the value was never set: the default applies.
    const int32_t limit = g_coreSettings.max_active_uploads;
    return static_cast<uint32_t>(limit > 0 ? limit : kDefaultMaxActiveUploads);
}

// (usable, torrent): the torrent of this entry under its path; another
// entry's torrent blocks the path unless it only seeds.
struct LoadedTorrent {
    bool usable = true;
    Torrent* torrent = nullptr;
};

LoadedTorrent FindLoadedTorrent(const CoreTorrentRegistry* torrents, SyncFileEntry& entry) {
    if (torrents == nullptr) return {};
    for (Torrent* t : torrents->FindTorrentsByPath(entry.GetFullPath())) {
        // A torrent removed after its last peer serves no one more: a new
        // one is loaded for the next.
        if (t == nullptr || t->IsDeleted()) continue;
        if (t->GetEntry() == &entry) return {true, t};
        if (t->GetState() == Torrent::kSeedState) continue;
        return {false, nullptr};
    }
    return {};
}

}  // namespace fc_torrents

const std::shared_ptr<PartialPiecesStore>& SyncFilesController::GetPartialPieces() {
    if (!partialPieces) partialPieces = std::make_shared<PartialPiecesStore>();
    return partialPieces;
}

bool SyncFilesController::TorrentKindAccepts(int32_t kind, int32_t asked) {
    return kind == asked || (kind == fc_torrents::kDirectKindV3 && asked == fc_torrents::kDirectKindV2);
}

SYNC_ERROR SyncFilesController::CheckCanLoadTorrent(SyncFileEntry& entry, const Torrent* existing) {
    if (IsStopping() || strategyChanges.GetPending() != 0) return SE_TORRENT_INIT_ERROR;
    if (mutexFile && mutexFile->GetState() != 0) return SE_TORRENT_INIT_ERROR;
    if (shareContext && shareContext->clusterRole == ClusterRole::kFollower) return SE_TORRENT_INIT_ERROR;

    const ByteVector name = LogName();
    const auto text = entry.GetFullPathFmt();
    auto skip = [&](const char* why, SYNC_ERROR code) {
        LogPrintMasked(LOG_FILES, "FC[%R]: skipping load torrent for file %O - %s", &name, text.get(), why);
        return code;
    };
    if (!entry.IsCreated(true)) return skip("file should not exists", SE_TORRENT_FILE_NOT_FOUND);
    if (!entry.IsFileOrStream() || entry.GetSize() == 0)
        return skip("file type can't be downloaded", SE_TORRENT_FILE_NOT_FOUND);
    if (entry.HasFlag(SyncFileEntry::ignored)) return skip("file is in ignore list", SE_TORRENT_FILE_NOT_FOUND);
    if (!entry.HasFlag(SyncFileEntry::selected))
        return skip("file is not selected for download", SE_TORRENT_FILE_NOT_FOUND);
    if (entry.HasFlag(SyncFileEntry::pendingDiskOperation)) return skip("has fs error", SE_TORRENT_FILE_CANT_SEED);
    if (entry.HasFlag(SyncFileEntry::forceUpdate))
        return skip("file is about to be re-indexed", SE_TORRENT_FILE_CANT_SEED);
    if (entry.HasFlag(SyncFileEntry::pendingFSEvent))
        return skip("file is pending FS event", SE_TORRENT_FILE_CANT_SEED);
    const bool onDisk = entry.ExistsOnDisk(true);
    if (onDisk && IsWaitingFullIndexFromRemote(entry))
        return skip("file is waiting full index from remote", SE_TORRENT_FILE_CANT_SEED);
    // A loaded torrent already holds its room and its upload slot.
    if (existing != nullptr) return 0;

    const CoreTorrentRegistry* torrents = CoreTorrentRegistry::Core();
    if (!onDisk) {
        const uint64_t tfUnwritten = torrents != nullptr ? torrents->GetUnwrittenBytes(deviceId) : 0;
        const uint64_t feUnwritten = shareContext ? entry.GetRemainingDownloadSize(*shareContext) : 0;
        const bool room = strategy ? strategy->HasAvailableDiskSpace(tfUnwritten + feUnwritten)
                                   : HasAvailableDiskSpace(tfUnwritten + feUnwritten);
        if (room) return 0;
        LogPrintMasked(LOG_FILES,
                       "FC[%R]: skipping load torrent for file %O - no disk space, tf_unwritten = %Lu, "
                       "fe_unwritten = %Lu",
                       &name, text.get(), tfUnwritten, feUnwritten);
        GetListener()->SetWaitingEntry(&entry, feUnwritten);
        return SE_TORRENT_INIT_ERROR;
    }
    const uint32_t uploads = torrents != nullptr ? torrents->GetActiveUploads() : 0;
    const uint32_t limit = fc_torrents::MaxActiveUploads();
    if (uploads >= limit) {
        LogPrintMasked(LOG_FILES, "FC[%R]: skipping load torrent for file %O - max number of uploads reached (%d/%d)",
                       &name, text.get(), static_cast<int>(uploads), static_cast<int>(limit));
        return SE_TORRENT_INIT_ERROR;
    }
    return 0;
}

SyncFilesController::TorrentLoad SyncFilesController::LoadTorrent(SyncFileEntry& entry, int32_t kind) {
    if (const SYNC_ERROR code = CheckCanLoadTorrent(entry, nullptr); code != 0) return {nullptr, code};
    const bool hashExpected = !entry.HasNoHash() || IsHashRequired(entry);
    CoreTorrentRegistry* torrents = CoreTorrentRegistry::Core();
    // The registry builds the object of the kind's class, gives it the
    // folder's share id, starts and registers it.
    Torrent* torrent = torrents != nullptr ? torrents->CreateTorrent(*this, entry, kind, hashExpected) : nullptr;
    if (torrent == nullptr) return {nullptr, SE_TORRENT_INIT_ERROR};
    if (!entry.ExistsOnDisk(true)) entry.SetFlag(SyncFileEntry::triedToDownload, true);
    return {torrent, 0};
}

bool SyncFilesController::LoadArchiveTorrent(SyncFileEntry& entry, int /*priority*/) {
    return LoadTorrent(entry, Torrent::kArchiveKind).torrent != nullptr;
}

SyncFilesController::TorrentLoad SyncFilesController::GetTorrentForPath(const std::string& relativePath,
                                                                        const TorrentLoginRequisites& requisites,
                                                                        int32_t kind, uint32_t peerVersion) {
    // A peer names the file by its path in the tree, never by a name on disk
    // (a decomposed name on disk would hide the file from its own tree path).
    SyncFileEntry* entry =
        IsPeerPathSafe(relativePath) ? FindEntry(PathVectorT<std::string>(relativePath, GetDelimiter())) : nullptr;
    if (entry == nullptr) return {nullptr, SE_TORRENT_FILE_NOT_FOUND};
    return GetTorrentForEntry(*entry, requisites, kind, peerVersion);
}

SyncFilesController::TorrentLoad SyncFilesController::GetTorrentForEntry(SyncFileEntry& entry,
                                                                         const TorrentLoginRequisites& requisites,
                                                                         int32_t kind, uint32_t peerVersion) {
    const ByteVector name = LogName();
    const auto text = entry.GetFullPathFmt();
    const std::string fullPath = entry.GetFullPath();
    const fc_torrents::LoadedTorrent loaded = fc_torrents::FindLoadedTorrent(CoreTorrentRegistry::Core(), entry);
    if (!loaded.usable) {
        LogPrintMasked(LOG_FILES, "FC[%R]: won't connect peer to torrent %O, this path is used by another share", &name,
                       text.get());
        return {nullptr, SE_TORRENT_INIT_ERROR};
    }
    Torrent* found = loaded.torrent;
    if (const SYNC_ERROR code = CheckCanLoadTorrent(entry, found); code != 0) return {nullptr, code};

    // An old peer cannot take a file without a hash: it is indexed first.
    if (peerVersion <= kOldPeerVersionMax && entry.HasNoHash() && IsLazyIndexing()) {
        if (found == nullptr) ForceFullIndexing(&entry);
        return {nullptr, SE_TORRENT_INIT_ERROR};
    }
    const ShareContext& ctx = *shareContext;
    auto refuse = [&](const char* why, SYNC_ERROR code) {
        LogPrintMasked(LOG_FILES, "FC[%R]: won't load torrent for file \"%s\", %s", &name, fullPath.c_str(), why);
        return TorrentLoad{nullptr, code};
    };
    if (!requisites.Matches(entry, peerVersion, ctx))
        return refuse("wrong login requisites", SE_TORRENT_FILE_NOT_FOUND);
    const bool onDisk = entry.ExistsOnDisk(true);
    if (!onDisk && !fc_torrents::SettingOn(settings, tsid::seed_partially_completed_files, true))
        return refuse("can't seed incomplete files", SE_TORRENT_FILE_NOT_FOUND);
    if (entry.HasFlag(SyncFileEntry::modificationIgnored)) return refuse("ignored modified", SE_TORRENT_FILE_NOT_FOUND);
    if (!onDisk && !continuousTransfer && fc_torrents::KeyGrantsWrite(&ctx))
        return refuse("file does not exist locally (nc source)", SE_TORRENT_INIT_ERROR);
    if (kind < Torrent::kPieceExchangeKind && !onDisk) {
        LogPrintMasked(LOG_FILES, "FC[%R]: won't load direct torrent for file \"%s\", does not exist locally", &name,
                       fullPath.c_str());
        return {nullptr, SE_TORRENT_INIT_ERROR};
    }
    if (found == nullptr) {
        LogPrintMasked(LOG_FILES, "FC[%R]: load torrent request, will try to load torrent for file %O", &name,
                       text.get());
        return LoadTorrent(entry, kind);
    }

    const int32_t state = found->GetState();
    // A direct torrent still loading the file for another peer serves this
    // one too once loaded: a refusal would have the peer wait for its
    // availability to expire.
    const bool loadingToSeed = onDisk && (state == Torrent::kLoadState || state == Torrent::kLoadedState);
    if (fc_torrents::IsDirectKind(found->GetKind()) && state != Torrent::kSeedState && !loadingToSeed) {
        LogPrintMasked(LOG_FILES, "FC[%R]: won't connect peer to non-seeding direct torrent %O", &name, text.get());
        return {nullptr, SE_TORRENT_INIT_ERROR};
    }
    if (!TorrentKindAccepts(found->GetKind(), kind)) {
        LogPrintMasked(LOG_FILES, "FC[%R]: won't connect peer to torrent %O, type mismatch", &name, text.get());
        return {nullptr, SE_TORRENT_INIT_ERROR};
    }
    if (state == Torrent::kPostDownloadWorkState) {
        LogPrintMasked(LOG_FILES, "FC[%R]: won't connect peer to torrent \"%s\" in post download work state", &name,
                       fullPath.c_str());
        return {nullptr, SE_TORRENT_INIT_ERROR};
    }
    if (found->HasError()) {
        LogPrintMasked(LOG_FILES, "FC[%R]: won't connect peer to torrent \"%s\" with error %d", &name,
                       fullPath.c_str(), static_cast<int>(found->GetErrorObjectCode()));
        return {nullptr, SE_TORRENT_INIT_ERROR};
    }
    if (!requisites.Matches(entry, peerVersion, ctx)) {
        LogPrintMasked(LOG_FILES, "FC[%R]: won't connect peer to torrent \"%s\", invalid login requisites", &name,
                       fullPath.c_str());
        return {nullptr, SE_TORRENT_FILE_NOT_FOUND};
    }
    return {found, 0};
}

bool SyncFilesController::OnEntryMetadataLoaded(Torrent* torrent, SyncFileEntry* entry, bool present, bool parsed) {
    if (entry == nullptr) return false;
    if (present && parsed) return true;
    const ByteVector name = LogName();
    const auto text = entry->GetFullPathFmt();
    const bool onDisk = entry->ExistsOnDisk(true);
    if (present) {
        if (onDisk) {
            LogPrintMasked(LOG_FILES,
                           "FC[%R]: LoadTorrent: failed to load torrent for file %O, looks like meta is broken, will "
                           "rescan file",
                           &name, text.get());
            QueueJob(15, std::make_unique<CalcMetadataJob>(this, entry), QueueJobParams());
            return false;
        }
        // The torrent fetches the metadata again.
        LogPrintMasked(LOG_FILES,
                       "FC[%R]: LoadTorrent: failed to load torrent for file %O, looks like meta is broken, will be "
                       "redownloaded",
                       &name, text.get());
        return true;
    }
    if (!onDisk) return true;
    const bool peersReady = torrent == nullptr || torrent->GetKind() != Torrent::kPieceExchangeKind ||
                            torrent->AllPeersAbove(fc_torrents::kMetadataPeerVersionMin);
    if (IsLazyIndexing() && (peersReady || entry->HasNoHash())) return true;
    const uint64_t pieces = entry->GetHavePieces();
    if (jobQueue.InfoTree().Has(entry->GetPathVector(), JobInfoTree::kMetadata)) {
        LogPrintMasked(LOG_FILES, "FC[%R]: LoadTorrent: wrong number of pieces %Lu for file %O without metadata", &name,
                       pieces, text.get());
        return false;
    }
    LogPrintMasked(LOG_FILES,
                   "FC[%R]: LoadTorrent: wrong number of pieces %Lu for file %O without metadata, will be calculated",
                   &name, pieces, text.get());
    QueueJob(15, std::make_unique<CalcMetadataJob>(this, entry), QueueJobParams());
    return false;
}

bool SyncFilesController::IsHashRequired(const SyncFileEntry& entry) const {
    return entry.IsFileWithContent() && entry.HasNoHash() &&
           fc_torrents::SettingOn(settings, tsid::transfer_job_force_owner_to_hash_file, true);
}

bool SyncFilesController::IsWaitingFullIndexFromRemote(const SyncFileEntry& entry) const {
    return IsHashRequired(entry) && shareContext && !entry.IsOwnerKnown(*shareContext);
}

void SyncFilesController::ForceFullIndexing(SyncFileEntry* entry) {
    if (entry == nullptr || entry->GetType() != FT_FILE || !entry->HasNoHash() ||
        entry->HasFlag(SyncFileEntry::forceUpdate) || !fc_torrents::KeyGrantsWrite(shareContext.get()))
        return;
    const ByteVector name = LogName();
    const auto text = entry->GetFullPathFmt();
    if (!entry->ExistsOnDisk(true)) {
        LogPrintMasked(LOG_FILES, "FC[%R]: won't forcibly index file %O - doesn't exists locally", &name, text.get());
        return;
    }
    if (CoreTorrentRegistry* torrents = CoreTorrentRegistry::Core()) {
        if (Torrent* running = torrents->FindTorrentForFile(entry)) {
            LogPrintMasked(LOG_FILES,
                           "FC[%R]: won't forcibly index file %O - it has active torrent that will perform indexing",
                           &name, text.get());
            running->SetIndexWhenDone();
            return;
        }
    }
    LogPrintMasked(LOG_FILES, "FC[%R]: will forcibly index file %O", &name, text.get());
    entry->SetFlag(SyncFileEntry::forceUpdate, true);
    if (GetQueueCounter(static_cast<int32_t>(FCPriority::Idle)) < jobQueue.GetMaxRunningJobs()) {
        QueueCheckFileForFullIndexing(entry);
        return;
    }
    if (tasks && tasks->forceFullIndexing) tasks->forceFullIndexing->Schedule("ForceFullIndexing - queue full");
}

void SyncFilesController::QueueCheckFileForFullIndexing(SyncFileEntry* entry) {
    if (entry == nullptr) return;
    const FSEvent event(entry, *this);
    QueueJob(15, std::make_unique<CheckFileForFullIndexingJob>(this, event, FSEventPostOptions()), QueueJobParams());
}

void SyncFilesController::IndexFilesWithoutHash() {
    if (!tree || !fc_torrents::KeyGrantsWrite(shareContext.get())) return;
    for (SyncFileEntry::PostOrderIterator it(&tree->Root()); it != SyncFileEntry::end(); ++it) {
        SyncFileEntry* entry = *it;
        if (entry->GetType() == FT_FILE && entry->HasNoHash() && entry->ExistsOnDisk(true)) ForceFullIndexing(entry);
    }
}

void SyncFilesController::SavePartialMetadata(const SyncFileEntry& entry, const ByteVector& data) {
    if (SyncDb* folderDb = database.Get()) folderDb->SetPartialMeta(entry.GetPathHash(), entry.GetSignature(), data);
}

void SyncFilesController::CountMissingFiles(uint32_t& count, uint64_t& bytes) const {
    count = 0;
    bytes = 0;
    if (!tree) return;
    for (SyncFileEntry::PostOrderIterator it(&tree->Root()); it != SyncFileEntry::end(); ++it) {
        const SyncFileEntry* entry = *it;
        if (entry->GetType() != FT_FILE || !entry->IsCreated(false) || entry->ExistsOnDisk(false)) continue;
        ++count;
        bytes += entry->GetSize();
    }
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
