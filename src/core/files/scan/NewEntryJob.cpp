#include "core/files/scan/NewEntryJob.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <utility>

#include "core/files/folder/FSEvent.h"
#include "core/files/folder/FolderJobsListener.h"
#include "core/files/db/PreviousJobRunContext.h"
#include "core/base/RunContext.h"
#include "core/patterns/CustomDelaysList.h"
#include "core/files/scan/AfterFolderDiskStep.h"
#include "core/files/scan/SyncFolderScanner.h"
#include "core/files/controller/EntryIdentity.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/DiskIO.h"
#include "fs/FSBridge.h"
#include "fs/FSMeta.h"
#include "fs/FullFileIndexer.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncTorrentCreator.h"
#include "fs/storage/SyncDb.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/FileInfo.h"
#include "fs/util/Handle.h"
#include "util/codec/TextForms.h"
#include "util/print/LogPrint.h"
#include "util/string/Utf8.h"
#include "util/time/CoreClock.h"
#include "util/time/MonotonicClock.h"

namespace {

const char* const kNewEntrySource = QS_ASSERT_SOURCE("fs/jobs/NewEntryJob");
constexpr int kLineNoFileInfo = 21;
constexpr int kLineBadKind = 214;
constexpr int kLineNoParent = 262;
constexpr int kLineNoEntryKind = 276;
constexpr int kLineWrittenAndFailed = 412;
constexpr int kLineInconsistent = 491;
constexpr int kLineNoDiskPool = 819;

FullFileIndexer::ControlState Control(int answer) {
    return static_cast<FullFileIndexer::ControlState>(answer);
}

constexpr int32_t kSkip = static_cast<int32_t>(EntryJobState::Skip);
constexpr int32_t kPerform = static_cast<int32_t>(EntryJobState::Perform);
constexpr int32_t kPerformDisk = static_cast<int32_t>(EntryJobState::PerformDisk);
constexpr int32_t kComplete = static_cast<int32_t>(EntryJobState::Complete);

// Entry error statuses the job records or stops at.
constexpr int32_t kErrorLockBusy = 1;
constexpr int32_t kErrorLockPermissions = 2;
constexpr int32_t kErrorInvalidMTime = 10;
constexpr int32_t kErrorInvalidSymlink = 20;
constexpr SYNC_ERROR kInvalidSymlinkCode = 1000000000000ULL + 142;
// The lookup flags of a handle open for a metadata query, and for a folder.
constexpr uint32_t kLookupFolderFlag = 0x80;

bool IsFileOrStreamKind(FileType type) {
    return type == FT_FILE || type == FT_STREAM;
}

std::string_view LastComponent(const std::string& path, char delimiter) {
    const size_t cut = path.rfind(delimiter);
    return cut == std::string::npos ? std::string_view(path) : std::string_view(path).substr(cut + 1);
}

// A modification time as 32 bits; -1 (invalid) stays -1.
int64_t ClampToUInt32(int64_t t) {
    if (t < 0) return -1;
    return t > int64_t{0xFFFFFFFE} ? int64_t{0xFFFFFFFE} : t;
}

int64_t ModificationTimeOf(const SyncFileInfo* info) {
    if (info == nullptr || info->IsNull() || info->GetError().HasError()) return -1;
    return ClampToUInt32(static_cast<int64_t>(info->GetModificationTime()));
}

// When the item's status last changed (its mode, its links, its bytes), in
// seconds; -1 where the storage keeps no such time.
int64_t StatusChangeTimeOf(const SyncFileInfo& info) {
    const struct stat* st = info.IsNull() || info.GetError().HasError() ? nullptr : info.GetStat();
    return st == nullptr ? -1 : ClampToUInt32(static_cast<int64_t>(st->st_ctim.tv_sec));
}

// A folder's version is its making: a change of what it lists, this agent's
// own placement in it too, moves its modification time but is no version
// of the folder. Found with no record, it dates from when it was made here,
// where the storage keeps that time, not from its last listing change.
int64_t MadeTimeOf(const SyncFileInfo& info, int64_t modified) {
    if (modified == -1) return -1;
    const int64_t made = ClampToUInt32(static_cast<int64_t>(info.GetCreationTime()));
    return made > 0 && made < modified ? made : modified;
}

// A file on disk that differs from the entry's version by its mode alone.
bool IsChangeOfModeAlone(const SyncFileEntry& entry, const SyncFileInfo& info, const ShareContext& ctx) {
    return (entry.GetType() == FT_FILE || entry.GetType() == FT_EMPTY_FILE) && entry.IsCreated(false) &&
           info.IsFile() && entry.GetSize() == info.GetSize() && ModificationTimeOf(&info) == entry.GetMTime() &&
           !entry.PermMatchesFileInfo(info, ctx);
}

// Whether the recorded disk state is the one the entry's own version left.
bool RecordsVersion(const PVInfo& recorded, const SyncFileEntry& entry) {
    if (recorded.type == 0 || recorded.size != entry.GetSize() ||
        SyncFileEntry::WidenTime(recorded.mtime) != entry.GetMTime())
        return false;
    return recorded.hash.empty() || entry.HasNoHash() || std::ranges::equal(recorded.hash, entry.GetHashView());
}

// A peer's version that the file shows by its size and mtime, while what the
// entry recorded of the disk is another version or nothing: a placement
// whose record was lost (its row saved before it, the rows after it gone).
bool IsUnrecordedPeerVersion(const SyncFileEntry& entry, const SyncFileInfo& info, const ShareContext& ctx) {
    return entry.GetType() == FT_FILE && entry.GetSize() != 0 && entry.IsCreated(false) && !entry.CheckOwner(ctx) &&
           entry.GetSize() == info.GetSize() && ModificationTimeOf(&info) == entry.GetMTime() &&
           !RecordsVersion(entry.GetPVInfo(), entry);
}

// The file at the entry's path is not the one recorded there, and the
// folder knows it from another of its paths (or knows the recorded one at
// another path now, once that path was taken in): the user moved files
// within the folder, as a swap through a third name does. A copy put back
// is a new file, a change in place keeps the path's own file.
bool IsMovedWithinFolder(const SyncFilesController& fc, const SyncFileInfo& info, const SyncFileEntry& entry) {
    const FileID found = info.GetFileID();
    const FileID recorded = entry.GetFileID();
    if (!found.IsValid() || found == recorded) return false;
    for (const FileID& id : {found, recorded}) {
        const SyncFileEntry* holder = fc.Identity().FindHolder(id);
        if (holder != nullptr && holder != &entry) return true;
    }
    return false;
}

SyncFileEntry::ErrorStatus MakeStatus(const SyncFilesController& fc, int32_t code, const ErrorInfo& error) {
    return SyncFileEntry::ErrorStatus::Make(*fc.GetShareContextShared(), code, error);
}

// Records the status on the entry and tells the listener.
void SetEntryFSError(SyncFilesController& fc, SyncFileEntry* entry, const SyncFileEntry::ErrorStatus& status) {
    if (entry == nullptr || status.code == 0) return;
    if (entry->AddErrorStatus(status)) fc.GetListener()->OnEntryErrorAdded(entry, static_cast<uint32_t>(status.code));
}

}  // namespace

