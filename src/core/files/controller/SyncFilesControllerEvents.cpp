// The controller's side of a local change: file-system events are checked,
// bounded by the overflow rule, and their lookups decided.

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "core/files/scan/CheckFileOnFSEventJob.h"
#include "core/base/CoreLock.h"
#include "core/files/folder/FSEvent.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/folder/NewEntryJobContext.h"
#include "core/files/folder/ScanContext.h"
#include "core/files/scan/ScanTreeForFSEventsJob.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/controller/SyncFilesControllerTasks.h"
#include "core/files/scan/SyncFolderScanner.h"
#include "core/patterns/SyncIgnoreList.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/FSBridge.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/codec/TextForms.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

constexpr const char* kOverflowReason = "queue overflow";

// A message, a system error or a status outside 2xx.
bool LookupHasError(const SyncFileInfo& info) {
    const ErrorInfo& error = info.GetError();
    return error.system_error != 0 || !error.message.empty() || error.http_status < 200 || error.http_status > 299;
}

// The path is there, only unreadable: neither missing nor below a file.
bool LookupSaysExists(const SyncFileInfo& info) {
    const int32_t e = info.GetError().system_error;
    return e != ENOENT && e != ENOTDIR && e != ENAMETOOLONG;
}

bool IsFolderEntry(const SyncFileEntry* entry) { return entry != nullptr && entry->IsFolder(); }

// The scan is a periodic scan that still runs.
bool IsRunningPeriodicScan(const ScanContext& scan) {
    return scan.state && scan.state->periodic && scan.state->GetStatus() == SharedScanState::kRunning;
}

FSEventPostOptions RepostOptions(const ScanContext& scan, bool repostSelf) {
    FSEventPostOptions options;
    options.check_on_worker = 1;
    options.repost_self = repostSelf ? 1 : 0;
    options.verify_removal = 1;
    options.scan = scan;
    return options;
}

void LogFSEventLookup(const ByteVector& name, const SyncFileInfo& info, const char* label) {
    const std::string id = info.GetFileID().ToString();
    const int time = static_cast<int>(info.GetModificationTime());
    const uint64_t size = info.GetSize();
    const int type = static_cast<int>(info.GetFileType());
    if (LookupHasError(info)) {
        const ErrorInfo& error = info.GetError();
        LogPrintMasked(LOG_FILES, "FC[%R]: %s for entry \"%s\" t:%d s:%Lu id:%s type:%d error:%O", &name, label,
                       info.GetPath().c_str(), time, size, id.c_str(), type, &error);
    } else {
        LogPrintMasked(LOG_FILES, "FC[%R]: %s for entry \"%s\" t:%d s:%Lu id:%s type:%d", &name, label,
                       info.GetPath().c_str(), time, size, id.c_str(), type);
    }
}

// Its pieces leave the torrent layer: the file is read again.
void UnregisterChangedFile(SyncFileEntry* entry, const char* reason) {
    if (entry->IsInTree() && entry->IsFileWithContent() && entry->HasFlag(SyncFileEntry::indexed))
        entry->UnregisterTorrents(reason);
}

}  // namespace

// ---- Queueing checks

int32_t SyncFilesController::GetFSEventOverflowThreshold(int32_t entryCount) {
    const int32_t scaled = static_cast<int32_t>(static_cast<double>(entryCount) * 0.005);
    return scaled < kMinFSEventOverflow + 1 ? kMinFSEventOverflow : scaled;
}

bool SyncFilesController::IsManualFSEventsScanPending() const {
    return tasks && tasks->manualFSEventsScan && tasks->manualFSEventsScan->IsPending();
}

void SyncFilesController::ScheduleManualFSEventsScan(const char* reason) {
    if (tasks && tasks->manualFSEventsScan) tasks->manualFSEventsScan->Schedule(reason);
}

