// Platform services on Linux: folders, the user, the headless desktop
// stand-ins and the process lifecycle. Machine description: LinuxSystemInfo.cpp.
#if defined(__linux__)

#include "util/linux/LinuxSyncPlatformApi.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "util/print/LogPrint.h"
#include "util/i18n/Localizer.h"
#include "util/time/MonotonicClock.h"
#include "util/process/ProcessState.h"
#include "util/SyncPlatformApi.h"
#include "util/threads/ThreadHelpers.h"
#include "util/posix/ChildProcess.h"
#include "util/string/Utf8.h"
#include "util/string/strfmt.h"

namespace {

constexpr const char* kAssertSource = QS_ASSERT_SOURCE("util/linux/LinuxSyncPlatformApi");
constexpr const char* kProductFolder = "Orvanti Quorbel Agent";
constexpr const char* kSelfExe = "/proc/self/exe";

// XDG user-dirs keys of the known-folder rows; row 0 (the users' folder) has
// no Linux counterpart.
constexpr const char* kKnownFolderKeys[] = {
    nullptr, "XDG_DOCUMENTS_DIR", "XDG_VIDEOS_DIR", "XDG_MUSIC_DIR",
    "XDG_DOWNLOAD_DIR", "XDG_PICTURES_DIR", "XDG_DESKTOP_DIR",
};

// Written once by SaveCommandLine, read at exit; never freed, so it outlives
// every exit handler.
char** g_savedArgv = nullptr;
std::atomic<bool> g_restartRequested{false};
std::once_flag g_relaunchRegistered;
std::atomic<bool> g_updateCheckEnabled{false};

std::mutex g_bundleMutex;
std::optional<std::string> g_chosenBundle;

std::atomic<PlatformApi::AgentMessagePoster> g_messagePoster{nullptr};
std::atomic<const PlatformApi::DesktopHooks*> g_desktopHooks{nullptr};

const PlatformApi::DesktopHooks* DesktopHooksNow() { return g_desktopHooks.load(std::memory_order_acquire); }
std::atomic<PlatformApi::DesktopWindowOpener> g_windowOpener{nullptr};
std::atomic<PlatformApi::StoragePathReader> g_storagePathReader{nullptr};
std::atomic<PlatformApi::ManagementPeerReader> g_managementPeerReader{nullptr};

std::string Utf8OrEmpty(std::string s) {
    return IsValidUtf8(s.c_str(), s.size()) ? s : std::string();
}

// The account entry's field of the calling user.
template <typename Field>
std::string PasswdField(Field field) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    struct passwd pw {};
    struct passwd* found = nullptr;
    while (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 2);
    }
    if (!found) return std::string();
    const char* value = field(*found);
    return value ? std::string(value) : std::string();
}

std::string AbsoluteEnv(const char* name) {
    std::string value = GetEnvironmentString(name);
    return value.starts_with("/") ? value : std::string();
}

std::string XdgConfigHome() {
    std::string dir = AbsoluteEnv("XDG_CONFIG_HOME");
    if (!dir.empty()) return dir;
    const std::string home = PlatformApi::GetHomeFolder(PlatformApi::kHomeFolderHome);
    return home.empty() ? std::string() : home + "/.config";
}

std::string UserDir(const char* key) {
    const std::string config = XdgConfigHome();
    if (config.empty()) return std::string();
    return Utf8OrEmpty(LinuxPlatform::ReadUserDirsEntry(config + "/user-dirs.dirs", key,
                                                        PlatformApi::GetHomeFolder(PlatformApi::kHomeFolderHome)));
}

// The file system name under /dev/disk/by-uuid of the block device.
std::string UuidOfBlockDevice(dev_t device) {
    static const char kByUuid[] = "/dev/disk/by-uuid";
    DIR* dir = opendir(kByUuid);
    if (!dir) return std::string();
    std::string uuid;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string link = std::string(kByUuid) + "/" + e->d_name;
        struct stat st {};
        if (stat(link.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device) {
            uuid = e->d_name;
            break;
        }
    }
    closedir(dir);
    return uuid;
}

// Marks every descriptor from 3 on close-on-exec.
void MarkDescriptorsCloseOnExec(rlim_t softLimit) {
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
    if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
    // Older kernels: one call per possible descriptor.
    const rlim_t limit = softLimit == RLIM_INFINITY ? static_cast<rlim_t>(INT_MAX) : softLimit;
    for (rlim_t fd = 3; fd < limit && fd <= static_cast<rlim_t>(INT_MAX); ++fd) {
        fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
}

void* RunShellJob(void* arg) {
    std::unique_ptr<ProcessRequest> request(static_cast<ProcessRequest*>(arg));
    const ProcessResult result = PlatformApi::RunProcess(*request);
    LogPrint(LOG_GENERAL, "PlatformApi: shell command ended, code %d", result.code);
    return nullptr;
}

}  // namespace