// ---- construction

// Without an entry the path, the disk's spelling, is what finds one: an entry
// that keeps another name on disk is not the item at it. An entry's own
// spelling on disk is for this job to record.
NewEntryJob::NewEntryJob(SyncFilesController* fc, const NewEntryJobContext& context, FileType entryKind,
                         const ScanContext& scan, int32_t kind)
    : TridentJob(fc, fc->GetRelativePath(context.path), FileEntryWeakPtr(context.entry), context.entry == nullptr),
      BaseIndexingJob(fc),
      database_(fc->Database().Get()),
      kind_(kind),
      context_(context) {
    if (!context_.fileInfo) AssertFailed(kNewEntrySource, kLineNoFileInfo, kAssertCode);
    if (context_.entry == nullptr && context_.parent != nullptr) parentRef_.Reset(context_.parent);
    context_.entryKind = entryKind;
    context_.scan = scan;
    skipLockedFiles_ = fc->GetSettings()->Get<bool>(tsid::transfer_job_skip_locked_files);
    name_ = LastComponent(context_.path, fc->GetDelimiter());
    // Large files are hashed one at a time, alone in the folder.
    const TransferSettings& settings = *fc->GetSettings();
    const int64_t threshold = static_cast<int32_t>(settings.Get<int>(tsid::fs_sequential_indexing_threshold));
    if (NeedsHashing() && static_cast<int64_t>(context_.fileInfo->GetSize()) > threshold &&
        settings.Get<bool>(tsid::fs_prefer_sequential_indexing))
        SetTargetPath(PathVectorT<std::string>(fc->GetDelimiter()));
    else
        HoldEntryPath();
}

void NewEntryJob::HoldEntryPath() {
    if (context_.entry == nullptr) return;
    PathVectorT<std::string> treePath = context_.entry->GetPathVector();
    if (!(treePath == GetTargetPath())) SetTargetPath(std::move(treePath));
}

NewEntryJob::NewEntryJob(SyncFilesController* fc)
    : TridentJob(fc), BaseIndexingJob(fc), database_(fc->Database().Get()) {}

NewEntryJob::NewEntryJob(SyncFilesController* fc, NewEntryJob&& other)
    : TridentJob(fc, other.GetTargetPath().GetPath(), other.GetEntryRef(), other.GetEntryRef().IsNull()),
      BaseIndexingJob(fc),
      indexer_(std::move(other.indexer_)),
      database_(other.database_),
      parentRef_(other.parentRef_),
      indexingStart_(other.indexingStart_),
      lookedFrom_(other.lookedFrom_),
      versionTime_(other.versionTime_),
      needsHashing_(other.needsHashing_),
      mayHoldAwaitedVersion_(other.mayHoldAwaitedVersion_),
      canModifyFiles_(other.canModifyFiles_),
      readsMetaHash_(other.readsMetaHash_),
      readsStreams_(other.readsStreams_),
      resumeIndexing_(other.resumeIndexing_),
      refetch_(other.refetch_),
      vanished_(other.vanished_),
      deletePartialDownload_(other.deletePartialDownload_),
      partialSuffix_(std::move(other.partialSuffix_)),
      kind_(other.kind_),
      tooNew_(other.tooNew_),
      tooNewCached_(other.tooNewCached_),
      holdLeft_(other.holdLeft_),
      previousRunEntry_(std::exchange(other.previousRunEntry_, nullptr)),
      context_(std::move(other.context_)),
      treePath_(std::move(other.treePath_)),
      skipLockedFiles_(other.skipLockedFiles_),
      changeRecord_(std::move(other.changeRecord_)) {
    name_ = LastComponent(context_.path, fc->GetDelimiter());
    if (other.IsRootExclusive()) SetTargetPath(PathVectorT<std::string>(fc->GetDelimiter()));
    else HoldEntryPath();
}

NewEntryJob::~NewEntryJob() {
    ReleaseChangeRecord();
}

PathVectorT<std::string>& NewEntryJob::TreePath() {
    if (!treePath_) treePath_ = std::make_unique<PathVectorT<std::string>>(GetController()->GetDelimiter());
    return *treePath_;
}

bool NewEntryJob::IsRootExclusive() const {
    const PathVectorT<std::string> effective = GetEffectivePath();
    return effective.IsEmpty() && !GetTargetPath().IsEmpty();
}

// ---- queue

bool NewEntryJob::ResolveEntry(const std::shared_ptr<SyncFilesController>& fc) {
    if (!TridentJob::ResolveEntry(fc)) return false;
    if (parentRef_.IsNull()) return true;
    const PathVectorT<std::string> parentPath = context_.pathVector.GetParentPV();
    if (!fc->IsJobEntryOutdated(parentRef_, parentPath, true)) return true;
    // A folder that went away takes the item's event with it. One that took
    // another version meanwhile (a peer's folder of the same name, made at
    // the same time) still holds the item, which has no other road into the
    // tree: it is looked at again under the folder as it is now, once the
    // peer's step has put that on disk. The path is the disk's spelling.
    SyncFileEntry* parent = fc->FindEntryByPathVector(parentPath);
    const std::string path = context_.path;
    const ScanContext scan = context_.scan;
    const auto lookAgain = [path, scan](SyncFilesController& c, SyncFileEntry& folder) {
        // Found again by the path: this job and the entries it held are gone.
        FSEvent event(path, c);
        if (event.entry == nullptr) event.parent = &folder;
        RepostEvent(c, event, scan);
    };
    if (IsOnDiskOrAfterItsStep(*fc, parent, GetPriority(), "new entry job", "LookAfterDiskStepJob", lookAgain)) {
        context_.parent = parent;
        OnOutdated(fc.get());
    }
    return false;
}

