// The folder and job status commands: the status record of one folder or
// job, the folder list, the job list and one folder's entries. Every handler
// holds the core lock for its whole run, so a reply is one snapshot of the
// core; parameter checks that need no core come before the lock.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/status/FolderState.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncPeer.h"
#include "core/services/SystemResources.h"
#include "core/files/folder/TransferSize.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/FileEntryArray.h"
#include "gui/webui/BaseJSApi.h"
#include "torrent/BaseTorrent.h"
#include "torrent/TorrentController.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/SyncFolder.h"
#include "core/transfer/TransferJob.h"
#include "util/string/NumberParse.h"

namespace {

// Torrent states the folder list counts as queued work.
constexpr int32_t kQueuedDownloadState = 6;
constexpr int32_t kQueuedUploadState = 9;
// Peer errors above this are connection details, not worth a line in the UI.
constexpr SYNC_ERROR kLastShownPeerError = kSyncErrorBase + 300;
// "synclevel": deletions are synchronised too, or only additions and changes.
constexpr int kSyncLevelFull = 2;
// Also reported for a selective-sync folder whose "sync_deletions" is on; StatusFolderListing
// tests both.
constexpr int kSyncLevelNoDeletions = 1;
// "available_space" for a folder whose drive the resources monitor lists not.
constexpr int64_t kUnknownSpace = -1;

// Scoped per thread: the core thread runs one web UI call at a time, and a
// desktop call runs on its caller's own thread.
thread_local const ScopedJsApiCaller* g_jsApiCaller = nullptr;

// Passes the byte count along, so the text need not end at a NUL, and an empty text still puts its
// key into the reply.
void StatusText(BencodedDict& out, const char* key, const std::string& text) {
    out.InsertString(key, text.data(), static_cast<int64_t>(text.size()));
}

// Ids go out as decimal text because the integer writers take signed values: 18446744073709551615
// would come out as -1. ApiGetFilesList parses the same kind of text back from "folderid".
void StatusId(BencodedDict& out, const char* key, uint64_t id) {
    StatusText(out, key, std::to_string(id));
}

// An absent key and a value of another type both read as empty text, so a "folderid" sent as an
// integer counts as not given. The result refers into the request or to the static empty string;
// use it no longer than the request lives.
const std::string& StatusParam(const BencodedDict& request, const char* key) {
    static const std::string empty;
    const BencEntity* value = request.Get(key);
    return value != nullptr && value->GetType() == BENC_STRING ? value->GetString() : empty;
}

// The zero defaults are also the answer for a transfer without a files controller and for a
// missing core.
struct StatusQueueCounts {
    int32_t downloads = 0;
    int32_t uploads = 0;
};

// The torrent registry keeps a count per share, so a folder without
// torrents costs one lookup; only a folder with some walks them.
StatusQueueCounts StatusQueuedTorrents(const SyncManager& core, const ByteVector& shareId) {
    StatusQueueCounts counts;
    const TorrentController& torrents = core.GetTorrentController();
    // An empty share id names no share. Without this test it would match torrents whose own share
    // id is empty too.
    if (shareId.empty() || !torrents.HasTorrentsOfShare(shareId)) return counts;
    for (Torrent* torrent : torrents.GetLoadedTorrents()) {
        // static_cast checks nothing at run time: this relies on the controller's list holding
        // BaseTorrentFile objects.
        const auto* file = static_cast<const BaseTorrentFile*>(torrent);
        if (!(file->GetShareId() == shareId)) continue;
        // A torrent has one state at a time, so it adds to at most one of the counts; one in a
        // different state adds to neither.
        if (file->GetState() == kQueuedDownloadState) ++counts.downloads;
        else if (file->GetState() == kQueuedUploadState) ++counts.uploads;
    }
    return counts;
}

// A peer is listed while online or while the folder still knows it.
bool StatusListsPeer(const BaseTransfer& transfer, const SyncPeer& peer) {
    // An offline peer the folder no longer knows drops out of the record, and its sync times drop
    // out of the totals with it.
    return peer.IsOnline() || transfer.IsKnownPeer(peer.GetPeerID());
}

// Writes one entry of "peers". "lastseentime", "error" and "error_str" are left out when they
// don't apply, so a reader has to cope with their absence; the other keys are written for online
// and offline peers alike.
void StatusPeer(const SyncPeer& peer, BencodedDict& out) {
    const bool online = peer.IsOnline();
    // An offline peer has no connection to judge and reports true. False therefore means one
    // thing: online, but not directly connected.
    out.InsertBool("direct", !online || peer.HasDirectConnection());
    StatusText(out, "name", peer.GetAddressString());
    out.InsertBool("isonline", online);
    const SyncPeer::SyncStats& stats = peer.GetSyncStats();
    out.InsertInt64("updiff", static_cast<int64_t>(peer.GetBytesToUpload()));
    out.InsertInt64("downdiff", static_cast<int64_t>(peer.GetBytesToDownload()));
    out.InsertInt64("upfiles", static_cast<int64_t>(stats.upFiles));
    out.InsertInt64("downfiles", static_cast<int64_t>(stats.downFiles));
    out.InsertInt64("has_files", static_cast<int64_t>(stats.syncedFiles));
    out.InsertInt64("has_files_size", static_cast<int64_t>(stats.syncedBytes));
    StatusText(out, "id", peer.GetPeerID().ToString());
    StatusText(out, "userid", peer.GetUserIdText());
    out.InsertInt64("lastsynctime", peer.GetLastSyncCompleted());
    // Left out for an online peer, which is being seen right now.
    if (!online) out.InsertInt64("lastseentime", peer.GetLastSeen());
    out.InsertInt64("lastsenttime", peer.GetLastDataSent());
    out.InsertInt64("lastreceivedtime", peer.GetLastDataReceived());
    const SYNC_ERROR error = peer.GetLastErrorCode();
    // Code 0 is no error, and the upper bound is inclusive: kSyncErrorBase + 300 is still shown,
    // while kSyncErrorBase + 301 leaves both keys out and the peer looks free of errors.
    if (error != 0 && error <= kLastShownPeerError) {
        out.InsertInt64("error", error);
        StatusText(out, "error_str", peer.GetLastErrorText());
    }
}

// A null size writes zeros rather than dropping the keys, so the size keys are in the record even
// when the transfer has no TransferSize.
void StatusSize(BencodedDict& out, const char* filesKey, const char* sizeKey, const TransferSize::SizeAndFiles* size) {
    out.InsertInt64(filesKey, size != nullptr ? static_cast<int64_t>(size->GetFiles()) : 0);
    out.InsertInt64(sizeKey, size != nullptr ? static_cast<int64_t>(size->GetSize()) : 0);
}

// Finds the folder's drive by device id in the list the resources monitor holds, not by path. A
// missing monitor gives the same -1 as a drive that is not in the list, so 0 from here means a
// drive that is really full.
int64_t StatusFreeSpace(const SyncManager& core, const SyncFilesController& fc) {
    const SystemResources* resources = core.GetSystemResources();
    if (resources == nullptr) return kUnknownSpace;
    const uint64_t drive = static_cast<uint64_t>(fc.GetDriveId());
    for (const DiskInfo& info : resources->GetDrives())
        if (info.GetImpl() != nullptr && info->deviceId == drive) return static_cast<int64_t>(info->freeSpace);
    return kUnknownSpace;
}

// The folder list's keys after the status record.
void StatusFolderListing(const SyncManager& core, BaseTransfer& transfer, BencodedDict& out) {
    // The same value FillFolderStatus wrote as "id"; the folder list carries it under both keys.
    StatusId(out, "folderid", transfer.GetKey());
    out.InsertBool("is_local", transfer.IsLocalSync());
    SyncFolder* folder = transfer.AsSyncFolder();
    // A folder with FUSE in use shows its virtual folder as "path" in place of the transfer's own
    // path.
    const bool onVolume = folder != nullptr && folder->IsFuseInUse();
    StatusText(out, "path", onVolume ? folder->GetVirtualFolder() : transfer.GetPath());
    StatusText(out, "name", transfer.GetDisplayName());
    // A transfer that is no SyncFolder gets 0 here and an empty "archive" below, so the keys don't
    // depend on the kind of transfer.
    out.InsertInt64("last_modified", folder != nullptr ? folder->GetLastModified() : 0);
    StatusText(out, "archive", folder != nullptr ? folder->GetArchivePath() : std::string());
    const std::pair<uint64_t, uint32_t> archive = transfer.GetArchiveTotalSize();
    // The pair holds the size first and the file count second, the reverse of the order in which
    // the keys are written.
    out.InsertInt64("archive_files", archive.second);
    out.InsertInt64("archive_size", static_cast<int64_t>(archive.first));
    const std::shared_ptr<TransferSettings> settings = transfer.GetSettings();
    const bool syncDeletions = settings != nullptr && settings->Get<bool>(tsid::sync_deletions);
    // Full needs both: deletions switched on and no selective sync. A selective folder with the
    // setting on reports "synclevel" 1 next to "sync_deletions" 1. Missing settings count as off.
    out.InsertInt("synclevel", !transfer.IsSelectiveSync() && syncDeletions ? kSyncLevelFull : kSyncLevelNoDeletions);
    out.InsertInt("sync_deletions", syncDeletions ? 1 : 0);
    const std::shared_ptr<SyncFilesController> fc = transfer.GetFilesController();
    // Three answers are possible: the free bytes, -1 when the folder's drive is not listed, and 0
    // when there is no files controller to name a drive.
    out.InsertInt64("available_space", fc != nullptr ? StatusFreeSpace(core, *fc) : 0);
}

// Service folders and folders waiting for deletion are not the user's; the
// transfer's own hidden flag covers only the latter.
bool StatusHiddenFromUser(BaseTransfer& transfer) {
    if (transfer.IsHidden() || transfer.IsPendingDeletion()) return true;
    // A transfer that is no SyncFolder cannot be a service folder, so it stays visible once the
    // test above has passed it.
    const SyncFolder* folder = transfer.AsSyncFolder();
    return folder != nullptr && folder->IsServiceFolder();
}

// The first script window a job has.
std::optional<ScriptWindow> StatusScriptWindow(const TransferJob& job) {
    // Slots 0 to 3 are tried in order, so with windows in slots 1 and 3 the one in slot 1 is
    // returned.
    for (int index = 0; index < 4; ++index) {
        const ScriptWindow window = job.GetScriptWindow(index);
        if (TransferJob::HasWindow(window)) return window;
    }
    // An empty optional makes the job list leave "script_execution_window" out, instead of sending
    // a window with start 0 and duration 0.
    return std::nullopt;
}

}  // namespace

