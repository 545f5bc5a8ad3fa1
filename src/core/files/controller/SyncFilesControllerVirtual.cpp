#include "core/files/controller/SyncFilesControllerVirtual.h"

#include <utility>

#include "core/files/scan/AddFileWithAbsolutePathFlatJob.h"
#include "core/files/folder/CommitInfo.h"
#include "core/base/CoreLock.h"
#include "core/files/folder/FSEvent.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/folder/NewEntryJobContext.h"
#include "core/files/folder/ScanContext.h"
#include "core/files/controller/SyncFilesControllerTasks.h"
#include "core/patterns/SyncIgnoreList.h"
#include "events/PeerID.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "errors/ErrorInfo.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ClusterRole.h"
#include "fs/FSBridge.h"
#include "fs/FSProbes.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/codec/TextForms.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

constexpr const char* kVirtualSource = QS_ASSERT_SOURCE("fs/SyncFilesController");
constexpr const char* kTreeSource = QS_ASSERT_SOURCE("fs/tree/SyncFileEntryTree");
constexpr int kLineRootNotInTree = 64;
constexpr int kLineSelectFlag = 7611;
constexpr int kLineScanWithoutRoot = 7478;
constexpr int kLineLeaderWithFiles = 7410;
// Activity of the add jobs in the jobs monitor.
constexpr int32_t kAddActivity = 15;
constexpr uint32_t kFolderPermissions = 0755;

bool SkipsLockedFiles(const std::shared_ptr<TransferSettings>& settings) {
    return settings && settings->Get<bool>(tsid::transfer_job_skip_locked_files);
}

const BencodedDict& FcRecordOf(const BencEntity& stored) {
    static const BencodedDict none;
    if (stored.GetType() != BENC_DICT) return none;
    const BencodedDict& dict = static_cast<const BencodedDict&>(stored);
    const BencEntity* fc = dict.Get("fc");
    return fc != nullptr && fc->GetType() == BENC_DICT ? static_cast<const BencodedDict&>(*fc) : dict;
}

void RequireRootInTree(const SyncFileEntryTree& tree) {
    if (!tree.Root().IsInTree()) AssertFailed(kTreeSource, kLineRootNotInTree, kAssertCode);
}

}  // namespace

SyncFilesControllerVirtual::~SyncFilesControllerVirtual() = default;

SyncFileEntry* SyncFilesControllerVirtual::FindByTreeNames(const PathVectorT<std::string>& treePath) const {
    SyncFileEntry* current = GetRootEntry();
    for (size_t i = 0; current != nullptr && i < treePath.size(); ++i) {
        FileEntryArray* children = current->GetChildrenArray();
        current = children != nullptr ? children->Find(treePath[i]) : nullptr;
    }
    return current;
}

std::string SyncFilesControllerVirtual::ConvertPath(const std::string& diskPathText) const {
    // Every bridge of this build keeps a path as it is given.
    return diskPathText;
}

void SyncFilesControllerVirtual::UpdatePeriodicScanEnabled(bool /*enabled*/) {
    scans.SetInitialPending(false);
    scans.SetRestartPending(false);
}

void SyncFilesControllerVirtual::ApplyStorageCapabilities() {
    SyncFilesController::ApplyStorageCapabilities();
    if (!settings) return;
    // Names on disk are chosen by the job: never renamed to fix a conflict.
    const TransferSettings::BaseVal* current = settings->GetEffective(tsid::fix_conflicting_paths);
    if (current != nullptr && current->ro != 0 && !settings->Get<bool>(tsid::fix_conflicting_paths)) return;
    settings->Set<bool>(tsid::fix_conflicting_paths, false, true);
}

void SyncFilesControllerVirtual::ReportRefusal(const std::string& treePath, const char* message) {
    ErrorInfo error;
    error.system_error = 2;
    error.http_status = 200;
    error.message = message;
    GetListener()->OnJobFileListed(treePath, error);
}

void SyncFilesControllerVirtual::SetClusterRole(uint8_t previousRole, uint8_t newRole, const PeerID* previousLeader,
                                                const PeerID* newLeader) {
    SyncFilesController::SetClusterRole(previousRole, newRole, previousLeader, newLeader);
    if (newRole != ClusterRole::kLeader) return;
    if (!treeRootPath.empty()) {
        AddFile(treeRootPath, std::string());
        return;
    }
    const FileEntryArray* children = auxTree ? auxTree->Root().GetChildrenArray() : nullptr;
    if (children != nullptr && !children->IsEmpty()) AssertFailed(kVirtualSource, kLineLeaderWithFiles, kAssertCode);
}

