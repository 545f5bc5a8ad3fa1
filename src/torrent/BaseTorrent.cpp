#include "torrent/BaseTorrent.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <utility>

#include "errors/SyncErrors.h"
#include "fs/DiskIO.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/PVInfo.h"
#include "fs/WorkerPool.h"
#include "fs/ShareContext.h"
#include "fs/util/FileInfo.h"
#include "fs/SyncTorrentCreator.h"
#include "fs/storage/SyncDb.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "torrent/FileEntryError.h"
#include "torrent/TorrentController.h"
#include "torrent/TorrentFolder.h"
#include "torrent/TorrentHost.h"
#include "torrent/TorrentJobs.h"
#include "torrent/TorrentMetadata.h"
#include "fs/FSProbes.h"
#include "torrent/TorrentPeer.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"
#include "util/process/Interceptor.h"
#include "util/process/UnexpectedErrors.h"
#include "util/string/strfmt.h"

namespace base_torrent {

constexpr const char* kAssertSource = QS_ASSERT_SOURCE("torrent/BaseTorrent");

// Keeps the torrent alive while its metadata load job exists. A job that a
// stopping disk pool deletes unrun goes on a disk thread: the release then
// waits for the core thread.
struct LoadRequester {
    explicit LoadRequester(BaseTorrentFile* t) : torrent(t) { torrent->AddRef(); }
    ~LoadRequester() { torrent->ReleaseAndNotifyOnCoreThread(); }
    LoadRequester(const LoadRequester&) = delete;
    LoadRequester& operator=(const LoadRequester&) = delete;
    BaseTorrentFile* torrent;
};

}  // namespace base_torrent

BaseTorrentFile::BaseTorrentFile(std::shared_ptr<TransferSettings> settings) : settings_(std::move(settings)) {
    if (TorrentHost* host = Torrents::GetHost()) workers_ = host->GetWorkerPool();
}

void BaseTorrentFile::RunOnWorkerPool(std::function<void()> work, std::function<void()> complete) const {
    if (const std::shared_ptr<WorkerPool> pool = GetWorkerPool()) {
        pool->RunAsync(std::move(work), std::move(complete));
        return;
    }
    work();
    complete();
}

BaseTorrentFile::~BaseTorrentFile() {
    if (refs_ != 0) AssertFailed(base_torrent::kAssertSource, __LINE__, kAssertCode);
    if (filesController_) {
        // The files controller hears of the unload on a fresh turn, never in
        // the middle of the call chain that destroyed the torrent.
        std::shared_ptr<TorrentFolder> fc = filesController_;
        SyncFileEntry* bound = boundEntry_;
        FileEntryWeakPtr ref = entryRef_;
        std::shared_ptr<ErrorInfo> error = error_ ? std::make_shared<ErrorInfo>(error_->GetInfo()) : nullptr;
        const int32_t status = errorStatus_.code;
        const int32_t kind = error_ ? error_->GetCode() : 0;
        const bool forceIndex = forceFullIndexOnUnload_;
        const bool storeHash = storeHashOnUnload_;
        Torrents::PostToCoreThread([fc, bound, ref, error, status, forceIndex, storeHash, kind] {
            // The tree keeps entry objects allocated: the mark of the bound
            // object is cleared even when the entry changed version since.
            if (bound != nullptr) bound->SetIndexedFlag(false);
            // A failed placement is recorded on the entry object it worked
            // for; a version that object took meanwhile (the owner's hash and
            // owner time) leaves the reference stale, not the failure.
            SyncFileEntry* entry = ref.Get();
            if (entry == nullptr && status != 0 && bound != nullptr && ref == bound &&
                SyncFileEntry::IsAliveInTree(bound))
                entry = bound;
            fc->OnTorrentUnloaded(entry, error, status, forceIndex, storeHash, kind);
        });
    }
    Log("deleted");
}

void BaseTorrentFile::Log(const char* fmt, ...) const {
    if (!IsLogMaskEnabled(LOG_FILES)) return;
    va_list ap;
    va_start(ap, fmt);
    if (!logPrefix_.empty()) {
        LogPrintPrefixedV(LOG_FILES, logPrefix_, fmt, ap);
    } else {
        const std::string text = StrFormatV(fmt, ap);
        LogPrintMasked(LOG_FILES, "TF[%R] [%p][%s]: %s", &logName_, this, path_.c_str(), text.c_str());
    }
    va_end(ap);
}

