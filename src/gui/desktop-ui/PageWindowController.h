#pragma once
// The controller of one page window on a page host, and its companion: the
// window (SyncWindow) with the page's API object (JSSyncApiIDispatch, seen by
// the page through its script wrapper "trovel") and the SyncWindowController
// that the desktop UI and the page object call (SyncWindowControllerWrapper).
//
// Lifetime: the opener that made the controller owns it. When the window
// closes (Close, the page's closewindow, or the user), the listener hears
// OnWindowClosed once, while the window and its page are still there; then
// the page object leaves the core and the window, and the host calls nobody.
// The companion stays a valid object, doing nothing, until the controller
// goes. A controller that goes with its window open tells nobody.
//
// Threads: ShowWindow, the host's calls and the destructor on the host's
// thread. The companion's operations on any thread: those that reach the
// page only hand work to the host, which queues it. told_ and released_ are
// atomic; everything else is fixed once ShowWindow returns. The page object
// calls the companion under its own lock and stops calling once detached.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "gui/desktop-ui/DesktopUIWindow.h"
#include "gui/desktop-ui/JSSyncApiIDispatch.h"
#include "gui/desktop-ui/PageHost.h"

class BaseJSApi;
class PageScriptObject;
class PageWindowController;
class SyncWindow;

class SyncWindowControllerWrapper final : public SyncWindowController, public JSSyncApiIDispatchDelegate {
public:
    SyncWindowControllerWrapper(PageWindowController* controller, const DesktopWindowInfo& info,
                                DesktopUIWindowListener* listener)
        : SyncWindowController(info, listener), controller_(controller) {}

    // What the page object calls.
    void CloseWindow() override { Close(); }
    std::string GetParameter() override;
    void SetTitle(const std::string& title) override;
    void SetDebugtools(bool on) override;
    bool GetDebugtools() override;
    // window.trovel.onCallback(name, [callbackId, value]).
    bool CallFunction(const std::string& name, int32_t callbackId, const std::string& value) override;

    // What the desktop UI calls.
    void Activate() override;
    SyncUIEventCallbackListener* GetJSApi() override;
    void Close() override;
    // The window's place and its page's size (the frame less the title bar):
    // what a description opens again as the same window.
    void GetFrame(int32_t* x, int32_t* y, int32_t* width, int32_t* height) override;

private:
    friend class PageWindowController;
    PageWindowController* const controller_;
};

class PageWindowController {
public:
    // The page API object's path name in its script wrapper.
    static constexpr const char* kScriptPathName = "trovel";

    // Makes the window for the description on the host, loads its page with
    // a page object on the command object api, shows the window (raised
    // above ordinary windows when topmost) and brings it to the front. Null
    // without a host.
    static std::unique_ptr<PageWindowController> ShowWindow(const DesktopWindowInfo& info,
                                                            DesktopUIWindowListener* listener,
                                                            std::unique_ptr<PageHost> host,
                                                            std::weak_ptr<BaseJSApi> api);
    ~PageWindowController();
    PageWindowController(const PageWindowController&) = delete;
    PageWindowController& operator=(const PageWindowController&) = delete;

    // The window as the desktop UI sees it.
    SyncWindowControllerWrapper* Delegate() { return selfWrapper_.get(); }
    JSSyncApiIDispatch* JSApi() { return jsapi_; }
    const std::string& Parameter() const { return parameter_; }
    bool IsClosed() const { return told_.load(std::memory_order_acquire); }

    // Developer tools only for a program started with "debug" (the log on
    // standard output) or in the UI debug mode of the command object
    // ("debugmode"); never by default.
    static bool DeveloperToolsAllowed(const std::weak_ptr<BaseJSApi>& api);

private:
    friend class SyncWindowControllerWrapper;

    PageWindowController(const DesktopWindowInfo& info, DesktopUIWindowListener* listener,
                         std::unique_ptr<PageHost> host, std::weak_ptr<BaseJSApi> api);

    // Any thread: the listener hears of it, then the host closes the window.
    void Close();
    void Activate();
    void GetFrame(int32_t* x, int32_t* y, int32_t* width, int32_t* height);
    void SetTitle(const std::string& title);
    void SetDebugtools(bool on);
    bool GetDebugtools();
    bool CallFunction(const std::string& name, int32_t callbackId, const std::string& value);

    // Host thread: the window closes.
    void WindowWillClose();
    // OnWindowClosed, the first time only.
    void TellClosed();
    // The page object and the host let go of the window; once.
    void Release();

    const std::weak_ptr<BaseJSApi> api_;
    const std::string parameter_;
    std::unique_ptr<SyncWindowControllerWrapper> selfWrapper_;
    // One reference, dropped when the controller goes.
    JSSyncApiIDispatch* jsapi_ = nullptr;
    std::unique_ptr<PageScriptObject> syncApi_;
    std::unique_ptr<SyncWindow> window_;
    std::atomic<bool> told_{false};
    std::atomic<bool> released_{false};
};
