/*
 * Runs the desktop UI: it loads the window kinds from config.json, opens windows through the
 * platform, follows the main window and the error windows, and decides whether the program may
 * quit. Init should run first; otherwise the first OpenWindow reports an assert and loads the
 * bundled list. stateLock_ guards the configuration, the main window and the one pending page
 * event, while errorWindowsLock_ guards the error windows. Windows are called with neither lock
 * held, because they call back into OnWindowOpened and OnWindowClosed. When the UI is disabled,
 * the opening calls do nothing and a quit is always allowed.
 */
#include "gui/desktop-ui/DesktopUI.h"

#include <yajl/yajl_parse.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/files/folder/FolderUIData.h"
#include "core/state/SettingsFile.h"
#include "core/state/config/SyncConfig.h"
#include "settings/GlobalSettingsValues.h"
#include "core/agent/wndmain.h"
#include "gui/desktop-ui/HtmlUIStorage.h"
#include "gui/webui/SyncUIListener.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/SyncFolder.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"

namespace {

constexpr const char* kDesktopUISource = QS_ASSERT_SOURCE("gui/desktop-ui/desktop/DesktopUI");
// Given to ReportAssertFailure as the line. They are fixed values, so a report keeps its number
// when the code around it moves.
constexpr int kLineConfigFailed = 71;
constexpr int kLineConfigNotLoaded = 128;
constexpr int kLineNoSuchWindow = 141;

constexpr const char* kWindowListName = "config.json";
constexpr const char* kMainWindowId = "main";
constexpr const char* kErrorWindowId = "error";
constexpr const char* kShareWindowId = "sharewithsync";

// Borrowed, not owned: the table must outlive its use here. Null means no hooks, and each function
// in it is checked for null before it is called.
std::atomic<const DesktopUIHooks*> g_desktopUIHooks{nullptr};

// ---- "config.json": YAJL's events straight into window descriptions

class WindowListParser {
public:
    enum Kind { kArray = 0, kObject = 1 };