void BaseTorrentFile::LogWithoutPath(const char* fmt, ...) const {
    if (!IsLogMaskEnabled(LOG_FILES)) return;
    va_list ap;
    va_start(ap, fmt);
    const std::string text = StrFormatV(fmt, ap);
    va_end(ap);
    LogPrintMasked(LOG_FILES, "TF[%R] [%p]: %s", &logName_, this, text.c_str());
}

// ---- Binding, state, priority

void BaseTorrentFile::Init(SyncFileEntry* liveEntry, const std::shared_ptr<TorrentFolder>& fc,
                           TrafficStatListener* trafficListener) {
    entryRef_.Reset(liveEntry);
    boundEntry_ = liveEntry;
    liveEntry->SetIndexedFlag(true);
    entry_ = *liveEntry;
    pathVector_ = liveEntry->GetPathVector();
    path_ = liveEntry->GetFullPath();

    filesController_ = fc;
    if (fc) {
        if (TorrentFolderListener* listener = fc->GetListener()) priority_ = listener->GetFolderPriority();
        shareRecord_ = fc->GetShareContext();
        diskIO_ = fc->GetDiskIO();
        driveId_ = fc->GetDriveId();
        deviceId_ = fc->GetDeviceId();
    }
    if (shareRecord_) {
        logName_ = ByteVector(shareRecord_->GetLogName());
        if (shareRecord_->folderKey && shareRecord_->folderKey->secret)
            shareId_ = shareRecord_->folderKey->secret->GetShareID();
    }
    trafficListener_ = trafficListener;
    // Name and path are set for the torrent's life: its lines' prefix is made once.
    logPrefix_ = StrFormat("TF[%R] [%p][%s]: ", &logName_, this, path_.c_str());

    pieceCount_ = entry_.GetTotalPieces();
    pieceLength_ = pieceCount_ != 0 ? CalcPieceSize(entry_.GetSize(), pieceCount_) : 0;
    pieces_.assign(pieceCount_, PieceRecord{});
    existedOnDisk_ = liveEntry->ExistsOnDisk(true);
    directWrite_ = fc && fc->CanWriteDirectly(*liveEntry);
    Log("created");
}

const char* BaseTorrentFile::StateName(int32_t state) {
    static const char* const kNames[] = {"LOAD", "LOADED", "REC_METADATA", "LOOKUP_LOCAL_COPY", "RECHECK",
                                         "DOWNLOAD", "STATE_VERIFY_DATA", "POST_DOWNLOAD_WORK", "SEED"};
    return state >= LOAD && state <= SEED ? kNames[state - LOAD] : "INVALID";
}

void BaseTorrentFile::SetState(State next) {
    if (next == state_) return;
    const char* from = StateName(state_);
    const char* to = StateName(next);
    Interceptor::Notify(kStateChangeEvent, "from", std::string(from), "to", std::string(to));
    if (next == POST_DOWNLOAD_WORK && state_ == SEED) AssertFailed(base_torrent::kAssertSource, __LINE__, kAssertCode);
    Log("change state from \"%S\" to \"%S\"", from, to);
    state_ = next;
}

void BaseTorrentFile::SetPriority(int32_t priority) {
    if (priority == priority_) return;
    Log("change prio from %d to %d", priority_, priority);
    priority_ = priority;
}

// ---- Metadata

bool BaseTorrentFile::ApplyMetadata(MetadataRecord& /*record*/) {
    SetState(LOADED);
    return true;
}

void BaseTorrentFile::LoadMetadata() {
    SetState(LOAD);
    auto record = std::make_shared<MetadataRecord>();
    SyncDb* db = filesController_ ? filesController_->GetDatabase() : nullptr;
    const ByteVector hash = entry_.GetHash();
    const ByteVector pathKey = entry_.GetPathHash();
    const ByteVector versionKey = entry_.GetSignature();
    if (db != nullptr) {
        // What the database still holds in memory answers at once.
        if (!hash.empty()) {
            auto [value, stored] = db->GetPendingValue(hash);
            if (!stored && !value.empty()) {
                record->data = std::move(value);
                FinishLoadMetadata(*record, false);
                return;
            }
        }
        auto [partial, stored] = db->GetPendingPartialMeta(pathKey, versionKey);
        if (!stored) {
            const bool isPartial = !partial.empty();
            record->data = std::move(partial);
            FinishLoadMetadata(*record, isPartial);
            return;
        }
    }
    if (!filesController_) {
        FinishLoadMetadata(*record, false);
        return;
    }
    auto requester = std::make_shared<base_torrent::LoadRequester>(this);
    filesController_->LoadTorrentMetadata(std::move(requester), hash, pathKey, versionKey,
                                          [this, record](ByteVector&& data, bool partial) {
                                              record->data = std::move(data);
                                              FinishLoadMetadata(*record, partial);
                                          });
}

