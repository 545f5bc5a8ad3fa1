#pragma once
// The desktop UI: which HTML UI windows exist. It reads the window kinds from
// "config.json" of the UI storage, opens windows through the platform
// (PlatformApi::ShowDesktopWindow; on Linux the page in the user's browser,
// BrowserWindows.h), keeps the main window and one error window per error
// code, hands page events to the main window's page (opening it first when
// asked to), keeps the main window's frame, answers whether the program may
// quit, and serves clicked notifications (NotificationDesktop).
//
// Switched off (no desktop session, or the configuration's UI switch off):
// no window opens, no page event is sent, nothing registers with the core,
// quitting is always allowed.
//
// Threads: any thread may call any operation; the core thread calls the
// error, share and add-folder windows. Locks, in order: the core lock, then
// stateLock_ (the main window, its opening flag, the pending event, the
// window kinds), then errorWindowsLock_ (the error windows). Neither of the
// object's locks is held while a window opens or closes, or while a page
// takes an event: the page takes the core lock.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/services/SyncNotification.h"
#include "errors/SyncErrors.h"
#include "events/SyncCoreListener.h"
#include "gui/desktop-ui/DesktopUIWindow.h"
#include "util/SyncPlatformApi.h"

class BencodedDict;
class ByteVector;
class HtmlUIStorage;

using DesktopUIWindowInfo = DesktopWindowInfo;

// What the layers above the web UI tell the desktop UI. Both run with the
// core lock held; a null member answers no report and records nothing.
struct DesktopUIHooks {
    // A feedback report is being prepared or sent.
    bool (*activeFeedback)() = nullptr;
    // The main window opened at that time (seconds since 1970): the usage
    // statistics' start-up timing.
    void (*mainWindowOpened)(int64_t now) = nullptr;
};

class DesktopUI final : public DesktopUIWindowListener, public SyncCoreListener {
public:
    // Page callback ids the desktop UI sends.
    enum : int32_t {
        kPreferencesId = 11,
        kFeedbackFormId = 25,
        kAddFolderId = 42,
        kQuitRefusedId = 46,
    };
    // Agent message posted when the core read its configuration.
    static constexpr uint32_t kConfigLoadedMessage = 313;

    // The program's one object, created on the first call; enabled when the
    // configuration's UI switch is on and a desktop session exists.
    static DesktopUI* GetInstance();
    // An object of its own (tests); enabled registers it with the core.
    explicit DesktopUI(bool enabled);
    ~DesktopUI() override;
    DesktopUI(const DesktopUI&) = delete;
    DesktopUI& operator=(const DesktopUI&) = delete;

    // The hooks table must outlive its installation; null removes it.
    static void SetHooks(const DesktopUIHooks* hooks);

    bool IsEnabled() const { return enabled_; }
    bool IsConfigLoaded() const;
    bool IsConfigFailed() const;

    // Start-up: the UI folder (--uipath) or, empty, the bundle; then the
    // window kinds. Installs this object as the notifications' desktop
    // until the core shuts down. Nothing when off.
    void Init(const std::string& uiFolder);

    bool ShowMainWindow();
    // The window of that kind with the parameter; null when none opened.
    DesktopUIWindow* OpenWindow(const std::string& id, const std::string& parameter);
    // An untracked window of a page (the page's "opennewwindow").
    void OpenPageWindow(const std::string& page, const std::string& parameter, int32_t width, int32_t height,
                        bool topmost);
    // Show window false: to the open main window's page, false without one.
    // True: kept as the pending event (replacing an earlier one) for the main
    // window, which is then shown; its answer.
    bool SendCallback(int32_t callbackId, const std::string& json, bool showWindow);

    bool ShowPreferences() { return SendCallback(kPreferencesId, std::string(), true); }
    bool ShowFeedbackForm() { return SendCallback(kFeedbackFormId, std::string(), true); }
    bool ShowAddFolder(const std::string& path);
    // The share window of the folder; true when one opened.
    bool ShowShareDialog(uint64_t folderId);
    // One window per code: a code whose window is open or opening is
    // activated, never opened twice. Empty texts are left out.
    bool ShowErrorMessage(SYNC_ERROR code, const std::string& folder, const std::string& file);
    // The page's "getuifile": true when read and not empty.
    bool ReadUIFile(const std::string& path, ByteVector& out);

    // True: the program may end now (the windows are closed). False: the
    // page was asked (callback 46 with the reasons) and the quit is off.
    bool OnApplicationShouldTerminate();
    // Takes the core lock. False with the reasons: {"reason":
    // "unsyncedWithPriorityPeers", "transfers": [names]} or {"reason":
    // "activeFeedbacks"}.
    bool CanQuit(BencodedDict& reasons);
    void OnShutdownCancelled();
    // Closes the main window and then the error windows; whether a main
    // window existed (without one nothing is closed).
    bool CloseAllWindows();

    // From the window opener once the window exists.
    void OnWindowOpened(const std::string& id, DesktopUIWindow* window);
    // DesktopUIWindowListener.
    void OnWindowClosed(DesktopUIWindow* window) override;

    // Core events.
    void OnConfigLoaded() override;
    void OnInvalidatedFileCountChanged(SyncFolder* folder) override;
    void OnShuttingDown() override;

    // The window kinds read from "config.json", in file order.
    std::vector<DesktopUIWindowInfo> GetWindowKinds() const;
    // Parses a "config.json" text: an array of window objects whose keys
    // are the nine names, comments allowed. False for anything else.
    static bool ParseWindowKinds(const std::string& text, std::vector<DesktopUIWindowInfo>* out);

private:
    // What a clicked notification asks of the desktop UI.
    class Notifications final : public NotificationDesktop {
    public:
        explicit Notifications(DesktopUI* ui) : ui_(ui) {}
        void RevealInFileManager(const std::string& folder, const std::vector<std::string>& names) override;
        void OpenUrlInBrowser(const std::string& url) override;
        bool ShowMainWindow() override;
        void OpenWindow(const std::string& name, const std::string& parameters) override;
        bool RunJSCallback(int32_t callbackId, const std::string& argument, bool showWindow) override;
        // One window per code, as ShowErrorMessage keeps them.
        bool ShowErrorMessage(int64_t code, const std::string& folder, const std::string& file) override;

    private:
        DesktopUI* ui_;
    };

    // An error window: the parameter it opens with, and the window once it
    // opened (null while it opens).
    struct ErrorWindow {
        std::string parameter;
        DesktopUIWindow* window = nullptr;
    };

    bool LoadConfig();
    // The lazy load of OpenWindow; false when no window can open.
    bool EnsureConfig();
    void UninstallNotifications();

    const bool enabled_;
    bool registered_ = false;
    HtmlUIStorage* const storage_;
    Notifications notifications_{this};
    bool notificationsInstalled_ = false;

    mutable std::recursive_mutex stateLock_;
    bool configLoaded_ = false;
    bool configFailed_ = false;
    bool mainWindowOpening_ = false;
    std::vector<DesktopUIWindowInfo> windows_;
    DesktopUIWindow* mainWindow_ = nullptr;
    int32_t pendingCallbackId_ = -1;
    std::string pendingCallbackValue_;

    std::recursive_mutex errorWindowsLock_;
    std::map<SYNC_ERROR, ErrorWindow> errorWindows_;
};
