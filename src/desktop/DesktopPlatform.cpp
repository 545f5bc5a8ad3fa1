/*
 * Links the platform layer's desktop hooks, plain functions without an object, to the one live
 * DesktopPlatform. Hooks that need the object find it through g_current under g_mutex; opening
 * URLs and files needs none and goes straight to a detached xdg-open thread. Revealing is posted
 * to the bus loop, while the choosers begin under the mutex and wait outside it. The dark flag is
 * an atomic, filled by one asynchronous read and then by the portal's change signals.
 */
#include "desktop/DesktopPlatform.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "core/services/SyncNotification.h"
#include "desktop/AgentActivation.h"
#include "desktop/Clipboard.h"
#include "desktop/NotificationPresenter.h"
#include "desktop/PageTimings.h"
#include "desktop/PortalFileChooser.h"
#include "gui/desktop-ui/BrowserWindows.h"
#include "gui/linux/HostedWindows.h"
#include "util/SyncPlatformApi.h"
#include "util/linux/LinuxSyncPlatformApi.h"
#include "util/posix/ChildProcess.h"
#include "util/print/LogPrint.h"

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";

// The hooks find the object here; the mutex keeps it from going while a
// hook posts to its loop.
std::mutex g_mutex;
// Set and cleared together with g_bus under the mutex, so a non-null g_current vouches for g_bus
// too.
DesktopPlatform* g_current = nullptr;
DesktopBus* g_bus = nullptr;

// Reads a color-scheme value: a variant holding 'u' (1 prefers dark), which
// the older Read wraps in one more variant. -1 when it is not one.
int ReadColorScheme(sd_bus_message* m) {
    // A plain variant is read in the first round. For a variant within a variant the first round
    // enters the outer one and the second reads the number. Deeper nesting gives -1.
    for (int depth = 0; depth < 2; ++depth) {
        char type = 0;
        const char* contents = nullptr;
        if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != 'v' || !contents) return -1;
        if (strcmp(contents, "u") == 0) {
            uint32_t value = 0;
            if (sd_bus_message_read(m, "v", "u", &value) < 0) return -1;
            return static_cast<int>(value);
        }
        if (strcmp(contents, "v") != 0 || sd_bus_message_enter_container(m, 'v', "v") < 0) return -1;
    }
    return -1;
}

}  // namespace

DesktopPlatform::DesktopPlatform(DesktopBus& bus, NotificationPresenter* presenter)
    : bus_(bus),
      presenter_(presenter),
      chooser_(std::make_unique<PortalFileChooser>(bus)),
      alive_(std::make_shared<DesktopPlatform*>(this)) {
    // Static because only its address is handed to the platform layer, which may use it after the
    // constructor returns.
    static const PlatformApi::DesktopHooks hooks{&OpenUrlHook,      &OpenFileHook,    &RevealHook,
                                                 &AlertHook,        &DarkHook,        &CopyTextHook,
                                                 &ChooseFolderHook, &ChooseFilesHook, &AgentActivation::ActivateProcess};
    // Subscribed before the first read, so that a change made while the read is under way is still
    // heard. The raw this is fine here: the slot is a member and ends the match when the object
    // goes.
    settingMatch_ = bus_.MatchSignal(kPortalPath, kSettings, "SettingChanged",
                                     [this](sd_bus_message* signal) { OnSettingChanged(signal); });
    ReadAppearance();
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Published before the hooks are installed, so that the first hook call already finds a
        // complete object.
        g_current = this;
        g_bus = &bus_;
    }
    PlatformApi::SetDesktopHooks(&hooks);
    // The desktop UI's windows: page windows of the window host, or where no
    // host can run, web UI pages opened through these hooks.
    BrowserWindows::Install();
    HostedWindows::Install(HostedWindows::ProgramPath());
    PageTimings::Install();
}

DesktopPlatform::~DesktopPlatform() {
    PageTimings::Uninstall();
    // No new hook calls from here on. One already under way takes the mutex and then either
    // finishes before the pointer is cleared or finds it null.
    PlatformApi::SetDesktopHooks(nullptr);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // If a newer object has already taken the place, its pointers stay.
        if (g_current == this) {
            g_current = nullptr;
            g_bus = nullptr;
        }
    }
    // Ends the choosers still open: their callers wait no more, a page
    // window's among them, and the windows' thread can stop.
    chooser_.reset();
    HostedWindows::Uninstall();
    BrowserWindows::Uninstall();
}

std::string DesktopPlatform::FileUri(const std::string& path) {
    return "file://" + LinuxPlatform::PercentEncodePath(path);
}

void DesktopPlatform::RunOpener(const std::string& target) {
    // The thread is detached and nobody waits for it, so it holds its own copy of the target and
    // touches no object.
    std::thread([target] {
        ProcessRequest request;
        request.arguments = {kOpener, target};
        request.environment = PlatformApi::CurrentEnvironment();
        const ProcessResult result = PlatformApi::RunProcess(request);
        if (result.code != 0) LogPrint(LOG_UI, "[UI] xdg-open ended with %d", static_cast<int>(result.code));
    }).detach();
}

void DesktopPlatform::OpenUrlHook(const std::string& url) { RunOpener(url); }

void DesktopPlatform::OpenFileHook(const std::string& path) { RunOpener(path); }

