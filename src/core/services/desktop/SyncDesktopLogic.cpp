#include "core/services/desktop/SyncDesktopLogic.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "core/base/CoreLock.h"
#include "core/base/CoreServices.h"
#include "core/files/folder/FilesAvailability.h"
#include "core/status/FolderState.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/services/SyncNotification.h"
#include "core/peers/SyncPeer.h"
#include "settings/GlobalSettingsValues.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "crypto/SyncSecret.h"
#include "fs/SyncFileEntry.h"
#include "fs/posix/LocalFS.h"
#include "fs/tree/FileEntryArray.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/SyncFolder.h"
#include "util/SyncPlatformApi.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"
#include "util/i18n/Localizer.h"
#include "util/path/Paths.h"
#include "util/posix/PosixFiles.h"
#include "util/print/LogPrint.h"
#include "util/time/Clocks.h"
#include "util/time/CoreClock.h"

namespace desktop_logic {

constexpr const char* kDesktopLogicSource = QS_ASSERT_SOURCE("core/desktop/SyncDesktopLogic");
constexpr int kLineDelayedAgain = 471;
// A file arriving later than this after the request is notified, not opened:
// the user has moved on.
constexpr int64_t kOpenWithinSeconds = 60;
// Peers announce their availability after connecting; before this the
// missing-copies check would cry wolf.
constexpr int64_t kAvailabilityGraceSeconds = 30;
// The status the on-demand volume puts on a file whose local space it wants
// to free.
constexpr int32_t kFreeUpStatus = static_cast<int32_t>(0x80000001u);
// The page event that offers a path for adding as a folder.
constexpr int32_t kAddFolderCallback = 42;

std::atomic<SyncDesktopLogic::FileActionRecorder> g_fileActionRecorder{nullptr};

// The on-demand volume's path; empty when the folder has none in use.
std::string VolumePath(BaseTransfer& folder) {
    SyncFolder* sync = folder.AsSyncFolder();
    if (sync == nullptr || !sync->HasFilesController() || !sync->IsFuseInUse()) return std::string();
    return sync->GetVirtualFolder();
}

bool Holds(const std::string& root, const std::string& path) {
    return !root.empty() && (root == path || IsStrictParentPath(root, path));
}

// The innermost folder whose path or volume holds the path.
BaseTransfer* FindTransferForPath(const CoreServices& core, const std::string& path) {
    BaseTransfer* found = nullptr;
    size_t longest = 0;
    for (BaseTransfer* candidate : core.GetFolders()) {
        for (const std::string& root : {candidate->GetPath(), VolumePath(*candidate)}) {
            if (Holds(root, path) && root.size() >= longest) {
                found = candidate;
                longest = root.size();
            }
        }
    }
    return found;
}

bool IsVolumeRoot(BaseTransfer& folder, const std::string& path) {
    const std::string volume = VolumePath(folder);
    return !volume.empty() && volume == path;
}

// The path as the user sees the entry.
std::string DisplayPath(BaseTransfer& folder, const SyncFileEntry& entry) {
    const std::string volume = VolumePath(folder);
    if (!volume.empty()) return volume + "/" + entry.GetPath();
    return entry.GetFullPath();
}

void PostOrder(SyncFileEntry* entry, std::vector<SyncFileEntry*>& out) {
    for (SyncFileEntry* child : entry->GetChildren()) PostOrder(child, out);
    out.push_back(entry);
}

void MarkOneAlwaysAvailable(SyncFilesController& fc, SyncFileEntry* entry) {
    if (entry->HasErrorStatus(static_cast<uint32_t>(kFreeUpStatus))) fc.Errors().Clear(entry, kFreeUpStatus);
    entry->SetAlwaysSelectedForDownload(true);
}

// A file in the tree, or every entry of a folder's subtree that is in the
// tree, the folder last.
void MarkAlwaysAvailable(SyncFilesController& fc, SyncFileEntry* entry) {
    if (!entry->IsFolder() && entry->IsCreated(false)) {
        MarkOneAlwaysAvailable(fc, entry);
        return;
    }
    std::vector<SyncFileEntry*> walk;
    PostOrder(entry, walk);
    for (SyncFileEntry* e : walk)
        if (e->IsCreated(false)) MarkOneAlwaysAvailable(fc, e);
}

// The folder entries of the subtree lose the mark; files keep theirs.
void ClearFolderMarks(SyncFileEntry* entry) {
    std::vector<SyncFileEntry*> walk;
    PostOrder(entry, walk);
    for (SyncFileEntry* e : walk)
        if (e->IsFolder()) e->SetAlwaysSelectedForDownload(false);
}

void ShowError(SYNC_ERROR code, const std::string& folder, const std::string& file) {
    NotificationDesktop::Get().ShowErrorMessage(code, folder, file);
}

// The localized format with its one placeholder ("%s" or "%w") filled.
std::string FillOne(const char* format, const std::string& value) {
    std::string text = LocalizeUtf8(format);
    for (size_t at = text.find('%'); at != std::string::npos && at + 1 < text.size(); at = text.find('%', at + 1)) {
        if (text[at + 1] != 's' && text[at + 1] != 'w') continue;
        text.replace(at, 2, value);
        break;
    }
    return text;
}

}  // namespace desktop_logic