    // Keeps a stack of what is open. For [{"id":"main","width":800}] it holds the array, then the
    // window, then the key "id", which its string pops, then "width", which its number pops. The
    // closing brace finds the window on top and stores it; the bracket then empties the stack. A
    // callback that returns 0 makes YAJL stop, so one bad entry refuses the whole list.
    bool Parse(const std::string& text) {
        // The order is fixed by yajl_callbacks. The integer and double entries are null because
        // YAJL passes every number as text to OnNumber when that one is set.
        static const yajl_callbacks callbacks = {
            nullptr,  // null: not handled, the key stays and the object's end fails
            &OnBoolean,
            nullptr,
            nullptr,
            &OnNumber,
            &OnString,
            &OnStartMap,
            &OnMapKey,
            &OnEndMap,
            &OnStartArray,
            &OnEndArray,
        };
        yajl_handle handle = yajl_alloc(&callbacks, nullptr, this);
        if (handle == nullptr) return false;
        yajl_config(handle, yajl_allow_comments, 1);
        // One pass and no completion: a document cut short never closes its array.
        const yajl_status status =
            yajl_parse(handle, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        yajl_free(handle);
        return status == yajl_status_ok && windowArrayClosed_;
    }

    std::vector<DesktopUIWindowInfo>& Windows() { return windows_; }

private:
    // Windows and keys are both kObject and differ by name alone. This works because "window" is
    // not among the accepted keys; adding it there would make PopKey take such a key for an
    // object.
    struct Entry {
        Kind kind;
        std::string name;
    };

    static WindowListParser& Self(void* context) { return *static_cast<WindowListParser*>(context); }

    bool TopIs(Kind kind) const { return !stack_.empty() && stack_.back().kind == kind; }
    // The key a value belongs to, popped; empty when the top is no key.
    std::string PopKey() {
        // The empty result matches no name in the value callbacks, so a value standing directly in
        // an array is refused.
        if (!TopIs(kObject) || stack_.back().name == "window") return std::string();
        std::string name = std::move(stack_.back().name);
        stack_.pop_back();
        return name;
    }

    static int OnStartArray(void* context) {
        Self(context).stack_.push_back({kArray, "WINDOW_ARRAY"});
        return 1;
    }
    static int OnEndArray(void* context) {
        WindowListParser& self = Self(context);
        if (!self.TopIs(kArray)) return 0;
        self.stack_.pop_back();
        self.windowArrayClosed_ = true;
        return 1;
    }
    static int OnStartMap(void* context) {
        WindowListParser& self = Self(context);
        // Only directly inside an array: a top-level object is not a window list.
        if (!self.TopIs(kArray)) return 0;
        self.stack_.push_back({kObject, "window"});
        // Starts from the defaults, so a field left out does not inherit the value of the window
        // before.
        self.current_ = DesktopUIWindowInfo();
        return 1;
    }
    static int OnMapKey(void* context, const unsigned char* key, size_t length) {
        static const char* const kKeys[] = {"id",     "html",      "parameter",  "width",     "height",
                                            "topmost", "min-width", "min-height", "resizeable"};
        WindowListParser& self = Self(context);
        if (!self.TopIs(kObject)) return 0;
        const std::string name(reinterpret_cast<const char*>(key), length);
        for (const char* known : kKeys) {
            if (name != known) continue;
            self.stack_.push_back({kObject, name});
            return 1;
        }
        // An unknown key refuses the whole list, so a new setting needs an entry in kKeys as well
        // as a branch in the callback for its type.
        return 0;
    }
    static int OnString(void* context, const unsigned char* text, size_t length) {
        WindowListParser& self = Self(context);
        // The callback itself is the type check: "width":"800" arrives here with the key "width",
        // matches none of the text fields and fails.
        const std::string key = self.PopKey();
        std::string value(reinterpret_cast<const char*>(text), length);
        if (key == "id") self.current_.id = std::move(value);
        else if (key == "html") self.current_.html = std::move(value);
        else if (key == "parameter") self.current_.parameter = std::move(value);
        else return 0;
        return 1;
    }
    static int OnNumber(void* context, const char* text, size_t length) {
        WindowListParser& self = Self(context);
        const std::string key = self.PopKey();
        // The leading digits as written: 800.7 is 800.
        const long long read = std::strtoll(std::string(text, length).c_str(), nullptr, 10);
        const int32_t value = static_cast<int32_t>(read < INT32_MIN ? INT32_MIN : read > INT32_MAX ? INT32_MAX : read);
        if (key == "width") self.current_.width = value;
        else if (key == "height") self.current_.height = value;
        else if (key == "min-width") self.current_.minWidth = value;
        else if (key == "min-height") self.current_.minHeight = value;
        else return 0;
        return 1;
    }
    static int OnBoolean(void* context, int value) {
        WindowListParser& self = Self(context);
        const std::string key = self.PopKey();
        if (key == "topmost") self.current_.topmost = value != 0;
        else if (key == "resizeable") self.current_.resizeable = value != 0;
        else return 0;
        return 1;
    }
    static int OnEndMap(void* context) {
        WindowListParser& self = Self(context);
        if (self.stack_.empty()) return 0;
        // Copied before the pop, which destroys the entry on the stack.
        const Entry top = self.stack_.back();
        self.stack_.pop_back();
        if (top.kind == kObject && top.name == "window") {
            // -1 means that no minimum was given. It is filled in at the object's end because the
            // keys come in any order: a width of 800 without "min-width" gives a minimum of 800,
            // wherever the width stands.
            if (self.current_.minWidth == -1) self.current_.minWidth = self.current_.width;
            if (self.current_.minHeight == -1) self.current_.minHeight = self.current_.height;
            self.windows_.push_back(self.current_);
            return 1;
        }
        if (top.kind == kArray) {
            self.windowArrayClosed_ = true;
            return 1;
        }
        // The top is a key still waiting for its value.
        return 0;
    }

    std::vector<Entry> stack_;
    DesktopUIWindowInfo current_;
    std::vector<DesktopUIWindowInfo> windows_;
    bool windowArrayClosed_ = false;
};

// ---- The main window's frame in the global settings

struct MainWindowFrame {
    // The order of the fields is the layout of the stored setting. The size check below does not
    // notice a swap, which would misread frames already saved.
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};
static_assert(sizeof(MainWindowFrame) == kMainWndLocationSize, "the setting holds four 32-bit values");

MainWindowFrame ReadMainWindowFrame() {
    // Reader and writer copy all four values under the settings lock, so neither sees half of the
    // other's frame.
    SettingsLockGuard lock(GetSettingsLock());
    MainWindowFrame frame;
    std::memcpy(&frame, g_coreSettings.mainWndLocation, sizeof frame);
    return frame;
}

void WriteMainWindowFrame(const MainWindowFrame& frame) {
    SettingsLockGuard lock(GetSettingsLock());
    std::memcpy(g_coreSettings.mainWndLocation, &frame, sizeof frame);
}

bool IsUnsyncedWithPriorityPeers(const BaseTransfer& transfer) {
    // A transfer without priority peers never holds up a quit, even when its files have no remote
    // copy.
    return transfer.HasPriorityPeers() && !transfer.GetStats().allOwnedFilesHaveRemoteCopy;
}

}  // namespace

// ---- Set-up

DesktopUI* DesktopUI::GetInstance() {
    // Never destroyed: windows and notifications may call it until the end.
    static DesktopUI* ui = new DesktopUI(IsUiSwitchOn() && PlatformApi::HasDesktopSession());
    return ui;
}

// The first GetInstance call fixes enabled_ from the UI switch and the desktop session. Only an
// enabled object listens to the core, and registered_ records whether there is a listener to
// remove.
DesktopUI::DesktopUI(bool enabled) : enabled_(enabled), storage_(HtmlUIStorage::GetInstance()) {
    if (enabled_) registered_ = SyncManager::AddListener(CoreListener{this, "DesktopUI"});
}

DesktopUI::~DesktopUI() {
    UninstallNotifications();
    if (registered_) SyncManager::RemoveListener(this);
}

void DesktopUI::SetHooks(const DesktopUIHooks* hooks) { g_desktopUIHooks.store(hooks, std::memory_order_release); }

bool DesktopUI::IsConfigLoaded() const {
    std::lock_guard<std::recursive_mutex> lock(stateLock_);
    return configLoaded_;
}

bool DesktopUI::IsConfigFailed() const {
    std::lock_guard<std::recursive_mutex> lock(stateLock_);
    return configFailed_;
}

void DesktopUI::Init(const std::string& uiFolder) {
    if (!enabled_) return;
    // The source has to be chosen before LoadConfig, which reads config.json through the same
    // storage.
    if (!uiFolder.empty()) storage_->SetUIPath(uiFolder);
    else storage_->UseBundle();
    const bool loaded = LoadConfig();
    {
        // Both flags change under one lock, so other threads never see loaded and failed set
        // together.
        std::lock_guard<std::recursive_mutex> lock(stateLock_);
        configFailed_ = !loaded;
        configLoaded_ = loaded;
    }
    if (!loaded) ReportAssertFailure(kDesktopUISource, kLineConfigFailed, kAssertCode);
    // Installed after a failed load too. The flag set below lets UninstallNotifications undo this
    // once, although both the shutdown event and the destructor call it.
    NotificationDesktop::Install(&notifications_);
    std::lock_guard<std::recursive_mutex> lock(stateLock_);
    notificationsInstalled_ = true;
}

void DesktopUI::UninstallNotifications() {
    std::lock_guard<std::recursive_mutex> lock(stateLock_);
    if (!notificationsInstalled_) return;
    notificationsInstalled_ = false;
    // Another desktop installed since then stays.
    if (&NotificationDesktop::Get() == &notifications_) NotificationDesktop::Install(nullptr);
}

bool DesktopUI::ParseWindowKinds(const std::string& text, std::vector<DesktopUIWindowInfo>* out) {
    WindowListParser parser;
    // All or nothing: a list that fails to parse leaves *out as it was.
    if (!parser.Parse(text)) return false;
    *out = std::move(parser.Windows());
    return true;
}

bool DesktopUI::LoadConfig() {
    // Both sources through the storage, whose reads keep to the UI's files.
    ByteVector bytes;
    if (!storage_->GetFile(kWindowListName, bytes)) return false;
    std::vector<DesktopUIWindowInfo> windows;
    if (!ParseWindowKinds(std::string(bytes.begin(), bytes.end()), &windows)) return false;
    // Taken only for the replacement, after reading and parsing. A failed load thus keeps the
    // former kinds. EnsureConfig already holds this lock when it calls, which the recursive mutex
    // permits.
    std::lock_guard<std::recursive_mutex> lock(stateLock_);
    windows_ = std::move(windows);
    return true;
}

// Without Init neither flag is set: the call reports, then tries the bundle once and records the
// outcome. After a failed load, by Init or by that try, later calls report and return false
// without reading again. The lock is held throughout, so two threads cannot both load.
bool DesktopUI::EnsureConfig() {
    std::lock_guard<std::recursive_mutex> lock(stateLock_);
    if (!configLoaded_) {
        ReportAssertFailure(kDesktopUISource, kLineConfigNotLoaded, kAssertCode);
        if (!configFailed_) {
            storage_->UseBundle();
            const bool loaded = LoadConfig();
            configFailed_ = !loaded;
            configLoaded_ = loaded;
            if (!loaded) ReportAssertFailure(kDesktopUISource, kLineConfigFailed, kAssertCode);
        }
    }
    return !configFailed_;
}

std::vector<DesktopUIWindowInfo> DesktopUI::GetWindowKinds() const {
    std::lock_guard<std::recursive_mutex> lock(stateLock_);
    // A copy, since ShowMainWindow may write a saved frame into the list later.
    return windows_;
}

// ---- Windows

DesktopUIWindow* DesktopUI::OpenWindow(const std::string& id, const std::string& parameter) {
    // Null also comes back for an unknown id and when the platform opens no window, so callers
    // must check the result.
    if (!enabled_ || !EnsureConfig()) return nullptr;
    DesktopUIWindowInfo window;
    {
        std::lock_guard<std::recursive_mutex> lock(stateLock_);
        auto it = windows_.begin();
        while (it != windows_.end() && it->id != id) ++it;
        if (it == windows_.end()) {
            ReportAssertFailure(kDesktopUISource, kLineNoSuchWindow, kAssertCode);
            return nullptr;
        }
        // Work goes on with a copy. The lock is free while the platform opens the window, and
        // GetURL's result does not end up in windows_, where the next opening would apply GetURL
        // to it again.
        window = *it;
    }
    window.html = storage_->GetURL(window.html);
    // The kind's own parameter is always replaced, also by an empty one.
    window.parameter = parameter;
    return PlatformApi::ShowDesktopWindow(this, window);
}

void DesktopUI::OpenPageWindow(const std::string& page, const std::string& parameter, int32_t width, int32_t height,
                               bool topmost) {
    if (!enabled_) return;
    // Built without config.json, so this works when the list failed to load. No id is set, and the
    // window is not followed as the main window or an error window. Its given size is also its
    // minimum.
    DesktopUIWindowInfo window;
    window.html = storage_->GetURL(page);
    window.parameter = parameter;
    window.width = width;
    window.height = height;
    window.minWidth = width;
    window.minHeight = height;
    window.topmost = topmost;
    PlatformApi::ShowDesktopWindow(this, window);
}

bool DesktopUI::ShowMainWindow() {
    if (!enabled_) return false;
    DesktopUIWindow* open = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(stateLock_);
        // Another call is opening the window, and a second one must not appear. An event that
        // SendCallback has just stored waits for that opening's OnWindowOpened.
        if (mainWindowOpening_) return false;
        open = mainWindow_;
        if (open == nullptr) {
            mainWindowOpening_ = true;
            // Takes the settings lock inside stateLock_. Code holding the settings lock must
            // therefore not wait for stateLock_.
            const MainWindowFrame saved = ReadMainWindowFrame();
            // A width or height of 0 means no usable frame, and the size from config.json stays.
            if (saved.width > 0 && saved.height > 0) {
                for (DesktopUIWindowInfo& kind : windows_) {
                    if (kind.id != kMainWindowId) continue;
                    // Written into the list itself, because OpenWindow looks up the kind there and
                    // copies it.
                    kind.x = saved.x;
                    kind.y = saved.y;
                    kind.width = saved.width;
                    kind.height = saved.height;
                    break;
                }
            }
        }
    }
    if (open != nullptr) {
        open->Activate();
        // The window is not new, but this call delivers the pending event, and it runs the
        // mainWindowOpened hook again.
        OnWindowOpened(kMainWindowId, open);
        return true;
    }
    // No lock is held here. The opener may call OnWindowOpened before it returns and so set
    // mainWindow_ already; the assignment further down then repeats the same pointer.
    DesktopUIWindow* window = OpenWindow(kMainWindowId, std::string());
    std::lock_guard<std::recursive_mutex> lock(stateLock_);
    if (window == nullptr) {
        // The pending event stays for the next try.
        mainWindowOpening_ = false;
        return false;
    }
    // Cleared on both paths. Left set, it would make every later call return false at the top.
    mainWindowOpening_ = false;
    mainWindow_ = window;
    return true;
}