void NewEntryJob::OnEntryResolved(SyncFilesController* fc) {
    OnOutdated(fc);
}

FCPriority NewEntryJob::GetPriority() const {
    const uint32_t kind = context_.scan.FileJobClass();
    return static_cast<FCPriority>(kind > static_cast<uint32_t>(FCPriority::Urgent)
                                       ? static_cast<uint32_t>(FCPriority::Urgent)
                                       : kind);
}

// ---- decisions

bool NewEntryJob::HasUsableMetaHash() const {
    if (context_.entryKind != FT_FILE || !context_.fileInfo || context_.fileInfo->IsNull()) return false;
    const SyncFileInfo& info = *context_.fileInfo;
    if (info.GetFileType() != FT_FILE) return false;
    if (context_.entry != nullptr && context_.entry->HasFlag(SyncFileEntry::forceUpdate)) return false;
    const FSMeta& meta = info.GetFSMeta();
    if (!meta) return false;
    const std::optional<std::string> stored = meta->Get("qvmhash", false);
    if (!stored || stored->empty()) return false;
    const SyncFilesController* fc = GetController();
    const auto [hashes, count] = FSMeta::ParseHash(*fc->GetShareContextShared(), *stored);
    if (hashes.empty()) return false;
    return IsValidPieceCount(info.GetSize(), count);
}

bool NewEntryJob::IsTooNewToIndex() {
    if (tooNewCached_) return tooNew_;
    tooNewCached_ = true;
    tooNew_ = false;
    if (context_.entryKind == FT_DIRECTORY || context_.entryKind == FT_STREAM) return false;
    SyncFilesController* fc = GetController();
    const int32_t delay = CustomDelayFor(*fc, context_.path);
    if (delay <= 0) return false;
    const int64_t mtime = ModificationTimeOf(context_.fileInfo.get());
    if (mtime < 0) return false;
    const int64_t left = mtime + delay - CoreWallNow.load();
    tooNew_ = left > 0;
    // A time ahead of the clock is looked at again one delay at a time, as a
    // fresh change is.
    holdLeft_ = std::min<int64_t>(left, delay);
    return tooNew_;
}

bool NewEntryJob::NeedsHashing() {
    if (ModificationTimeOf(context_.fileInfo.get()) == -1) return false;
    const SyncFileInfo& info = *context_.fileInfo;
    if (IsFileOrStreamKind(context_.entryKind) && previousRunEntry_ != nullptr &&
        previousRunEntry_->IsFileOrStream() && previousRunEntry_->GetSize() == info.GetSize() &&
        previousRunEntry_->GetMTime() == ModificationTimeOf(&info) && !previousRunEntry_->HasNoHash())
        return false;
    if (HasUsableMetaHash()) return false;
    SyncFilesController* fc = GetController();
    const int state = fc->GetStrategy()->GetFullHashStateForEntry(GetEntry(), info, context_.entryKind);
    switch (kind_) {
        case kKindNoHashA:
        case kKindNoHashB:
            return false;
        case kKindMetadata:
            if (state == 3) return false;
            return !ScanSkipsHashing(context_.scan);
        case kKindNew:
            // A file the folder first meets in its first scan may be a copy
            // of a peer's version (a folder seeded by hand, a lost database):
            // with its hash the merge tells the same bytes from an edit,
            // where an entry without one would claim to be newer.
            return state == 1 || (context_.entryKind == FT_FILE && info.GetSize() != 0 && context_.entry == nullptr &&
                                  previousRunEntry_ == nullptr && !context_.scan.from_fs_event &&
                                  fc->IsInitialScanPending()) ||
                   mayHoldAwaitedVersion_;
        default:
            AssertFailed(kNewEntrySource, kLineBadKind, kAssertCode);
    }
}

NewEntryJob::AwaitedShape NewEntryJob::GetAwaitedShape() const {
    const SyncFileEntry* entry = context_.entry;
    if (entry == nullptr || context_.entryKind != FT_FILE || !context_.fileInfo || context_.fileInfo->IsNull())
        return AwaitedShape::kNone;
    const ShareContext& ctx = *GetController()->GetShareContextShared();
    if (IsUnrecordedPeerVersion(*entry, *context_.fileInfo, ctx)) return AwaitedShape::kRecordedForAnother;
    if (entry->GetType() == FT_FILE && entry->GetSize() != 0 && entry->GetSize() == context_.fileInfo->GetSize() &&
        entry->IsCreated(false) && !entry->ExistsOnDisk(false) && entry->GetPVInfo().type == 0 &&
        !entry->HasNoHash() && !entry->CheckOwner(ctx))
        return AwaitedShape::kNeverPlaced;
    return AwaitedShape::kNone;
}

bool NewEntryJob::MayHoldAwaitedVersion() const {
    switch (GetAwaitedShape()) {
        case AwaitedShape::kNone:
            return false;
        case AwaitedShape::kNeverPlaced:
            // Out of the first scan a never placed version is downloaded.
            return !context_.scan.from_fs_event && GetController()->IsInitialScanPending();
        case AwaitedShape::kRecordedForAnother:
            return true;
    }
    return false;
}

bool NewEntryJob::TakeAwaitedVersion(SyncFilesController& fc, SyncFileEntry& entry) {
    const SyncFileEntry* fresh = context_.newEntry.get();
    if (fresh == nullptr || GetAwaitedShape() == AwaitedShape::kNone || fresh->GetSize() != entry.GetSize())
        return false;
    const std::span<const uint8_t> hash = fresh->GetHashView();
    if (hash.empty() || !std::ranges::equal(hash, entry.GetHashView())) return false;
    const ShareContext& ctx = *fc.GetShareContextShared();
    const SyncFileInfo& info = *context_.fileInfo;
    const uint32_t before = entry.GetHavePieces();
    entry.SetExists(true, 0, ctx);
    fc.Identity().AssignFileID(&entry, info.GetFileID());
    entry.SetPVInfo(PVInfo(info, ctx), ctx);
    const ByteVector name = fc.LogName();
    const auto path = entry.GetFullPathFmt();
    LogPrintMasked(LOG_FILES, "FC[%R]: file %O on disk holds the remote version's content, taking it as present",
                   &name, path.get());
    fc.SaveAppliedEntriesSoon();
    if (entry.GetHavePieces() != before) fc.GetListener()->OnEntryPiecesChanged(&entry, before);
    return true;
}