void SyncFilesController::DropQueuedFSEventChecks(int32_t queueClass) {
    const int32_t classes[2] = {queueClass, static_cast<int32_t>(FCPriority::Idle)};
    for (int32_t i = 0; i < 2; ++i) {
        const int32_t c = classes[i];
        if (c < 0 || c >= kQueueClasses || (i == 1 && c == classes[0])) continue;
        jobQueue.DropQueuedIf(c, [&](BaseEntryJob& job) {
            auto* check = dynamic_cast<CheckFileOnFSEventJob*>(&job);
            if (check == nullptr || check->GetOptions().scan.from_fs_event == 0) return false;
            SyncFileEntry* entry = FindEntryByPathVector(check->GetEvent().relPath);
            if (entry == nullptr) return false;
            entry->SetFlag(SyncFileEntry::forceIndex, true);
            return true;
        });
    }
}

bool SyncFilesController::QueueCheckFileOnFSEvent(const FSEvent& event, const FSEventPostOptions& options) {
    const ByteVector name = LogName();
    const std::string relative = event.relPath.GetPath();
    const int relLength = static_cast<int>(relative.size());
    if (event.entry != nullptr) {
        if (options.scan.from_fs_event != 0) {
            const bool scanPending = IsManualFSEventsScanPending();
            if (pendingFSEventChecks >
                    GetFSEventOverflowThreshold(tree ? static_cast<int32_t>(tree->GetEntryCount()) : 0) || scanPending) {
                LogPrintMasked(LOG_FILES,
                               "FC[%R]: ignoring an fs event for \"%.*s\" due to an indexing queue overflow", &name,
                               relLength, relative.data());
                event.entry->SetFlag(SyncFileEntry::forceIndex, true);
                // The entries marked so far are found by the pending walk.
                if (scanPending) return false;
                LogPrintMasked(LOG_FILES,
                               "FC[%R]: will drop pending fs events for known files due to an indexing queue overflow",
                               &name);
                DropQueuedFSEventChecks(static_cast<int32_t>(options.scan.FileJobClass()));
                ScheduleManualFSEventsScan(kOverflowReason);
                return false;
            }
        }
    } else if (strategy && strategy->GetStrategy() != 0) {
        if (event.parent == nullptr) {
            LogPrintMasked(LOG_FILES, "FC[%R]: ignoring an fs event for \"%.*s\", no parent (R/O)", &name, relLength,
                           relative.data());
            return false;
        }
    } else {
        SyncFileEntry* ancestor = event.parent;
        if (ancestor == nullptr && tree) {
            // The deepest entry that exists along the path.
            SyncFileEntry* at = &tree->Root();
            ancestor = at;
            for (size_t i = 0; i + 1 < event.relPath.Size(); ++i) {
                const FileEntryArray* children = at->GetChildrenArray();
                at = children != nullptr ? children->Find(event.relPath[i]) : nullptr;
                if (at == nullptr) break;
                ancestor = at;
            }
        }
        // The root is a folder whatever its record's type.
        const bool scanned = ancestor == GetRootEntry() ? !ancestor->HasFlag(SyncFileEntry::scanNotCompleted)
                                                        : ancestor != nullptr && ancestor->IsScanCompleted();
        if (ancestor != nullptr && !scanned) {
            LogPrintMasked(LOG_FILES, "FC[%R]: ignoring an fs event for \"%.*s\", parent folder was not yet scanned",
                           &name, relLength, relative.data());
            return false;
        }
    }
    QueueDefaultJob(std::make_unique<CheckFileOnFSEventJob>(this, event, options), QueueJobParams());
    return true;
}

void SyncFilesController::QueueCheckForFullIndexing(SyncFileEntry* entry) {
    if (entry == nullptr) return;
    FSEventPostOptions options;
    options.check_on_worker = 1;
    options.repost_self = 1;
    options.verify_removal = 1;
    options.scan.recursive = 1;
    QueueDefaultJob(std::make_unique<CheckFileForFullIndexingJob>(this, FSEvent(entry, *this), options),
                    QueueJobParams());
}