void BaseTorrentFile::FinishLoadMetadata(MetadataRecord& record, bool partial) {
    if (IsDeleted()) return;
    if (partial) partialMetadata_.swap(record.data);
    else metadata_.swap(record.data);
    const bool applied = ApplyMetadata(record);
    SyncFileEntry* live = entryRef_.Get();
    const bool keep = filesController_ != nullptr &&
                      filesController_->OnEntryMetadataLoaded(this, live, !metadata_.empty(), applied);
    if (keep) {
        OnMetadataLoaded();
        return;
    }
    DisconnectPeersWithError(SE_TORRENT_INIT_ERROR);
    Remove("metadata not loaded");
}

void BaseTorrentFile::StoreMetadataInDb() {
    if (entry_.HasNoHash()) AssertFailed(base_torrent::kAssertSource, __LINE__, kAssertCode);
    SyncDb* db = filesController_ ? filesController_->GetDatabase() : nullptr;
    if (db != nullptr) db->SetValue(SyncDb::kMeta, entry_.GetHash(), metadata_);
}

bool BaseTorrentFile::CanCreateMetadata() {
    if (!entry_.ExistsOnDisk(false)) AssertFailed(base_torrent::kAssertSource, __LINE__, kAssertCode);
    if (entry_.HasNoHash()) {
        if (shareRecord_ && !entry_.IsOwnerKnown(*shareRecord_)) {
            Log("won't create metadata as we're not a file owner");
            return false;
        }
        const bool readWrite = shareRecord_ && shareRecord_->folderKey && shareRecord_->folderKey->secret &&
                               shareRecord_->folderKey->secret->IsReadWrite();
        // A version this agent made while its key could write (it was given
        // the read-only secret since) has no other owner to hash it: every
        // peer that took it waits for this agent's hash, and without it the
        // folder would stay split for good.
        if (!readWrite && !entry_.HasNoOwner()) {
            Log("RO peer won't create metadata");
            return false;
        }
    }
    if (filesController_ && filesController_->IsContinuousTransfer()) return true;
    if (hashRequired_) return true;
    const bool forceOwner = settings_ && settings_->Get<bool>(tsid::transfer_job_force_owner_to_hash_file);
    if (entry_.IsFileWithContent() && entry_.HasNoHash() && forceOwner) return true;
    Log("won't create metadata in non-continuous transfer for file, no hash required");
    return false;
}

// ---- Inactivity, errors

void BaseTorrentFile::CheckInactivity() {
    if (IsActive()) return;
    if (state_ == 0 || state_ == SEED) return;
    UnexpectedErrors::Check(UnexpectedErrors::kTorrentTimeout);
    SetTimeoutError();
}

bool BaseTorrentFile::IsSameContent(const SyncFileEntry& newer) const {
    return TorrentFolder::IsSameContent(entry_, newer);
}

bool BaseTorrentFile::CheckFileUpdatedWhileSeeding(const SyncFileInfo& onDisk, const ErrorInfo& readError) {
    if (readError.IsPreconditionFailed()) {
        Log("file updated while seeding: %O", &readError);
        SetFileError(FileEntryErrorCode::FileChanged);
        return true;
    }
    if (!readError.IsNoSuchFile()) {
        if (onDisk.IsNull() || !onDisk.HasPath()) return false;
        const SyncFileEntry* live = entryRef_.Get();
        if (live != nullptr && !onDisk.GetError().HasError() && shareRecord_) {
            auto clamp = [](int64_t t) {
                return static_cast<uint32_t>(std::clamp<int64_t>(t, 0, int64_t{UINT32_MAX}));
            };
            PVInfo expected;
            expected.type = static_cast<uint32_t>(live->GetType());
            expected.mtime = clamp(live->GetRMTimeOrMTime());
            expected.size = live->GetSize();
            PVInfo current;
            const FileType type = onDisk.GetFileType();
            current.type = static_cast<uint32_t>(type == FT_EMPTY_FILE ? FT_FILE : type);
            current.mtime =
                clamp(static_cast<int64_t>(std::min<uint64_t>(onDisk.GetModificationTime(), INT64_MAX)));
            current.size = onDisk.GetSize();
            if (expected.Equals(current, *shareRecord_, PVInfo::MakeOptions(*shareRecord_, true))) return false;
            const auto now = current.GetFmt(*shareRecord_);
            const auto was = expected.GetFmt(*shareRecord_);
            Log("file updated while seeding, current state: %O, expected: %O", now.get(), was.get());
            SetFileError(FileEntryErrorCode::FileChanged);
            return true;
        }
    }
    Log("file updated while seeding (can't get state to compare)");
    SetFileError(FileEntryErrorCode::FileChanged);
    return true;
}