bool NewEntryJob::NeedsDiskForMetadata() const {
    const SyncFilesController* fc = GetController();
    const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge();
    // Local lookups carry no storage-specific folder value: it is 0.
    if (bridge && !bridge->SupportsFolders() && context_.entryKind == FT_DIRECTORY) return true;
    return fc->SyncsFileMetadata() && context_.fileInfo && !context_.fileInfo->IsNull() &&
           !context_.fileInfo->GetFSMeta();
}

int64_t NewEntryJob::ChooseVersionTime(const SyncFileInfo& info, const SyncFileEntry* entry) const {
    const SyncFilesController* fc = GetController();
    const ShareContext& ctx = *fc->GetShareContextShared();
    const int64_t modified = ModificationTimeOf(&info);
    const int64_t m = entry == nullptr && context_.entryKind == FT_DIRECTORY ? MadeTimeOf(info, modified) : modified;
    const int64_t t = entry != nullptr ? entry->NextLocalTime(ctx) : CoreWallNow.load();
    if (m == -1 || m >= t) return t;
    if (!canModifyFiles_) return t;
    if (!fc->IsContinuousTransfer()) return t;
    if (entry == nullptr) return m;
    if (!context_.scan.from_fs_event && fc->IsInitialScanPending() && m < entry->GetTime() &&
        !entry->CheckOwner(ctx) && !IsMovedWithinFolder(*fc, info, *entry)) {
        const ByteVector name = fc->LogName();
        const std::unique_ptr<StringSerializable> full = entry->GetAllFmt(ctx);
        LogPrintMasked(LOG_FILES,
                       "FC[%R]: Remote version of file %O is newer than local one found while the first periodic "
                       "scan",
                       &name, full.get());
        return m;
    }
    // A change of mode alone of this agent's own file was made when the
    // file's status changed. Its modification time is the earlier version's,
    // which a copy of that version indexed anew on a peer ties with.
    if (entry->CheckOwner(ctx) && IsChangeOfModeAlone(*entry, info, ctx)) {
        const int64_t changed = StatusChangeTimeOf(info);
        if (changed > entry->GetTime()) return std::min(changed, t);
    }
    if (entry->GetTime() < m) return m;
    // A file of this agent's version's second put on the name since (moved
    // or swapped onto it) changed its status in a later second: by its
    // modification time it would tie with a peer's copy of the version it
    // replaces found anew after lost records, and the hashes would pick.
    if (entry->GetTime() == m && entry->CheckOwner(ctx)) {
        const int64_t changed = StatusChangeTimeOf(info);
        return changed > m ? std::min(changed, t) : m;
    }
    // Not newer than the peer's version the file may hold: a later version
    // of any peer wins over it.
    if (IsUnrecordedPeerVersion(*entry, info, ctx)) return entry->GetTime();
    // Met in the first scan, the change was made while the agent was down,
    // by the time the file's status last changed: a peer's version written
    // after that is newer. A placement whose record was lost has the time of
    // the placement, not of this start, and loses to the peer's next write.
    if (!context_.scan.from_fs_event && fc->IsInitialScanPending()) {
        const int64_t changed = StatusChangeTimeOf(info);
        if (changed > entry->GetTime()) return std::min(changed, t);
    }
    return t;
}

SyncFileEntry* NewEntryJob::FindPreviousRunEntry() {
    SyncFilesController* fc = GetController();
    PreviousJobRunContext* previous = fc->GetPreviousRunContext();
    if (previous == nullptr || context_.entryKind == FT_DIRECTORY) return nullptr;
    SyncFileEntry* found = previous->FindEntry(TreePath());
    if (found == nullptr || !found->IsFileOrStream()) return nullptr;
    const ByteVector name = fc->LogName();
    const std::string path = TreePath().GetPath();
    const std::unique_ptr<StringSerializable> full = found->GetAllFmt(*fc->GetShareContextShared());
    LogPrintMasked(LOG_FILES, "FC[%R]: found previous run entry for tree path (%s): %O", &name, path.c_str(),
                   full.get());
    return found;
}

uint64_t NewEntryJob::GetSizeToIndex(bool& missing) const {
    missing = false;
    const SyncFileInfo& info = *context_.fileInfo;
    if (context_.entryKind != FT_STREAM) return info.GetSize();
    for (const auto& [streamName, size] : info.GetCachedStreams()) {
        if (streamName == name_) return size;
    }
    missing = true;
    return 0;
}

bool NewEntryJob::IsRetryableFailure() const {
    if (indexer_ && indexer_->GetStatus().GetCode() == FullFileIndexer::Status::kSizeChanged) return true;
    return error_.IsPreconditionFailed();
}

SyncFileEntry::ErrorStatus NewEntryJob::GetFailureStatus() const {
    const SyncFilesController* fc = GetController();
    if (indexer_) {
        const FullFileIndexer::Status status = indexer_->GetStatus();
        if (status.GetOplockError().HasError()) return MakeStatus(*fc, kErrorLockBusy, status.GetOplockError());
        if (status.GetFileError().HasError()) return MakeStatus(*fc, kErrorLockPermissions, status.GetFileError());
    }
    return errorStatus_;
}

bool NewEntryJob::HasJobError() const {
    return error_.HasError();
}

void NewEntryJob::SetJobError(const char* message, int32_t systemError) {
    error_.message = message;
    error_.system_error = systemError;
}

bool NewEntryJob::ShouldStopIndexing() const {
    const SyncFilesController* fc = GetController();
    if (IsAborted() || fc->IsStopping()) return true;
    return context_.scan.state && context_.scan.state->IsAborted();
}

void NewEntryJob::UpdateNameOnDisk(SyncFileEntry& entry) {
    if (TreePath().IsEmpty()) return;
    if (name_ != std::string_view(TreePath().back())) entry.SetNameOnDisk(name_);
}

void NewEntryJob::Log(const char* format, const std::string& text) const {
    const ByteVector name = GetController()->LogName();
    LogPrintMasked(LOG_FILES, format, &name, text.c_str());
}

// ---- core thread: the first step