// ---- Parent check

bool SyncFilesController::CheckParentForFSEvent(const FSEvent& event, const ScanContext& scan, bool repostSelf) {
    if (event.entry != nullptr ? event.entry->HasFlag(SyncFileEntry::ignored) : IsPathIgnored(event)) return false;
    const ByteVector name = LogName();
    if (strategy && strategy->ShouldProcessFileInfo(NewEntryJobContext::Of(event))) {
        if (event.entry != nullptr || event.relPath.IsEmpty()) return true;
        const SyncFileEntry* folder = event.parent != nullptr ? event.parent : GetRootEntry();
        const FileEntryArray* children = folder != nullptr ? folder->GetChildrenArray() : nullptr;
        const SyncFileEntry* child = children != nullptr ? children->Find(event.relPath.back()) : nullptr;
        if (child == nullptr || !child->ExistsOnDisk(true)) return true;
        const auto childPath = child->GetFullPathFmt();
        LogPrintMasked(LOG_FILES, "FC[%R]: Won't process entry with path \"%s\" - it conflicts with existing entry %O",
                       &name, event.path.c_str(), childPath.get());
        if (IsNormalizedNameOfOther(*child, event.relPath.back())) GetListener()->OnNormalizedNameTaken(event.relPath);
        return false;
    }
    const std::string parentPath = GetFullPath(event.relPath.GetParentPV().GetPath());
    LogPrintMasked(LOG_FILES,
                   "FC[%R]: got fs event for path \"%s\", but its parent is unknown. repost fs event for parent, "
                   "self_repost = %d",
                   &name, event.path.c_str(), repostSelf ? 1 : 0);
    PostFSEvent(FSEvent(parentPath, *this), RepostOptions(scan, true));
    if (repostSelf) PostFSEvent(event, RepostOptions(scan, false));
    return false;
}

bool SyncFilesController::IsNormalizedNameOfOther(const SyncFileEntry& holder, std::string_view diskName) const {
    if (!settings || !settings->Get<bool>(tsid::normalize_unicode_paths) || holder.HasAbsoluteNameOnDisk()) return false;
    const std::string held(holder.GetNameOnDiskOrNameView());
    if (held == diskName) return false;
    const std::string_view treeName = holder.GetName();
    return NormalizeNfc(held) == treeName && NormalizeNfc(std::string(diskName)) == treeName;
}

// ---- Deciding about a lookup

