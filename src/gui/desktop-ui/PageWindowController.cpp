/*
 * Builds a page window, connects it to the page's API object and takes that connection apart when
 * the window closes or the controller goes. ShowWindow runs the constructor, which makes the
 * window, the companion, the page object and its script wrapper in that order and then loads the
 * page; showing the window comes last. Calls made on the companion come back to the controller,
 * which passes most of them to the window or its host. The atomic flags told_ and released_ keep
 * the listener's notice and the detaching to one run each, whichever closing path comes first.
 */
#include "gui/desktop-ui/PageWindowController.h"

#include <algorithm>
#include <utility>

#include "gui/desktop-ui/PageScriptObject.h"
#include "gui/desktop-ui/SyncWindow.h"
#include "gui/webui/BaseJSApi.h"
#include "logging/LogClass.h"
#include "util/print/LogPrint.h"

// ---- Host thread: opening and going

std::unique_ptr<PageWindowController> PageWindowController::ShowWindow(const DesktopWindowInfo& info,
                                                                      DesktopUIWindowListener* listener,
                                                                      std::unique_ptr<PageHost> host,
                                                                      std::weak_ptr<BaseJSApi> api) {
    if (host == nullptr) return nullptr;
    // Plain new, because std::make_unique can't reach the private constructor.
    std::unique_ptr<PageWindowController> controller(
        new PageWindowController(info, listener, std::move(host), std::move(api)));
    PageHost& shown = controller->window_->Host();
    if (info.topmost) shown.SetTopmost(true);
    shown.Show();
    return controller;
}

PageWindowController::PageWindowController(const DesktopWindowInfo& info, DesktopUIWindowListener* listener,
                                           std::unique_ptr<PageHost> host, std::weak_ptr<BaseJSApi> api)
    : api_(std::move(api)), parameter_(info.parameter) {
    // The callback uses selfWrapper_ and jsapi_, which are still null here, so it must not run
    // before the lines below have set them. api_ is read, not api, which the initializer has
    // already moved from.
    window_ = std::make_unique<SyncWindow>(std::move(host), info, DeveloperToolsAllowed(api_),
                                           [this] { WindowWillClose(); });
    selfWrapper_ = std::make_unique<SyncWindowControllerWrapper>(this, info, listener);
    jsapi_ = new JSSyncApiIDispatch(selfWrapper_.get(), api_);
    syncApi_ = std::make_unique<PageScriptObject>(jsapi_, kScriptPathName);
    // Last, because the loaded page may call the API object at once and that object needs its
    // companion.
    window_->LoadWithApi(*syncApi_);
}

PageWindowController::~PageWindowController() {
    Release();
    // The host first: nothing of the page runs once it is gone.
    window_.reset();
    // The script wrapper gives up its own reference before the controller's is dropped.
    // selfWrapper_, which the page object was given, is a member and so outlives this body.
    syncApi_.reset();
    jsapi_->Release();
}

void PageWindowController::WindowWillClose() {
    // After Close the listener has been told already, and this only leads on to the detaching.
    TellClosed();
    Release();
}

void PageWindowController::Release() {
    if (released_.exchange(true, std::memory_order_acq_rel)) return;
    window_->Detach();
    jsapi_->Detach();
}

bool PageWindowController::DeveloperToolsAllowed(const std::weak_ptr<BaseJSApi>& api) {
    // With the log on standard output the command object isn't asked at all. Otherwise a command
    // object that is gone, a failed call or a reply without "value" each mean no.
    if (IsLogEchoToStdout()) return true;
    const std::shared_ptr<BaseJSApi> commands = api.lock();
    if (commands == nullptr) return false;
    BencodedDict reply;
    if (commands->Call("debugmode", BencodedDict(), reply, SyncApiActionSource::DesktopUI) != BaseJSApi::kOk)
        return false;
    return reply.GetBool("value", false);
}

// ---- Any thread

void PageWindowController::TellClosed() {
    // The flag is set before the listener is called, so a listener that calls Close from its
    // handler returns here at once, and IsClosed already answers true to it.
    if (told_.exchange(true, std::memory_order_acq_rel)) return;
    if (DesktopUIWindowListener* listener = selfWrapper_->Listener()) listener->OnWindowClosed(selfWrapper_.get());
}

void PageWindowController::Close() {
    TellClosed();
    window_->Host().Close();
}

void PageWindowController::Activate() {
    // told_ is set as soon as closing starts, so a window on its way out isn't shown again.
    if (!IsClosed()) window_->Host().Show();
}

// A host that has no frame to give yields four zeros. Otherwise only the height is changed: a
// frame 600 high with a title bar of 28 gives 572, and one lower than its title bar gives 0.
void PageWindowController::GetFrame(int32_t* x, int32_t* y, int32_t* width, int32_t* height) {
    PageHost& host = window_->Host();
    if (!host.GetFrame(x, y, width, height)) {
        *x = *y = *width = *height = 0;
        return;
    }
    // The desktop UI opens its saved frame as the page's size again, and the
    // window adds its title bar to that: without this the window grew by its
    // title bar at every start.
    *height = std::max(0, *height - SyncWindow::TitleBarHeightOf(host));
}

void PageWindowController::SetTitle(const std::string& title) { window_->SetTitle(title); }

void PageWindowController::SetDebugtools(bool on) {
    // Only switching on is checked. A refused request still goes on to the window as "off", so it
    // also turns off tools that were on.
    if (on && !DeveloperToolsAllowed(api_)) {
        LogPrint(LOG_UI, "[UI] page window: developer tools need the debug or debugui option");
        on = false;
    }
    window_->SetDebugtools(on);
}

bool PageWindowController::GetDebugtools() { return window_->Debugtools(); }

// Packs the two values in the order the page's callback takes them: callbackId 7 and value "ok"
// become the list [7, "ok"].
bool PageWindowController::CallFunction(const std::string& name, int32_t callbackId, const std::string& value) {
    BencodedList params;
    params.AppendInt(callbackId);
    params.AppendString(value.data(), value.size());
    return window_->CallFunction(name, params);
}

// ---- The companion

std::string SyncWindowControllerWrapper::GetParameter() { return controller_->Parameter(); }
// The forwarders use controller_ unchecked: the controller owns this object, so it is there for as
// long as the companion is.
void SyncWindowControllerWrapper::SetTitle(const std::string& title) { controller_->SetTitle(title); }
void SyncWindowControllerWrapper::SetDebugtools(bool on) { controller_->SetDebugtools(on); }
bool SyncWindowControllerWrapper::GetDebugtools() { return controller_->GetDebugtools(); }
bool SyncWindowControllerWrapper::CallFunction(const std::string& name, int32_t callbackId, const std::string& value) {
    return controller_->CallFunction(name, callbackId, value);
}
void SyncWindowControllerWrapper::Activate() { controller_->Activate(); }
SyncUIEventCallbackListener* SyncWindowControllerWrapper::GetJSApi() { return controller_->JSApi(); }
void SyncWindowControllerWrapper::Close() { controller_->Close(); }
void SyncWindowControllerWrapper::GetFrame(int32_t* x, int32_t* y, int32_t* width, int32_t* height) {
    controller_->GetFrame(x, y, width, height);
}