// Called by the opener for a new window and by ShowMainWindow for one already open. Ids other than
// the main and error windows' change nothing.
void DesktopUI::OnWindowOpened(const std::string& id, DesktopUIWindow* window) {
    if (id == kErrorWindowId && window != nullptr) {
        // Recorded as it opens: a second error of the code, from any thread,
        // then finds it.
        const auto* controller = dynamic_cast<const SyncWindowController*>(window);
        std::lock_guard<std::recursive_mutex> lock(errorWindowsLock_);
        for (auto& [code, entry] : errorWindows_) {
            if (entry.window != nullptr || controller == nullptr) continue;
            // The callback brings no error code, so the entry is found by its parameter text.
            // ShowErrorMessage puts the code into the route, which makes the text differ from code
            // to code.
            if (entry.parameter != controller->GetInfo().parameter) continue;
            entry.window = window;
            break;
        }
        return;
    }
    if (id != kMainWindowId) return;
    int32_t pendingId = -1;
    std::string pendingValue;
    {
        std::lock_guard<std::recursive_mutex> lock(stateLock_);
        mainWindowOpening_ = false;
        mainWindow_ = window;
        // -1 marks an empty slot. Taking the event out under the lock means that only one caller
        // delivers it; with a null window it stays for the next opening.
        if (window != nullptr && pendingCallbackId_ != -1) {
            pendingId = pendingCallbackId_;
            pendingValue = std::move(pendingCallbackValue_);
            pendingCallbackId_ = -1;
            pendingCallbackValue_.clear();
        }
    }
    if (const DesktopUIHooks* hooks = g_desktopUIHooks.load(std::memory_order_acquire); hooks && hooks->mainWindowOpened) {
        // Taken after stateLock_ is released, so this function never waits for the core lock while
        // holding the state.
        CoreLockGuard core;
        hooks->mainWindowOpened(static_cast<int64_t>(std::time(nullptr)));
    }
    // The window is not null here, since an event is only taken out for a real window. It is
    // delivered last, after the state is stored and the hook has run.
    if (pendingId != -1) window->GetJSApi()->OnEvent(pendingId, pendingValue, true);
}