namespace PlatformApi {

// ---- The user and folders

std::string GetUserFullName() {
    std::string gecos = PasswdField([](const passwd& pw) { return pw.pw_gecos; });
    // The other GECOS fields are rooms and phone numbers.
    if (const size_t comma = gecos.find(','); comma != std::string::npos) gecos.resize(comma);
    return Utf8OrEmpty(std::move(gecos));
}

std::string GetHomeFolder(int32_t /*kind*/) {
    std::string home = AbsoluteEnv("HOME");
    if (home.empty()) home = PasswdField([](const passwd& pw) { return pw.pw_dir; });
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return Utf8OrEmpty(std::move(home));
}

std::string GetDownloadsFolder() {
    std::string dir = UserDir("XDG_DOWNLOAD_DIR");
    if (!dir.empty()) return dir;
    // Without xdg-user-dirs there is no configured folder; that is normal on
    // servers, so no report, just the conventional place.
    const std::string home = GetHomeFolder(kHomeFolderHome);
    if (home.empty()) return std::string();
    return home + "/" + LocalizeUtf8("Downloads");
}

std::string GetTempFolder() {
    std::string dir = AbsoluteEnv("TMPDIR");
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir.empty() ? std::string("/tmp") : Utf8OrEmpty(std::move(dir));
}

std::string GetKnownFolder(int32_t index) {
    const uint32_t row = static_cast<uint32_t>(index);
    if (row >= sizeof kKnownFolderKeys / sizeof kKnownFolderKeys[0] || !kKnownFolderKeys[row]) return std::string();
    return UserDir(kKnownFolderKeys[row]);
}

std::string GetExecutableFolder() {
    char path[PATH_MAX + 1] = {};
    const uint32_t n = GetExecutablePath(nullptr, path, sizeof path);
    if (n == 0 || n >= sizeof path - 1) return std::string();
    char resolved[PATH_MAX + 1] = {};
    if (!realpath(path, resolved)) return std::string();
    const char* slash = std::strrchr(resolved, '/');
    if (!slash) return std::string();
    return Utf8OrEmpty(std::string(resolved, static_cast<size_t>(slash - resolved)));
}

std::string GetSyncBundle() {
    {
        std::lock_guard<std::mutex> lock(g_bundleMutex);
        if (g_chosenBundle) return *g_chosenBundle;
    }
    return GetExecutableFolder();
}

void SetSyncBundlePath(const std::string& path) {
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    std::lock_guard<std::mutex> lock(g_bundleMutex);
    g_chosenBundle = std::move(folder);
}

std::string GetUiBundlePath() {
    const std::string bundle = GetSyncBundle();
    if (bundle.empty()) return std::string();
    std::string path = bundle + "/ui.zip";
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? path : std::string();
}

int64_t GetUiBundleTime() {
    const std::string path = GetUiBundlePath();
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0) {
        ReportAssertFailure(kAssertSource, __LINE__, kAssertCode);
        return 0;
    }
    return static_cast<int64_t>(st.st_mtim.tv_sec);
}

std::string GetSystemLanguage() {
    // The locale that decides the messages' language; LANGUAGE refines it
    // unless that locale is C, as gettext does.
    std::string locale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        locale = GetEnvironmentString(name);
        if (!locale.empty()) break;
    }
    std::string language = LinuxPlatform::LanguageFromLocaleName(locale);
    if (!language.empty()) {
        const std::string list = GetEnvironmentString("LANGUAGE");
        const std::string first = LinuxPlatform::LanguageFromLocaleName(list.substr(0, list.find(':')));
        if (!first.empty()) language = first;
    }
    if (language.empty()) language = GetDefaultLanguage();
    return LinuxPlatform::MapPreferredLanguage(language);
}

std::string GetStorageFolder() {
    const StoragePathReader reader = g_storagePathReader.load(std::memory_order_acquire);
    return reader ? reader() : GetDefaultStorageFolder();
}

std::string GetStorageVolumeUuid() {
    const std::string storage = GetStorageFolder();
    struct stat st {};
    if (storage.empty() || stat(storage.c_str(), &st) != 0) return std::string();
    std::string uuid = UuidOfBlockDevice(st.st_dev);
    if (!uuid.empty()) return uuid;
    // Btrfs and some others report an anonymous device number; the mount's
    // source names the block device.
    for (const LinuxPlatform::MountEntry& m : LinuxPlatform::ReadMountTable("/proc/self/mountinfo")) {
        if (m.device != st.st_dev) continue;
        struct stat source {};
        if (m.source.starts_with("/") && stat(m.source.c_str(), &source) == 0 && S_ISBLK(source.st_mode)) {
            return UuidOfBlockDevice(source.st_rdev);
        }
    }
    return std::string();
}

