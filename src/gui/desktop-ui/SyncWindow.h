#pragma once
// One page window on a page host: the window set up from the desktop UI's
// description, the page's configuration (local storage in "wstorage" of the
// storage folder, the UI scheme, the developer tools), the page loaded with
// its script bridge, and the host's questions answered: only the UI's own
// pages (SyncJSNativeInterop::kPagePrefix) load in the window; any other
// address is cancelled, and a web or mail link goes to the user's browser.
//
// Threads: built, loaded and detached on the host's thread, which also
// calls the PageHostClient operations. SetTitle, CallFunction, Debugtools
// and SetDebugtools run on any thread (the host queues their work).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "gui/desktop-ui/PageHost.h"
#include "gui/desktop-ui/SyncUISchemeHandler.h"
#include "util/SyncPlatformApi.h"
#include "util/bencode/bencoding.h"

class PageScriptObject;
class SyncJSNativeInterop;

class SyncWindow final : public PageHostClient {
public:
    // When the host can't tell how high its title bar is.
    static constexpr int32_t kDefaultTitleBarHeight = 21;
    static constexpr const char* kLocalStorageFolderName = "wstorage";
    static constexpr const char* kUIScheme = "trovelui";

    // Sets the window up on the host: the frame at (x, y), the page's size
    // with the title bar added; centred when x and y are both -1; the minimum
    // size (-1: the page's), also the maximum when not resizeable; then the
    // page's configuration, developer tools as given. willClose runs when the
    // host says the window closes.
    SyncWindow(std::unique_ptr<PageHost> host, const DesktopWindowInfo& info, bool developerTools,
               std::function<void()> willClose);
    ~SyncWindow();
    SyncWindow(const SyncWindow&) = delete;
    SyncWindow& operator=(const SyncWindow&) = delete;

    // The bridge for the page's script object, then the page's address loaded.
    void LoadWithApi(PageScriptObject& api);
    // The host calls nobody any more.
    void Detach();

    void SetTitle(const std::string& title);
    // window.trovel.onCallback(name, params); false before the page loaded.
    bool CallFunction(const std::string& name, const BencodedList& params);
    bool Debugtools();
    void SetDebugtools(bool on);

    PageHost& Host() { return *host_; }

    bool ShouldNavigate(const std::string& url) override;
    void OnScriptMessage(const std::string& handler, const std::string& pageUrl, const std::string& body,
                         PageReply reply) override;
    void OnWindowWillClose() override;

    // The host's title bar height, kDefaultTitleBarHeight when it can't tell.
    static int32_t TitleBarHeightOf(PageHost& host);
    // The address with spaces, quotes, brackets, '%' and bytes beyond ASCII
    // percent-escaped as UTF-8, as a page address must be.
    static std::string EscapePageAddress(const std::string& address);

private:
    void ConfigurePage(bool developerTools);

    std::unique_ptr<PageHost> host_;
    const std::string html_;
    std::function<void()> willClose_;
    SyncUISchemeHandler schemeHandler_;
    std::unique_ptr<SyncJSNativeInterop> interop_;
    // interop_ once it exists, for the threads that call into the page.
    std::atomic<SyncJSNativeInterop*> bridge_{nullptr};
};
