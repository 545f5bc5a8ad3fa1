#include "gui/webui/SyncUIListener.h"

#include <algorithm>
#include <utility>

#include "core/base/CoreLock.h"
#include "core/status/CoreState.h"
#include "core/agent/FileSync.h"
#include "core/state/config/SyncConfig.h"
#include "core/peers/SyncPeer.h"
#include "core/state/links/UIStartupOptions.h"
#include "errors/ErrorInfo.h"
#include "errors/SyncErrors.h"
#include "events/PendingJob.h"
#include "settings/GlobalSettingsValues.h"
#include "fs/SyncFileEntry.h"
#include "fs/util/FileInfo.h"
#include "gui/desktop-ui/DesktopUI.h"
#include "gui/desktop-ui/HtmlUIStorage.h"
#include "gui/mac/SyncUserNotifications.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/SyncFolder.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"
#include "util/i18n/Localizer.h"

std::string FillUIText(const std::string& format, const std::vector<std::string>& values) {
    std::string out;
    out.reserve(format.size() + 32);
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c == '%' && i + 1 < format.size()) {
            const char kind = format[i + 1];
            if (kind == 's' || kind == 'w' || kind == 'd' || kind == 'u') {
                if (next < values.size()) out += values[next];
                ++next;
                ++i;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

bool IsHiddenFromUser(const BaseTransfer& transfer) { return transfer.IsHidden() || transfer.IsPendingDeletion(); }

namespace {

std::string Localized(const char* english) { return LocalizeUtf8(english); }

std::string EntryName(const SyncFileEntry& entry) { return std::string(entry.GetName()); }

bool IsSyncFolder(const BaseTransfer& transfer) { return transfer.GetTransferKind() == BaseTransfer::kSyncFolderKind; }

// The folder as the page names it: the path of its on-demand volume while
// that is in use, else its path.
std::string FolderText(const BaseTransfer& transfer) {
    const auto* folder = dynamic_cast<const SyncFolder*>(&transfer);
    if (folder != nullptr && folder->GetFilesController() != nullptr && folder->IsFuseInUse())
        return folder->GetVirtualFolder();
    return transfer.GetPath();
}

std::string TextValue(const std::string& text) {
    BencodedDict dict;
    dict.InsertStringChecked("value", text);
    return BencToJson(dict);
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    JsonSerializer::AppendEscaped(out, text.data(), text.size());
    out.push_back('"');
    return out;
}

bool CoreHoldsError(SYNC_ERROR code) {
    return SyncManager::syncManager != nullptr && SyncManager::syncManager->GetCoreState().FindError(code, false);
}

}  // namespace

// ---------------------------------------------------------------- controller

SyncUIListenerController* SyncUIListenerController::GetInstance() {
    // Never destroyed: core threads may still call it while the process ends.
    static SyncUIListenerController* controller = new SyncUIListenerController();
    return controller;
}

SyncUIListenerController::SyncUIListenerController() {
    SyncManager::AddListener(CoreListener{this, "SyncUIListenerController"});
}

SyncUIListenerController::~SyncUIListenerController() {
    notifications_.reset();
    SyncManager::RemoveListener(this);
    CoreLockGuard lock;
    for (const std::unique_ptr<Registration>& registration : listeners_) {
        const void* entry = registration.get();
        ListenerListDetail::g_currentListener.compare_exchange_strong(entry, nullptr);
    }
}

bool SyncUIListenerController::AddListener(const Listener<SyncUIListener*>& registration) {
    if (registration.listener == nullptr) return false;
    CoreLockGuard lock;
    for (const std::unique_ptr<Registration>& kept : listeners_) {
        if (kept->listener != registration.listener) continue;
        ListenerListDetail::g_currentListener.store(kept.get());
        return false;
    }
    listeners_.push_back(std::make_unique<Registration>(registration));
    return SyncManager::AddListener(CoreListener{registration.listener, registration.name});
}

bool SyncUIListenerController::RemoveListener(SyncUIListener* listener) {
    CoreLockGuard lock;
    const auto it =
        std::find_if(listeners_.begin(), listeners_.end(),
                     [listener](const std::unique_ptr<Registration>& kept) { return kept->listener == listener; });
    if (it == listeners_.end()) {
        // Made sure all the same: the core must not keep calling it.
        SyncManager::RemoveListener(listener);
        return false;
    }
    // The slot would point at freed memory once the entry goes.
    const void* entry = it->get();
    ListenerListDetail::g_currentListener.compare_exchange_strong(entry, nullptr);
    listeners_.erase(it);
    return SyncManager::RemoveListener(listener);
}

bool SyncUIListenerController::Keeps(const Registration* registration) const {
    for (const std::unique_ptr<Registration>& kept : listeners_)
        if (kept.get() == registration) return true;
    return false;
}

template <class F>
void SyncUIListenerController::ForEachListener(F&& fn) {
    std::vector<Registration*> snapshot;
    snapshot.reserve(listeners_.size());
    for (const std::unique_ptr<Registration>& kept : listeners_) snapshot.push_back(kept.get());
    for (Registration* registration : snapshot) {
        if (!Keeps(registration)) continue;
        ListenerListDetail::g_currentListener.store(registration);
        fn(registration->listener);
    }
}

void SyncUIListenerController::SetNotificationsEnabled(bool on) {
    CoreLockGuard lock;
    if (on && notifications_ == nullptr) notifications_ = std::make_unique<SyncUserNotifications>(this);
    else if (!on) notifications_.reset();
}

void SyncUIListenerController::ShowNotification(const std::shared_ptr<SyncNotification>& notification) {
    CoreLockGuard lock;
    if (notifications_ == nullptr || notification == nullptr) return;
    ForEachListener([&](SyncUIListener* listener) { listener->ShowNotification(notification); });
}

void SyncUIListenerController::ShowMessageBox(const std::string& message, const std::string& informative) {
    CoreLockGuard lock;
    ForEachListener([&](SyncUIListener* listener) { listener->ShowMessageBox(message, informative); });
}

void SyncUIListenerController::OnSecondsTick(int64_t) {
    const SyncManager* core = SyncManager::syncManager;
    if (core == nullptr) return;
    const SyncManager::Totals totals = core->GetTotals();
    const bool active = core->IsActive() && totals.transfers.downRate + totals.transfers.upRate != 0;
    // A folder may go while its listeners hear about another.
    std::vector<BaseTransfer*> folders;
    folders.reserve(folders_.size());
    for (const FolderActivity& activity : folders_) folders.push_back(activity.transfer);
    for (BaseTransfer* transfer : folders) {
        // Still recorded, so still alive.
        auto it = std::find_if(folders_.begin(), folders_.end(),
                               [transfer](const FolderActivity& a) { return a.transfer == transfer; });
        if (it == folders_.end()) continue;
        bool busy = false;
        if (active) {
            for (const std::shared_ptr<SyncPeer>& peer : transfer->GetPeers()) {
                if (peer == nullptr || !peer->IsOnline()) continue;
                if (peer->GetBytesToUpload() != 0 || peer->GetBytesToDownload() != 0) {
                    busy = true;
                    break;
                }
            }
        }
        if (it->syncing == busy) continue;
        it->syncing = busy;
        ForEachListener([&](SyncUIListener* listener) {
            if (busy) listener->OnFolderStartSyncing(transfer);
            else listener->OnFolderStopSyncing(transfer);
        });
    }
}

void SyncUIListenerController::OnSyncFolderCreated(SyncFolder* folder) {
    if (folder == nullptr || IsHiddenFromUser(*folder)) return;
    BaseTransfer* transfer = folder;
    for (const FolderActivity& activity : folders_)
        if (activity.transfer == transfer) return;
    folders_.push_back(FolderActivity{transfer, false});
}

void SyncUIListenerController::OnSyncFolderDestroyed(SyncFolder* folder) {
    BaseTransfer* transfer = folder;
    folders_.erase(std::remove_if(folders_.begin(), folders_.end(),
                                  [transfer](const FolderActivity& a) { return a.transfer == transfer; }),
                   folders_.end());
}

void SyncUIListenerController::OnSettingValueChanged(const std::string& name, const std::string& oldValue,
                                                     const std::string& newValue) {
    ForEachListener([&](SyncUIListener* listener) { listener->OnSettingValueChanged(name, oldValue, newValue); });
}

// ---------------------------------------------------------------- page callbacks

void SyncUIEventCallbackListener::SendText(const std::string& text, bool canDefer) {
    OnEvent(kTextId, TextValue(text), canDefer);
}

void SyncUIEventCallbackListener::OnSettingsLoaded() { OnEvent(kSettingsLoadedId, std::string(), false); }

void SyncUIEventCallbackListener::OnConfigLoaded() { OnEvent(kConfigLoadedId, std::string(), false); }

// The page compares these two texts as they stand.
void SyncUIEventCallbackListener::OnSyncPaused() { OnEvent(kPausedId, "{ \"value\": true}", false); }

void SyncUIEventCallbackListener::OnSyncResumed() { OnEvent(kPausedId, "{ \"value\": false}", false); }

void SyncUIEventCallbackListener::OnDebugLoggingChanged(bool on) {
    OnEvent(kDebugLoggingId, on ? "{ \"value\": true}" : "{ \"value\": false}", false);
}

void SyncUIEventCallbackListener::OnDeviceNameChanged(const std::string&, const std::string& newName) {
    OnEvent(kDeviceNameId, TextValue(newName), false);
}

void SyncUIEventCallbackListener::OnManagementClientStateChanged(int32_t state, const std::string& message) {
    BencodedDict dict;
    dict.InsertInt("value", state);
    if (!message.empty()) dict.InsertStringChecked("message", message);
    OnEvent(kManagementStateId, BencToJson(dict), false);
}

void SyncUIEventCallbackListener::OnPendingJobsChanged(const std::vector<PendingJob>& jobs) {
    BencodedDict dict;
    BencodedList& list = dict.InsertList("value");
    for (const PendingJob& job : jobs) {
        BencodedDict& item = list.AppendDict();
        item.InsertStringChecked("type", job.type);
        item.InsertStringChecked("name", job.name);
        item.InsertStringChecked("path", job.path);
        item.InsertStringChecked("share_id", job.shareId);
        if (job.errorCode != 0) {
            BencodedDict& error = item.InsertDict("error");
            error.InsertInt64("code", job.errorCode);
            error.InsertStringChecked("message", job.errorMessage);
        }
    }
    OnEvent(kPendingJobsId, BencToJson(dict), false);
}

void SyncUIEventCallbackListener::OnJsApiTaskCompleted(const std::string& eventJson) {
    OnEvent(kTaskCompletedId, eventJson, false);
}

void SyncUIEventCallbackListener::OnTransferError(BaseTransfer* transfer, const ErrorInfo& error) {
    if (transfer == nullptr || !IsSyncFolder(*transfer) || IsHiddenFromUser(*transfer)) return;
    const char* format = nullptr;
    switch (error.code) {
        case SE_FS_NO_FOLDER:
            format = "Can't find '%s', because it must have been moved or deleted. Please choose correct location "
                     "in Folder preferences.";
            break;
        case SE_FS_NO_PERMISSIONS:
            format = "You don't have enough permissions to access '%s'.";
            break;
        case SE_FS_NOT_MOUNTED_FOLDER:
            format = "Can't sync '%s', because its service files are not correct or missing. Please re-add the folder.";
            break;
        case SE_FS_DATABASE_ERROR:
            format = "Can't sync '%s' because of a database error.";
            break;
        default:
            return;
    }
    SendText(FillUIText(Localized(format), {FolderText(*transfer)}), true);
}

void SyncUIEventCallbackListener::OnPeerError(BaseTransfer* transfer, SyncPeer* peer) {
    if (transfer == nullptr || peer == nullptr) return;
    const SYNC_ERROR code = peer->GetLastErrorCode();
    if (code == SE_MC_EXCESSIVE_TIME_DIFF && !CoreHoldsError(SE_MC_EXCESSIVE_TIME_DIFF) &&
        !IsHiddenFromUser(*transfer)) {
        const std::string minutes = std::to_string(g_coreSettings.sync_max_time_diff / 60);
        SendText(FillUIText(Localized("'%s' is not syncing with '%s' because the time difference between these "
                                      "devices is more than %d minutes."),
                            {transfer->GetName(), peer->GetAddressString(), minutes}),
                 false);
    }
    // The whole 64-bit code: its low 32 bits alone would not name the error.
    std::string json = "{\"value\":{\"folderid\":\"" + std::to_string(transfer->GetFolderId()) + "\",\"peerid\":\"" +
                       peer->GetPeerID().ToBase32() + "\",\"error\":" + std::to_string(code) +
                       ",\"errmsg\":" + JsonString(peer->GetLastErrorText()) + "}}";
    OnEvent(kPeerErrorId, json, false);
}

void SyncUIEventCallbackListener::OnFileNameChanged(SyncFileEntry* entry, BaseTransfer* transfer) {
    if (entry == nullptr || transfer == nullptr || IsHiddenFromUser(*transfer)) return;
    // Only a one-for-one replacement of characters keeps the length.
    if (entry->GetNameOnDisk().size() != entry->GetName().size()) return;
    SendText(FillUIText(Localized("Illegal characters in '%w' on this device were replaced by the supported ones."),
                        {EntryName(*entry)}),
             false);
}

void SyncUIEventCallbackListener::OnFileSizeLimitExceeded(BaseTransfer* transfer, SyncFileEntry* entry) {
    if (entry == nullptr || transfer == nullptr || IsHiddenFromUser(*transfer)) return;
    SendText(FillUIText(Localized("Can't sync '%s', because the file system on your disk doesn't support writing "
                                  "large files."),
                        {EntryName(*entry)}),
             true);
}

void SyncUIEventCallbackListener::OnFileInvalidModificationTime(SyncFileEntry* entry, BaseTransfer* transfer) {
    if (entry == nullptr || transfer == nullptr || IsHiddenFromUser(*transfer) || entry->GetType() != FT_FILE) return;
    SendText(FillUIText(Localized("%w has invalid modification time and may cause other files to be rewritten."),
                        {EntryName(*entry)}),
             true);
}

// ---------------------------------------------------------------- start-up

namespace {

void ShowThroughUIListeners(const std::shared_ptr<SyncNotification>& notification) {
    SyncUIListenerController::GetInstance()->ShowNotification(notification);
}

}  // namespace

void RunUIStartup(const SyncConfig& config) {
    SyncUIListenerController* controller = SyncUIListenerController::GetInstance();
    controller->SetNotificationsEnabled(g_coreSettings.notify_complete != 0);
    // The core's own notifications (file actions) reach the user as the UI's do.
    SyncNotification::SetShower(&ShowThroughUIListeners);
    // The desktop UI exists only in a desktop session; it sets the storage up itself.
    DesktopUI* desktop = DesktopUI::GetInstance();
    if (desktop->IsEnabled()) return desktop->Init(config.ui_path);
    HtmlUIStorage* storage = HtmlUIStorage::GetInstance();
    if (!config.ui_path.empty()) storage->SetUIPath(config.ui_path);
    else storage->UseBundle();
}

void InstallUIStartup() { SetUIStartupStep(&RunUIStartup); }
