#include "core/transfer/ContinuousMasterTransferJob.h"

#include <utility>

#include "core/base/CoreLock.h"
#include "core/base/CoreServices.h"
#include "core/files/folder/FolderCluster.h"
#include "core/status/FolderState.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/bencode/bencstream.h"
#include "util/path/CloudPrefix.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kContinuousJobLogMask = 0x8000;
constexpr int kCheckTreeIntervalSeconds = 10;
constexpr const char* kContinuousAssertSource = QS_ASSERT_SOURCE("transfer/TransferJob");
constexpr int kLineTwoSourcePairs = 1910;
constexpr int kLineInvalidState = 1982;

}  // namespace

ContinuousMasterTransferJob::ContinuousMasterTransferJob(std::shared_ptr<RunContext> context,
                                                         const std::string& jobPath)
    : MasterTransferJob(std::move(context)) {
    if (jobPath.empty()) return;
    NewJobBridge(jobPath);
    sourcePath = NormalizeSource(jobPath);
}

ContinuousMasterTransferJob::~ContinuousMasterTransferJob() {
    CoreLockGuard lock;
    if (checkTreeTask) checkTreeTask->Cancel();
    checkTreeTask.reset();
}

void ContinuousMasterTransferJob::RegisterKind() {
    TransferJob::RegisterKind(kContinuousMasterJob,
                              [](std::shared_ptr<RunContext> context, const std::string& jobPath, int) {
                                  return static_cast<TransferJob*>(
                                      new ContinuousMasterTransferJob(std::move(context), jobPath));
                              });
}

std::string ContinuousMasterTransferJob::NormalizeSource(const std::string& path) const {
    if (path.empty() || HasCloudPathPrefix(path.data(), path.size()) || !GetJobBridge()) return path;
    return GetJobBridge()->NormalizePath(path, true);
}

void ContinuousMasterTransferJob::CreateCheckTreeTask() {
    if (checkTreeTask) return;
    checkTreeTask = std::make_shared<ScheduledTask>(
        kCheckTreeIntervalSeconds,
        new ScheduledTaskCallback<ContinuousMasterTransferJob, &ContinuousMasterTransferJob::CheckTree>(this),
        "CheckTree");
}

// ---- Creation and restore

bool ContinuousMasterTransferJob::InitNew(std::shared_ptr<FolderKey> folderKey, std::shared_ptr<void> context,
                                          const BencodedDict& clusterInfo, const MCInfo& info) {
    SetKey(std::move(folderKey));
    const std::vector<CoreListener> records = GetCoreListenerList().Merged();
    const bool ok = Init(std::move(context), records, false, clusterInfo, info);
    // The folder is the tree root; a tree-mode list is left as it is.
    JobPathList& list = MutablePathList();
    if (list.IsEmpty() || !list.CreateParents()) list.Add(sourcePath, "", false);
    CreateCheckTreeTask();
    SetState(JobState::WAITING_COMMIT);
    return ok;
}

bool ContinuousMasterTransferJob::InitFromRecord(const BencodedDict& record, bool allowPlaceholderKey,
                                                 std::shared_ptr<void> context) {
    LoadConfig(record);
    {
        CoreLockGuard lock;
        const std::string& hash = record.GetString("tree_hash");
        committedTreeHash = ByteVector(reinterpret_cast<const uint8_t*>(hash.data()), hash.size());
        const JobPathList& list = GetPathList();
        if (!list.IsEmpty()) {
            if (list.Pairs().size() > 1)
                ReportAssertFailure(kContinuousAssertSource, kLineTwoSourcePairs, kAssertCode);
            NewJobBridge(list.First().path);
            sourcePath = NormalizeSource(list.First().path);
        }
        CreateCheckTreeTask();
        checkTreeTask->Schedule("initialize");
    }
    // CreateFromRecord runs what the restored state still owes afterwards:
    // the master's steps, without AddFile for this plain controller.
    return Load(record, allowPlaceholderKey, std::move(context));
}