// ---- Desktop stand-ins

void OpenUrlInBrowser(const std::string& url) {
    const DesktopHooks* hooks = DesktopHooksNow();
    if (hooks && hooks->openUrl) return hooks->openUrl(url);
    LogPrint(LOG_UI, "PlatformApi: no desktop, URL not opened");
}

void OpenFileWithDefaultApp(const std::string& path) {
    const DesktopHooks* hooks = DesktopHooksNow();
    if (hooks && hooks->openFile) return hooks->openFile(path);
    LogPrint(LOG_UI, "PlatformApi: no desktop, file not opened");
}

void RevealInFinder(const std::string& folder, const std::vector<std::string>& names) {
    const DesktopHooks* hooks = DesktopHooksNow();
    if (hooks && hooks->reveal) return hooks->reveal(folder, names);
    LogPrint(LOG_UI, "PlatformApi: no desktop, nothing revealed");
}

std::string ChooseFolderDialog(const std::string& startFolder) {
    const DesktopHooks* hooks = DesktopHooksNow();
    if (hooks && hooks->chooseFolder) return hooks->chooseFolder(startFolder);
    LogPrint(LOG_UI, "PlatformApi: no desktop, folder dialog not shown");
    return std::string();
}

std::vector<std::string> ChooseFilesDialog(const std::string& allowedTypes, bool multiple) {
    const DesktopHooks* hooks = DesktopHooksNow();
    if (hooks && hooks->chooseFiles) return hooks->chooseFiles(allowedTypes, multiple);
    LogPrint(LOG_UI, "PlatformApi: no desktop, file dialog not shown");
    return {};
}

void ShowAlert(const char* title, const char* text) {
    LogPrintAlways("ALERT: %s: %s", title ? title : "", text ? text : "");
    const DesktopHooks* hooks = DesktopHooksNow();
    if (hooks && hooks->alert) hooks->alert(title ? title : "", text ? text : "");
}

bool CopyTextToPasteboard(const std::string& text) {
    const DesktopHooks* hooks = DesktopHooksNow();
    if (hooks && hooks->copyText) return hooks->copyText(text);
    LogPrint(LOG_UI, "PlatformApi: no desktop, pasteboard not set");
    return false;
}

bool OpenSystemSettings(int32_t which) {
    if (which != 0 && which != 1) {
        ReportAssertFailure(kAssertSource, __LINE__, kAssertCode);
        return false;
    }
    LogPrint(LOG_UI, "PlatformApi: no desktop, settings %d not opened", which);
    return false;
}

void RunShellCommand(ShellCommandText command) {
    auto request = std::make_unique<ProcessRequest>();
    request->arguments = {"/bin/sh", "-c", command.c_str()};
    request->environment = CurrentEnvironment();
    // RunProcess waits for the child and reaps it; that happens on a thread of
    // its own so the caller does not wait.
    ProcessRequest* raw = request.release();
    if (StartDetachedThread(&RunShellJob, raw) != 0) {
        delete raw;
        LogPrint(LOG_GENERAL | LOG_ERROR, "PlatformApi: shell command not started");
    }
}

SyncWindowController* ShowDesktopWindow(DesktopUI* ui, const DesktopWindowInfo& window) {
    if (const DesktopWindowOpener opener = g_windowOpener.load(std::memory_order_acquire)) return opener(ui, window);
    LogPrint(LOG_UI, "PlatformApi: no desktop, window not shown");
    return nullptr;
}

std::string GetAppNameForProcess(int32_t pid) {
    if (pid <= 0) return std::string();
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/comm", pid);
    FILE* f = std::fopen(path, "re");
    if (!f) return std::string();
    char name[64] = {};
    const bool ok = std::fgets(name, sizeof name, f) != nullptr;
    std::fclose(f);
    if (!ok) return std::string();
    name[std::strcspn(name, "\n")] = '\0';
    return Utf8OrEmpty(name);
}

// Silent: a second agent calls it before its log is open, and the line
// would go to standard error beside the one that says why it stops.
bool LaunchApplicationOfProcess(int32_t pid) {
    const DesktopHooks* hooks = DesktopHooksNow();
    // Headless nothing is brought forward; the caller says why it ends.
    return hooks && hooks->activateProcess && hooks->activateProcess(pid);
}

bool IsUpdateCheckEnabled() { return g_updateCheckEnabled.load(std::memory_order_relaxed); }

