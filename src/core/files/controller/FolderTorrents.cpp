// Whether a file may have a torrent object (to download or to seed it), whether
// a peer may be connected to one, and what happens when a torrent's metadata
// could not be read. The torrent engine asks; the registry of the core's
// torrent controller is the only record of loaded torrents.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/files/controller/FolderTorrents.h"
#include "core/files/controller/FolderJobQueue.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/controller/SyncFilesControllerTasks.h"
#include "core/files/folder/BaseEntryJob.h"
#include "core/files/folder/FSEvent.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/folder/JobInfoTree.h"
#include "core/files/folder/SyncMutexFile.h"
#include "core/files/scan/CalcMetadataJob.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "core/peers/SyncPeer.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/ClusterRole.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettingsRegistry.h"
#include "torrent/CoreTorrentRegistry.h"
#include "torrent/TorrentLoginRequisites.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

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

// A torrent object of kind accepts a peer asking with kind asked.
bool KindAccepts(int32_t kind, int32_t asked) {
    return kind == asked || (kind == kDirectKindV3 && asked == kDirectKindV2);
}

// Ends, on a pool worker, the upload a download left kept under a path.
// The path carries JobInfoTree::kEndingUpload from construction until the
// end's completion, so that no download of it begins an upload meanwhile.
// Queued untracked: a store that holds the abort holds no other job of the
// folder behind it.
class KeptUploadEndJob final : public BaseEntryJob {
public:
    KeptUploadEndJob(SyncFilesController& fc, std::shared_ptr<FSBridgeImplBase> bridge, std::string diskPath,
                     JobInfoTree::Path treePath)
        : BaseEntryJob(&fc),
          bridge_(std::move(bridge)),
          diskPath_(std::move(diskPath)),
          treePath_(std::move(treePath)),
          folderName_(fc.LogName()),
          marked_(fc.JobQueue().InfoTree().Add(treePath_, JobInfoTree::kEndingUpload)) {}
    ~KeptUploadEndJob() override {
        // A job dropped before its completion (a folder stopping).
        if (!marked_) return;
        ReleaseOnCoreThread([path = std::move(treePath_)](SyncFilesController& fc) {
            fc.JobQueue().InfoTree().Remove(path, JobInfoTree::kEndingUpload);
        });
    }
    // False when an end of the path is pending already: it ends what is
    // kept, and no upload began since.
    bool IsMarked() const { return marked_; }

    using BaseEntryJob::Complete;
    using BaseEntryJob::Perform;
    const char* GetName() override { return "EndKeptUploadJob"; }
    FCPriority GetPriority() const override { return FCPriority::Low; }
    // The abort is a network request, not disk work: on a disk pool a slow
    // store would hold the folder's writes and database saves behind it.
    EntryJobState GetNextState(SyncFilesController* /*fc*/) override { return EntryJobState::Perform; }
    bool Perform(SyncFilesController* /*fc*/) override {
        FolderTorrents::EndKeptUpload(*bridge_, diskPath_, folderName_);
        return true;
    }
    bool Complete(SyncFilesController* fc) override {
        if (marked_) fc->JobQueue().InfoTree().Remove(treePath_, JobInfoTree::kEndingUpload);
        marked_ = false;
        // A download of the path refused to load meanwhile: nothing else
        // may offer it again (the peers may have nothing new to say).
        SyncFileEntry* entry = fc->FindEntry(treePath_);
        FilesControllerListener* listener = fc->GetListener();
        if (entry == nullptr || listener == nullptr) return true;
        for (const std::shared_ptr<SyncPeer>& peer : listener->GetPeers())
            if (peer && peer->IsOnline()) peer->OfferEntry(entry);
        return true;
    }

private:
    std::shared_ptr<FSBridgeImplBase> bridge_;
    std::string diskPath_;
    JobInfoTree::Path treePath_;
    ByteVector folderName_;
    bool marked_;
};

}  // namespace fc_torrents