void SyncFilesControllerVirtual::AddFile(const std::string& diskPathText, const std::string& treePath) {
    if (IsStopping() || !tree) return;
    std::string converted = treePath;
    if (settings && settings->Get<bool>(tsid::normalize_unicode_paths)) {
        std::string nfc = NormalizeNfc(treePath);
        if (!nfc.empty()) converted = std::move(nfc);
    }
    if (diskPath.empty()) SetPathForDiskIO(diskPathText);
    const std::string p = ConvertPath(diskPathText);
    if (treePath.empty()) {
        RequireRootInTree(*tree);
        const std::string_view rootName = tree->Root().GetName();
        if (!rootName.empty()) {
            if (rootName != p) return ReportRefusal(treePath, "root tree path is occupied already");
        } else {
            tree->Root().SetName(p);
            if (auxTree) auxTree->Root().SetName(p);
            treeRootPath = p;
        }
    }
    const ByteVector name = LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: add file with path \"%s\" (\"%s\") as \"%s\"", &name, diskPathText.c_str(),
                   p.c_str(), treePath.c_str());
    PathVectorT<std::string> treeVector(converted, pathDelimiter);
    if (lists.GetIgnoreList() && !treeVector.empty() && lists.GetIgnoreList()->MatchPath(treeVector))
        return ReportRefusal(treePath, "path is ignored");
    if (shareContext->clusterRole == ClusterRole::kFollower) return;
    if (p.empty()) return CreateTreeFolder(treeVector, converted);

    auto state = std::make_shared<SharedScanState>();
    state->root = p;
    state->SetStatus(SharedScanState::kRunning);
    state->start_time = CoreWallNow.load(std::memory_order_relaxed);
    state->start_tick = CoreNow.load(std::memory_order_relaxed);
    // The last job may let go on any thread: the end reaches the core thread.
    state->on_finished = scans.MakeFinishedCallback(nullptr);
    scans.Track(state);
    ScanContext scan;
    scan.recursive = 1;
    scan.state = std::move(state);
    QueueJob(kAddActivity,
             std::make_unique<AddFileWithAbsolutePathFlatJob>(this, p, treeVector, p, scan, SkipsLockedFiles(settings),
                                                              true),
             QueueJobParams{});
}

void SyncFilesControllerVirtual::CreateTreeFolder(const PathVectorT<std::string>& treePath,
                                                  const std::string& convertedTreePath) {
    const ByteVector name = LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: create folder with tree path \"%s\"", &name, convertedTreePath.c_str());
    std::weak_ptr<SyncFilesController> self = weak_from_this();
    QueueMessage(
        [this, self, treePath, convertedTreePath] {
            if (self.expired() || treePath.empty()) return;
            auto entry = std::make_shared<SyncFileEntry>(*shareContext, treePath, FT_DIRECTORY);
            // An entry that fails the check is dropped without a report.
            if (!entry->CheckConsistency(*shareContext)) return;
            const int64_t now = CoreWallNow.load(std::memory_order_relaxed);
            entry->SetPerm(kFolderPermissions);
            entry->SetTime(now);
            entry->SetMTime(now);
            StampNewLocalEntry(entry.get()).reset();
            NewEntryJobContext context;
            context.path = GetFullPath(convertedTreePath);
            context.pathVector = treePath;
            context.entry = FindByTreeNames(treePath);
            context.newEntry = std::move(entry);
            context.entryKind = FT_DIRECTORY;
            OnEntryCheckedOnDisk(context);
        },
        FCPriority::Normal, false);
}

void SyncFilesControllerVirtual::QueueScanFolderForEntry(SyncFileEntry* entry, const std::string& fullPath,
                                                         const ScanContext& scan, const QueueJobParams& params) {
    if (!scan.state) return;
    if (scan.state->root.empty()) AssertFailed(kVirtualSource, kLineScanWithoutRoot, kAssertCode);
    QueueJob(kAddActivity,
             std::make_unique<AddFileWithAbsolutePathFlatJob>(this, fullPath, entry->GetPathVector(),
                                                              scan.state->root, scan, SkipsLockedFiles(settings),
                                                              false),
             params);
}

void SyncFilesControllerVirtual::QueueCheckFileForFullIndexing(SyncFileEntry* entry) {
    ScanContext scan;
    scan.recursive = 1;
    QueueJob(kAddActivity,
             std::make_unique<AddFileWithAbsolutePathFlatJob>(this, entry, SkipsLockedFiles(settings), 0, scan),
             QueueJobParams{});
}

void SyncFilesControllerVirtual::InitTasks() {
    SyncFilesController::InitTasks();
    // No mutex file to check; the old task goes once the new one stands.
    auto stub = std::make_unique<ScheduledJob>([] { return -1; }, [] {}, "CheckMutexStub");
    std::swap(tasks->checkMutex, stub);
}