int32_t NewEntryJob::Prepare(SyncFilesController* fc) {
    if (context_.scan.state && context_.scan.state->IsAborted()) return kSkip;
    if (lookedFrom_ < 0) lookedFrom_ = ::time(nullptr);
    if (resumeIndexing_) return kPerformDisk;
    if (refetch_ == Refetch::kAwaitsDecision) {
        refetch_ = Refetch::kDecided;
        needsHashing_ = NeedsHashing();
        return kPerformDisk;
    }
    if (!IsValidUtf8(name_.data(), name_.size())) {
        Log("FC[%R]: Won't create new entry \"%s\", invalid unicode", context_.path);
        fc->GetListener()->OnInvalidNameFound(
            PathVectorT<std::string>(fc->GetRelativePath(context_.path), fc->GetDelimiter()));
        return kSkip;
    }
    if (context_.pathVector.IsEmpty()) return kSkip;
    if (TreePath().IsEmpty()) {
        if (context_.entry != nullptr) {
            TreePath() = context_.entry->GetPathVector();
        } else {
            SyncFileEntry* parent = nullptr;
            if (context_.pathVector.Size() > 1) {
                parent = fc->GetStrategy()->FindParentForNewEntry(context_.pathVector.GetParentPV());
                if (parent == nullptr) AssertFailed(kNewEntrySource, kLineNoParent, kAssertCode);
                TreePath() = parent->GetPathVector();
            }
            const std::string name(name_);
            TreePath().push_back(fc->GetSettings()->Get<bool>(tsid::normalize_unicode_paths) ? NormalizeNfc(name)
                                                                                           : name);
        }
    }
    if (context_.entry == nullptr && RefusesTakenName(fc, true)) return kSkip;
    if (context_.entryKind == FT_NONE) AssertFailed(kNewEntrySource, kLineNoEntryKind, kAssertCode);
    // Read first: the version time depends on it.
    canModifyFiles_ = fc->GetStrategy()->CanModifyFiles();
    if (context_.fileInfo && !context_.fileInfo->IsNull()) {
        versionTime_ = ChooseVersionTime(*context_.fileInfo, context_.entry);
    } else {
        versionTime_ = ChooseVersionTime(SyncFileInfo(), context_.entry);
    }
    // Answered here, where the scanner and the watch state live; the later
    // steps read the kept answer.
    IsTooNewToIndex();
    readsMetaHash_ = fc->GetStrategy()->GetStrategy() == 1;
    readsStreams_ = fc->ReadsFileStreams();
    previousRunEntry_ = FindPreviousRunEntry();
    mayHoldAwaitedVersion_ = MayHoldAwaitedVersion();
    needsHashing_ = NeedsHashing();
    const SyncFileEntry* entry = context_.entry;
    if (entry != nullptr && entry->IsFileOrStream() && entry->GetSize() != 0 && entry->GetHavePieces() != 0 &&
        !entry->ExistsOnDisk(false) && fc->GetSettings()->Get<bool>(tsid::prefer_net_over_disk_operations)) {
        deletePartialDownload_ = true;
        partialSuffix_ = entry->GetPartialPathInPlace(*fc->GetShareContextShared(), PartialSuffixOf(*entry));
    }
    if (needsHashing_ || NeedsDiskForMetadata() || deletePartialDownload_) return kPerformDisk;
    return kPerform;
}

std::string NewEntryJob::PartialSuffixOf(const SyncFileEntry& entry) {
    if (entry.GetType() == FT_STREAM && entry.HasFlag(SyncFileEntry::streamInFile))
        return entry.GetNameOnDiskOrName() + ".qvma";
    return ".!sync";
}

// ---- disk thread

int32_t NewEntryJob::PerformDisk(SyncFilesController* fc) {
    if (deletePartialDownload_) {
        // partialSuffix_ holds the partial file's whole path.
        if (::unlink(partialSuffix_.c_str()) != 0 && errno != ENOENT) {
            const ByteVector name = fc->LogName();
            LogPrintMasked(LOG_FILES, "FC[%R]: unable to delete temp files for entry \"%s\", error: %d", &name,
                           context_.path.c_str(), errno);
        }
        deletePartialDownload_ = false;
        if (!needsHashing_ && !NeedsDiskForMetadata()) return kPerform;
    }
    if (refetch_ == Refetch::kDecided) {
        if (!needsHashing_) return FinishOnDisk(fc);
    } else if (NeedsDiskForMetadata()) {
        const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge();
        uint32_t flags = 0;
        if (context_.entryKind == FT_DIRECTORY) flags |= kLookupFolderFlag;
        lookedFrom_ = ::time(nullptr);
        SyncFileInfo fresh = bridge ? bridge->GetFileInfo(context_.path, flags) : SyncFileInfo();
        if (fresh.IsNull() || fresh.GetError().HasError()) {
            if (!fresh.IsNull()) error_ = fresh.GetError();
            error_.message = "can't fetch file info";
            if (fresh.IsNull() || fresh.IsNotFound()) {
                vanished_ = true;
                return kComplete;
            }
            return FinishOnDisk(fc);
        }
        context_.fileInfo = std::make_shared<SyncFileInfo>(fresh);
        context_.entryKind = fresh.GetFileType();
        refetch_ = Refetch::kAwaitsDecision;
        return kComplete;
    }
    if (IsTooNewToIndex()) return kComplete;
    if (resumeIndexing_) {
        resumeIndexing_ = false;
        FullFileIndexer* indexer = indexer_.get();
        indexer->Resume([this](FullFileIndexer* i) { OnIndexingFinished(i); },
                        [this](FullFileIndexer*) { return Control(ControlIndexing()); },
                        [this](FullFileIndexer*, uint64_t bytes, bool done) { OnIndexingProgress(bytes, done); });
        return kKeep;
    }
    return PerformIndexing(fc);
}

int32_t NewEntryJob::FinishOnDisk(SyncFilesController* fc) {
    if (canModifyFiles_ && fc->GetShareContextShared()->signFilesMode != 0) return kPerform;
    return BuildNewEntry(fc);
}

int NewEntryJob::ControlIndexing() const {
    using Control = FullFileIndexer::ControlState;
    if (ShouldStopIndexing()) return static_cast<int>(Control::Cancel);
    // Queued or running work of a more urgent class goes first.
    const SyncFilesController* fc = GetController();
    for (int32_t c = static_cast<int32_t>(GetPriority()) + 1; c < SyncFilesController::kQueueClasses; ++c) {
        if (fc->JobQueue().GetLiveJobCount(c) > 0) return static_cast<int>(Control::Pause);
    }
    return static_cast<int>(Control::Continue);
}

void NewEntryJob::OnIndexingProgress(uint64_t bytes, bool done) const {
    GetController()->OnIndexingProgress(bytes, done);
}