// ---- Caller description

ScopedJsApiCaller::ScopedJsApiCaller(bool secretsAllowed) : previous_(g_jsApiCaller), secretsAllowed_(secretsAllowed) {
    // previous_ was saved in the initialiser list, before this assignment overwrites the pointer.
    // That is what lets scopes nest: a call made inside another call brings its own rule and hands
    // the outer one back.
    g_jsApiCaller = this;
}

// Restoring works only if scopes end in reverse order and on the thread that opened them, because
// the pointer is thread_local. Local variables meet both conditions; a scope kept on the heap or
// handed to another thread would not.
ScopedJsApiCaller::~ScopedJsApiCaller() { g_jsApiCaller = previous_; }

// Without a scope on this thread secrets are allowed, so a route whose caller may not see them has
// to open a scope with false before the handler runs. The innermost scope alone decides: true
// inside false allows them.
bool ScopedJsApiCaller::SecretsAllowed() { return g_jsApiCaller == nullptr || g_jsApiCaller->secretsAllowed_; }

// ---- The status record

void BaseJSApi::FillFolderStatus(BaseTransfer& transfer, BencodedDict& out) {
    // May be null. Most of the record comes from the transfer itself; the queue counts are the one
    // part that needs the core, and they test for it.
    SyncManager* core = SyncManager::syncManager;
    StatusId(out, "id", transfer.GetKey());
    const std::shared_ptr<FolderKey> key = transfer.GetFolderKey();
    // A key can exist without a secret, so the two are tested apart: "share_id" needs just the
    // key, while "has_key" speaks of the secret.
    const std::shared_ptr<SyncSecret> secret = key != nullptr ? key->secret : nullptr;
    if (secret != nullptr) {
        if (ScopedJsApiCaller::SecretsAllowed())
            StatusText(out, "secret", secret->GetFullString().GetUnprotected());
        // The kind is sent even when the secret's text is withheld, so a page without secrets can
        // still tell a read-write folder from a read-only one.
        out.InsertInt("secrettype", secret->GetSecretType());
        if (secret->GetSecretType() == SyncSecret::kReadWrite && ScopedJsApiCaller::SecretsAllowed())
            StatusText(out, "readonlysecret", secret->GetReadOnlyFullStringPlain());
    }
    // Written whatever the caller may see, and as empty text when the transfer has no key.
    StatusText(out, "share_id", key != nullptr ? key->GetIdHex() : std::string());
    // Read once, so that "status" and the choice of speeds below rest on the same state.
    const int status = transfer.GetState();
    out.InsertInt("status", status);
    // Owning a folder here means holding its writable secret.
    out.InsertBool("is_owner", secret != nullptr && secret->IsReadWrite());
    out.InsertBool("is_disconnectable", transfer.IsDisconnectable());
    const FolderState* state = transfer.GetFolderState();
    out.InsertInt64("error", state != nullptr ? state->GetErrorInfo().code : 0);
    const std::shared_ptr<SyncFilesController> fc = transfer.GetFilesController();
    out.InsertBool("indexing", transfer.IsIndexing());
    out.InsertBool("rescanning", fc != nullptr && fc->IsPeriodicScanRunning());
    out.InsertBool("has_key", secret != nullptr);
    const TransferStats stats = transfer.GetStats();
    const bool idle = status == BaseTransfer::kStateInSync;
    // An in-sync folder shows no download speed, and an upload speed only while upChanged is set.
    // With netUpRate 5000, "up_speed" is 0 when upChanged is false and 5000 when it is true;
    // outside the in-sync state both rates pass through unchanged.
    out.InsertInt64("up_speed", idle && !stats.upChanged ? 0 : stats.netUpRate);
    out.InsertInt64("down_speed", idle ? 0 : stats.netDownRate);
    out.InsertInt64("down_status", transfer.GetDownloadProgress());
    out.InsertInt64("up_status", transfer.GetCompletionPercent());
    out.InsertInt64("down_eta", stats.downloadEta);
    out.InsertInt64("up_eta", stats.uploadEta);
    out.InsertBool("paused", state != nullptr && state->IsPaused(FolderState::kAnySource));
    out.InsertBool("stopped", state != nullptr && state->IsStopped(FolderState::kAnySource));
    // Without a files controller "loading", "remoteindexing" and "locked_files" are absent, not
    // false or 0. "rescanning" above is written in either case.
    if (fc != nullptr) {
        out.InsertBool("loading", !fc->IsReady());
        out.InsertBool("remoteindexing", fc->GetPendingRemoteBatchCount() != 0 || fc->IsMerging());
        FolderState* mutableState = transfer.GetFolderState();
        out.InsertInt64("locked_files", mutableState != nullptr ? mutableState->LockedFileCount() : 0);
    }
    out.InsertInt64("date_added", transfer.GetStartTime());
    // May be null; the StatusSize calls below then write zeros for each pair.
    const TransferSize* size = transfer.GetTransferSizeOrNull();
    StatusSize(out, "tree_files", "tree_size", size != nullptr ? &size->GetTreeSize() : nullptr);
    StatusSize(out, "files", "size", size != nullptr ? &size->GetTotalFolderSize() : nullptr);
    StatusSize(out, "local_files", "local_size", size != nullptr ? &size->GetPayloadSizeOnDisk() : nullptr);
    StatusSize(out, "ondisk_files", "ondisk_size", size != nullptr ? &size->GetCurrentSizeOnDisk() : nullptr);
    StatusSize(out, "selected_files", "selected_size", size != nullptr ? &size->GetSelectedSizeOnPeer() : nullptr);
    const StatusQueueCounts queued =
        fc != nullptr && core != nullptr ? StatusQueuedTorrents(*core, transfer.GetFolderIdentifier()) : StatusQueueCounts{};
    out.InsertInt("queue_download_files", queued.downloads);
    out.InsertInt("queue_upload_files", queued.uploads);
    // The same test as "is_owner" above. Change both together, or the record contradicts itself.
    out.InsertBool("iswritable", secret != nullptr && secret->IsReadWrite());
    // Present only when true; an active transfer has no such key.
    if (!transfer.IsActive()) out.InsertBool("disabled", true);
    // Both lists are created before the state is looked up, so a transfer without a state still
    // replies with two empty lists.
    BencodedList& errors = out.InsertList("errors");
    BencodedList& warnings = out.InsertList("warnings");
    if (FolderState* mutableState = transfer.GetFolderState()) {
        mutableState->GetErrors(errors);
        // The arguments are all, full and maxSize, as ApiGetWarnings passes them. The record asks
        // with both flags off, whereas ApiGetWarnings has them on unless the request says
        // otherwise.
        mutableState->GetWarnings(warnings, false, false, 0);
    }
    BencodedList& peers = out.InsertList("peers");
    int32_t online = 0;
    int64_t lastSync = 0;
    int64_t firstSync = 0;
    // One pass writes the peers and gathers the totals, so the count and the two times cover
    // exactly the peers in the list.
    for (const std::shared_ptr<SyncPeer>& peer : transfer.GetPeers()) {
        if (peer == nullptr || !StatusListsPeer(transfer, *peer)) continue;
        StatusPeer(*peer, peers.AppendDict());
        if (peer->IsOnline()) ++online;
        const int64_t synced = peer->GetLastSyncCompleted();
        if (synced > lastSync) lastSync = synced;
        // A time of 0 means no completed sync and must not win the minimum. Times 0, 500, 300 give
        // lastSync 500, and firstSync goes 500, then 300. If no listed peer has synced, both stay
        // 0.
        if (synced != 0 && (firstSync == 0 || synced < firstSync)) firstSync = synced;
    }
    out.InsertInt("onlinepeerscount", online);
    out.InsertInt64("totallastsynccompleted", lastSync);
    out.InsertInt64("firstsynccompleted", firstSync);
    BencodedList& priority = out.InsertList("priority_peers");
    for (const BaseTransfer::PeerListEntry& entry : transfer.GetPriorityPeers()) {
        const std::string text = BaseTransfer::PeerOrClusterIdToText(entry);
        priority.AppendString(text.data(), text.size());
    }
}