void SyncFilesControllerVirtual::WriteConfig(BencodeWriter& w) const {
    w.WriteCString("first_added_path");
    w.WriteString(diskPath.data(), static_cast<uint32_t>(diskPath.size()));
    RequireRootInTree(*tree);
    const std::string_view rootName = tree->Root().GetName();
    w.WriteCString("tree_root_path");
    w.WriteString(rootName.data(), static_cast<uint32_t>(rootName.size()));
    SyncFilesController::WriteConfig(w);
}

bool SyncFilesControllerVirtual::ShouldRetainFileHashes() const {
    return settings && settings->Get<bool>(tsid::transfer_job_retain_file_hashes);
}

void SyncFilesControllerVirtual::LoadConfig(const AddTransferParams& params, const BencEntity& stored,
                                            uint8_t initMode, bool async, FilesControllerListener* listener_,
                                            std::shared_ptr<DiskIO> diskIO_, std::weak_ptr<ErrorHandler> errorSource_,
                                            std::weak_ptr<JobActivityMonitor> jobMonitor_) {
    CoreLockGuard lock;
    const BencodedDict& fc = FcRecordOf(stored);
    treeRootPath = fc.GetStringCopy("tree_root_path");
    SyncFilesController::LoadConfig(params, stored, initMode, async, listener_, std::move(diskIO_),
                                    std::move(errorSource_), std::move(jobMonitor_));
    std::string first = fc.GetStringCopy("first_added_path");
    if (first.empty() && stored.GetType() == BENC_DICT)
        first = static_cast<const BencodedDict&>(stored).GetStringCopy("first_added_path");
    SetPathForDiskIO(first);
}

SyncFileEntry* SyncFilesControllerVirtual::FindEntryByFullPath(const std::string& fullPath) const {
    if (!tree) return nullptr;
    if (!fullPath.empty() && fullPath.front() == '/')
        return SyncFileEntryTree::FindByNameOnDisk(&tree->Root(), fullPath);
    const std::string relative = GetRelativePath(fullPath);
    return relative.empty() ? nullptr : FindEntryByRelativePath(relative);
}

void SyncFilesControllerVirtual::SetPathForDiskIO(const std::string& newPath) {
    if (newPath.empty()) return;
    const ByteVector name = LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: diskio path = \"%s\"", &name, newPath.c_str());
    SetFSBridgeForPath(newPath);
    diskPath = ConvertPath(newPath);
    SetPathStyle(diskPath);
    UpdateRootDeviceInfo(diskPath);
    InitDiskIOPool();
    // The probes of the folder are taken once, wherever its first path lies.
    std::shared_ptr<FSProbesController> probes = shareContext->probes;
    if (!probes || probes->ProbesRun() || !probes->IsLoaded()) return;
    std::weak_ptr<ShareContext> context = shareContext;
    QueueJobParams params;
    params.driveId = -1;
    QueueJob([probes] { probes->TakeProbes(); },
             [context] {
                 if (const std::shared_ptr<ShareContext> ctx = context.lock()) ctx->ApplyProbeOptions();
             },
             FCPriority::Urgent, params, nullptr);
}

void SyncFilesControllerVirtual::SetPathForDiskIOIfEmpty(const std::string& newPath) {
    if (diskPath.empty()) SetPathForDiskIO(newPath);
}

void SyncFilesControllerVirtual::SelectEntry(SyncFileEntry* entry) {
    const bool wasSelected = entry->IsSelected();
    entry->SetSelected(true);
    if (!wasSelected && entry->IsInTree()) GetListener()->OnEntrySelectionChanged(entry);
    UpdateEntryPieces(entry);
}

bool SyncFilesControllerVirtual::SelectFileForDownload(SyncFileEntry* entry, bool flag,
                                                       const std::string& diskPathText) {
    if (flag) AssertFailed(kVirtualSource, kLineSelectFlag, kAssertCode);
    const ByteVector name = LogName();
    const auto shown = entry->GetFullPathFmt();
    LogPrintMasked(LOG_FILES, "FC[%R]: path %O -> \"%s\" is now selected for download", &name, shown.get(),
                   diskPathText.c_str());
    // The entry is looked up again when the message runs: it may be gone.
    FileEntryWeakPtr ref(entry);
    const PathVectorT<std::string> where = entry->GetPathVector();
    std::weak_ptr<SyncFilesController> self = weak_from_this();
    QueueMessage(
        [this, self, where, diskPathText] {
            if (self.expired()) return;
            SyncFileEntry* target = FindByTreeNames(where);
            if (target != nullptr) ApplySelection(target, diskPathText);
        },
        FCPriority::Normal, false);
    return true;
}

