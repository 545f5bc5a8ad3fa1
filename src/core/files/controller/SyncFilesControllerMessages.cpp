// The controller's messages: a conflict-name notice, an overwrite-mode
// change, key changes that rebuild the strategy, and the move of the root.

#include <memory>
#include <string>
#include <utility>

#include "core/transfer/BaseTransfer.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/folder/FilesControllerMessages.h"
#include "core/files/folder/ScanContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/folder/SyncMutexFile.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncTrashFolder.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"

namespace {

const char* const kMessagesSource = QS_ASSERT_SOURCE("fs/SyncFilesControllerMessages");
constexpr int kLineOtherFolder = 82;

bool KeyIsReadWrite(const std::shared_ptr<FolderKey>& key) { return key && key->secret && key->secret->IsReadWrite(); }

}  // namespace

// ---- Conflict-name notice

NotifyConflictNameMessage::NotifyConflictNameMessage(SyncFilesController* fc, std::string fullPath)
    : BaseEntryMessage(fc), fullPath_(std::move(fullPath)) {
    // Bound to the file's own path: it waits for the jobs of that file.
    if (fc != nullptr && fc->GetDelimiter() != '\0')
        SetTargetPath(PathVectorT<std::string>(fc->GetRelativePath(fullPath_), fc->GetDelimiter()));
}

void NotifyConflictNameMessage::Process(SyncFilesController* fc) {
    SyncFileEntry* entry = fc->FindEntryByFullPath(fullPath_);
    if (entry == nullptr) return;
    if (entry->HasAbsoluteNameOnDisk()) {
        const std::string onDisk = entry->GetNameOnDisk();
        const size_t cut = onDisk.find_last_of(fc->GetDelimiter());
        const std::string last = cut == std::string::npos ? onDisk : onDisk.substr(cut + 1);
        if (entry->GetName() == last) return;
    }
    fc->GetListener()->OnFileNameChanged(entry);
}

// ---- Overwrite mode

void ChangeOverwriteModeMessage::Process(SyncFilesController* fc) {
    if (const std::shared_ptr<FilesControllerStrategy>& strategy = fc->GetStrategy()) strategy->SetOverwriteMode(mode_);
}

// ---- Strategy changes

ChangeStrategyMessage::ChangeStrategyMessage(SyncFilesController* fc) : UniqueBaseEntryMessage(fc) {
    SetMessageFlag(true);
    if (fc != nullptr) fc->OnStrategyChangeCreated();
}

ChangeStrategyMessage::~ChangeStrategyMessage() {
    if (SyncFilesController* fc = GetController()) fc->OnStrategyChangeDestroyed();
}

void ChangeStrategyMessage::AbortRunningWork(SyncFilesController* fc) { fc->AbortWorkForStrategyChange(); }

void ChangeStrategyMessage::RecreateStrategy(SyncFilesController* fc) { fc->RecreateStrategyForChange(); }

ChangeKeyMessage::ChangeKeyMessage(SyncFilesController* fc, std::shared_ptr<FolderKey> key)
    : ChangeStrategyMessage(fc), key_(std::move(key)) {}

// The key goes before the count is released.
ChangeKeyMessage::~ChangeKeyMessage() { key_.reset(); }

void ChangeKeyMessage::Process(SyncFilesController* fc) {
    const bool next = KeyIsReadWrite(key_);
    if (next == KeyIsReadWrite(fc->GetShareContextShared()->folderKey)) return;
    const ByteVector name = fc->LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: Switch RW/RO to %d", &name, next ? 1 : 0);
    AbortRunningWork(fc);
    fc->ApplyKeyChange(key_);
    RecreateStrategy(fc);
}

// ---- Root move

ChangeRootFolderMessage::ChangeRootFolderMessage(SyncFilesController* fc, std::string newRoot)
    : UniqueBaseEntryMessage(fc), newRoot_(std::move(newRoot)) {
    SetMessageFlag(true);
}

void ChangeRootFolderMessage::Process(SyncFilesController* fc) { fc->ApplyRootFolderChange(newRoot_); }

// ---- Attribute writes

FileAttributesActivityScope::FileAttributesActivityScope(std::shared_ptr<JobActivityMonitor> monitor,
                                                         std::string description, std::string verb, int32_t mode)
    : ActivityScope(kActivity, std::move(monitor), description), description_(std::move(description)),
      verb_(std::move(verb)), mode_(mode) {}

std::string FileAttributesActivityScope::GetActivityInfo() const {
    if (mode_ != 1) return ActivityScope::GetActivityInfo();
    return verb_ + " ACL on " + description_;
}

std::function<void()> FileAttributesActivityScope::GetApplyAclProgressCallback() {
    return [this] { Detector().OnProgress(); };
}

// ---- The controller's side

void SyncFilesController::ChangeKey(std::shared_ptr<FolderKey> key) {
    const std::shared_ptr<FolderKey>& current = shareContext->folderKey;
    if (!key || (current && !current->IsSameFolder(key))) AssertFailed(kMessagesSource, kLineOtherFolder, kAssertCode);
    if (KeyIsReadWrite(key) == KeyIsReadWrite(current)) return;
    QueueEntryMessage(std::make_unique<ChangeKeyMessage>(this, std::move(key)), QueueJobParams());
}

bool SyncFilesController::ChangeRootFolder(const std::string& newRoot) {
    const bool allowed = strategy && strategy->CanChangeRootFolder(newRoot);
    if (allowed) QueueEntryMessage(std::make_unique<ChangeRootFolderMessage>(this, newRoot), QueueJobParams());
    return allowed;
}

void SyncFilesController::OnStrategyChangeDestroyed() {
    if (pendingStrategyChanges > 0) --pendingStrategyChanges;
    if (pendingStrategyChanges == 0) intake.CheckPendingVerifiedFiles();
}

void SyncFilesController::AbortWorkForStrategyChange() {
    scans.AbortAll("Aborted by Job permissions change");
    RemoveAllQueuedJobs(true);
}

void SyncFilesController::ApplyKeyChange(std::shared_ptr<FolderKey> key) {
    folderKey = key;
    shareContext->SetKeyAndSettings(std::move(key), settings);
    scans.SetRestartPending(true);
}

void SyncFilesController::RecreateStrategyForChange() {
    AddTransferParams params;
    params.atomicStorage = false;
    std::shared_ptr<FilesControllerStrategy> next =
        FilesControllerStrategy::Create(this, params, IsFuseFolder(), errorSource);
    if (!next) return;
    bool rescan = false;
    next->MigrateOnPermissionChange(strategy, rescan);
    InstallStrategy(std::move(next));
    GetListener()->RequestEntryDownload(nullptr);
    if (rescan) StartPeriodicScanNoContext(false, "Job permissions change");
}

void SyncFilesController::ApplyRootFolderChange(const std::string& newRoot) {
    const std::string oldPath = path;
    if (started) {
        started = false;
        StopFolderNotifications();
    }
    SetPath(newRoot);
    {
        BencodedDict prefs;
        prefs.InsertString("prefs_folder_name", prefsFolderName.data(), static_cast<int64_t>(prefsFolderName.size()));
        LoadPrefsFolderName(prefs);
    }
    CreateMutexFile(0);
    lists.InitStreamWhiteListFile();
    UpdateRootDeviceInfo(GetPathForDiskIO());
    if (strategy) {
        strategy->OnRootFolderChanged(oldPath);
        strategy->CreateTrashFolder();
    }
    lists.InitIgnoreListDefaults(settings && settings->Get<bool>(tsid::create_ignorelist));
    TryStart();
    StartPeriodicScanNoContext(false, "Job path change");
}