int32_t NewEntryJob::PerformIndexing(SyncFilesController* fc) {
    bool missing = false;
    const uint64_t size = GetSizeToIndex(missing);
    if (size == 0 || missing) {
        Log("FC[%R]: cancelling new entry job for \"%s\" - stream has been changed or was removed", context_.path);
        SetJobError("stream removed during torrent creation", 2);
        return kPerform;
    }
    const std::shared_ptr<DiskIO> diskIO = fc->GetDiskIO();
    const std::shared_ptr<RunContext>& run = SyncMessageThread::Get().GetRunContext();
    if (!diskIO || !run || !run->diskLoad || run->indexingBuffers == nullptr) {
        Log("FC[%R]: cancelling new entry job for \"%s\" - disk thread pool is unavailable", context_.path);
        if (!ShouldStopIndexing()) AssertFailed(kNewEntrySource, kLineNoDiskPool, kAssertCode);
        return kComplete;
    }
    const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge();
    std::shared_ptr<SyncHandle> handle;
    if (bridge) {
        if (context_.entryKind == FT_STREAM) {
            handle = bridge->OpenHandle(context_.path, FT_STREAM);
        } else {
            const TransferSettings& settings = *fc->GetSettings();
            const bool async = settings.Get<bool>(tsid::async_full_file_indexing) && settings.Get<bool>(tsid::async_io);
            handle = async ? bridge->OpenAsyncHandle(context_.path, diskIO.get())
                           : bridge->OpenHandle(context_.path, FT_FILE);
        }
    }
    if (!handle) {
        SetJobError("can't open file for indexing", 2);
        return FinishOnDisk(fc);
    }
    auto services = std::make_shared<FullFileIndexer::Services>();
    services->settings = fc->GetSettings();
    services->hashingPool = run->workerPool;
    services->diskLoad = run->diskLoad;
    services->buffers = run->indexingBuffers;
    services->completionQueue = SyncMessageThread::Get().GetDiskIoQueueId();
    indexer_ = std::make_unique<FullFileIndexer>();
    indexingStart_ = static_cast<int64_t>(GetMonotonicMillis());
    std::shared_ptr<const ShareContext> share = fc->GetShareContextShared();
    FullFileIndexer* indexer = indexer_.get();
    // From here the job belongs to the indexer: the finished callback may
    // run (and hand the job on) before Start returns.
    indexer->Start(GetActivityMonitor(), std::move(services), share, diskIO, GetDriveId(fc), std::move(handle), size,
                   share, [this](FullFileIndexer* i) { OnIndexingFinished(i); },
                   [this](FullFileIndexer*) { return Control(ControlIndexing()); },
                   [this](FullFileIndexer*, uint64_t bytes, bool done) { OnIndexingProgress(bytes, done); });
    return kKeep;
}

void NewEntryJob::OnIndexingFinished(FullFileIndexer* indexer) {
    SyncFilesController* fc = GetController();
    const FullFileIndexer::Status status = indexer->GetStatus();
    const int32_t code = status.GetCode();
    if (code == FullFileIndexer::Status::kCancelled) return Continue(kComplete);
    if (code == FullFileIndexer::Status::kPaused) {
        resumeIndexing_ = true;
        Log("FC[%R]: preempting torrent creation for \"%s\" due to high-prio jobs in FC queue", context_.path);
        return Continue(kComplete);
    }
    if (status.IsSuccess()) {
        if (database_ != nullptr) database_->SetValue(SyncDb::kMeta, indexer->GetFileHash(), indexer->GetTorrentInfo());
        const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge();
        if (fc->SyncsFileMetadata() && bridge && !bridge->FSMetaWriteChangesMTime() && context_.entryKind == FT_FILE)
            WriteHashToFile(fc, *bridge, *indexer);
    } else {
        if (status.GetFileError().HasError()) {
            error_ = status.GetFileError();
        } else if (status.GetOplockError().HasError()) {
            error_ = status.GetOplockError();
        } else {
            error_.system_error = 2;
        }
        if (code == FullFileIndexer::Status::kOpenFailed) {
            error_.message = "can't open file for indexing";
            Log("FC[%R]: cancelling new entry job for \"%s\" - failed to init tf", context_.path);
        } else {
            error_.message = "file indexing failed";
            Log("FC[%R]: cancelling new entry job for \"%s\" - failed to finish tf", context_.path);
        }
    }
    Continue(FinishOnDisk(fc));
}

void NewEntryJob::WriteHashToFile(SyncFilesController* fc, const FSBridgeImplBase& bridge,
                                  const FullFileIndexer& indexer) {
    std::shared_ptr<SyncHandle> handle = bridge.OpenHandle(context_.path, FT_FILE);
    FSMeta meta = context_.fileInfo->GetFSMeta();
    if (!handle || !meta) return;
    meta->SetHash(indexer.GetFileHash(), static_cast<uint32_t>(indexer.GetPiecesCount()));
    const ByteVector name = fc->LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: Writing fs meta to file \"%s\" after indexing: %O", &name,
                   context_.path.c_str(), &meta);
    ErrorInfo failure;
    const bool written = handle->WriteFSMeta(meta, context_.fileInfo->GetSize(),
                                             context_.fileInfo->GetModificationTime(), &failure)
                             .success;
    if (written && failure.HasError()) AssertFailed(kNewEntrySource, kLineWrittenAndFailed, kAssertCode);
    if (written) return;
    LogPrintMasked(LOG_FILES, "FC[%R]: Failed to write fs meta to file \"%s\" after indexing - %O", &name,
                   handle->GetPath().c_str(), &failure);
    if (failure.IsPreconditionFailed() || failure.IsNoSuchFile()) error_ = failure;
}

// ---- worker step

int32_t NewEntryJob::PerformWorker(SyncFilesController* fc) {
    return BuildNewEntry(fc);
}