SYNC_ERROR FolderTorrents::CheckCanLoad(SyncFileEntry& entry, const Torrent* existing) {
    if (fc_.IsStopping() || fc_.strategyChanges.GetPending() != 0) return SE_TORRENT_INIT_ERROR;
    if (fc_.mutexFile && fc_.mutexFile->GetState() != 0) return SE_TORRENT_INIT_ERROR;
    if (fc_.shareContext && fc_.shareContext->clusterRole == ClusterRole::kFollower) return SE_TORRENT_INIT_ERROR;

    // The folder's name and the path are made for a line only: most loads pass.
    auto skip = [&](const char* why, SYNC_ERROR code) {
        const ByteVector name = fc_.LogName();
        const auto text = entry.GetFullPathFmt();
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
    if (IsBeingPlaced(entry)) return skip("its download is being put in place", SE_TORRENT_INIT_ERROR);
    if (IsEndingKeptUpload(entry)) return skip("the upload kept for it is being ended", SE_TORRENT_INIT_ERROR);
    const bool onDisk = entry.ExistsOnDisk(true);
    if (onDisk && IsWaitingFullIndexFromRemote(entry))
        return skip("file is waiting full index from remote", SE_TORRENT_FILE_CANT_SEED);
    // A loaded torrent already holds its room and its upload slot.
    if (existing != nullptr) return 0;

    const CoreTorrentRegistry* torrents = CoreTorrentRegistry::Core();
    if (!onDisk) {
        const uint64_t tfUnwritten = torrents != nullptr ? torrents->GetUnwrittenBytes(fc_.deviceId) : 0;
        const uint64_t feUnwritten = fc_.shareContext ? entry.GetRemainingDownloadSize(*fc_.shareContext) : 0;
        const bool room = fc_.strategy ? fc_.strategy->HasAvailableDiskSpace(tfUnwritten + feUnwritten)
                                       : fc_.HasAvailableDiskSpace(tfUnwritten + feUnwritten);
        if (room) return 0;
        const std::string why =
            StrFormat("no disk space, tf_unwritten = %Lu, fe_unwritten = %Lu", tfUnwritten, feUnwritten);
        skip(why.c_str(), SE_TORRENT_INIT_ERROR);
        fc_.GetListener()->SetWaitingEntry(&entry, feUnwritten);
        return SE_TORRENT_INIT_ERROR;
    }
    const uint32_t uploads = torrents != nullptr ? torrents->GetActiveUploads() : 0;
    const uint32_t limit = fc_torrents::MaxActiveUploads();
    if (uploads >= limit) {
        const std::string why = StrFormat("max number of uploads reached (%d/%d)", static_cast<int>(uploads),
                                          static_cast<int>(limit));
        return skip(why.c_str(), SE_TORRENT_INIT_ERROR);
    }
    return 0;
}

FolderTorrents::TorrentLoad FolderTorrents::Load(SyncFileEntry& entry, int32_t kind) {
    if (const SYNC_ERROR code = CheckCanLoad(entry, nullptr); code != 0) return {nullptr, code};
    // This agent's own version to download: it lost the bytes before it
    // hashed them (to the archive, for a peer's version that an older agent
    // took in before this version came back), and no peer serves them. The
    // download would wait for good, and every peer with it. Only a writable
    // folder's check sends what the disk holds instead: a read-only one
    // keeps it back, and would take the version as held. A version this
    // agent made by a rename is served by the holders of the one renamed,
    // and a placeholder volume's file is not on disk until it is read.
    const bool renamedHere = entry.GetRenameInfo() != std::pair<uint64_t, uint64_t>{0, 0};
    if (!entry.ExistsOnDisk(true) && fc_torrents::KeyGrantsWrite(fc_.shareContext.get()) && !renamedHere &&
        !fc_.IsFuseFolder() && IsOwnUnhashedVersion(entry)) {
        GiveUpUnserved(entry);
        return {nullptr, SE_TORRENT_FILE_NOT_FOUND};
    }
    const bool hashExpected = !entry.HasNoHash() || fc_.IsHashRequired(entry);
    CoreTorrentRegistry* torrents = CoreTorrentRegistry::Core();
    // The registry builds the object of the kind's class, gives it the
    // folder's share id, starts and registers it.
    Torrent* torrent = torrents != nullptr ? torrents->CreateTorrent(fc_, entry, kind, hashExpected) : nullptr;
    if (torrent == nullptr) return {nullptr, SE_TORRENT_INIT_ERROR};
    if (!entry.ExistsOnDisk(true)) entry.SetFlag(SyncFileEntry::triedToDownload, true);
    return {torrent, 0};
}
FolderTorrents::TorrentLoad FolderTorrents::GetForPath(const std::string& relativePath,
                                                       const TorrentLoginRequisites& requisites, int32_t kind,
                                                       uint32_t peerVersion) {
    // A peer names the file by its path in the tree, never by a name on disk
    // (a decomposed name on disk would hide the file from its own tree path).
    SyncFileEntry* entry = TorrentFolder::IsPeerPathSafe(relativePath)
                               ? fc_.FindEntry(PathVectorT<std::string>(relativePath, fc_.GetDelimiter()))
                               : nullptr;
    if (entry == nullptr) return {nullptr, SE_TORRENT_FILE_NOT_FOUND};
    return GetForEntry(*entry, requisites, kind, peerVersion);
}

FolderTorrents::TorrentLoad FolderTorrents::GetForEntry(SyncFileEntry& entry, const TorrentLoginRequisites& requisites,
                                                        int32_t kind, uint32_t peerVersion) {
    const ByteVector name = fc_.LogName();
    const auto text = entry.GetFullPathFmt();
    const std::string fullPath = entry.GetFullPath();
    const fc_torrents::LoadedTorrent loaded = fc_torrents::FindLoadedTorrent(CoreTorrentRegistry::Core(), entry);
    if (!loaded.usable) {
        LogPrintMasked(LOG_FILES, "FC[%R]: won't connect peer to torrent %O, this path is used by another share", &name,
                       text.get());
        return {nullptr, SE_TORRENT_INIT_ERROR};
    }
    Torrent* found = loaded.torrent;
    if (const SYNC_ERROR code = CheckCanLoad(entry, found); code != 0) return {nullptr, code};

    // An old peer cannot take a file without a hash: it is indexed first.
    if (peerVersion <= kOldPeerVersionMax && entry.HasNoHash() && fc_.IsLazyIndexing()) {
        if (found == nullptr) ForceFullIndexing(&entry);
        return {nullptr, SE_TORRENT_INIT_ERROR};
    }
    const ShareContext& ctx = *fc_.shareContext;
    auto refuse = [&](const char* why, SYNC_ERROR code) {
        LogPrintMasked(LOG_FILES, "FC[%R]: won't load torrent for file \"%s\", %s", &name, fullPath.c_str(), why);
        return TorrentLoad{nullptr, code};
    };
    if (!requisites.Matches(entry, peerVersion, ctx))
        return refuse("wrong login requisites", SE_TORRENT_FILE_NOT_FOUND);
    const bool onDisk = entry.ExistsOnDisk(true);
    if (!onDisk && !fc_torrents::SettingOn(fc_.settings, tsid::seed_partially_completed_files, true))
        return refuse("can't seed incomplete files", SE_TORRENT_FILE_NOT_FOUND);
    if (entry.HasFlag(SyncFileEntry::modificationIgnored)) return refuse("ignored modified", SE_TORRENT_FILE_NOT_FOUND);
    if (!onDisk && !fc_.continuousTransfer && fc_torrents::KeyGrantsWrite(&ctx))
        return refuse("file does not exist locally (nc source)", SE_TORRENT_INIT_ERROR);
    if (kind < Torrent::kPieceExchangeKind && !onDisk) {
        LogPrintMasked(LOG_FILES, "FC[%R]: won't load direct torrent for file \"%s\", does not exist locally", &name,
                       fullPath.c_str());
        return {nullptr, SE_TORRENT_INIT_ERROR};
    }
    if (found == nullptr) {
        LogPrintMasked(LOG_FILES, "FC[%R]: load torrent request, will try to load torrent for file %O", &name,
                       text.get());
        return Load(entry, kind);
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
    if (!fc_torrents::KindAccepts(found->GetKind(), kind)) {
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

bool FolderTorrents::OnMetadataLoaded(Torrent* torrent, SyncFileEntry* entry, bool present, bool parsed) {
    if (entry == nullptr) return false;
    if (present && parsed) return true;
    const ByteVector name = fc_.LogName();
    const auto text = entry->GetFullPathFmt();
    const bool onDisk = entry->ExistsOnDisk(true);
    if (present) {
        if (onDisk) {
            LogPrintMasked(LOG_FILES,
                           "FC[%R]: LoadTorrent: failed to load torrent for file %O, looks like meta is broken, will "
                           "rescan file",
                           &name, text.get());
            fc_.QueueJob(15, std::make_unique<CalcMetadataJob>(&fc_, entry), QueueJobParams());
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
    if (fc_.IsLazyIndexing() && (peersReady || entry->HasNoHash())) return true;
    const uint64_t pieces = entry->GetHavePieces();
    if (fc_.jobQueue.InfoTree().Has(entry->GetPathVector(), JobInfoTree::kMetadata)) {
        LogPrintMasked(LOG_FILES, "FC[%R]: LoadTorrent: wrong number of pieces %Lu for file %O without metadata", &name,
                       pieces, text.get());
        return false;
    }
    LogPrintMasked(LOG_FILES,
                   "FC[%R]: LoadTorrent: wrong number of pieces %Lu for file %O without metadata, will be calculated",
                   &name, pieces, text.get());
    fc_.QueueJob(15, std::make_unique<CalcMetadataJob>(&fc_, entry), QueueJobParams());
    return false;
}
bool FolderTorrents::IsWaitingFullIndexFromRemote(const SyncFileEntry& entry) const {
    return fc_.IsHashRequired(entry) && fc_.shareContext && !entry.IsOwnerKnown(*fc_.shareContext);
}

bool FolderTorrents::IsOwnUnhashedVersion(const SyncFileEntry& entry) const {
    return fc_.IsHashRequired(entry) && fc_.shareContext && entry.CheckOwner(*fc_.shareContext) && entry.HasNoOwner();
}

void FolderTorrents::GiveUpUnserved(SyncFileEntry& entry) {
    const ByteVector name = fc_.LogName();
    const auto text = entry.GetFullPathFmt();
    LogPrintMasked(LOG_FILES,
                   "FC[%R]: won't load torrent for file %O - this agent's version that it never hashed and no longer "
                   "holds, given up for what the disk holds",
                   &name, text.get());
    const ShareContext& ctx = *fc_.shareContext;
    // Recorded as on disk here, the version differs from the file at the
    // path (or its absence): the check takes that for this side's change,
    // newer, also after a kill before it ran.
    fc_.SetEntryExists(&entry, true, 0);
    entry.SetPVInfo(PVInfo(entry, ctx, true, false), ctx);
    entry.SetModified(true, false);
    fc_.SaveFilesNow();
    fc_.Watch().PostFSEvent(FSEvent(&entry, fc_), FSEventPostOptions());
}

bool FolderTorrents::IsBeingPlaced(const SyncFileEntry& entry) const {
    return fc_.jobQueue.InfoTree().Has(entry.GetPathVector(), JobInfoTree::kPlacing);
}

void FolderTorrents::AbandonDownloads(const SyncFileEntry& entry, const char* reason) {
    const std::shared_ptr<FSBridgeImplBase> bridge = fc_.GetFSBridge();
    if (!entry.IsFileWithContent() || !bridge || !bridge->IsCloud() || !bridge->NoPartialFiles()) return;
    if (CoreTorrentRegistry* torrents = CoreTorrentRegistry::Core()) {
        const std::vector<Torrent*> found = torrents->FindTorrentsByPath(entry.GetFullPath());
        for (Torrent* torrent : found) torrent->Abandon(reason);
        if (!found.empty()) return;
    }
    // Unloaded and gone, a download left its upload kept under the path.
    QueueKeptUploadEnd(fc_.GetEntryDiskPath(entry), entry.GetPathVector());
}

bool FolderTorrents::QueueKeptUploadEnd(const std::string& diskPath, const JobInfoTree::Path& treePath) {
    const std::shared_ptr<FSBridgeImplBase> bridge = fc_.GetFSBridge();
    if (!bridge) return false;
    auto job = std::make_unique<fc_torrents::KeptUploadEndJob>(fc_, bridge, diskPath, treePath);
    if (!job->IsMarked()) return false;
    QueueJobParams params;
    params.untracked = true;
    fc_.QueueDefaultJob(std::move(job), params);
    return true;
}

bool FolderTorrents::IsEndingKeptUpload(const SyncFileEntry& entry) const {
    return fc_.jobQueue.InfoTree().Has(entry.GetPathVector(), JobInfoTree::kEndingUpload);
}

void FolderTorrents::EndKeptUpload(const FSBridgeImplBase& bridge, const std::string& path,
                                   const ByteVector& folderName) {
    const std::shared_ptr<SyncHandle> handle = bridge.OpenHandle(path, FT_FILE);
    ErrorInfo error;
    // None kept answers ENOENT, as does a container, which only forgets it.
    if (!handle || handle->AbortUpload(nullptr, &error) || error.IsNoSuchFile()) return;
    LogPrintMasked(LOG_FILES, "FC[%R]: unable to end the upload kept for \"%s\", error: %O", &folderName,
                   path.c_str(), &error);
}

void FolderTorrents::ForceFullIndexing(SyncFileEntry* entry) {
    if (entry == nullptr || entry->GetType() != FT_FILE || !entry->HasNoHash() ||
        entry->HasFlag(SyncFileEntry::forceUpdate) || !fc_torrents::KeyGrantsWrite(fc_.shareContext.get()))
        return;
    const ByteVector name = fc_.LogName();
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
    if (fc_.GetQueueCounter(static_cast<int32_t>(FCPriority::Idle)) < fc_.jobQueue.GetMaxRunningJobs()) {
        fc_.QueueCheckFileForFullIndexing(entry);
        return;
    }
    if (fc_.tasks && fc_.tasks->forceFullIndexing)
        fc_.tasks->forceFullIndexing->Schedule("ForceFullIndexing - queue full");
}

void FolderTorrents::IndexFilesWithoutHash() {
    if (!fc_.tree || !fc_torrents::KeyGrantsWrite(fc_.shareContext.get())) return;
    for (SyncFileEntry::PostOrderIterator it(&fc_.tree->Root()); it != SyncFileEntry::end(); ++it) {
        SyncFileEntry* entry = *it;
        if (entry->GetType() == FT_FILE && entry->HasNoHash() && entry->ExistsOnDisk(true)) ForceFullIndexing(entry);
    }
}
void FolderTorrents::CountMissingFiles(uint32_t& count, uint64_t& bytes) const {
    count = 0;
    bytes = 0;
    if (!fc_.tree) return;
    for (SyncFileEntry::PostOrderIterator it(&fc_.tree->Root()); it != SyncFileEntry::end(); ++it) {
        const SyncFileEntry* entry = *it;
        if (entry->GetType() != FT_FILE || !entry->IsCreated(false) || entry->ExistsOnDisk(false)) continue;
        ++count;
        bytes += entry->GetSize();
    }
}