void BaseTorrentFile::SetTimeoutError() { SetError(std::make_shared<TimeoutTorrentError>()); }

void BaseTorrentFile::SetFileError(int32_t code) {
    if (error_) return;
    SetError(std::make_shared<FileEntryError>(code, ErrorInfo()));
}

void BaseTorrentFile::SetError(std::shared_ptr<BaseFileEntryError> error) {
    if (!error_) error_ = std::move(error);
}

void BaseTorrentFile::SetErrorStatus(const SyncFileEntry::ErrorStatus& status) {
    if (errorStatus_.code == 0) errorStatus_ = status;
}

int32_t BaseTorrentFile::GetErrorCode() const { return error_ ? error_->GetCode() : 0; }

std::string BaseTorrentFile::GetErrorName() const {
    return error_ ? std::string(GetFileEntryErrorName(error_->GetCode())) : std::string();
}

// ---- Entries from peers

SyncFileEntry BaseTorrentFile::EntryFromDict(const BencodedDict& dict, bool& bad) {
    bad = false;
    if (!shareRecord_) {
        bad = true;
        return SyncFileEntry();
    }
    SyncFileEntry entry(*shareRecord_, dict);
    if (entry.GetStateRaw() == 0 || !entry.CheckConsistency(*shareRecord_)) {
        Log("unable to construct file entry from dict");
        bad = true;
    } else if (shareRecord_->folderKey && !shareRecord_->folderKey->VerifyEntrySignature(entry, *shareRecord_)) {
        Log("unable to verify file entry signature");
        bad = true;
    }
    return entry;
}

SyncFileEntry BaseTorrentFile::EntryFromNet(const uint8_t* data, size_t length, const PeerID& sender, bool& bad) {
    bad = false;
    if (!shareRecord_) {
        bad = true;
        return SyncFileEntry();
    }
    SyncFileEntry entry(*shareRecord_, data, length, sender, &entry_);
    if (entry.GetStateRaw() == 0 || !entry.CheckConsistency(*shareRecord_)) {
        Log("unable to construct file entry from bin array");
        bad = true;
    } else if (shareRecord_->folderKey && !shareRecord_->folderKey->VerifyEntrySignature(entry, *shareRecord_)) {
        Log("unable to verify file entry signature");
        bad = true;
    }
    return entry;
}

void BaseTorrentFile::UpdateSyncTreeFileEntry(const std::shared_ptr<TorrentPeer>& peer, uint32_t code) {
    if (!filesController_) return;
    filesController_->QueueTorrentJob(this, std::function<void()>(),
                                      [this, peer, code] { InsertEntryFromPeer(peer, code); });
}

void BaseTorrentFile::InsertEntryFromPeer(const std::shared_ptr<TorrentPeer>& peer, uint32_t code) {
    if (entryRef_.Get() == nullptr) return;
    SyncFileEntry* live = filesController_->InsertEntry(entry_);
    if (live == nullptr) return;
    RefreshEntryRefTo(live);
    // This device's hashed version, with its new owner time, has reached
    // peers already: a kill before the next save must not bring back the
    // unhashed version, which peers then ask for in vain.
    if (live->HasNoOwner()) filesController_->RecordLocalChange(*live);
    StoreMetadataInDb();
    if (TorrentFolderListener* listener = filesController_->GetListener())
        listener->OnRemoteEntryInserted(live, static_cast<int32_t>(code));
    filesController_->SaveFilesNow();
    if (SyncFileEntryTree* tree = filesController_->GetTree()) tree->MoveToChangeListTail(live);
    changeListReader_.reset();
    const uint32_t shortId =
        peer ? peer->GetPeerID().ShortId() : 0;
    const ByteVector hash = entry_.GetHash();
    Log("insert file entry from peer [%04X] with hash %D, ot=%Lu", shortId, hash.data(), hash.size(),
        entry_.GetOwnerTime());
}

// ---- Disk jobs