using namespace desktop_logic;

// ---- Stored actions

class SyncDesktopLogic::DelayedTask {
public:
    virtual ~DelayedTask() = default;
    virtual SYNC_ERROR Run() = 0;
};

namespace desktop_logic {

class ShareFolderTask final : public SyncDesktopLogic::DelayedTask {
public:
    ShareFolderTask(std::string path, bool copyKey, bool readOnly)
        : path_(std::move(path)), copyKey_(copyKey), readOnly_(readOnly) {}
    SYNC_ERROR Run() override {
        SYNC_ERROR error = SE_NO_ERROR;
        SyncDesktopLogic::GetInstance().ShareFolder(path_, error, copyKey_, readOnly_);
        return error;
    }

private:
    std::string path_;
    bool copyKey_;
    bool readOnly_;
};

class SelectiveSyncPathTask final : public SyncDesktopLogic::DelayedTask {
public:
    SelectiveSyncPathTask(std::string path, bool open, std::string eventName, bool recursive)
        : path_(std::move(path)), open_(open), eventName_(std::move(eventName)), recursive_(recursive) {}
    SYNC_ERROR Run() override {
        return SyncDesktopLogic::GetInstance().SelectiveSyncPath(path_, open_, eventName_, recursive_);
    }

private:
    std::string path_;
    bool open_;
    std::string eventName_;
    bool recursive_;
};

class RemoveSyncFileTask final : public SyncDesktopLogic::DelayedTask {
public:
    RemoveSyncFileTask(std::string path, bool fromAll) : path_(std::move(path)), fromAll_(fromAll) {}
    SYNC_ERROR Run() override { return SyncDesktopLogic::GetInstance().RemoveSyncFile(path_, fromAll_); }

private:
    std::string path_;
    bool fromAll_;
};

class StopDownloadingFileTask final : public SyncDesktopLogic::DelayedTask {
public:
    explicit StopDownloadingFileTask(std::string path) : path_(std::move(path)) {}
    SYNC_ERROR Run() override { return SyncDesktopLogic::GetInstance().StopDownloadingFile(path_); }

private:
    std::string path_;
};

class StopKeepSyncedFileTask final : public SyncDesktopLogic::DelayedTask {
public:
    explicit StopKeepSyncedFileTask(std::string path) : path_(std::move(path)) {}
    SYNC_ERROR Run() override { return SyncDesktopLogic::GetInstance().StopKeepSyncedFile(path_); }

private:
    std::string path_;
};

class StopDownloadingEntryTask final : public SyncDesktopLogic::DelayedTask {
public:
    StopDownloadingEntryTask(uint64_t folderId, std::string path) : folderId_(folderId), path_(std::move(path)) {}
    SYNC_ERROR Run() override { return SyncDesktopLogic::GetInstance().StopDownloadingEntry(folderId_, path_); }

private:
    uint64_t folderId_;
    std::string path_;
};

}  // namespace desktop_logic

// ---- Pending downloads: the entry by folder id and relative path

class SyncDesktopLogic::FileEntryDownloadedTaskBase {
public:
    FileEntryDownloadedTaskBase(uint64_t folderId, std::string path) : folderId_(folderId), path_(std::move(path)) {}
    virtual ~FileEntryDownloadedTaskBase() = default;
    // Core lock held; the entry was looked up just now.
    virtual void Run(const SyncFileEntry& entry, int64_t now) = 0;