// ---- Commands

uint32_t BaseJSApi::ApiListSyncFolders(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
    CoreLockGuard lock;
    // Asked after the lock is held, so a handler that had to wait notices a shutdown that began
    // meanwhile. A non-zero result is returned as it is.
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    BencodedList& folders = reply.InsertList("folders");
    SyncManager* core = SyncManager::syncManager;
    // The list is already in the reply, so a page that asks before the core has started gets kOk
    // with no folders instead of an error.
    if (core == nullptr || !SyncManager::IsStarted()) return kOk;
    for (BaseTransfer* folder : core->GetFolders()) {
        if (folder == nullptr || StatusHiddenFromUser(*folder)) continue;
        BencodedDict& out = folders.AppendDict();
        FillFolderStatus(*folder, out);
        // Follows the shared record because just the folder list needs these keys; the job list
        // writes its own "name" and "path".
        StatusFolderListing(*core, *folder, out);
    }
    return kOk;
}

uint32_t BaseJSApi::ApiListSyncJobs(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    // Jobs are nested as "value" and then "jobs", unlike "folders", which stands at the top of its
    // reply.
    BencodedList& jobs = reply.InsertDict("value").InsertList("jobs");
    SyncManager* core = SyncManager::syncManager;
    if (core == nullptr) return kOk;
    for (BaseTransfer* transfer : core->GetJobs()) {
        if (transfer == nullptr) continue;
        BencodedDict& out = jobs.AppendDict();
        out.InsertBool("is_connected", true);
        // An entry that is no TransferJob is still listed, with "master" 0, "ttl" 0 and no script
        // window.
        const auto* job = dynamic_cast<const TransferJob*>(transfer);
        out.InsertInt("master", job != nullptr && job->IsSource() ? 1 : 0);
        StatusText(out, "name", transfer->GetName());
        out.InsertInt("state", transfer->GetJobState());
        out.InsertInt("type", transfer->GetJobKind());
        StatusText(out, "path", transfer->GetJobPath().value_or(std::string()));
        out.InsertInt64("ttl", job != nullptr ? job->GetExpiration() : 0);
        if (job != nullptr) {
            if (const std::optional<ScriptWindow> window = StatusScriptWindow(*job)) {
                BencodedDict& shown = out.InsertDict("script_execution_window");
                shown.InsertInt64("start", window->start);
                shown.InsertInt64("duration", window->duration);
            }
        }
        // Adds the shared record to the same dictionary. None of the keys above occurs in it
        // ("state" here, "status" there); a new key has to keep the two sets apart.
        FillFolderStatus(*transfer, out);
    }
    return kOk;
}

