// The page services of the page API object: dialogs, windows,
// notifications, the clipboard, showing paths and opening addresses, the
// page's start-up timings, UI files and the system settings. Each runs on
// the page's thread (the caller of Invoke), takes the core lock only for its
// core work and holds no lock while a dialog is up.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/base/CoreServices.h"
#include "core/services/SyncNotification.h"
#include "fs/posix/LocalFS.h"
#include "gui/desktop-ui/DesktopUI.h"
#include "gui/desktop-ui/JSSyncApiIDispatch.h"
#include "gui/desktop-ui/JSSyncApiPageServices.h"
#include "gui/desktop-ui/PageMemberArguments.h"
#include "gui/webui/SyncUIListener.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/SyncFolder.h"
#include "util/SyncPlatformApi.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"
#include "util/path/FolderPathMacros.h"
#include "util/path/Paths.h"
#include "util/print/LogPrint.h"

#define PAGE_SERVICES_SOURCE QS_ASSERT_SOURCE("gui/desktop-ui/desktop/JSSyncApiIDispatch")

namespace page_services {

constexpr const char* kAlertTitle = "Orvanti Quorbel Agent";
constexpr const char* kNotificationCategory = "Action notifications";

std::atomic<const PageTimingHooks*> g_timingHooks{nullptr};

// Each %NAME% of the path is a macro the expansion knows: a path naming
// another one (or a plain "%" in a name) is no template.
bool HasOnlyKnownMacros(const std::string& path, const PathMacroMap& table) {
    size_t at = 0;
    while ((at = path.find('%', at)) != std::string::npos) {
        const size_t close = path.find('%', at + 1);
        if (close == std::string::npos) return false;
        if (table.find(path.substr(at, close - at + 1)) == table.end()) return false;
        at = close + 1;
    }
    return true;
}

// The chooser's start: the path, or what its macros expand to.
std::string ChooserStart(const std::string& path) {
    if (path.find('%') == std::string::npos) return path;
    CoreLockGuard core;
    if (!HasOnlyKnownMacros(path, BuildPathMacroTable())) return path;
    const auto [expanded, error] = BuildFolderPath(path);
    return !expanded.empty() && error.empty() ? expanded : path;
}

bool Holds(const std::string& root, const std::string& path) {
    return !root.empty() && (root == path || IsStrictParentPath(root, path));
}

// The roots the user synchronises: each folder's path and, for a folder on
// the on-demand volume, the volume's; read under the core lock.
std::vector<std::string> SynchronisedRoots() {
    std::vector<std::string> roots;
    CoreLockGuard core;
    const CoreServices* manager = CoreServices::Get();
    if (manager == nullptr) return roots;
    for (BaseTransfer* folder : manager->GetFolders()) {
        roots.push_back(folder->GetPath());
        SyncFolder* sync = folder->AsSyncFolder();
        if (sync != nullptr && sync->HasFilesController() && sync->IsFuseInUse())
            roots.push_back(sync->GetVirtualFolder());
    }
    return roots;
}

// Inside a synchronised folder or its volume: the page shows only what
// the user shares, never the rest of the machine (links resolved).
bool IsInSynchronisedFolder(const std::string& normalised) {
    for (const std::string& root : SynchronisedRoots()) {
        if (root.empty()) continue;
        if (Holds(root, normalised) || Holds(LocalFS::NormalizePath(root), normalised)) return true;
    }
    return false;
}

bool OpenPath(const std::string& path) {
    if (path.empty()) return false;
    const std::string normalised = LocalFS::NormalizePath(path);
    struct stat st {};
    if (lstat(normalised.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return false;
    if (!IsInSynchronisedFolder(normalised)) {
        LogPrint(LOG_UI, "[UI] openpath refused: the path is in no synchronised folder");
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        PlatformApi::RevealInFinder(normalised, {});
    } else {
        const size_t slash = normalised.rfind('/');
        const std::string folder = slash == 0 ? std::string("/") : normalised.substr(0, slash);
        PlatformApi::RevealInFinder(folder, {normalised.substr(slash + 1)});
    }
    return true;
}

std::shared_ptr<SyncNotification> MakeNotification(int32_t type, const std::string& title,
                                                   const std::string& message, const std::string& param) {
    switch (type) {
        case 0:
            return std::make_shared<SyncNotificationDoNothing>(kNotificationCategory, title, message, 0);
        case 1:
            return std::make_shared<SyncNotificationOpenPath>(kNotificationCategory, title, message, param,
                                                              std::vector<std::string>(), 0);
        case 2:
            return std::make_shared<SyncNotificationOpenUrl>(kNotificationCategory, title, message, param, 0);
        case 3:
            return std::make_shared<SyncNotificationOpenWindow>(kNotificationCategory, title, message, param, 0);
        default:
            return nullptr;
    }
}

std::string JsonList(const std::vector<std::string>& paths) {
    BencodedList list;
    for (const std::string& path : paths) list.AppendString(path.data(), path.size());
    return BencToJson(list);
}

}  // namespace page_services

void PageServices::SetTimingHooks(const PageTimingHooks* hooks) {
    page_services::g_timingHooks.store(hooks, std::memory_order_release);
}

bool PageServices::IsOpenableUrl(const std::string& url) {
    const size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    // A text with blanks or control characters is no address.
    for (const char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string rest = url.substr(colon + 1);
    if (scheme == "mailto") return !rest.empty();
    if (scheme != "http" && scheme != "https") return false;
    if (!rest.starts_with("//")) return false;
    const size_t hostEnd = rest.find_first_of("/?#", 2);
    std::string authority = rest.substr(2, hostEnd == std::string::npos ? std::string::npos : hostEnd - 2);
    if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    return !authority.empty() && authority[0] != ':';
}

HRESULT JSSyncApiIDispatch::PageService(DISPID id, DISPPARAMS* params, VARIANT* result) {
    using namespace page_services;
    if (id == kAlert) {
        // InvokeMember checked the one text.
        PlatformApi::ShowAlert(kAlertTitle, params->rgvarg[0].bstrVal != nullptr ? params->rgvarg[0].bstrVal : "");
        return S_OK;
    }
    const PageMemberArguments* arguments = PageArgumentsOf(id);
    if (arguments == nullptr) return -1;
    PageArgumentValues values;
    const HRESULT read = GetParams(params, arguments->names, arguments->types, values.values, arguments->count);
    // The folder chooser starts without a path when it cannot read one.
    if (read != S_OK && id != kShowChooseFolderDialog) return read;

    switch (id) {
        case kShowChooseFolderDialog: {
            const std::string start = ChooserStart(values.Text(0));
            if (result == nullptr) {
                ReportAssertFailure(PAGE_SERVICES_SOURCE, 426, kAssertCode);
                return S_OK;
            }
            PageResultText(result, PlatformApi::ChooseFolderDialog(start));
            return S_OK;
        }
        case kShowChooseFileDialog: {
            bool multiple = false;
            {
                static const char* const kNames[] = {"filetype", "multiplefiles"};
                static const VARTYPE kTypes[] = {VT_BSTR, VT_BOOL};
                PageArgumentValues both;
                if (GetParams(params, kNames, kTypes, both.values, 2) == S_OK) multiple = both.Bool(1);
            }
            if (result == nullptr) {
                ReportAssertFailure(PAGE_SERVICES_SOURCE, 465, kAssertCode);
                return S_OK;
            }
            PageResultText(result, JsonList(PlatformApi::ChooseFilesDialog(values.Text(0), multiple)));
            return S_OK;
        }
        case kOpenNewWindow:
            DesktopUI::GetInstance()->OpenPageWindow(values.Text(0), values.Text(1), values.Int(2), values.Int(3),
                                                     values.Bool(4));
            return S_OK;
        case kCopyToClipboard:
            if (!PlatformApi::CopyTextToPasteboard(values.Text(0))) LogPrint(LOG_UI, "[UI] Text not copied");
            return S_OK;
        case kShowNotification:
            if (std::shared_ptr<SyncNotification> n =
                    MakeNotification(values.Int(2), values.Text(0), values.Text(1), values.Text(3)))
                SyncUIListenerController::GetInstance()->ShowNotification(n);
            return S_OK;
        case kOpenPath:
            PageResultBool(result, OpenPath(values.Text(0)));
            return S_OK;
        case kOpenUrl: {
            const std::string url = values.Text(0);
            if (PageServices::IsOpenableUrl(url)) PlatformApi::OpenUrlInBrowser(url);
            else LogPrint(LOG_UI, "[UI] openurl refused: not an http, https or mailto address");
            return S_OK;
        }
        case kPerformanceStatEvent: {
            const int32_t event = values.Int(0);
            CoreLockGuard core;
            const PageTimingHooks* hooks = g_timingHooks.load(std::memory_order_acquire);
            if ((event == 0 || event == 1) && hooks != nullptr && hooks->timing != nullptr)
                hooks->timing(event == 0 ? "uilt" : "uifdt", static_cast<int64_t>(std::time(nullptr)));
            return S_OK;
        }
        case kPerformanceStatSetUa: {
            CoreLockGuard core;
            const PageTimingHooks* hooks = g_timingHooks.load(std::memory_order_acquire);
            if (hooks != nullptr && hooks->userAgent != nullptr) hooks->userAgent(values.Text(0));
            return S_OK;
        }
        case kGetUiFile: {
            ByteVector bytes;
            std::string text;
            // Through the storage: a name with ".." or outside the UI files reads nothing.
            if (DesktopUI::GetInstance()->ReadUIFile(values.Text(0), bytes))
                text.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            text.resize(std::min(text.size(), text.find('\0')));
            if (result == nullptr) ReportAssertFailure(PAGE_SERVICES_SOURCE, 888, kAssertCode);
            PageResultText(result, text);
            return S_OK;
        }
        case kOpenSysPreferences:
            // 0 and 1 have no common counterpart here; others are reported there.
            PlatformApi::OpenSystemSettings(values.Int(0));
            return S_OK;
        default:
            return S_OK;
    }
}

#undef PAGE_SERVICES_SOURCE