    bool IsFor(uint64_t folderId, const std::string& path) const { return folderId_ == folderId && path_ == path; }
    bool IsFor(const FileEntryDownloadedTaskBase& other) const { return IsFor(other.folderId_, other.path_); }
    // Core lock held: the entry, or null when its folder or the entry is gone.
    SyncFileEntry* Find() const {
        const CoreServices* core = CoreServices::Get();
        BaseTransfer* folder = core != nullptr ? core->GetTransferById(folderId_) : nullptr;
        const std::shared_ptr<SyncFilesController> fc = folder != nullptr ? folder->GetFilesController() : nullptr;
        SyncFileEntry* entry = fc ? fc->FindEntryByName(path_) : nullptr;
        return entry != nullptr && entry->IsCreated(false) ? entry : nullptr;
    }

private:
    uint64_t folderId_;
    std::string path_;
};

namespace desktop_logic {

class FileEntryDownloadedTaskOpen final : public SyncDesktopLogic::FileEntryDownloadedTaskBase {
public:
    FileEntryDownloadedTaskOpen(uint64_t folderId, std::string path, bool open, int64_t created, std::string fullPath,
                                std::string displayPath)
        : FileEntryDownloadedTaskBase(folderId, std::move(path)),
          open_(open),
          created_(created),
          fullPath_(std::move(fullPath)),
          displayPath_(std::move(displayPath)) {}

    void Run(const SyncFileEntry& entry, int64_t now) override {
        if (open_ && now - created_ <= kOpenWithinSeconds) {
            PlatformApi::OpenFileWithDefaultApp(fullPath_);
            return;
        }
        SyncNotification::Show(std::make_shared<SyncNotificationOpenPath>(
            "File received", LocalizeUtf8("File received"),
            FillOne("%w is now available on your device.", entry.GetNameString()), displayPath_,
            std::vector<std::string>(), 0));
    }

private:
    bool open_;
    int64_t created_;
    std::string fullPath_;
    std::string displayPath_;
};

// Only consumes the entry's pending record.
class FileEntryDownloadedTaskEvent final : public SyncDesktopLogic::FileEntryDownloadedTaskBase {
public:
    FileEntryDownloadedTaskEvent(uint64_t folderId, std::string path, std::string eventName)
        : FileEntryDownloadedTaskBase(folderId, std::move(path)), eventName_(std::move(eventName)) {}
    void Run(const SyncFileEntry& /*entry*/, int64_t /*now*/) override {}

private:
    std::string eventName_;
};

}  // namespace desktop_logic

// ---- The instance

SyncDesktopLogic& SyncDesktopLogic::GetInstance() {
    static SyncDesktopLogic* instance = new SyncDesktopLogic();
    return *instance;
}

// Registration waits for the first action, made under the core lock: a
// constructor taking the core lock could meet a caller holding it that
// waits for this construction.
SyncDesktopLogic::SyncDesktopLogic() = default;

void SyncDesktopLogic::Register() { CoreServices::AddListener(CoreListener{this, "SyncDesktopLogic"}); }

void SyncDesktopLogic::SetFileActionRecorder(FileActionRecorder recorder) {
    g_fileActionRecorder.store(recorder, std::memory_order_release);
}

void SyncDesktopLogic::RecordFileAction(const char* action) {
    if (const FileActionRecorder recorder = g_fileActionRecorder.load(std::memory_order_acquire)) recorder(action);
}

void SyncDesktopLogic::SetClock(std::function<int64_t()> clock) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    clock_ = std::move(clock);
}

int64_t SyncDesktopLogic::Now() const { return clock_ ? clock_() : CoreNow.load(); }

size_t SyncDesktopLogic::GetDelayedTaskCount() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return delayedTasks_.size();
}

size_t SyncDesktopLogic::GetDownloadedTaskCount() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return downloadedTasks_.size();
}

bool SyncDesktopLogic::Delay(std::shared_ptr<DelayedTask> task) {
    Register();
    if (CoreServices::IsStarted()) return false;
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    delayedTasks_.push_back(std::move(task));
    return true;
}

// ---- Lookup