uint32_t BaseJSApi::ApiGetFilesList(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    const std::string& idText = StatusParam(request, "folderid");
    uint64_t id = 0;
    // Refuses only text that is there and does not parse. An absent id stays 0 and is left to the
    // lookup under the lock.
    if (!idText.empty() && ParseUInt64(idText.c_str(), &id) != kNumberParseOk)
        return Fail(reply, "'folderid' parameter must be a number");
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    SyncManager* core = SyncManager::syncManager;
    BaseTransfer* folder = core != nullptr ? core->FindTransferByKey(id, nullptr) : nullptr;
    if (folder == nullptr) return Fail(reply, "No folder with such id");
    const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
    SyncFileEntry* root = fc != nullptr ? fc->GetRootEntry() : nullptr;
    // Each step hands null on, so a missing controller, a missing root and an unknown path all end
    // in the one refusal below. An absent "path" is looked up as empty text.
    SyncFileEntry* node = root != nullptr ? root->FindByPath(StatusParam(request, "path")) : nullptr;
    if (node == nullptr) return Fail(reply, "Node for specified path does not exist");
    BencodedDict& value = reply.InsertDict("value");
    // Echoed as sent, or empty, so a caller with several requests under way can match the replies.
    StatusText(value, "requestid", StatusParam(request, "requestid"));
    const FileEntryArray& children = node->GetChildren();
    // A number of children, not bytes, taken before the loop filters them: with 10 children of
    // which 3 are skipped, "totalsize" is 10 and "files" has 7 entries.
    value.InsertInt64("totalsize", static_cast<int64_t>(children.Size()));
    BencodedList& files = value.InsertList("files");
    for (size_t index = 0; index < children.Size(); ++index) {
        const SyncFileEntry* child = children.At(index);
        if (child == nullptr || !child->IsCreated(true)) continue;
        BencodedDict& out = files.AppendDict();
        StatusText(out, "name", child->GetNameString());
        out.InsertInt("type", child->GetType());
        out.InsertBool("selectedfordownload", child->IsSelected());
        out.InsertInt64("size", static_cast<int64_t>(child->GetSize()));
        out.InsertInt64("id", static_cast<int64_t>(child->GetInode()));
        // Folders and empty files carry no "progress" key at all.
        if (child->IsFileOrStream() && child->GetSize() != 0) {
            // A file whose pieces are not counted yet has made no progress:
            // the share is never a division by zero.
            const uint32_t total = child->GetTotalPieces();
            const float share = total != 0 ? static_cast<float>(child->GetHavePieces()) / static_cast<float>(total) : 0.0f;
            char text[32];
            // A share from 0 to 1, not a percentage: 1 of 3 pieces gives "0.33". 999 of 1000 is
            // rounded to "1.00", so that text alone does not prove a file complete.
            std::snprintf(text, sizeof text, "%.2f", static_cast<double>(share));
            out.InsertCString("progress", text);
        }
    }
    return kOk;
}
