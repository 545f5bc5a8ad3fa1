/*
 * Opens each desktop UI window as a web UI page in the browser and passes page events to the
 * listening web UI sessions. OpenWindow builds the address, stores a BrowserPageWindow, opens the
 * browser and then tells the desktop UI. The windows share one event relay, so an event is tied to
 * no single window: it joins one queue, which Deliver empties under the core lock, at once or on a
 * later second tick. The core lock is taken before the queue's mutex, and g_browserWindowsLock is
 * not held while the browser or the desktop UI is called.
 */
#include "gui/desktop-ui/BrowserWindows.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/base/CoreServices.h"
#include "gui/desktop-ui/DesktopUI.h"
#include "gui/desktop-ui/DesktopUIWindow.h"
#include "gui/desktop-ui/HtmlUIStorage.h"
#include "gui/webui/SyncUIListener.h"
#include "net/http/HttpServer.h"
#include "net/util/WebCache.h"
#include "util/bencode/JsonSerializer.h"
#include "util/codec/TextCodecs.h"
#include "util/net/SockAddr.h"
#include "util/print/LogPrint.h"

namespace {

// The name a listening web UI session registers with the core under
// (net/util/WebCache.cpp).
constexpr const char* kSessionListenerName = "WebCache";
constexpr const char* kBrowserIndexPage = "index.html";

// A route keeps its "/"; anything else a fragment may not hold is encoded.
std::string EncodeBrowserFragment(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '/') out.push_back(c);
        else UrlEncode(out, std::string_view(&c, 1));
    }
    return out;
}

// {"route":"share/42"} gives share/42. Text that is no JSON object, or an object whose route is
// missing or empty, comes back whole.
std::string BrowserRouteOf(const std::string& parameter) {
    const BencEntity value = BencJson::FromJson(parameter);
    if (value.GetType() == BENC_DICT) {
        const std::string route = static_cast<const BencodedDict&>(value).GetString("route");
        if (!route.empty()) return route;
    }
    return parameter;
}

// ---- Page events on their way to the web UI sessions

class BrowserSessionEvents final : public SyncUIEventCallbackListener {
public:
    bool OnEvent(int32_t callbackId, const std::string& json, bool /*canDefer*/) override {
        // The core lock first: the sessions are found in its listener list.
        CoreLockGuard core;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The new event goes in before the trim, so with 25 waiting a 26th pushes out the
            // oldest. The block ends before Deliver, which locks this non-recursive mutex again.
            pending_.emplace_back(callbackId, json);
            while (pending_.size() > BrowserWindows::kPendingLimit) pending_.pop_front();
        }
        Deliver();
        // True also when no session listens yet: the event is then queued, not lost.
        return true;
    }

    // Core lock held.
    void Deliver() {
        std::vector<WebCache::WebUISession*> sessions;
        std::vector<SyncUIEventCallbackListener*> relays;
        for (const CoreListener& entry : GetCoreListenerList().Merged()) {
            if (entry.listener == nullptr || entry.name != kSessionListenerName) continue;
            // The web UI's relay of a session, or the session itself without one.
            if (auto* relay = dynamic_cast<SyncUIEventCallbackListener*>(entry.listener)) relays.push_back(relay);
            else if (auto* session = dynamic_cast<WebCache::WebUISession*>(entry.listener)) sessions.push_back(session);
        }
        // Must come before the swap: leaving here keeps the events queued for a later tick.
        if (sessions.empty() && relays.empty()) return;
        std::deque<std::pair<int32_t, std::string>> events;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The queue is taken whole under the mutex and sent without it, so a receiver that
            // calls back into OnEvent or Count does not deadlock on mutex_.
            events.swap(pending_);
        }
        for (const auto& [id, json] : events) {
            for (SyncUIEventCallbackListener* relay : relays) relay->OnEvent(id, json, false);
            for (WebCache::WebUISession* session : sessions) session->OnEvent(id, json, false);
        }
    }

    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pending_.size();
    }

    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.clear();
    }

private:
    std::mutex mutex_;
    std::deque<std::pair<int32_t, std::string>> pending_;  // oldest first
};

BrowserSessionEvents g_browserSessionEvents;

// Hands waiting events on once a second, when a page has started to poll.
class BrowserPendingTick final : public SyncCoreListener {
public:
    // Deliver takes no core lock itself, so the tick has to arrive with that lock held.
    void OnSecondsTick(int64_t /*wallSeconds*/) override { g_browserSessionEvents.Deliver(); }
};

BrowserPendingTick g_browserPendingTick;

// ---- The windows

void OpenBrowserAddress(const std::string& address) { PlatformApi::OpenUrlInBrowser(address); }

// A handle without control over the browser's page: it can open the address again or be marked
// closed. closed_ only goes from false to true, so a closed window never becomes active again.
class BrowserPageWindow final : public SyncWindowController {
public:
    BrowserPageWindow(const DesktopWindowInfo& info, DesktopUIWindowListener* listener, std::string address)
        : SyncWindowController(info, listener), address_(std::move(address)) {}