SYNC_ERROR SyncDesktopLogic::FindFolderAndEntry(const std::string& path, BaseTransfer*& folder,
                                                SyncFileEntry*& entry) {
    entry = nullptr;
    if (!IsAbsolutePath(path.c_str())) {
        LogPrint(LOG_FILES, "path must be absolute for use with fuse, path=%s", path.c_str());
        return SE_INVALID_PARAMETER;
    }
    const CoreServices* core = CoreServices::Get();
    if (folder == nullptr && core != nullptr) folder = FindTransferForPath(*core, path);
    if (folder == nullptr) return SE_SD_SYNC_FOLDER_NOT_FOUND;
    const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
    if (!fc) return SE_SD_SYNC_FOLDER_NOT_FOUND;
    std::string onDisk = path;
    const std::string volume = VolumePath(*folder);
    if (Holds(volume, path)) onDisk = folder->GetPath() + path.substr(volume.size());
    if (!IsStrictParentPath(folder->GetPath(), onDisk)) return SE_SD_SYNC_PATH_NOT_FOUND;
    entry = fc->FindEntryByName(fc->GetRelativePath(onDisk));
    return entry != nullptr ? SE_NO_ERROR : SE_SD_SYNC_PATH_NOT_FOUND;
}

// ---- Download and keep available

SYNC_ERROR SyncDesktopLogic::SelectiveSyncPath(const std::string& path, bool openWhenDownloaded,
                                               const std::string& eventName, bool recursive) {
    CoreLockGuard lock;
    if (Delay(std::make_shared<SelectiveSyncPathTask>(path, openWhenDownloaded, eventName, recursive)))
        return SE_SD_OPERATION_DELAYED;
    LogPrint(LOG_FILES, "Set selective sync path \"%s\"", path.c_str());
    BaseTransfer* folder = nullptr;
    SyncFileEntry* entry = nullptr;
    const SYNC_ERROR found = FindFolderAndEntry(path, folder, entry);
    const bool volumeRoot = folder != nullptr && IsVolumeRoot(*folder, path);
    if (folder == nullptr || (!volumeRoot && (found != SE_NO_ERROR || entry == nullptr))) {
        LogPrint(LOG_FILES, "SelectiveSyncPath: Unable to find entry for path \"%s\" error %Ld", path.c_str(),
                 static_cast<int64_t>(found));
        ShowError(SE_SD_SS_UNKNOWN_PLACEHOLDER, std::string(), path);
        return SE_SD_SS_UNKNOWN_PLACEHOLDER;
    }
    const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
    if (!fc) {
        LogPrint(LOG_FILES, "SelectiveSyncPath: files controller is null");
        ShowError(SE_SD_SS_UNKNOWN_PLACEHOLDER, std::string(), path);
        return SE_SD_SS_UNKNOWN_PLACEHOLDER;
    }
    const std::string displayPath = volumeRoot ? path : DisplayPath(*folder, *entry);

    SYNC_ERROR result = SE_NO_ERROR;
    const FolderState* state = folder->GetFolderState();
    if (state != nullptr && state->IsPaused(FolderState::kAnySource)) {
        ShowError(SE_SD_SS_FOLDER_IS_PAUSED, folder->GetPath(), displayPath);
        result = SE_SD_SS_FOLDER_IS_PAUSED;
    } else if (!folder->IsSelectiveSync()) {
        ShowError(SE_SD_SS_FOLDER_IS_SYNCING, folder->GetPath(), displayPath);
        return SE_SD_SS_FOLDER_IS_SYNCING;
    }

    if (volumeRoot) {
        if (SyncFolder* sync = folder->AsSyncFolder()) sync->SetChildrenSelectedForDownload(1);
        if (recursive) {
            if (SyncFileEntry* root = fc->GetRootEntry()) {
                // Selecting queues jobs on the tree; the walk works on a copy.
                std::vector<SyncFileEntry*> children;
                for (SyncFileEntry* child : root->GetChildren()) children.push_back(child);
                for (SyncFileEntry* child : children) {
                    fc->SelectFileForDownload(child, false, std::string());
                    MarkAlwaysAvailable(*fc, child);
                }
            }
        }
        return SE_NO_ERROR;
    }

    if (!fc->SelectFileForDownload(entry, false, std::string())) {
        LogPrint(LOG_FILES, "SelectiveSyncPath: Unable to select for download \"%s\"", path.c_str());
        return SE_SD_SYNC_PATH_NOT_FOUND;
    }
    if (recursive) MarkAlwaysAvailable(*fc, entry);

    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        const std::string relative = entry->GetPath();
        if (eventName.empty()) {
            const std::string fullPath = VolumePath(*folder).empty() ? entry->GetFullPath() : path;
            ReplaceDownloadedTask(std::make_shared<FileEntryDownloadedTaskOpen>(
                folder->GetKey(), relative, openWhenDownloaded, Now(), fullPath, displayPath));
        } else {
            ReplaceDownloadedTask(std::make_shared<FileEntryDownloadedTaskEvent>(folder->GetKey(), relative, eventName));
        }
        const SYNC_ERROR copies = CheckOnlineCopies(*folder, *entry, displayPath);
        if (copies != SE_NO_ERROR) result = copies;
    }
    RecordFileAction("select");
    return result;
}