void SetUpdateCheckEnabled(bool enabled) { g_updateCheckEnabled.store(enabled, std::memory_order_relaxed); }

void CheckForUpdatesNow() {}

// ---- Process lifecycle

void SaveCommandLine(int argc, const char* const* argv) {
    const int count = argc > 0 && argv ? argc : 0;
    char** saved = new char*[static_cast<size_t>(count) + 1];
    for (int i = 0; i < count; ++i) saved[i] = strdup(argv[i] ? argv[i] : "");
    saved[count] = nullptr;
    g_savedArgv = saved;
    SetShowAlertHandler(&ShowAlert);
}

void TerminateWithStatus(int32_t code, const std::string& message, bool forced) {
    SetExitStatus(code, message, forced);
    if (const AgentMessagePoster poster = g_messagePoster.load(std::memory_order_acquire)) {
        poster(kAgentMessageShutdown, nullptr);
        return;
    }
    // Nothing runs a main loop that could stop in order.
    LogPrintAlways("PlatformApi: no agent main loop, exiting with code %d", code);
    FlushLog();
    std::exit(code);
}

int RequestRestart() {
    bool expected = false;
    if (!g_restartRequested.compare_exchange_strong(expected, true)) return -1;
    const ManagementPeerReader reader = g_managementPeerReader.load(std::memory_order_acquire);
    // A managed server peer is restarted by whoever manages it.
    if (!(reader && reader())) {
        std::call_once(g_relaunchRegistered, [] { std::atexit(&RelaunchAtExit); });
    }
    TerminateWithStatus(0, std::string(), true);
    return 0;
}

bool ExitNotRequested() { return !g_restartRequested.load(std::memory_order_acquire); }

void CancelRestartRequest() { g_restartRequested.store(false, std::memory_order_release); }

void RelaunchAtExit() {
    if (!g_restartRequested.load(std::memory_order_acquire)) return;
    struct rlimit rl {};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        PrintToStdout("getrlimit failed %d", errno);
        std::fflush(stdout);
        return;
    }
    MarkDescriptorsCloseOnExec(rl.rlim_cur);
    char* fallback[] = {const_cast<char*>(kSelfExe), nullptr};
    char* const* argv = g_savedArgv && g_savedArgv[0] ? g_savedArgv : fallback;
    // exit() flushes streams only after its handlers; the new image would lose them.
    std::fflush(nullptr);
    execv(kSelfExe, argv);
    PrintToStdout("execv() failed %d", errno);
    std::fflush(stdout);
}

// ---- Hooks this platform does not provide

void SendUrlRequestFallback(const std::string& /*url*/) {
    ReportAssertFailure(kAssertSource, __LINE__, kAssertCode);
}

void ReportFileProgress(const std::string& /*path*/, double /*progress*/, bool /*flag*/) {}

// ---- Storage folder and locale

std::string GetDefaultStorageFolder() {
    const std::string dataHome = AbsoluteEnv("XDG_DATA_HOME");
    if (!dataHome.empty()) return dataHome + "/" + kProductFolder;
    const std::string home = GetHomeFolder(kHomeFolderHome);
    if (home.empty()) return std::string();
    return home + "/.local/share/" + kProductFolder;
}

std::string SetProcessLocale(const char* name) {
    if (!name || !std::setlocale(LC_ALL, name)) {
        LogPrint(LOG_GENERAL, "PlatformApi: locale %s is not installed, using C.UTF-8", name ? name : "(null)");
        if (!std::setlocale(LC_ALL, "C.UTF-8")) std::setlocale(LC_ALL, "C");
    }
    const char* now = std::setlocale(LC_ALL, nullptr);
    return now ? std::string(now) : std::string();
}

// ---- Connections

void SetDesktopHooks(const DesktopHooks* hooks) { g_desktopHooks.store(hooks, std::memory_order_release); }

bool HasDesktopSession() { return DesktopHooksNow() != nullptr; }

void SetDesktopWindowOpener(DesktopWindowOpener opener) { g_windowOpener.store(opener, std::memory_order_release); }

bool IsDarkAppearance() {
    const DesktopHooks* hooks = DesktopHooksNow();
    return hooks && hooks->darkAppearance && hooks->darkAppearance();
}

void SetAgentMessagePoster(AgentMessagePoster poster) { g_messagePoster.store(poster, std::memory_order_release); }

void SetStoragePathReader(StoragePathReader reader) {
    g_storagePathReader.store(reader, std::memory_order_release);
}

void SetManagementPeerReader(ManagementPeerReader reader) {
    g_managementPeerReader.store(reader, std::memory_order_release);
}

}  // namespace PlatformApi

#endif  // __linux__