    void Activate() override {
        if (!closed_.load(std::memory_order_acquire)) OpenBrowserAddress(address_);
    }
    SyncUIEventCallbackListener* GetJSApi() override { return &g_browserSessionEvents; }
    void Close() override {
        // The browser's page stays; the desktop UI forgets the window.
        if (closed_.exchange(true, std::memory_order_acq_rel)) return;
        // Reached by the first Close only. After Detach the exchange already finds true, so the
        // listener is not called.
        if (DesktopUIWindowListener* listener = Listener()) listener->OnWindowClosed(this);
    }
    // The zeros also protect the saved main window frame: DesktopUI::OnWindowClosed stores a frame
    // only when width and height are above 0.
    void GetFrame(int32_t* x, int32_t* y, int32_t* width, int32_t* height) override {
        *x = *y = *width = *height = 0;
    }
    // The opener went: the window does nothing more, and tells nobody.
    void Detach() { closed_.store(true, std::memory_order_release); }

private:
    const std::string address_;
    std::atomic<bool> closed_{false};
};

// Guards both g_browserWindows and g_loggedAddresses.
std::mutex g_browserWindowsLock;
// Owned for the process, closed ones too: a desktop UI may keep a pointer
// (DesktopUIWindow's lifetime rule). Few are ever made.
std::vector<std::unique_ptr<BrowserPageWindow>> g_browserWindows;
std::set<std::string> g_loggedAddresses;

}  // namespace

SyncWindowController* BrowserWindows::OpenWindow(DesktopUI* ui, const DesktopWindowInfo& window) {
    HttpServer::Server& server = HttpServer::Server::Instance();
    const SockAddr webUi = server.ListenAddress();
    const bool listening = server.IsListening();
    const std::string address =
        listening ? BrowserWindows::WindowAddress(webUi, HtmlUIStorage::GetInstance()->GetURL(std::string()), window)
                  : std::string();
    // WindowAddress never returns an empty text, so an empty address means just one thing here:
    // the server does not listen.
    if (address.empty() || !PlatformApi::HasDesktopSession() || !webUi.IsLoopback()) {
        std::lock_guard<std::mutex> lock(g_browserWindowsLock);
        // Without an address the window id is the key, so each window's "does not listen" line is
        // also logged once until Uninstall clears the set.
        const std::string key = address.empty() ? window.id : address;
        if (g_loggedAddresses.insert(key).second) {
            if (address.empty())
                LogPrint(LOG_UI, "DesktopUI: the web UI does not listen, window \"%s\" not shown", window.id.c_str());
            else
                LogPrint(LOG_UI, "DesktopUI: window \"%s\" not opened here; its page is at %s", window.id.c_str(),
                         address.c_str());
        }
        return nullptr;
    }
    BrowserPageWindow* made = nullptr;
    {
        auto owned = std::make_unique<BrowserPageWindow>(window, ui, address);
        // Stays valid after the move: the vector holds pointers, so its growth moves those and not
        // the windows.
        made = owned.get();
        std::lock_guard<std::mutex> lock(g_browserWindowsLock);
        g_browserWindows.push_back(std::move(owned));
    }
    OpenBrowserAddress(address);
    // Runs before the return, so the desktop UI may record the window and send it a pending event
    // before its own call gets the pointer back.
    if (ui != nullptr) ui->OnWindowOpened(window.id, made);
    return made;
}

namespace BrowserWindows {

void Install() {
    PlatformApi::SetDesktopWindowOpener(&OpenWindow);
    CoreServices::AddListener(CoreListener{&g_browserPendingTick, "BrowserWindows"});
}

void Uninstall() {
    // The opener goes first, so the platform hands no further window to it while the tick, the
    // queue and the existing windows are shut down.
    PlatformApi::SetDesktopWindowOpener(nullptr);
    CoreServices::RemoveListener(&g_browserPendingTick);
    g_browserSessionEvents.Clear();
    std::lock_guard<std::mutex> lock(g_browserWindowsLock);
    for (const std::unique_ptr<BrowserPageWindow>& window : g_browserWindows) window->Detach();
    g_loggedAddresses.clear();
}

// With pageBase "ui/", html "ui/index.html" loses the base, then becomes empty as the index page,
// and the address ends in "/gui/". A parameter {"route":"share/42"} makes that "/gui/#share/42".
// An html without the base is used as it stands.
std::string WindowAddress(const SockAddr& webUi, const std::string& pageBase, const DesktopWindowInfo& window) {
    std::string page = window.html;
    if (!pageBase.empty() && page.starts_with(pageBase)) page.erase(0, pageBase.size());
    if (page == kBrowserIndexPage) page.clear();
    std::string address = "http://" + webUi.ToTextWithPort() + "/gui/";
    for (char c : page) {
        if (c == '/') address.push_back(c);
        else UrlEncode(address, std::string_view(&c, 1));
    }
    if (!window.parameter.empty()) address += "#" + EncodeBrowserFragment(BrowserRouteOf(window.parameter));
    return address;
}

size_t PendingCount() { return g_browserSessionEvents.Count(); }

void DeliverPending() { g_browserSessionEvents.Deliver(); }

}  // namespace BrowserWindows