void SyncDesktopLogic::ReplaceDownloadedTask(std::shared_ptr<FileEntryDownloadedTaskBase> task) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    auto& tasks = downloadedTasks_;
    tasks.erase(std::remove_if(tasks.begin(), tasks.end(),
                               [&](const std::shared_ptr<FileEntryDownloadedTaskBase>& kept) {
                                   return kept->IsFor(*task);
                               }),
                tasks.end());
    tasks.push_back(std::move(task));
}

SYNC_ERROR SyncDesktopLogic::CheckOnlineCopies(BaseTransfer& folder, SyncFileEntry& entry,
                                               const std::string& displayPath) {
    const std::shared_ptr<SyncFilesController> fc = folder.GetFilesController();
    if (!fc || !fc->IsMergeFullAvailability() || GetUptimeSeconds() <= kAvailabilityGraceSeconds ||
        entry.ExistsOnDisk(false))
        return SE_NO_ERROR;
    for (const std::shared_ptr<SyncPeer>& peer : folder.GetPeers()) {
        if (peer == nullptr || !peer->IsOnline()) continue;
        const FilesAvailability* availability = peer->GetAvailability();
        if (availability != nullptr && availability->GetHeldPieces(entry).has_value()) return SE_NO_ERROR;
    }
    ShowError(SE_SD_FILE_DOESNT_HAVE_ONLINE_COPIES, std::string(), displayPath);
    return SE_SD_FILE_DOESNT_HAVE_ONLINE_COPIES;
}

// ---- Remove, stop, stop keeping

SYNC_ERROR SyncDesktopLogic::RemoveSyncFile(const std::string& path, bool fromAllDevices) {
    LogPrint(LOG_FILES, "Remove \"%s\"", path.c_str());
    CoreLockGuard lock;
    if (Delay(std::make_shared<RemoveSyncFileTask>(path, fromAllDevices))) return SE_SD_OPERATION_DELAYED;
    const CoreServices* core = CoreServices::Get();
    BaseTransfer* folder = core != nullptr ? FindTransferForPath(*core, path) : nullptr;
    if (folder == nullptr) return SE_SD_SYNC_FOLDER_NOT_FOUND;
    const char* action = fromAllDevices ? "remove all" : "remove";
    const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
    if (fc && IsVolumeRoot(*folder, path)) {
        const std::shared_ptr<FilesControllerStrategy>& strategy = fc->GetStrategy();
        if (SyncFileEntry* root = fc->GetRootEntry(); root != nullptr && strategy) {
            std::vector<SyncFileEntry*> children;
            for (SyncFileEntry* child : root->GetChildren()) children.push_back(child);
            for (SyncFileEntry* child : children) strategy->RemovePath(child, fromAllDevices);
        }
        if (SyncFolder* sync = folder->AsSyncFolder()) sync->SetChildrenSelectedForDownload(0);
        RecordFileAction(action);
        return SE_NO_ERROR;
    }
    SyncFileEntry* entry = nullptr;
    const SYNC_ERROR code = FindFolderAndEntry(path, folder, entry);
    if (code != SE_NO_ERROR) {
        LogPrint(LOG_FILES, "RemoveSyncFile: Unable to find entry for path \"%s\" error %Lu", path.c_str(),
                 static_cast<uint64_t>(code));
        return code;
    }
    if (const std::shared_ptr<FilesControllerStrategy>& strategy = fc->GetStrategy())
        strategy->RemovePath(entry, fromAllDevices);
    RecordFileAction(action);
    return SE_NO_ERROR;
}