void DesktopPlatform::RevealHook(const std::string& folder, const std::vector<std::string>& names) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_current) return RunOpener(folder);
    // Only an identity until the loop runs the work: the object may go in between, so the posted
    // function compares it with g_current before using it.
    DesktopPlatform* self = g_current;
    g_bus->Post([self, folder, names] {
        // Held throughout Reveal, which is short because the bus call is asynchronous. The mutex
        // is not recursive, so nothing Reveal calls directly may go through a hook that takes it.
        std::lock_guard<std::mutex> inner(g_mutex);
        if (g_current == self) self->Reveal(folder, names);
    });
}

void DesktopPlatform::Reveal(const std::string& folder, const std::vector<std::string>& names) {
    std::vector<std::string> uris;
    if (names.empty()) {
        uris.push_back(FileUri(folder));
    } else {
        const std::string base = folder.ends_with('/') ? folder : folder + "/";
        for (const std::string& name : names) uris.push_back(FileUri(base + name));
    }
    const bool ok = bus_.Call(
        "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        names.empty() ? "ShowFolders" : "ShowItems",
        [&uris](sd_bus_message* call) {
            // Both methods take an array of strings and then one string. Capturing uris by
            // reference works since Call runs this before it returns; the reply handler runs later
            // and so copies the folder.
            int r = sd_bus_message_open_container(call, 'a', "s");
            for (const std::string& uri : uris) {
                if (r >= 0) r = sd_bus_message_append(call, "s", uri.c_str());
            }
            if (r >= 0) r = sd_bus_message_close_container(call);
            if (r >= 0) r = sd_bus_message_append(call, "s", "");
            return r;
        },
        [folder](sd_bus_message* reply, const sd_bus_error* error) {
            if (reply) return;
            LogPrint(LOG_UI, "[UI] No file manager on the bus (%s): opening the folder",
                     error && error->name ? error->name : "");
            RunOpener(folder);
        });
    // When Call returns false the reply handler never runs, so the folder is opened here; the two
    // fallbacks cannot both happen.
    if (!ok) RunOpener(folder);
}

void DesktopPlatform::AlertHook(const char* title, const char* text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Without an object or a presenter the alert shows no notification.
    if (!g_current || !g_current->presenter_) return;
    g_current->presenter_->ShowNotification(
        std::make_shared<SyncNotificationDoNothing>("Alert", title ? title : "", text ? text : "", 0));
}

bool DesktopPlatform::CopyTextHook(const std::string& text) { return Clipboard::CopyText(text); }

std::string DesktopPlatform::ChooseFolderHook(const std::string& startFolder) {
    PortalFileChooser::Request request;
    request.directory = true;
    request.startFolder = startFolder;
    std::shared_ptr<PortalFileChooser::Choice> choice;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_current) return std::string();
        // The choice is shared, so it outlives the chooser if the object is destroyed while this
        // thread waits.
        choice = g_current->chooser_->Begin(request);
    }
    // Not under the mutex: the user may take long, and the loop takes it.
    const std::vector<std::string> paths = choice->Wait();
    // No answer, a cancelled one for instance, comes back as an empty string.
    return paths.empty() ? std::string() : paths.front();
}

std::vector<std::string> DesktopPlatform::ChooseFilesHook(const std::string& allowedTypes, bool multiple) {
    PortalFileChooser::Request request;
    request.multiple = multiple;
    request.allowedTypes = allowedTypes;
    std::shared_ptr<PortalFileChooser::Choice> choice;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_current) return {};
        choice = g_current->chooser_->Begin(request);
    }
    return choice->Wait();
}

bool DesktopPlatform::DarkHook() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Relaxed order is enough: the flag stands alone and no other data is published with it.
    return g_current && g_current->dark_.load(std::memory_order_relaxed);
}

void DesktopPlatform::ReadAppearance() {
    // The bus owns the pending call, not this object, so the reply may come after destruction. The
    // weak pointer then fails to lock and the reply is dropped.
    std::weak_ptr<DesktopPlatform*> alive = alive_;
    bus_.Call(
        kPortal, kPortalPath, kSettings, "Read",
        [](sd_bus_message* call) { return sd_bus_message_append(call, "ss", kAppearance, kColorScheme); },
        [alive](sd_bus_message* reply, const sd_bus_error* /*error*/) {
            // No portal or no such setting: light.
            const auto self = alive.lock();
            if (self && reply) (*self)->dark_.store(ReadColorScheme(reply) == 1, std::memory_order_relaxed);
        });
}

void DesktopPlatform::OnSettingChanged(sd_bus_message* signal) {
    const char* ns = nullptr;
    const char* key = nullptr;
    // The signature is checked first, so the reads below meet the types they expect.
    if (strcmp(sd_bus_message_get_signature(signal, 1) ?: "", "ssv") != 0) return;
    if (sd_bus_message_read(signal, "ss", &ns, &key) < 0) return;
    if (!ns || !key || strcmp(ns, kAppearance) != 0 || strcmp(key, kColorScheme) != 0) return;
    const int value = ReadColorScheme(signal);
    // A value that cannot be read leaves the flag as it was, 1 sets dark and any other number sets
    // light.
    if (value >= 0) dark_.store(value == 1, std::memory_order_relaxed);
}