void SyncFilesController::OnFileInfoForEntry(const FSEvent& event, const SyncFileInfo& second, bool renameCheck,
                                             const std::string& complementPath, const ScanContext& scan) {
    if (!event.info || event.info->IsNull()) return;
    const SyncFileInfo& info = *event.info;
    const ByteVector name = LogName();
    const bool hasSecond = !second.IsNull() && second.HasPath();
    // The complement event: only for a second path strictly inside the folder.
    std::unique_ptr<FSEvent> complement;
    if (hasSecond && IsPathStrictlyInside(second.GetPath(), GetPath(), GetDelimiter()))
        complement = std::make_unique<FSEvent>(std::make_shared<SyncFileInfo>(second), *this);
    bool toFileIdCheck = false;
    bool freeArmed = false;
    bool updated = true;
    SyncFileEntry* entry = event.entry;

    [&] {
        if (!LookupHasError(info) && info.GetFileType() == FT_NONE) {
            LogPrintMasked(LOG_FILES, "FC[%R]: skip fs event for entry \"%s\" due to unknown file type", &name,
                           info.GetPath().c_str());
            return;
        }
        renameCheck = renameCheck && !GetListener()->IsDeletePending() && CanTrackFileIDs();
        bool fileIdChanged = false;
        if (entry == nullptr) {
            if (!ShouldProcessNewFile(info)) return;
        } else {
            if (entry->IsFolder() && info.IsDirectory() && entry->HasErrorStatus() && !IsRunningPeriodicScan(scan)) {
                LogPrintMasked(LOG_FILES, "FC[%R]: will scan folder \"%s\" to check locked state", &name,
                               info.GetPath().c_str());
                QueueScanFolderForEntry(entry, info.GetPath(), scan, QueueJobParams());
            }
            fileIdChanged = entry->GetFileID() != info.GetFileID() && CanTrackFileIDs();
            updated = CheckEntryUpdatedOnDiskAndVerifyFileID(entry, info);
        }
        freeArmed = true;
        if (!updated) {
            if (!entry->ExistsOnDisk(true)) return;
            if (scan.from_fs_event != 0 && entry->HasFlag(SyncFileEntry::pendingFSEvent)) {
                entry->SetPendingFSEvent(false);
                GetListener()->OnEntryStatusChanged(entry);
            }
            if (entry->IsFolder() && !IsRunningPeriodicScan(scan)) {
                if (fileIdChanged) {
                    LogPrintMasked(LOG_FILES, "FC[%R]: will scan folder \"%s\" with changed file_id", &name,
                                   info.GetPath().c_str());
                    QueueScanFolderForEntry(entry, info.GetPath(), scan, QueueJobParams());
                } else if (scan.events_lost != 0) {
                    LogPrintMasked(LOG_FILES, "FC[%R]: will scan folder \"%s\", events lost", &name,
                                   info.GetPath().c_str());
                    ScanContext shallow = scan;
                    shallow.recursive = 0;
                    QueueJobParams params;
                    params.front = true;
                    QueueScanFolderForEntry(entry, info.GetPath(), shallow, params);
                }
            }
            QueueExtendedAttributesJob(entry, event.info, scan);
            return;
        }
        LogFSEventLookup(name, info, "fs event");
        if (hasSecond) LogFSEventLookup(name, second, "fs event(2)");
        if (entry != nullptr) {
            if (entry->HasFlag(SyncFileEntry::pendingDiskOperation)) {
                LogPrintMasked(LOG_FILES, "FC[%R]: Resetting fs error flag for entry \"%s\" - it was changed on disk",
                               &name, info.GetPath().c_str());
                entry->SetPendingDiskOperation(false);
                if (entry->IsFolder() && !IsRunningPeriodicScan(scan)) {
                    LogPrintMasked(LOG_FILES, "FC[%R]: will scan folder \"%s\" with unset fs_error flag", &name,
                                   info.GetPath().c_str());
                    QueueScanFolderForEntry(entry, info.GetPath(), scan, QueueJobParams());
                }
            }
            UnregisterChangedFile(entry, "file changed");
        }
        if (LookupHasError(info)) {
            if (LookupSaysExists(info)) {
                LogPrintMasked(LOG_FILES, "FC[%R]: fs event for locked entry \"%s\", skipping", &name,
                               info.GetPath().c_str());
                NotifyScannerPath(info.GetPath());
                return;
            }
            const bool secondExists = hasSecond && second.Exists();
            if (secondExists && entry != nullptr && (entry->ExistsOnDisk(true) || entry->IsSystemPlaceholder())) {
                if (complement) ProcessRenameByComplement(event, *complement, std::make_shared<SyncFileInfo>(second), scan);
                return;
            }
            if (secondExists) {
                LogPrintMasked(LOG_FILES,
                               "FC[%R]: looks like entry \"%s\"was renamed to \"%s\", but no such source or was "
                               "processed already",
                               &name, info.GetPath().c_str(), second.GetPath().c_str());
                if (complement) ProcessPathUpdate(*complement, scan);
            }
            ProcessPathRemoval(event);
            return;
        }
        const std::shared_ptr<FSBridgeImplBase> bridge = GetFSBridge();
        const bool byFileId = renameCheck && bridge && bridge->SupportsFileID() &&
                              (static_cast<int64_t>(info.GetModificationTime()) <= lastModificationTime ||
                               info.IsDirectory()) &&
                              !scans.IsInitialPending();
        if (byFileId) {
            toFileIdCheck = true;
            QueueRenameCheckByFileID(event, complementPath, scan);
            return;
        }
        ProcessPathUpdate(event, scan);
    }();

    if (freeArmed && strategy) strategy->FreeUpFileSpaceByTimeout(entry, info, updated);
    if (!toFileIdCheck && !complementPath.empty()) {
        LogPrintMasked(LOG_FILES, "FC[%R]: fs event for \"%s\" wasn't processed as rename, posting event for complement \"%s\"",
                       &name, info.GetPath().c_str(), complementPath.c_str());
        if (const std::shared_ptr<SyncFolderScanner> scanner = GetFolderScanner())
            scanner->PostPathEvent(complementPath, true);
    }
}