SYNC_ERROR SyncDesktopLogic::StopDownloadingFile(const std::string& path) {
    CoreLockGuard lock;
    if (Delay(std::make_shared<StopDownloadingFileTask>(path))) return SE_SD_OPERATION_DELAYED;
    LogPrint(LOG_FILES, "Stop \"%s\"", path.c_str());
    BaseTransfer* folder = nullptr;
    SyncFileEntry* entry = nullptr;
    const SYNC_ERROR code = FindFolderAndEntry(path, folder, entry);
    if (code != SE_NO_ERROR) {
        LogPrint(LOG_FILES, "StopDownloadingFile: Unable to find entry for path \"%s\" error %Lu", path.c_str(),
                 static_cast<uint64_t>(code));
        return code;
    }
    if (const std::shared_ptr<FilesControllerStrategy>& strategy = folder->GetFilesController()->GetStrategy())
        strategy->StopDownloadingEntry(entry);
    RecordFileAction("cancel");
    return SE_NO_ERROR;
}

SYNC_ERROR SyncDesktopLogic::StopDownloadingEntry(uint64_t folderId, const std::string& relativePath) {
    CoreLockGuard lock;
    if (Delay(std::make_shared<StopDownloadingEntryTask>(folderId, relativePath))) return SE_SD_OPERATION_DELAYED;
    LogPrint(LOG_FILES, "Stop entry \"%s\"", relativePath.c_str());
    const CoreServices* core = CoreServices::Get();
    BaseTransfer* folder = core != nullptr ? core->GetTransferById(folderId) : nullptr;
    if (folder == nullptr) {
        LogPrint(LOG_FILES, "StopDownloadingEntry: Unable to find folder for id %Lu", folderId);
        return SE_SD_SYNC_FOLDER_NOT_FOUND;
    }
    const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
    if (!fc) return SE_SD_SYNC_FOLDER_NOT_FOUND;
    // Looked up now: the entry the caller saw may be gone.
    SyncFileEntry* entry = fc->FindEntryByName(relativePath);
    if (entry == nullptr) return SE_SD_SYNC_PATH_NOT_FOUND;
    if (const std::shared_ptr<FilesControllerStrategy>& strategy = fc->GetStrategy())
        strategy->StopDownloadingEntry(entry);
    RecordFileAction("cancel");
    return SE_NO_ERROR;
}

SYNC_ERROR SyncDesktopLogic::StopKeepSyncedFile(const std::string& path) {
    CoreLockGuard lock;
    if (Delay(std::make_shared<StopKeepSyncedFileTask>(path))) return SE_SD_OPERATION_DELAYED;
    LogPrint(LOG_FILES, "Stop keep synced \"%s\"", path.c_str());
    BaseTransfer* folder = nullptr;
    SyncFileEntry* entry = nullptr;
    const SYNC_ERROR code = FindFolderAndEntry(path, folder, entry);
    if (folder == nullptr) {
        LogPrint(LOG_FILES, "StopKeepSyncedFile: Unable to find entry for path \"%s\" error %Lu", path.c_str(),
                 static_cast<uint64_t>(code));
        return code;
    }
    const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
    if (!fc || !fc->IsInitialized()) {
        LogPrint(LOG_FILES, "SelectiveSyncPath: files controller is null");
        ShowError(SE_SD_SS_UNKNOWN_PLACEHOLDER, std::string(), path);
        return SE_SD_SS_UNKNOWN_PLACEHOLDER;
    }
    if (IsVolumeRoot(*folder, path)) {
        if (SyncFolder* sync = folder->AsSyncFolder()) sync->SetChildrenSelectedForDownload(0);
        if (SyncFileEntry* root = fc->GetRootEntry()) {
            for (SyncFileEntry* child : root->GetChildren()) ClearFolderMarks(child);
        }
        return SE_NO_ERROR;
    }
    if (entry == nullptr) {
        LogPrint(LOG_FILES, "StopKeepSyncedFile: Unable to find entry for path \"%s\" error %Lu", path.c_str(),
                 static_cast<uint64_t>(code));
        return code;
    }
    entry->SetAlwaysSelectedForDownload(false);
    if (entry->IsFolder()) ClearFolderMarks(entry);
    return SE_NO_ERROR;
}

// ---- Share

