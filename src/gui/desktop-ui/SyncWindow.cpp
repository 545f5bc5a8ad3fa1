/*
 * Runs one page window on top of a page host. Construction configures the host before anything
 * loads; LoadWithApi then makes the script bridge and loads the page, in that order. From there
 * the host asks about navigations and passes on script messages, while other threads call into the
 * page through the same bridge, which they reach by an atomic pointer that is null until the
 * bridge exists.
 */
#include "gui/desktop-ui/SyncWindow.h"

#include <strings.h>

#include <cstring>
#include <utility>

#include "core/state/SettingsFile.h"
#include "gui/desktop-ui/SyncJSNativeInterop.h"
#include "util/posix/PosixFiles.h"
#include "util/print/LogPrint.h"

namespace {

#define PAGE_WINDOW_SOURCE QS_ASSERT_SOURCE("gui/desktop-ui/SyncWindow")
constexpr int kLineNoLocalStorage = 108;

// The links a cancelled navigation may hand to the browser: a page must
// not make the desktop open local files or run programs.
bool IsBrowserLink(const std::string& url) {
    for (const char* scheme : {"http://", "https://", "mailto:"}) {
        const size_t n = std::strlen(scheme);
        if (url.size() > n && strncasecmp(url.c_str(), scheme, n) == 0) return true;
    }
    return false;
}

}  // namespace

// ---- Host thread: set-up

SyncWindow::SyncWindow(std::unique_ptr<PageHost> host, const DesktopWindowInfo& info, bool developerTools,
                       std::function<void()> willClose)
    : host_(std::move(host)), html_(info.html), willClose_(std::move(willClose)) {
    host_->SetClient(this);
    const int32_t titleBar = TitleBarHeightOf(*host_);
    // The title bar is added on top of the page's height: a page 600 high on a host that reports 0
    // gets a frame of 600 + 21 = 621.
    host_->SetFrame(info.x, info.y, info.width, info.height + titleBar);
    const int32_t minWidth = info.minWidth < 0 ? info.width : info.minWidth;
    const int32_t minHeight = info.minHeight < 0 ? info.height : info.minHeight;
    host_->SetMinSize(minWidth, minHeight);
    if (!info.resizeable) host_->SetMaxSize(minWidth, minHeight);
    if (info.x == -1 && info.y == -1) host_->Center();
    ConfigurePage(developerTools);
}

// The client is taken away first, so the host stops calling before the members those calls use are
// destroyed.
SyncWindow::~SyncWindow() { Detach(); }

void SyncWindow::ConfigurePage(bool developerTools) {
    const std::string folder = MakeStoragePath(kLocalStorageFolderName);
    // The page works without its storage; it only forgets between runs.
    if (!CreateDirectories((folder + "/").c_str())) ReportAssertFailure(PAGE_WINDOW_SOURCE, kLineNoLocalStorage, kAssertCode);
    host_->SetLocalStorageFolder(folder);
    host_->SetSchemeHandler(kUIScheme, &schemeHandler_);
    host_->SetDeveloperTools(developerTools);
}

void SyncWindow::LoadWithApi(PageScriptObject& api) {
    interop_ = std::make_unique<SyncJSNativeInterop>(*host_, api);
    // Published before the load, so the page's first message finds the bridge. The release pairs
    // with the acquire loads below, which then see the bridge fully built.
    bridge_.store(interop_.get(), std::memory_order_release);
    host_->Load(EscapePageAddress(html_));
}

void SyncWindow::Detach() { host_->SetClient(nullptr); }

int32_t SyncWindow::TitleBarHeightOf(PageHost& host) {
    const int32_t height = host.TitleBarHeight();
    return height > 0 ? height : kDefaultTitleBarHeight;
}

std::string SyncWindow::EscapePageAddress(const std::string& address) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : address) {
        const auto byte = static_cast<unsigned char>(c);
        // '%' is escaped too, so the address must come in unescaped: "a b" becomes "a%20b", but
        // "a%20b" becomes "a%2520b". '?' and '#' pass unchanged, which keeps a query or fragment
        // working.
        if (byte > 0x20 && byte < 0x7F && std::strchr("\"%<>[\\]^`{|}", c) == nullptr) {
            out.push_back(c);
            continue;
        }
        out.push_back('%');
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xF]);
    }
    return out;
}

// ---- Host thread: the host's questions

bool SyncWindow::ShouldNavigate(const std::string& url) {
    if (SyncJSNativeInterop::IsUIPage(url)) return true;
    if (IsBrowserLink(url)) {
        LogPrint(LOG_UI, "[UI] page window: a link left the UI's pages; opened in the browser");
        PlatformApi::OpenUrlInBrowser(url);
    } else {
        LogPrint(LOG_UI, "[UI] page window: a load outside the UI's pages cancelled");
    }
    return false;
}

void SyncWindow::OnScriptMessage(const std::string& handler, const std::string& pageUrl, const std::string& body,
                                 PageReply reply) {
    SyncJSNativeInterop* bridge = bridge_.load(std::memory_order_acquire);
    if (handler != SyncJSNativeInterop::kHandlerName || bridge == nullptr) {
        LogPrint(LOG_API, "API: a message to handler \"%s\" dropped", handler.c_str());
        // A page waiting for a reply gets an empty one rather than none; without reply support
        // there is nothing to call.
        if (reply) reply(std::nullopt);
        return;
    }
    bridge->OnScriptMessage(pageUrl, body, reply);
}

void SyncWindow::OnWindowWillClose() {
    if (willClose_) willClose_();
}

// ---- Any thread

void SyncWindow::SetTitle(const std::string& title) { host_->SetTitle(title); }

bool SyncWindow::CallFunction(const std::string& name, const BencodedList& params) {
    SyncJSNativeInterop* bridge = bridge_.load(std::memory_order_acquire);
    return bridge != nullptr && bridge->CallJSCallback(name, params);
}

bool SyncWindow::Debugtools() { return host_->DeveloperTools(); }

void SyncWindow::SetDebugtools(bool on) { host_->SetDeveloperTools(on); }

#undef PAGE_WINDOW_SOURCE