void DesktopUI::OnWindowClosed(DesktopUIWindow* window) {
    bool wasMain = false;
    {
        std::lock_guard<std::recursive_mutex> lock(stateLock_);
        if (window != nullptr && window == mainWindow_) {
            wasMain = true;
            // Forgotten before the frame is read, so another thread may already open a new main
            // window. The closing window must stay valid until this function returns, as GetFrame
            // is still called on it.
            mainWindow_ = nullptr;
        }
    }
    if (wasMain) {
        MainWindowFrame frame;
        window->GetFrame(&frame.x, &frame.y, &frame.width, &frame.height);
        // A window that reports no size, such as a browser page, leaves the frame saved earlier
        // untouched.
        if (frame.width > 0 && frame.height > 0) WriteMainWindowFrame(frame);
        // Closing the main window before the first-run window was ever shown
        // ends the program.
        if (!g_coreSettings.is_firstrun_window_shown) SyncManager::PostShutdown(0, std::string(), false);
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(errorWindowsLock_);
    for (auto it = errorWindows_.begin(); it != errorWindows_.end(); ++it) {
        if (it->second.window != window) continue;
        // With its entry gone, the next error of this code opens a new window instead of
        // activating a closed one.
        errorWindows_.erase(it);
        break;
    }
}

bool DesktopUI::CloseAllWindows() {
    DesktopUIWindow* main = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(stateLock_);
        main = mainWindow_;
    }
    // Without a main window nothing is closed, error windows included.
    if (main == nullptr) return false;
    main->Close();
    std::map<SYNC_ERROR, ErrorWindow> taken;
    {
        std::lock_guard<std::recursive_mutex> lock(errorWindowsLock_);
        // Emptied before closing: each Close may call OnWindowClosed, which erases from
        // errorWindows_ and would invalidate an iterator walking it. That call now finds nothing
        // to erase.
        taken.swap(errorWindows_);
    }
    for (auto& [code, entry] : taken)
        if (entry.window != nullptr) entry.window->Close();
    return true;
}