void ContinuousMasterTransferJob::SerializeFields(BencodeWriter& writer) {
    writer.WriteCString("tree_hash");
    writer.WriteString(reinterpret_cast<const char*>(committedTreeHash.data()),
                       static_cast<uint32_t>(committedTreeHash.size()));
    MasterTransferJob::SerializeFields(writer);
}

// ---- Files controller: plain, rooted at the source

std::shared_ptr<SyncFilesController> ContinuousMasterTransferJob::NewFilesController(AddTransferParams& params,
                                                                                    std::shared_ptr<DiskIO>& diskIO) {
    if (!shareContext) shareContext = std::make_shared<ShareContext>();
    std::shared_ptr<SyncFilesController> controller =
        SyncFilesController::Create(GetSettings(), shareContext, AddTransferParams::kReadWrite);
    if (!controller) return nullptr;
    params.path = sourcePath;
    params.folderKey = key;
    params.accessType = AddTransferParams::kReadWrite;
    params.cluster = MakeFolderCluster();
    CoreServices* core = syncManager != nullptr ? syncManager : CoreServices::Get();
    diskIO = core != nullptr ? core->GetDiskIO() : nullptr;
    return controller;
}

std::shared_ptr<SyncFilesController> ContinuousMasterTransferJob::CreateFilesController(bool newFolder) {
    if (key == nullptr || sourcePath.empty()) return nullptr;
    AddTransferParams params;
    std::shared_ptr<DiskIO> diskIO;
    std::shared_ptr<SyncFilesController> controller = NewFilesController(params, diskIO);
    if (!controller) return nullptr;
    controller->Init(params, newFolder ? 1 : 0, this, diskIO, folderState, jobActivityMonitor);
    return controller;
}

std::shared_ptr<SyncFilesController> ContinuousMasterTransferJob::CreateFilesControllerFromDict(
    const BencodedDict& record) {
    if (state == JobState::INVALID) AssertFailed(kContinuousAssertSource, kLineInvalidState, kAssertCode);
    if (IsTerminalState(state)) return nullptr;
    if (key == nullptr || sourcePath.empty()) return nullptr;
    if (!SyncFilesController::HasStoredDatabase(record)) return CreateFilesController(false);
    AddTransferParams params;
    std::shared_ptr<DiskIO> diskIO;
    std::shared_ptr<SyncFilesController> controller = NewFilesController(params, diskIO);
    if (!controller) return nullptr;
    controller->LoadConfig(params, record, 0, true, this, diskIO, folderState, jobActivityMonitor);
    return controller;
}

// ---- The tree check

void ContinuousMasterTransferJob::OnTreeOrPiecesChanged() {
    if (checkTreeTask) checkTreeTask->Schedule("tree or pieces changed");
}

bool ContinuousMasterTransferJob::CheckTree() {
    if (!filesController || filesController->GetTree() == nullptr) return true;
    // The complete script, the source clean-up and the end states are left
    // alone: a change there must not send the job back into the cycle.
    if (state != JobState::WAITING_COMMIT && state != JobState::WORKING && state != JobState::SEEDING) return true;
    SyncFileEntryTree& tree = *filesController->GetTree();
    // Only one hash calculation at a time: the running one finishes first.
    if (tree.IsHashCalcRunning()) return false;
    const ByteVector current = tree.GetTreeHash(true);
    if (current == committedTreeHash) {
        SetState(JobState::WAITING_COMMIT);
        return true;
    }
    LogPrint(kContinuousJobLogMask, "TRANSFER[%R]: Tree hash has been changed, %B != %B", &GetLogIdentity(),
             &committedTreeHash, &current);
    SetState(JobState::WORKING);
    if (!ApplyCommit()) return false;
    if (filesController && filesController->GetTree() != nullptr)
        committedTreeHash = filesController->GetTree()->GetTreeHash(true);
    return true;
}