void SyncDesktopLogic::ShareFolder(const std::string& path, SYNC_ERROR& error, bool copyKey, bool readOnly) {
    std::string name;
    std::string keyText;
    uint64_t folderId = 0;
    bool known = false;
    {
        CoreLockGuard lock;
        error = SE_NO_ERROR;
        if (Delay(std::make_shared<ShareFolderTask>(path, copyKey, readOnly))) {
            error = SE_SD_OPERATION_DELAYED;
            return;
        }
        if (!LocalFS::IsFolder(path.c_str())) {
            error = SE_SD_DIRECTORY_NOT_EXISTS;
            LogPrint(LOG_FILES, "Share Folder: error, folder does not exist");
            ShowError(error, path, std::string());
            return;
        }
        const CoreServices* core = CoreServices::Get();
        if (BaseTransfer* folder = core != nullptr ? core->FindFolderByPath(path) : nullptr) {
            known = true;
            folderId = folder->GetKey();
            name = folder->GetDisplayName();
            const std::shared_ptr<SyncSecret> secret = copyKey ? folder->GetSecret() : nullptr;
            if (secret != nullptr)
                keyText = std::string(readOnly ? secret->GetReadOnlyFullString().View() : secret->GetFullString().View());
        }
    }
    if (!known) {
        // Not a folder yet: the page offers to add it.
        BencodedDict value;
        value.InsertString("value", path.data(), static_cast<int64_t>(path.size()));
        NotificationDesktop::Get().RunJSCallback(kAddFolderCallback, BencToJson(value), true);
        return;
    }
    // A clipboard tool takes the key; without one the share window offers it.
    if (!keyText.empty() && PlatformApi::CopyTextToPasteboard(keyText)) {
        SyncNotification::Show(std::make_shared<SyncNotificationDoNothing>(
            "Offer", LocalizeUtf8("Key copied to clipboard"),
            FillOne(readOnly ? "\"%s\" - Read-Only" : "\"%s\" - Read & Write", name), 1));
        return;
    }
    NotificationDesktop::Get().OpenWindow("sharewithsync", "{\"route\":\"share/" + std::to_string(folderId) + "\"}");
}

// ---- Stored actions run

bool SyncDesktopLogic::RunDelayedTasks() {
    // The tasks take the core lock; it comes before mutex_.
    CoreLockGuard lock;
    if (!CoreServices::IsStarted() || g_coreSettings.is_firstrun_window_shown == 0) return false;
    std::vector<std::shared_ptr<DelayedTask>> tasks;
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        if (delayedTasks_.empty()) return true;
        tasks.swap(delayedTasks_);
    }
    SYNC_ERROR last = SE_NO_ERROR;
    for (const std::shared_ptr<DelayedTask>& task : tasks) {
        last = task->Run();
        if (last == SE_SD_OPERATION_DELAYED) ReportAssertFailure(kDesktopLogicSource, kLineDelayedAgain, kAssertCode);
    }
    // A task that stored itself again is dropped with the others.
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    delayedTasks_.clear();
    return last == SE_NO_ERROR;
}

// ---- Core events

void SyncDesktopLogic::OnConfigLoaded() { RunDelayedTasks(); }

void SyncDesktopLogic::OnSecondsTick(int64_t /*wallSeconds*/) {
    RunDelayedTasks();
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    auto& tasks = downloadedTasks_;
    tasks.erase(std::remove_if(tasks.begin(), tasks.end(),
                               [](const std::shared_ptr<FileEntryDownloadedTaskBase>& task) {
                                   return task->Find() == nullptr;
                               }),
                tasks.end());
}

void SyncDesktopLogic::OnFileDownloadingComplete(SyncFileEntry* entry, BaseTransfer* transfer, bool success) {
    // A failed download is retried; its record waits for the arrival.
    if (entry == nullptr || transfer == nullptr || !success) return;
    if (transfer->GetTransferKind() != BaseTransfer::kSyncFolderKind || !transfer->IsSelectiveSync()) return;
    const uint64_t folderId = transfer->GetKey();
    const std::string path = entry->GetPath();
    std::shared_ptr<FileEntryDownloadedTaskBase> task;
    int64_t now = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        auto it = std::find_if(downloadedTasks_.begin(), downloadedTasks_.end(),
                               [&](const std::shared_ptr<FileEntryDownloadedTaskBase>& kept) {
                                   return kept->IsFor(folderId, path);
                               });
        if (it == downloadedTasks_.end()) return;
        task = *it;
        downloadedTasks_.erase(it);
        now = Now();
    }
    task->Run(*entry, now);
}
