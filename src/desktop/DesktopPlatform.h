#pragma once
// The desktop session's forms of the platform layer's desktop operations
// (util/SyncPlatformApi.h): URLs and files open through xdg-open, paths are
// shown by the file manager (org.freedesktop.FileManager1, else xdg-open of
// the folder), alerts become notifications as well, and the dark flag follows
// the portal's "org.freedesktop.appearance" "color-scheme" (light without a
// portal), the folder and file choosers are the portal's (PortalFileChooser.h)
// and the clipboard is its tool's (Clipboard.h). While an object lives its
// hooks are installed, and with them the desktop UI's window opener (page
// windows of the window host, gui/linux/HostedWindows.h, else the browser's,
// gui/desktop-ui/BrowserWindows.h) and the page's start-up timings
// (PageTimings.h).
//
// Threads: made and destroyed on the bus's loop; the hooks may be called from
// any thread and post their work to the loop. xdg-open runs on a thread of
// its own, since it returns only when the program it starts has taken over.
// The choosers wait on the caller's thread (never the loop's) until the user
// answers; the clipboard tool runs on the caller's thread.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "desktop/DesktopBus.h"

class NotificationPresenter;
class PortalFileChooser;

class DesktopPlatform {
public:
    // presenter may be null (then alerts are only logged); it must outlive
    // this object.
    DesktopPlatform(DesktopBus& bus, NotificationPresenter* presenter);
    ~DesktopPlatform();
    DesktopPlatform(const DesktopPlatform&) = delete;
    DesktopPlatform& operator=(const DesktopPlatform&) = delete;

    // "file://" and the percent-encoded absolute path.
    static std::string FileUri(const std::string& path);
    // The program that opens URLs, files and folders.
    static constexpr const char* kOpener = "/usr/bin/xdg-open";

private:
    static void OpenUrlHook(const std::string& url);
    static void OpenFileHook(const std::string& path);
    static void RevealHook(const std::string& folder, const std::vector<std::string>& names);
    static void AlertHook(const char* title, const char* text);
    static bool DarkHook();
    static bool CopyTextHook(const std::string& text);
    static std::string ChooseFolderHook(const std::string& startFolder);
    static std::vector<std::string> ChooseFilesHook(const std::string& allowedTypes, bool multiple);

    static void RunOpener(const std::string& target);
    void Reveal(const std::string& folder, const std::vector<std::string>& names);
    void ReadAppearance();
    void OnSettingChanged(sd_bus_message* signal);

    DesktopBus& bus_;
    NotificationPresenter* presenter_;
    std::atomic<bool> dark_{false};
    BusSlot settingMatch_;
    std::unique_ptr<PortalFileChooser> chooser_;
    // Replies that arrive after the object is gone find it no more.
    std::shared_ptr<DesktopPlatform*> alive_;
};