void SyncFilesControllerVirtual::ApplySelection(SyncFileEntry* entry, const std::string& diskPathText) {
    const ByteVector name = LogName();
    entry->SetNameOnDisk(diskPathText);
    SelectEntry(entry);
    const size_t depth = entry->GetPathVector().size();
    for (SyncFileEntry::d_iterator it(entry); it != SyncFileEntry::d_end(); ++it) {
        SyncFileEntry* x = *it;
        if (!x->IsCreated(true)) continue;
        const PathVectorT<std::string> below = x->GetPathVector();
        std::string target = diskPathText;
        for (size_t i = depth; i < below.size(); ++i) {
            target.push_back(pathDelimiter);
            target.append(below[i]);
        }
        x->SetNameOnDisk(target);
        SelectEntry(x);
        x->SetPendingDiskOperation(true);
        const auto shown = x->GetFullPathFmt();
        LogPrintMasked(LOG_FILES, "FC[%R]: Entry %O is now selected for download", &name, shown.get());
        QueueFileEntryJob(x);
    }
    SaveFiles(false, true);
}

void SyncFilesControllerVirtual::OnFileInfoForEntry(const FSEvent& event, const SyncFileInfo& /*second*/,
                                                    bool /*renameCheck*/, const std::string& /*complementPath*/,
                                                    const ScanContext& /*scan*/) {
    if (!tree || !event.info) return;
    SyncFileEntry* found = nullptr;
    for (SyncFileEntry::PostOrderIterator it(&tree->Root()); it != SyncFileEntry::PostOrderIterator(nullptr); ++it) {
        if ((*it)->GetFullPath() == event.path) {
            found = *it;
            break;
        }
    }
    if (found == nullptr || !IsEntryUpdatedOnDisk(found, *event.info)) return;
    found->RemoveNameOnDisk();
    Identity().EraseFileID(found);
    SetEntryExists(found, false, 0);
    const bool wasSelected = found->IsSelected();
    found->SetSelected(false);
    if (wasSelected && found->IsInTree()) GetListener()->OnEntrySelectionChanged(found);
    const ByteVector name = LogName();
    const std::string relative = found->GetPath();
    LogPrintMasked(LOG_FILES,
                   "FC[%R]: file \"%s\" with tree path: \"%s\" has been changed on disk, removing from "
                   "synchronization",
                   &name, event.path.c_str(), relative.c_str());
}

void SyncFilesControllerVirtual::CreateCommitEntry(int64_t expiration, BencodedDict command,
                                                   BencodedDict completeCommand) {
    if (!tree) return;
    CommitState& state = commitEntry.State();
    // A cached record whose entry is no longer the one in the tree is never
    // followed: its memory may be gone.
    if (state.info && state.info->entry != commitEntry.Find()) state.info.reset();
    SyncFileEntry* current = state.info ? state.info->entry : commitEntry.Find();
    if (!state.info && current != nullptr && commitEntry.IsTrusted(*current))
        state.info = commitEntry.Parse(current, nullptr);
    saving.RecreateCalcTreeHashTask();
    ByteVector hash;
    {
        CoUtil::Scheduler scheduler{0, 0};
        CoTask::EagerTask run = tree->CalcTreeHashWithout(scheduler, current, hash);
        while (run.ResumeInnermost()) {
        }
    }
    // The stale marker: the tree is not hashed through yet.
    if (!hash.empty() && tree->IsStaleMarker(hash)) return;
    if (state.info && state.info->treeHash == hash) return;
    int64_t time = -1;
    if (current != nullptr && current->HasNoOwner()) time = current->GetTime();
    state.info = commitEntry.Create(std::move(hash), command, completeCommand, expiration,
                                    [this, time](const std::string& payload) {
                                        return commitEntry.CreateServiceEntry(payload, kCommitEntryName, time);
                                    });
}

bool SyncFilesControllerVirtual::CompleteInit(bool success, std::unique_ptr<SyncFileEntryTree> loadedTree,
                                              bool hadDatabase, bool saveCoreState,
                                              const std::vector<SyncFileEntry*>& entriesWithErrors) {
    // A root path added while the database loaded named the stand-in tree
    // only: the loaded tree takes it, or its entries lose their disk paths.
    if (loadedTree && !treeRootPath.empty() && loadedTree->Root().GetName().empty())
        loadedTree->Root().SetName(treeRootPath);
    if (!SyncFilesController::CompleteInit(success, std::move(loadedTree), hadDatabase, saveCoreState,
                                           entriesWithErrors))
        return false;
    if (SyncFileEntry* commit = commitEntry.Find()) {
        CommitState& state = commitEntry.State();
        if (commitEntry.IsTrusted(*commit)) state.info = commitEntry.Parse(commit, nullptr);
        const ByteVector name = LogName();
        LogPrintMasked(LOG_FILES, "FC[%R]: commit_applied = %d", &name, state.info ? 1 : 0);
    }
    return true;
}
