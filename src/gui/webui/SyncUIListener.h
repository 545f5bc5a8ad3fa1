#pragma once
// How the user interface hears of the core. A UI listener is a core listener
// with four UI operations more; the controller keeps the UI listeners,
// registers each with the core as well, tells them when a folder starts and
// stops exchanging data, and fans notifications and message boxes out to
// them. SyncUIEventCallbackListener turns core events into the numbered
// page callbacks with JSON values that a page (the web UI session over HTTP,
// a page object) receives through OnEvent.
//
// Threads: the core calls every core event on the core thread with the core
// lock held; the controller's fan-out of core events and its once-a-second
// folder check run there and call the UI listeners synchronously. A UI
// listener that touches a user interface hops to that interface's thread
// itself. AddListener, RemoveListener, SetNotificationsEnabled and the two
// UI fan-outs (ShowNotification, ShowMessageBox, on the caller's thread) take
// the core lock, so a listener is never called after its removal returned:
// listeners hand a notification or a message box to their own thread and
// never block.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "events/ListenerList.h"
#include "events/SyncCoreListener.h"

class SyncConfig;
class SyncNotification;
class SyncUserNotifications;

class SyncUIListener : public SyncCoreListener {
public:
    // The folder began, or stopped, exchanging data with its peers.
    virtual void OnFolderStartSyncing(BaseTransfer* /*folder*/) {}
    virtual void OnFolderStopSyncing(BaseTransfer* /*folder*/) {}
    virtual void ShowNotification(const std::shared_ptr<SyncNotification>& /*notification*/) {}
    // Message text and informative text, UTF-8.
    virtual void ShowMessageBox(const std::string& /*message*/, const std::string& /*informative*/) {}
    virtual ~SyncUIListener() = default;
};

class SyncUIListenerController final : public SyncUIListener {
public:
    // Created on the first call (start-up, one thread); never destroyed while
    // the process runs. The constructor registers the controller with the
    // core as "SyncUIListenerController".
    static SyncUIListenerController* GetInstance();

    // False for a registration without a listener or one already kept;
    // otherwise keeps it and answers what the core's AddListener answers.
    bool AddListener(const Listener<SyncUIListener*>& registration);
    // Removes the listener here and from the core; false when it was not
    // kept here (the core is still made to drop it).
    bool RemoveListener(SyncUIListener* listener);

    // On: makes the notification builder (it registers itself); off: deletes
    // it. Follows the global setting "notify_complete".
    void SetNotificationsEnabled(bool on);
    bool NotificationsEnabled() const { return notifications_ != nullptr; }

    // Dropped while notifications are off; else passed to every UI listener
    // in registration order.
    void ShowNotification(const std::shared_ptr<SyncNotification>& notification) override;
    void ShowMessageBox(const std::string& message, const std::string& informative) override;

    // Core events the controller itself hears.
    void OnSecondsTick(int64_t wallSeconds) override;
    void OnSyncFolderCreated(SyncFolder* folder) override;
    void OnSyncFolderDestroyed(SyncFolder* folder) override;
    void OnSettingValueChanged(const std::string& name, const std::string& oldValue,
                               const std::string& newValue) override;

    ~SyncUIListenerController() override;
    SyncUIListenerController(const SyncUIListenerController&) = delete;
    SyncUIListenerController& operator=(const SyncUIListenerController&) = delete;

private:
    SyncUIListenerController();

    struct FolderActivity {
        BaseTransfer* transfer = nullptr;
        bool syncing = false;
    };

    using Registration = Listener<SyncUIListener*>;

    // The registrations still kept, in order; a listener removed during a
    // fan-out is not called afterwards.
    template <class F>
    void ForEachListener(F&& fn);
    bool Keeps(const Registration* registration) const;

    std::unique_ptr<SyncUserNotifications> notifications_;
    // Registration order, no listener twice. Each registration stays at its
    // address while kept: the core's last-used-callback slot points at it.
    std::vector<std::unique_ptr<Registration>> listeners_;
    std::vector<FolderActivity> folders_;  // creation order, one per folder
};

// The page's side of core events. Derive and implement OnEvent: it receives
// the callback id, the value as JSON text (UTF-8) and whether the receiver
// should keep the event for later when the page cannot take it yet (false:
// it may be dropped). Its answer (taken or not) is ignored here. OnEvent is
// called on the thread that raised the core event, normally the core thread
// with the core lock held: it must not block; the receiver serialises
// delivery itself.
class SyncUIEventCallbackListener : public SyncCoreListener {
public:
    // Callback ids.
    enum : int32_t {
        kPausedId = 3,
        kTextId = 12,
        kDebugLoggingId = 13,
        kPeerErrorId = 22,
        kConfigLoadedId = 53,
        kSettingsLoadedId = 54,
        kDeviceNameId = 56,
        kManagementStateId = 59,
        kPendingJobsId = 61,
        kTaskCompletedId = 62,
    };

    void OnSettingsLoaded() override;
    void OnConfigLoaded() override;
    void OnSyncPaused() override;
    void OnSyncResumed() override;
    void OnDebugLoggingChanged(bool on) override;
    void OnDeviceNameChanged(const std::string& previousName, const std::string& newName) override;
    void OnManagementClientStateChanged(int32_t state, const std::string& message) override;
    void OnPendingJobsChanged(const std::vector<PendingJob>& jobs) override;
    void OnJsApiTaskCompleted(const std::string& eventJson) override;
    void OnTransferError(BaseTransfer* transfer, const ErrorInfo& error) override;
    void OnPeerError(BaseTransfer* transfer, SyncPeer* peer) override;
    void OnFileNameChanged(SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnFileSizeLimitExceeded(BaseTransfer* transfer, SyncFileEntry* entry) override;
    void OnFileInvalidModificationTime(SyncFileEntry* entry, BaseTransfer* transfer) override;

    virtual ~SyncUIEventCallbackListener() = default;
    virtual bool OnEvent(int32_t callbackId, const std::string& json, bool canDefer) = 0;

private:
    // {"value": text} under callback 12.
    void SendText(const std::string& text, bool canDefer);
};

// Hidden from the user: service folders and folders whose deletion is pending.
bool IsHiddenFromUser(const BaseTransfer& transfer);

// A UI text: its placeholders ("%s", "%w", "%d", "%u") filled in order by
// the texts given, nothing else interpreted; a placeholder without a text
// becomes empty. Templates are localized before they are filled.
std::string FillUIText(const std::string& format, const std::vector<std::string>& values);

// Core start-up's UI step: desktop notifications follow "notify_complete",
// and the UI files come from the --uipath folder or else the bundle. The
// program installs it before the core starts (any thread, once); a shell
// with a step of its own runs this one first.
void InstallUIStartup();
void RunUIStartup(const SyncConfig& config);
