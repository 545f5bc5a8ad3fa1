/*
 * Carries out the click on a notification and routes notifications to whatever user interface is
 * present. The Activate overrides turn the stored target into a call on the current
 * NotificationDesktop, which is the installed one or a built-in fallback that logs instead of
 * opening windows. Show works in a similar way through a separate function pointer. Both pointers
 * are process-wide atomics, written with release and read with acquire, so a desktop must be fully
 * built before it is installed. The desktop is looked up at the click, not when the notification
 * is made.
 */
#include "core/services/SyncNotification.h"

#include <sys/stat.h>

#include <atomic>
#include <utility>

#include "util/SyncPlatformApi.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"

namespace {

constexpr const char* kNotificationSource = QS_ASSERT_SOURCE("core/SyncNotification");
constexpr int kLineEmptyPath = 41;
constexpr int kLineEmptyUrl = 63;

// The headless desktop: the platform layer for paths and URLs, no windows.
class PlatformNotificationDesktop final : public NotificationDesktop {
public:
    void RevealInFileManager(const std::string& folder, const std::vector<std::string>& names) override {
        PlatformApi::RevealInFinder(folder, names);
    }
    void OpenUrlInBrowser(const std::string& url) override { PlatformApi::OpenUrlInBrowser(url); }
    bool ShowMainWindow() override {
        LogPrint(LOG_UI, "Notification: no desktop user interface, main window not shown");
        return false;
    }
    void OpenWindow(const std::string& name, const std::string& /*parameters*/) override {
        LogPrint(LOG_UI, "Notification: no desktop user interface, window \"%s\" not opened", name.c_str());
    }
    bool RunJSCallback(int32_t callbackId, const std::string& /*argument*/, bool /*showWindow*/) override {
        LogPrint(LOG_UI, "Notification: no desktop user interface, callback %d not run", callbackId);
        return false;
    }
};

PlatformNotificationDesktop g_platformDesktop;
std::atomic<NotificationDesktop*> g_desktop{nullptr};
std::atomic<SyncNotification::Shower> g_shower{nullptr};

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    size_t i = 0;
    for (; prefix[i] != '\0'; ++i) {
        if (i >= text.size()) return false;
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

// The pointer is loaded once, so the null test and the use see the same desktop even if Install
// runs in between.
NotificationDesktop& NotificationDesktop::Get() {
    NotificationDesktop* desktop = g_desktop.load(std::memory_order_acquire);
    return desktop != nullptr ? *desktop : g_platformDesktop;
}

// Ownership stays with the caller: nothing is deleted here, and a desktop must outlive every use
// of a reference that Get returned for it.
void NotificationDesktop::Install(NotificationDesktop* desktop) { g_desktop.store(desktop, std::memory_order_release); }

// OpenWindow is virtual, so a desktop that overrides only that method receives the error windows
// too. Code 7 gives the route "error/7"; the cast to unsigned turns -1 into
// "error/18446744073709551615", without a minus sign.
bool NotificationDesktop::ShowErrorMessage(int64_t code, const std::string& folder, const std::string& file) {
    BencodedDict parameter;
    parameter.InsertCString("route", ("error/" + std::to_string(static_cast<uint64_t>(code))).c_str());
    if (!folder.empty()) parameter.InsertString("folder", folder.data(), static_cast<int64_t>(folder.size()));
    if (!file.empty()) parameter.InsertString("file", file.data(), static_cast<int64_t>(file.size()));
    OpenWindow("error", BencToJson(parameter));
    return true;
}

SyncNotification::SyncNotification(std::string category, std::string title, std::string message, std::string target,
                                   int32_t flag)
    : category_(std::move(category)),
      title_(std::move(title)),
      message_(std::move(message)),
      target_(std::move(target)),
      flag_(flag) {}

SyncNotification::~SyncNotification() = default;

void SyncNotification::Activate() {}

// A null notification is ignored. The shower is loaded into a local so that a SetShower(nullptr)
// on another thread cannot fall between the test and the call. Without a shower only the category
// is logged, not the title or message.
void SyncNotification::Show(const std::shared_ptr<SyncNotification>& notification) {
    if (notification == nullptr) return;
    if (const Shower shower = g_shower.load(std::memory_order_acquire)) return shower(notification);
    LogPrint(LOG_UI, "Notification: no user interface, \"%s\" not shown", notification->GetCategory().c_str());
}

void SyncNotification::SetShower(Shower shower) { g_shower.store(shower, std::memory_order_release); }

// With the inherited Activate, a click on this kind has no effect.
SyncNotificationDoNothing::SyncNotificationDoNothing(std::string category, std::string title, std::string message,
                                                     int32_t flag)
    : SyncNotification(std::move(category), std::move(title), std::move(message), std::string(), flag) {}

SyncNotificationOpenPath::SyncNotificationOpenPath(std::string category, std::string title, std::string message,
                                                   std::string path, std::vector<std::string> names, int32_t flag)
    : SyncNotification(std::move(category), std::move(title), std::move(message), std::move(path), flag),
      names_(std::move(names)) {}

// Names decide first: with them, the path is taken as the folder and handed on without a look at
// the disk. Without them, the disk is asked at click time whether the path is a file or a folder.
void SyncNotificationOpenPath::Activate() {
    const std::string& path = GetTarget();
    if (path.empty()) ReportAssertFailure(kNotificationSource, kLineEmptyPath, kAssertCode);
    NotificationDesktop& desktop = NotificationDesktop::Get();
    if (!names_.empty()) {
        desktop.RevealInFileManager(path, names_);
        return;
    }
    struct stat st {};
    // A path that can no longer be read ends the click silently. stat follows symbolic links, so a
    // link to a folder opens as a folder.
    if (::stat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        desktop.RevealInFileManager(path, {});
        return;
    }
    // Splits a file path into folder and name: "/a/b.txt" gives "/a" and "b.txt", "/b.txt" gives
    // "/" and "b.txt", and a bare "b.txt" is shown in ".". The root needs its own case because
    // substr(0, 0) would be empty.
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        desktop.RevealInFileManager(".", {path});
    } else {
        desktop.RevealInFileManager(slash == 0 ? std::string("/") : path.substr(0, slash), {path.substr(slash + 1)});
    }
}

SyncNotificationOpenUrl::SyncNotificationOpenUrl(std::string category, std::string title, std::string message,
                                                 std::string url, int32_t flag)
    : SyncNotification(std::move(category), std::move(title), std::move(message), std::move(url), flag) {}

bool SyncNotificationOpenUrl::IsAllowedUrl(const std::string& url) {
    return StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://");
}

void SyncNotificationOpenUrl::Activate() {
    const std::string& url = GetTarget();
    if (url.empty()) ReportAssertFailure(kNotificationSource, kLineEmptyUrl, kAssertCode);
    // The URL is not logged: it may carry a token.
    if (!IsAllowedUrl(url)) {
        LogPrint(LOG_UI, "Notification: URL not opened, only http and https are allowed");
        return;
    }
    NotificationDesktop::Get().OpenUrlInBrowser(url);
}

SyncNotificationOpenMainWindow::SyncNotificationOpenMainWindow(std::string category, std::string title,
                                                               std::string message, std::string target, int32_t flag)
    : SyncNotification(std::move(category), std::move(title), std::move(message), std::move(target), flag) {}

// The result is dropped: a click has no way to report that no window was shown.
void SyncNotificationOpenMainWindow::Activate() { NotificationDesktop::Get().ShowMainWindow(); }

SyncNotificationOpenWindow::SyncNotificationOpenWindow(std::string category, std::string title, std::string message,
                                                       std::string window, int32_t flag)
    : SyncNotification(std::move(category), std::move(title), std::move(message), std::move(window), flag) {}

void SyncNotificationOpenWindow::Activate() { NotificationDesktop::Get().OpenWindow(GetTarget(), std::string()); }

// The argument travels as the base class target, so Activate reads it back through GetTarget.
SyncNotificationJSCallback::SyncNotificationJSCallback(std::string category, std::string title, std::string message,
                                                       int32_t callbackId, std::string argument, int32_t flag)
    : SyncNotification(std::move(category), std::move(title), std::move(message), std::move(argument), flag),
      callbackId_(callbackId) {}

void SyncNotificationJSCallback::Activate() {
    // Tested before the desktop is fetched, so id 0 never reaches RunJSCallback from here.
    if (callbackId_ == 0) return;
    NotificationDesktop::Get().RunJSCallback(callbackId_, GetTarget(), true);
}