std::shared_ptr<SyncFileEntry> NewEntryJob::BuildEntry(SyncFilesController* fc) {
    const ShareContext& ctx = *fc->GetShareContextShared();
    const SyncFileInfo& info = *context_.fileInfo;
    if (!IsFileOrStreamKind(context_.entryKind))
        return std::make_shared<SyncFileEntry>(ctx, TreePath(), context_.entryKind);
    const uint64_t size = info.GetSize();
    if (previousRunEntry_ != nullptr && previousRunEntry_->IsFileOrStream() && previousRunEntry_->GetSize() == size &&
        previousRunEntry_->GetMTime() == ModificationTimeOf(&info) && !previousRunEntry_->HasNoHash()) {
        auto entry = std::make_shared<SyncFileEntry>(ctx, TreePath(), context_.entryKind);
        entry->SetHash(ctx, previousRunEntry_->GetHash(), previousRunEntry_->GetSize(),
                       previousRunEntry_->GetTotalPieces());
        return entry;
    }
    if (indexer_ && indexer_->GetStatus().IsSuccess()) {
        auto entry = std::make_shared<SyncFileEntry>(ctx, TreePath(), context_.entryKind);
        entry->SetHash(ctx, indexer_->GetFileHash(), indexer_->GetFileSize(),
                       static_cast<uint32_t>(indexer_->GetPiecesCount()));
        return entry;
    }
    // Made with its size, as a peer's copy of it is read: its hash field is
    // held empty there, and the tree hash covers that field.
    const uint64_t pieceSize = SyncTorrentCreator::GetPieceSize(*fc->GetSettings(), size);
    return std::make_shared<SyncFileEntry>(ctx, TreePath(), ByteVector(),
                                           static_cast<uint32_t>(GetPieceCount(size, pieceSize)), size,
                                           context_.entryKind);
}

int32_t NewEntryJob::BuildNewEntry(SyncFilesController* fc) {
    if (IsTooNewToIndex()) return kComplete;
    const ShareContext& ctx = *fc->GetShareContextShared();
    const SyncFileInfo& info = *context_.fileInfo;
    std::shared_ptr<SyncFileEntry> entry = BuildEntry(fc);
    context_.newEntry = entry;
    entry->SetExists(true, 0, ctx);
    if (!entry->CheckConsistency(ctx)) AssertFailed(kNewEntrySource, kLineInconsistent, kAssertCode);
    UpdateNameOnDisk(*entry);
    const SyncFileEntry::ErrorStatus read =
        entry->UpdateFromFileInfo(info, ctx, readsMetaHash_);
    if (read.code != 0 && !HasJobError()) {
        SetJobError("reading attributes failed", 2);
        errorStatus_ = read;
    }
    entry->SetTime(versionTime_);
    if (entry->GetMTime() == -1) {
        const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge();
        if (entry->GetType() == FT_STREAM) {
        } else if (entry->IsFolder() && bridge && !bridge->SupportsFolders()) {
            entry->SetMTime(versionTime_);
        } else {
            error_ = ErrorInfo(int32_t{2}, "invalid mtime");
            errorStatus_ = MakeStatus(*fc, kErrorInvalidMTime, error_);
        }
    }
    if (error_.code == kInvalidSymlinkCode) errorStatus_ = MakeStatus(*fc, kErrorInvalidSymlink, error_);
    if (entry->IsFolder()) entry->SetScanCompleted(false);
    if (readsStreams_ && entry->GetType() == FT_FILE && !info.IsNull() && !info.GetError().HasError())
        context_.streamsAbsent = !info.MayHaveStreams();
    // The change record gives the entry its owner time and signature here,
    // off the core thread.
    if (canModifyFiles_) {
        ReleaseChangeRecord();
        changeRecord_ = fc->StampNewLocalEntry(entry.get());
    }
    return kComplete;
}

// ---- core thread: completion

bool NewEntryJob::Complete(SyncFilesController* fc) {
    if (vanished_) {
        const ByteVector name = fc->LogName();
        LogPrintMasked(LOG_FILES, "FC[%R]: cancelling %s, file \"%s\" does not exist anymore", &name, GetName(),
                       context_.path.c_str());
        if (context_.entry != nullptr && GetEntry() != nullptr && context_.entry->IsCreated(false)) OnOutdated(fc);
        return true;
    }
    if (tooNewCached_ && tooNew_) {
        const std::string path = context_.fileInfo->GetPath();
        Log("FC[%R]: repost fs event for path \"%s\"  - too new to be indexed", path);
        // The scanner's own wait counts whole core seconds from the
        // notification, which can end a moment before the file's time plus
        // the delay; a whole delay more would hold the file back twice.
        fc->Watch().PostChange(path, false, holdLeft_);
        return true;
    }
    if (resumeIndexing_ || refetch_ == Refetch::kAwaitsDecision) {
        std::unique_ptr<NewEntryJob> next = MoveForResume(fc);
        QueueJobParams params;
        params.driveId = -1;
        params.front = true;
        fc->QueueDefaultJob(std::move(next), params);
        return true;
    }
    FinishOnCore(fc);
    ReleasePreviousRunEntry();
    ReleaseChangeRecord();
    return true;
}

void NewEntryJob::FinishOnCore(SyncFilesController* fc) {
    if (indexer_ && context_.scan.state)
        context_.scan.state->size_indexed.Add(static_cast<int64_t>(indexer_->GetBytesHashed()));
    // The tree entry may have gone since the job was queued.
    SyncFileEntry* entry = context_.entry != nullptr ? GetEntry() : nullptr;
    if (context_.entry != nullptr && entry == nullptr) return;
    if (entry != nullptr && entry->HasFlag(SyncFileEntry::pendingFSEvent)) {
        Log("FC[%R]: NewEntryJob cancelled for path \"%s\" due to pending FS event", context_.path);
        return;
    }
    if (IsAborted() || fc->IsStopping() || (context_.scan.state && context_.scan.state->IsAborted())) return;
    if (HasJobError()) {
        std::vector<SyncFileEntry::ErrorStatus> statuses;
        if (!IsRetryableFailure() && !skipLockedFiles_) {
            if (entry != nullptr) {
                SetEntryFSError(*fc, entry, GetFailureStatus());
                statuses = entry->GetErrorStatusList();
            } else if (IsFileOrStreamKind(context_.entryKind) && context_.newEntry && fc->GetEntryOnIndexFailure()) {
                if (SyncFileEntry* inserted = HandToController(*fc)) {
                    SetEntryFSError(*fc, inserted, GetFailureStatus());
                    inserted->SetFlag(SyncFileEntry::forceUpdate, true);
                    statuses = inserted->GetErrorStatusList();
                }
            }
        }
        if (entry != nullptr && skipLockedFiles_) fc->IgnoreModifiedFile(entry, true);
        for (const SyncFileEntry::ErrorStatus& status : statuses) {
            if (status.code == kErrorLockBusy || status.code == kErrorLockPermissions ||
                status.code == kErrorInvalidMTime || status.code == kErrorInvalidSymlink)
                return;
        }
        Log("FC[%R]: repost fs event for path \"%s\"  - torrent creation aborted", context_.path);
        PostPathEvent(*fc, context_.path);
        return;
    }
    if (entry != nullptr && mayHoldAwaitedVersion_ && TakeAwaitedVersion(*fc, *entry)) return;
    if (entry != nullptr) {
        // A version still to be downloaded is not indexed, and its download
        // into the object found changed is of no use now.
        if (!entry->UnregisterTorrents("NewEntryJob")) fc->Torrents().AbandonDownloads(*entry, "NewEntryJob");
        fc->Errors().ClearAll(entry);
    }
    if (!context_.newEntry) return;
    // Another job may have given the name to the other file meanwhile.
    if (context_.entry == nullptr && RefusesTakenName(fc, false)) return;
    fc->Watch().NoteIfRacilyClean(HandToController(*fc), lookedFrom_);
}