// ---- Page events

bool DesktopUI::SendCallback(int32_t callbackId, const std::string& json, bool showWindow) {
    if (!enabled_) return false;
    // Without showWindow an event reaches only a main window that is already open; otherwise it is
    // dropped and the result is false.
    if (!showWindow) {
        DesktopUIWindow* main = nullptr;
        {
            std::lock_guard<std::recursive_mutex> lock(stateLock_);
            main = mainWindow_;
        }
        return main != nullptr && main->GetJSApi()->OnEvent(callbackId, json, false);
    }
    {
        std::lock_guard<std::recursive_mutex> lock(stateLock_);
        // There is one slot, so an event still waiting is replaced by the newer one. An open
        // window gets its event by this way too, through ShowMainWindow and OnWindowOpened.
        pendingCallbackId_ = callbackId;
        pendingCallbackValue_ = json;
    }
    return ShowMainWindow();
}

bool DesktopUI::ShowAddFolder(const std::string& path) {
    // The path may hold quotes or backslashes, so the JSON is made by the serializer and not by
    // joining strings.
    BencodedDict value;
    value.InsertString("value", path.data(), static_cast<int64_t>(path.size()));
    return SendCallback(kAddFolderId, BencToJson(value), true);
}

bool DesktopUI::ShowShareDialog(uint64_t folderId) {
    if (!enabled_) return false;
    // Joined by hand, which works because the id adds only digits: folder 42 gives
    // {"route":"share/42"}.
    return OpenWindow(kShareWindowId, "{\"route\":\"share/" + std::to_string(folderId) + "\"}") != nullptr;
}