void SyncFilesController::ProcessPathUpdate(const FSEvent& event, const ScanContext& scan) {
    if (IsFolderEntry(event.entry) || (event.info && !event.info->IsNull() && event.info->IsDirectory()))
        NotifyScannerPath(event);
    if (strategy && strategy->ShouldProcessFileInfo(NewEntryJobContext::Of(event))) {
        if (event.info && !event.info->IsNull() && strategy->CheckNeedCreateNewFileEntry(*event.info, event.entry)) {
            QueueCalcMetadata(event, event.info->GetFileType(), scan);
        } else if (event.entry != nullptr && event.entry->ExistsOnDisk(true)) {
            QueueExtendedAttributesJob(event.entry, event.info, scan);
        }
        return;
    }
    const ByteVector name = LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: got fs event for path \"%s\", but its parent is unknown. repost fs event for parent",
                   &name, event.path.c_str());
    const size_t cut = event.path.rfind(GetDelimiter());
    const std::string parentPath = cut == std::string::npos ? std::string() : event.path.substr(0, cut);
    ScanContext fresh;
    fresh.recursive = 1;
    PostFSEvent(FSEvent(parentPath, *this), RepostOptions(fresh, true));
}

void SyncFilesController::ProcessPathRemoval(const FSEvent& event) {
    SyncFileEntry* entry = event.entry;
    const bool folder = IsFolderEntry(entry);
    NewEntryJobContext context = NewEntryJobContext::Of(event);
    if (entry != nullptr) {
        if (!CanProcessRemovalOnFlatFS(entry)) {
            const ByteVector name = LogName();
            const auto text = entry->GetFullPathFmt();
            LogPrintMasked(LOG_FILES, "FC[%R]: won't process removal for %O, entry is currently not listable on flat fs",
                           &name, text.get());
            return;
        }
        // An entry never announced may leave the tree with the call.
        const bool announced = entry->GetOwnerTime() != ~uint64_t{0};
        if (strategy) strategy->OnEntryRemovedLocally(&context, entry);
        if (announced) conflicts.FixName(entry);
    } else if (strategy) {
        strategy->OnEntryRemovedLocally(&context, nullptr);
    }
    if (folder) NotifyScannerPath(event);
}

// ---- New files and flat storages

bool SyncFilesController::ShouldProcessNewFile(const SyncFileInfo& info) const {
    if (info.IsNull()) return true;
    if (info.IsSymlink()) return !(settings && settings->Get<bool>(tsid::ignore_symlinks));
    if (info.IsFile()) return IsFileAgeAccepted(static_cast<int64_t>(info.GetModificationTime()));
    return true;
}

bool SyncFilesController::IsFileAgeAccepted(int64_t mtime) const {
    const int64_t minAge = settings ? settings->Get<int>(tsid::scanner_min_file_age) : 0;
    const int64_t maxAge = settings ? settings->Get<int>(tsid::scanner_max_file_age) : 0;
    if (minAge <= 0 && maxAge <= 0) return true;
    const int64_t age = CoreWallNow.load(std::memory_order_relaxed) - mtime;
    if (minAge > 0 && age < minAge) return false;
    return maxAge <= 0 || age < maxAge;
}

