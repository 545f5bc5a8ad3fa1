// The controller's messages: a conflict-name notice, an overwrite-mode
// change, key changes that rebuild the strategy, and the move of the root.

#include <memory>
#include <string>
#include <utility>

#include "core/transfer/BaseTransfer.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/folder/FilesControllerMessages.h"
#include "core/files/folder/ScanContext.h"
#include "core/files/controller/FolderStrategyChanges.h"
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
    if (fc != nullptr) fc->StrategyChanges().OnMessageCreated();
}

ChangeStrategyMessage::~ChangeStrategyMessage() {
    if (SyncFilesController* fc = GetController()) fc->StrategyChanges().OnMessageDestroyed();
}

void ChangeStrategyMessage::AbortRunningWork(SyncFilesController* fc) { fc->StrategyChanges().AbortWork(); }

void ChangeStrategyMessage::RecreateStrategy(SyncFilesController* fc) { fc->StrategyChanges().RecreateStrategy(); }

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
    fc->StrategyChanges().ApplyKeyChange(key_);
    RecreateStrategy(fc);
}

// ---- Root move

ChangeRootFolderMessage::ChangeRootFolderMessage(SyncFilesController* fc, std::string newRoot)
    : UniqueBaseEntryMessage(fc), newRoot_(std::move(newRoot)) {
    SetMessageFlag(true);
}

void ChangeRootFolderMessage::Process(SyncFilesController* fc) {
    fc->StrategyChanges().ApplyRootFolderChange(newRoot_);
}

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

// ---- The strategy changes' side (FolderStrategyChanges.h)

void FolderStrategyChanges::ChangeKey(std::shared_ptr<FolderKey> key) {
    const std::shared_ptr<FolderKey>& current = fc_.shareContext->folderKey;
    if (!key || (current && !current->IsSameFolder(key))) AssertFailed(kMessagesSource, kLineOtherFolder, kAssertCode);
    if (KeyIsReadWrite(key) == KeyIsReadWrite(current)) return;
    fc_.QueueEntryMessage(std::make_unique<ChangeKeyMessage>(&fc_, std::move(key)), QueueJobParams());
}

bool FolderStrategyChanges::ChangeRootFolder(const std::string& newRoot) {
    const bool allowed = fc_.strategy && fc_.strategy->CanChangeRootFolder(newRoot);
    if (allowed) fc_.QueueEntryMessage(std::make_unique<ChangeRootFolderMessage>(&fc_, newRoot), QueueJobParams());
    return allowed;
}

void FolderStrategyChanges::OnMessageDestroyed() {
    if (pending_ > 0) --pending_;
    if (pending_ == 0) fc_.intake.CheckPendingVerifiedFiles();
}

void FolderStrategyChanges::AbortWork() {
    fc_.scans.AbortAll("Aborted by Job permissions change");
    fc_.RemoveAllQueuedJobs(true);
}

void FolderStrategyChanges::ApplyKeyChange(std::shared_ptr<FolderKey> key) {
    fc_.folderKey = key;
    fc_.shareContext->SetKeyAndSettings(std::move(key), fc_.settings);
    fc_.scans.SetRestartPending(true);
}

void FolderStrategyChanges::RecreateStrategy() {
    AddTransferParams params;
    params.atomicStorage = false;
    std::shared_ptr<FilesControllerStrategy> next =
        FilesControllerStrategy::Create(&fc_, params, fc_.IsFuseFolder(), fc_.errorSource);
    if (!next) return;
    bool rescan = false;
    next->MigrateOnPermissionChange(fc_.strategy, rescan);
    fc_.InstallStrategy(std::move(next));
    fc_.GetListener()->RequestEntryDownload(nullptr);
    if (rescan) fc_.StartPeriodicScanNoContext(false, "Job permissions change");
}

void FolderStrategyChanges::ApplyRootFolderChange(const std::string& newRoot) {
    const std::string oldPath = fc_.path;
    if (fc_.started) {
        fc_.started = false;
        fc_.StopFolderNotifications();
    }
    fc_.SetPath(newRoot);
    {
        BencodedDict prefs;
        const std::string& name = fc_.prefsFolderName;
        prefs.InsertString("prefs_folder_name", name.data(), static_cast<int64_t>(name.size()));
        fc_.LoadPrefsFolderName(prefs);
    }
    fc_.CreateMutexFile(0);
    fc_.lists.InitStreamWhiteListFile();
    fc_.UpdateRootDeviceInfo(fc_.GetPathForDiskIO());
    if (fc_.strategy) {
        fc_.strategy->OnRootFolderChanged(oldPath);
        fc_.strategy->CreateTrashFolder();
    }
    fc_.lists.InitIgnoreListDefaults(fc_.settings && fc_.settings->Get<bool>(tsid::create_ignorelist));
    fc_.TryStart();
    fc_.StartPeriodicScanNoContext(false, "Job path change");
}