void BaseTorrentFile::QueueTorrentJob(std::unique_ptr<Worker::Job> job, bool force) {
    if ((!force && IsDeleted()) || !diskIO_) return;
    job->SetCompletionQueue(Torrents::DiskQueueId());
    // A job that named its own activity keeps it.
    if (filesController_ && job->GetActivity() == 0) job->SetActivity(kTorrentActivity, filesController_->GetJobMonitor());
    diskIO_->QueueJob(std::move(job), driveId_, true);
}

void BaseTorrentFile::QueueAnonJob(std::function<void()> perform, std::function<void()> completion, bool force) {
    QueueTorrentJob(std::make_unique<TorrentAnonJob>(this, std::move(perform), std::move(completion)), force);
}

bool BaseTorrentFile::UseAsyncIO() const {
    return shareRecord_ && shareRecord_->probes && shareRecord_->probes->IsAsyncIOSupported() && settings_ &&
           settings_->Get<bool>(tsid::async_io);
}

bool BaseTorrentFile::ParseMetadata(const uint8_t* buffer, size_t length, std::string& error) {
    MetadataExpectation expected;
    expected.pieceLength = pieceLength_;
    expected.pieceCount = pieceCount_;
    expected.fileSize = entry_.GetSize();
    expected.fileHash = entry_.GetHash();
    if (shareRecord_ && shareRecord_->folderKey) expected.hashes = shareRecord_->folderKey->hashProvider;
    ParsedMetadata parsed;
    const bool ok = ParseTorrentMetadata(std::span<const uint8_t>(buffer, length), expected, parsed, error);
    if (error == "wrong piece length")
        Log("unexpected piece size: %z, local: %z", static_cast<size_t>(parsed.pieceLength),
            static_cast<size_t>(pieceLength_));
    if (parsed.hashSize != 0) Log("parse meta - piece hash size = %z", static_cast<size_t>(parsed.hashSize));
    // The table is kept on a digest mismatch too; the caller decides.
    if (!parsed.pieces.empty()) {
        pieces_.resize(parsed.pieces.size());
        for (size_t i = 0; i < parsed.pieces.size(); ++i) {
            pieces_[i].hash = std::move(parsed.pieces[i].hash);
            pieces_[i].rp = parsed.pieces[i].rp;
            pieces_[i].index = static_cast<uint32_t>(i);
        }
    }
    if (parsed.info.found) {
        infoBegin_ = parsed.info.begin;
        infoEnd_ = parsed.info.end;
    }
    return ok;
}

// ---- Lifetime

void BaseTorrentFile::Release() {
    if (refs_ <= 0) AssertFailed(base_torrent::kAssertSource, __LINE__, kAssertCode);
    --refs_;
}

void BaseTorrentFile::ReleaseAndNotify() {
    Release();
    if (TorrentController* controller = TorrentController::Core()) controller->OnTorrentReleased(this);
}

void BaseTorrentFile::ReleaseAndNotifyOnCoreThread(std::function<void()> first) {
    // The task owns the reference: one the stopping loop refuses gives it
    // back when it is destroyed, instead of leaking the torrent.
    std::shared_ptr<BaseTorrentFile> held(this, [](BaseTorrentFile* torrent) { torrent->Release(); });
    Torrents::RunInCoreThread([held = std::move(held), first = std::move(first)]() mutable {
        if (first) first();
        BaseTorrentFile* self = held.get();
        held.reset();
        if (TorrentController* controller = TorrentController::Core()) controller->OnTorrentReleased(self);
    });
}

bool BaseTorrentFile::IsOfType(int32_t kind) const {
    const int32_t type = GetType();
    return type == kind || (kind == kDirectTorrentV2 && type == kDirectTorrentV3);
}

void BaseTorrentFile::ReplaceChangeListReader(std::unique_ptr<ChangeListReader> reader) {
    changeListReader_ = std::move(reader);
}

void BaseTorrentFile::RefreshEntryRef() { RefreshEntryRefTo(boundEntry_); }

void BaseTorrentFile::RefreshEntryRefTo(SyncFileEntry* live) {
    boundEntry_ = live;
    entryRef_.Reset(live);
}

std::string BaseTorrentFile::GetPartialSuffix() const {
    if (directWrite_ || !shareRecord_) return std::string();
    return entry_.GetDownloadFilePath(*shareRecord_);
}

uint64_t BaseTorrentFile::GetEntryDownloadSize(const SyncFileEntry& entry) {
    if (entry.ExistsOnDisk(true)) return 0;
    uint64_t size = entry.GetSize();
    if (entry.GetPVInfo().type != 0) size += entry.GetDiskSize();
    return size;
}