bool NewEntryJob::RefusesTakenName(SyncFilesController* fc, bool lookOnDisk) {
    if (TreePath().IsEmpty() || !fc->GetSettings()->Get<bool>(tsid::normalize_unicode_paths)) return false;
    const std::string_view treeName = TreePath().back();
    const SyncFileEntry* holder = fc->FindEntry(TreePath());
    bool taken =
        holder != nullptr && holder->ExistsOnDisk(false) && fc->Watch().IsNormalizedNameOfOther(*holder, name_);
    // Both new: the composed name wins, whichever job runs first.
    if (!taken && lookOnDisk && name_ != treeName) {
        const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge();
        const std::string composed =
            context_.path.substr(0, context_.path.size() - name_.size()) + std::string(treeName);
        taken = bridge && bridge->GetFileInfo(composed, 0).Exists();
    }
    if (taken)
        fc->GetListener()->OnNormalizedNameTaken(
            PathVectorT<std::string>(fc->GetRelativePath(context_.path), fc->GetDelimiter()));
    return taken;
}

void NewEntryJob::ReleasePreviousRunEntry() {
    SyncFilesController* fc = GetController();
    if (previousRunEntry_ == nullptr || fc == nullptr) return;
    if (PreviousJobRunContext* previous = fc->GetPreviousRunContext()) previous->ReleaseEntry(previousRunEntry_);
    previousRunEntry_ = nullptr;
}

void NewEntryJob::ReleaseChangeRecord() {
    changeRecord_.reset();
}

void NewEntryJob::OnOutdated(SyncFilesController* fc) {
    if (context_.entryKind == FT_STREAM) return;
    RepostEvent(*fc);
}

std::unique_ptr<NewEntryJob> NewEntryJob::MoveForResume(SyncFilesController* fc) {
    return std::make_unique<NewEntryJob>(fc, std::move(*this));
}

// ---- the absolute-path job

namespace {

NewEntryJobContext AbsoluteContext(SyncFilesController* fc, const SyncFileInfo& info) {
    NewEntryJobContext context;
    context.path = info.GetPath();
    context.pathVector = PathVectorT<std::string>(context.path, fc->GetDelimiter());
    context.fileInfo = std::make_shared<SyncFileInfo>(info);
    return context;
}

}  // namespace

NewEntryWithAbsolutePathJob::NewEntryWithAbsolutePathJob(SyncFilesController* fc, const SyncFileInfo& info,
                                                         const PathVectorT<std::string>& treePath,
                                                         const ScanContext& scan, bool skipLockedFiles,
                                                         bool keepDiskName)
    : NewEntryJob(fc, AbsoluteContext(fc, info), info.GetFileType(), scan), keepDiskName_(keepDiskName) {
    TreePath() = treePath;
    skipLockedFiles_ = skipLockedFiles;
}

NewEntryWithAbsolutePathJob::NewEntryWithAbsolutePathJob(SyncFilesController* fc, NewEntryWithAbsolutePathJob&& other)
    : NewEntryJob(fc, std::move(other)), keepDiskName_(other.keepDiskName_) {
    // The moved-from job reports nothing.
    other.skipLockedFiles_ = true;
}

NewEntryWithAbsolutePathJob::~NewEntryWithAbsolutePathJob() {
    if (!HasJobError() || skipLockedFiles_) return;
    SyncFilesController* fc = GetController();
    const std::string path = context_.path;
    const ErrorInfo error = error_;
    ReleaseOnCoreThread([path, error](SyncFilesController& c) { c.GetListener()->OnFileSkipped(path, error); });
    (void)fc;
}

void NewEntryWithAbsolutePathJob::UpdateNameOnDisk(SyncFileEntry& entry) {
    if (!keepDiskName_) return NewEntryJob::UpdateNameOnDisk(entry);
    if (context_.entry != nullptr) entry.SetNameOnDisk(context_.entry->GetNameOnDiskView());
    else entry.SetNameOnDisk(context_.path);
}

std::unique_ptr<NewEntryJob> NewEntryWithAbsolutePathJob::MoveForResume(SyncFilesController* fc) {
    return std::make_unique<NewEntryWithAbsolutePathJob>(fc, std::move(*this));
}

// ---- what the job asks of the controller's other parts

bool NewEntryJob::ScanSkipsHashing(const ScanContext& /*scan*/) {
    // Scans of this build never ask their files to go unhashed.
    return false;
}

int32_t NewEntryJob::CustomDelayFor(const SyncFilesController& fc, const std::string& path) {
    if (!fc.Watch().AreNotificationsEnabled() || !fc.Watch().IsRunning()) return 0;
    const std::shared_ptr<SyncFolderScanner> scanner = fc.GetFolderScanner();
    return scanner ? scanner->GetCustomDelays().GetDelay(path) : 0;
}

void NewEntryJob::PostPathEvent(SyncFilesController& fc, const std::string& path) {
    fc.PostPathChange(path, false);
}

void NewEntryJob::RepostEvent(SyncFilesController& fc) {
    FSEvent event;
    event.path = context_.path;
    event.relPath = context_.pathVector;
    event.entry = context_.entry;
    event.parent = context_.parent;
    RepostEvent(fc, event, context_.scan);
}

void NewEntryJob::RepostEvent(SyncFilesController& fc, const FSEvent& event, const ScanContext& scan) {
    // Without the lookup: the controller looks the path up afresh.
    FSEventPostOptions options;
    options.repost_self = 1;
    options.verify_removal = 1;
    options.scan = scan;
    fc.Watch().PostFSEvent(event, options);
}

SyncFileEntry* NewEntryJob::HandToController(SyncFilesController& fc) {
    fc.OnEntryCheckedOnDisk(context_);
    return fc.FindEntryByPathVector(TreePath());
}