// Keeps one window for each error code. A repeated code activates the open window, which goes on
// showing the folder and file of its first error; the new ones are only logged.
bool DesktopUI::ShowErrorMessage(SYNC_ERROR code, const std::string& folder, const std::string& file) {
    if (!enabled_) return false;
    LogPrint(LOG_UI, "DesktopUI: Show error message, error=%s, folder=%s, file=%s", SyncErrorName(code).c_str(),
             folder.c_str(), file.c_str());
    BencodedDict parameter;
    const std::string route = "error/" + std::to_string(static_cast<uint64_t>(code));
    parameter.InsertString("route", route.data(), static_cast<int64_t>(route.size()));
    if (!folder.empty()) parameter.InsertString("folder", folder.data(), static_cast<int64_t>(folder.size()));
    if (!file.empty()) parameter.InsertString("file", file.data(), static_cast<int64_t>(file.size()));
    // Also the key by which OnWindowOpened finds the entry, so the stored text and the window's
    // parameter must be the same string.
    const std::string text = BencToJson(parameter);
    DesktopUIWindow* open = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(errorWindowsLock_);
        const auto it = errorWindows_.find(code);
        if (it != errorWindows_.end()) {
            open = it->second.window;
        } else {
            // Held for the code while it opens, so that no second call opens another.
            errorWindows_[code].parameter = text;
        }
        // An entry that was there without a window: another call is opening it, which counts as
        // shown. After the insertion above, it still equals end(), so the call that made the entry
        // goes on.
        if (it != errorWindows_.end() && open == nullptr) return true;
    }
    if (open != nullptr) {
        open->Activate();
        return true;
    }
    DesktopUIWindow* window = OpenWindow(kErrorWindowId, text);
    std::lock_guard<std::recursive_mutex> lock(errorWindowsLock_);
    // Looked up again because the lock was released while opening. If the window has been closed
    // meanwhile, its entry is gone and is not put back.
    const auto it = errorWindows_.find(code);
    if (window == nullptr) {
        // Gives the code free again. A leftover entry without a window would make later errors of
        // this code return true with nothing on screen.
        if (it != errorWindows_.end() && it->second.window == nullptr) errorWindows_.erase(it);
        return false;
    }
    if (it != errorWindows_.end() && it->second.window == nullptr) it->second.window = window;
    return true;
}