bool SyncFilesController::CanProcessRemovalOnFlatFS(SyncFileEntry* entry) const {
    const std::shared_ptr<FSBridgeImplBase> bridge = GetFSBridge();
    if (!bridge || bridge->SupportsFolders()) return true;
    if (!entry->ExistsOnDisk(true) && !entry->IsSystemPlaceholder() && entry->GetDiskSize() == 0) return false;
    const PVInfo recorded = entry->GetPVInfo();
    if (recorded.type == FT_DIRECTORY && recorded.GetFex() == 1) return true;
    if (recorded.type != FT_DIRECTORY && (recorded.type != FT_NONE || !entry->IsFolder())) return true;
    if (entry->IsFolderOnDisk(true) == 1) return true;

    CoreLockGuard lock;
    SyncFileEntry* folder = entry;
    if (!entry->IsInTree()) {
        folder = FindEntryByPathVector(entry->GetPathVector());
        if (folder == nullptr) return true;
    }
    const std::shared_ptr<const ShareContext> context = GetShareContext();
    bool createdSeen = false;
    bool ownerSeen = false;
    for (SyncFileEntry::PostOrderIterator it(folder), end(nullptr); it != end; ++it) {
        SyncFileEntry* descendant = *it;
        if (descendant == folder || descendant->IsFolder()) continue;
        if (descendant->ExistsOnDisk(false)) return true;
        if (descendant->IsCreated(false)) createdSeen = true;
        if (!createdSeen && !ownerSeen && descendant->GetTime() >= folder->GetTime() && context &&
            descendant->CheckOwner(*context))
            ownerSeen = true;
    }
    return ownerSeen && !createdSeen;
}

// ---- Ignore test, waits, the root and the notifier

bool SyncFilesController::IsFullPathIgnored(const std::string& fullPath) const {
    const std::string relative = GetRelativePath(fullPath);
    if (relative.empty()) return false;
    if (ignoreList && ignoreList->IsMatched(relative)) return true;
    return strategy && strategy->IsFileIgnored(std::string_view(fullPath));
}

void SyncFilesController::WaitFSEvent(const std::string& fullPath) {
    const FSEvent event(fullPath, *this);
    SyncFileEntry* entry = event.entry;
    if (entry == nullptr || entry == GetRootEntry() || entry->HasFlag(SyncFileEntry::pendingFSEvent) ||
        !entry->ExistsOnDisk(true))
        return;
    const ByteVector name = LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: will wait FS event for %s", &name, fullPath.c_str());
    entry->SetPendingFSEvent(true);
    UnregisterChangedFile(entry, "pending fs event");
    GetListener()->OnEntryStatusChanged(entry);
}

void SyncFilesController::OnRootFolderEvent() {
    const ByteVector name = LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: got fs event for root folder, maybe it was moved", &name);
}

bool SyncFilesController::CanTrackFileIDs() const {
    const std::shared_ptr<FSBridgeImplBase> bridge = GetFSBridge();
    if (!bridge || !bridge->SupportsFileID() || !strategy) return false;
    const int mode = strategy->GetFileIDTrackingMode();
    if (mode == 1) return true;
    if (mode != 0) return false;
    const bool mayTrack = strategy->CanModifyFiles() || strategy->IsSelectiveSync();
    return mayTrack && settings && settings->Get<bool>(tsid::fs_query_file_id);
}

// The notifier subscribes every folder below the root by itself: a handled
// folder path asks nothing more of it.
void SyncFilesController::NotifyScannerPath(const std::string& /*fullPath*/) {}

void SyncFilesController::NotifyScannerPath(const FSEvent& event) { NotifyScannerPath(event.path); }
