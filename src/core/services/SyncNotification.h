#pragma once
// User notifications: the texts a notification shows and what a click on it
// does. Creators build one, share it with the user-interface listeners, and
// the display side calls Activate when the user clicks it.
//
// Threads: a notification is built on any thread and not changed afterwards;
// Activate runs on the user interface's main thread. The desktop is
// installed before the first notification is shown and read through an
// atomic pointer.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// What clicked notifications ask of the desktop. The desktop user interface
// installs its own when it starts; until one is installed, paths and URLs go
// to the platform layer and the window actions do nothing.
class NotificationDesktop {
public:
    virtual ~NotificationDesktop() = default;
    // With names: selects folder/name for every name in one file-manager
    // window. Without: opens a window on the folder.
    virtual void RevealInFileManager(const std::string& folder, const std::vector<std::string>& names) = 0;
    virtual void OpenUrlInBrowser(const std::string& url) = 0;
    virtual bool ShowMainWindow() = 0;
    virtual void OpenWindow(const std::string& name, const std::string& parameters) = 0;
    // With showWindow: kept as pending and the main window shown, which hands
    // them to the page's callback.
    virtual bool RunJSCallback(int32_t callbackId, const std::string& argument, bool showWindow) = 0;

    // The error window of the code, its folder and file texts left out when
    // empty. Here: the "error" window with {"route": "error/<code>", ...}
    // through OpenWindow; the desktop user interface keeps one window per
    // code. False when none opened.
    virtual bool ShowErrorMessage(int64_t code, const std::string& folder, const std::string& file);

    // Never null.
    static NotificationDesktop& Get();
    // Null restores the platform layer.
    static void Install(NotificationDesktop* desktop);
};

class SyncNotification {
public:
    SyncNotification(std::string category, std::string title, std::string message, std::string target, int32_t flag);
    virtual ~SyncNotification();
    SyncNotification(const SyncNotification&) = delete;
    SyncNotification& operator=(const SyncNotification&) = delete;

    // The click. Does nothing here.
    virtual void Activate();

    // Shows a notification made below the user interface (the desktop file
    // actions): the user interface installs the fan-out to its listeners
    // when it starts; until then it is logged and dropped. Any thread; the
    // shower is read through an atomic pointer. Null restores the default.
    using Shower = void (*)(const std::shared_ptr<SyncNotification>& notification);
    static void Show(const std::shared_ptr<SyncNotification>& notification);
    static void SetShower(Shower shower);

    // "Error", "Info", "Offer", "File received", "Action notifications".
    const std::string& GetCategory() const { return category_; }
    const std::string& GetTitle() const { return title_; }
    const std::string& GetMessage() const { return message_; }
    // The action's argument; empty for none.
    const std::string& GetTarget() const { return target_; }
    // For the display side: 1 for "Offer" and "Info" notifications.
    int32_t GetFlag() const { return flag_; }

private:
    std::string category_;
    std::string title_;
    std::string message_;
    std::string target_;
    int32_t flag_;
};

class SyncNotificationDoNothing final : public SyncNotification {
public:
    SyncNotificationDoNothing(std::string category, std::string title, std::string message, int32_t flag);
};

// Shows the path in the file manager: with names, the entries path/name in
// one window; without, a file selected in its folder or a folder opened.
class SyncNotificationOpenPath final : public SyncNotification {
public:
    SyncNotificationOpenPath(std::string category, std::string title, std::string message, std::string path,
                             std::vector<std::string> names, int32_t flag);
    void Activate() override;
    const std::vector<std::string>& GetNames() const { return names_; }

private:
    std::vector<std::string> names_;
};

// Opens an http or https URL with the default application; any other
// scheme is refused, so a notification cannot start a local program or
// open a local file.
class SyncNotificationOpenUrl final : public SyncNotification {
public:
    SyncNotificationOpenUrl(std::string category, std::string title, std::string message, std::string url,
                            int32_t flag);
    void Activate() override;
    static bool IsAllowedUrl(const std::string& url);
};

class SyncNotificationOpenMainWindow final : public SyncNotification {
public:
    // The target is kept but not used.
    SyncNotificationOpenMainWindow(std::string category, std::string title, std::string message,
                                   std::string target, int32_t flag);
    void Activate() override;
};

// Opens the user-interface window of that name with empty parameters.
class SyncNotificationOpenWindow final : public SyncNotification {
public:
    SyncNotificationOpenWindow(std::string category, std::string title, std::string message, std::string window,
                               int32_t flag);
    void Activate() override;
};

// Hands the argument to the page's JavaScript callback through the main
// window; callback id 0 does nothing.
class SyncNotificationJSCallback final : public SyncNotification {
public:
    SyncNotificationJSCallback(std::string category, std::string title, std::string message, int32_t callbackId,
                               std::string argument, int32_t flag);
    void Activate() override;
    int32_t GetCallbackId() const { return callbackId_; }

private:
    int32_t callbackId_;
};