bool DesktopUI::ReadUIFile(const std::string& path, ByteVector& out) {
    // An empty file counts as a failed read.
    return storage_->GetFile(path, out) && !out.empty();
}

// ---- Quitting

bool DesktopUI::CanQuit(BencodedDict& reasons) {
    // Held to the end: it covers the walk over the transfers and the activeFeedback hook, which
    // therefore runs under the core lock.
    CoreLockGuard core;
    SyncManager* manager = SyncManager::syncManager;
    // With no running core, or with a shutdown already under way, there is nothing to ask about.
    if (manager == nullptr || !SyncManager::IsStarted() || manager->IsShutdownStarted()) return true;
    std::vector<std::string> unsynced;
    for (const BaseTransfer* transfer : manager->GetTransfers())
        if (transfer != nullptr && IsUnsyncedWithPriorityPeers(*transfer)) unsynced.push_back(transfer->GetName());
    // Unsynced transfers come first and end the check, so reasons names one cause at most. It
    // stays untouched when the result is true.
    if (!unsynced.empty()) {
        reasons.InsertCString("reason", "unsyncedWithPriorityPeers");
        BencodedList& names = reasons.InsertList("transfers");
        for (const std::string& name : unsynced) names.AppendString(name.data(), static_cast<int64_t>(name.size()));
        return false;
    }
    const DesktopUIHooks* hooks = g_desktopUIHooks.load(std::memory_order_acquire);
    if (hooks && hooks->activeFeedback && hooks->activeFeedback()) {
        reasons.InsertCString("reason", "activeFeedbacks");
        return false;
    }
    return true;
}

bool DesktopUI::OnApplicationShouldTerminate() {
    if (!enabled_) return true;
    BencodedDict reasons;
    // A requested exit skips CanQuit and its reasons. Otherwise a refusal is sent to the main
    // window, and the quit is held back only if SendCallback could show that window.
    if (!PlatformApi::ExitNotRequested() || CanQuit(reasons)) {
        CloseAllWindows();
        return true;
    }
    // The page asks the user; without a main window to ask, the quit goes on.
    return !SendCallback(kQuitRefusedId, BencToJson(reasons), true);
}

void DesktopUI::OnShutdownCancelled() {
    if (enabled_) PlatformApi::CancelRestartRequest();
}

// ---- Core events

void DesktopUI::OnConfigLoaded() { PostAgentMessage(kConfigLoadedMessage, nullptr); }

void DesktopUI::OnInvalidatedFileCountChanged(SyncFolder* folder) {
    if (!enabled_ || folder == nullptr) return;
    const std::shared_ptr<FolderUIData> data = folder->GetFolderUIData();
    // The shared_ptr keeps the data alive during the call, and the test keeps a flag that is
    // already set from being set again.
    if (data && !data->GetWasRoChangesNotifShown()) data->SetWasRoChangesNotifShown(true);
}

void DesktopUI::OnShuttingDown() { UninstallNotifications(); }

// ---- Clicked notifications

void DesktopUI::Notifications::RevealInFileManager(const std::string& folder, const std::vector<std::string>& names) {
    PlatformApi::RevealInFinder(folder, names);
}

void DesktopUI::Notifications::OpenUrlInBrowser(const std::string& url) { PlatformApi::OpenUrlInBrowser(url); }

bool DesktopUI::Notifications::ShowMainWindow() { return ui_->ShowMainWindow(); }

void DesktopUI::Notifications::OpenWindow(const std::string& name, const std::string& parameters) {
    ui_->OpenWindow(name, parameters);
}

bool DesktopUI::Notifications::ShowErrorMessage(int64_t code, const std::string& folder, const std::string& file) {
    return ui_->ShowErrorMessage(static_cast<SYNC_ERROR>(code), folder, file);
}

bool DesktopUI::Notifications::RunJSCallback(int32_t callbackId, const std::string& argument, bool showWindow) {
    // An id of 0 means that the notification has no callback: nothing is sent and no window is
    // shown.
    return callbackId != 0 && ui_->SendCallback(callbackId, argument, showWindow);
}
