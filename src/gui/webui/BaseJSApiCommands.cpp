// The base commands: system, settings and control. Each handler states the
// lock it holds; checks of parameters come before the lock.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/agent/ApplySettings.h"
#include "core/base/CoreLock.h"
#include "core/status/CoreState.h"
#include "core/state/CoreStateFile.h"
#include "core/agent/FileSync.h"
#include "core/state/SessionStatController.h"
#include "core/state/SettingsFile.h"
#include "core/services/SystemResources.h"
#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/posix/LocalFS.h"
#include "gui/desktop-ui/DesktopUI.h"
#include "gui/webui/BaseJSApi.h"
#include "gui/webui/JsApiFeedback.h"
#include "gui/webui/WebuiListen.h"
#include "jqv/BandwidthScheduler.h"
#include "history/SyncLogController.h"
#include "net/http/WebUiConfig.h"
#include "util/SyncPlatformApi.h"
#include "util/bencode/JsonSerializer.h"
#include "util/path/Paths.h"
#include "util/print/LogPrint.h"
#include "util/string/NumberParse.h"
#include "util/process/ProcessState.h"
#include "util/time/MonotonicClock.h"

namespace {

constexpr int32_t kJsApiVersionMajor = 4;
constexpr int32_t kJsApiVersionMinor = 1;
constexpr int32_t kJsApiVersionPatch = 1;
constexpr int32_t kJsApiVersionBuild = 2449;
constexpr int32_t kJsApiBranding = 3;
// "sleep" from the desktop page: it blocks only its caller's thread, and
// not for longer than this.
constexpr uint32_t kJsApiSleepCapMs = 5000;
constexpr const char* kJsApiValueRequired = "'value' parameter is required";

// The UI debug flag: set from the command line at start, changed by
// "setdebugmode", never saved.

const std::string& JsApiText(const BencodedDict& request, const char* key) {
    static const std::string empty;
    const BencEntity* value = request.Get(key);
    return value != nullptr && value->GetType() == BENC_STRING ? value->GetString() : empty;
}

// A signed whole number as "history" reads it: the whole text, or else its
// leading number when that is above 0. Absent is 0.
bool JsApiHistoryNumber(const BencodedDict& request, const char* key, int64_t* out) {
    *out = 0;
    if (request.Get(key) == nullptr) return true;
    const std::string& text = JsApiText(request, key);
    int64_t value = 0;
    if (ParseInt64(text.c_str(), &value) == kNumberParseOk) {
        *out = value;
        return true;
    }
    value = ParseDecimal(text.c_str());
    if (value <= 0) return false;
    *out = value;
    return true;
}

template <class T>
T JsApiRootSetting(uint64_t id, T fallback) {
    SyncManager* core = SyncManager::syncManager;
    TransferSettings* settings = core != nullptr ? core->GetCoreSettings() : nullptr;
    return settings != nullptr ? settings->Get<T>(id) : fallback;
}

struct JsApiHistoryWalk {
    BaseJSApi::HistoryQuery query;
    int64_t added = 0;
    BencodedList* out = nullptr;
};

bool JsApiAppendHistoryEvent(const SyncEvent& event, void* context) {
    auto* walk = static_cast<JsApiHistoryWalk*>(context);
    if (walk == nullptr) return false;
    const BaseJSApi::HistoryQuery& q = walk->query;
    if ((q.start > 0 && event.timestamp < q.start) || (q.startId > 0 && event.id < q.startId)) return true;
    event.ToDict(walk->out->AppendDict(), true);
    ++walk->added;
    return q.length <= 0 || walk->added < q.length;
}

}  // namespace

bool JsApiFlag(const BencEntity* value) {
    if (value == nullptr || value->GetType() != BENC_STRING) return false;
    const std::string& text = value->GetString();
    if (strcasecmp(text.c_str(), "true") == 0) return true;
    int64_t number = 0;
    return ParseInt64(text.c_str(), &number) == kNumberParseOk && number != 0;
}

void JsApiInsertText(BencodedDict& out, const char* key, const std::string& text) {
    out.InsertString(key, text.data(), static_cast<int64_t>(text.size()));
}

bool JsApiRate(const std::string& text, int32_t* rate) {
    int64_t value = 0;
    if (ParseInt64(text.c_str(), &value) != kNumberParseOk) return false;
    if (value != BandwidthScheduler::kNoLimit && value <= 0) return false;
    *rate = value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
    return true;
}

bool BaseJSApi::ReadHistoryQuery(const BencodedDict& request, HistoryQuery* query, std::string* error) {
    if (!JsApiHistoryNumber(request, "start", &query->start)) {
        *error = "'start' value is invalid";
        return false;
    }
    if (!JsApiHistoryNumber(request, "startid", &query->startId)) {
        *error = "'startid' value is invalid";
        return false;
    }
    if (!JsApiHistoryNumber(request, "length", &query->length)) {
        *error = "'length' value is invalid";
        return false;
    }
    query->oldestFirst = false;
    if (request.Get("order") != nullptr) {
        uint64_t order = 0;
        if (ParseUInt64(JsApiText(request, "order").c_str(), &order) != kNumberParseOk || order > 1) {
            *error = "'order' value is invalid";
            return false;
        }
        query->oldestFirst = order == 1;
    }
    return true;
}

BencodedList BaseJSApi::WalkHistory(const SyncLogController& history, const HistoryQuery& query) {
    BencodedList list;
    JsApiHistoryWalk walk{query, 0, &list};
    if (query.oldestFirst) history.ForEachEventOldestFirst(&walk, &JsApiAppendHistoryEvent);
    else history.ForEachEventNewestFirst(&walk, &JsApiAppendHistoryEvent);
    return list;
}

// ---- No lock: process-wide values

uint32_t BaseJSApi::ApiGetSystemInfo(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
    BencodedDict& value = reply.InsertDict("value");
    JsApiInsertText(value, "os", PlatformApi::GetPlatformName());
    JsApiInsertText(value, "language", PlatformApi::GetSystemLanguage());
    JsApiInsertText(value, "username", PlatformApi::GetUserFullName());
    JsApiInsertText(value, "hostname", PlatformApi::GetComputerName());
    SettingsLockGuard lock(GetSettingsLock());
    value.InsertCString("vendor", g_coreSettings.vendor != nullptr ? g_coreSettings.vendor : "");
    // The kernel description carries no server edition on this system.
    value.InsertBool("is_server", false);
    value.InsertInt64("cc", g_coreSettings.campaign_code);
    value.InsertBool("use_bits", g_coreSettings.gui_use_bits != 0);
    return kOk;
}

uint32_t BaseJSApi::ApiVersion(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
    char text[48];
    std::snprintf(text, sizeof text, "%d.%d.%d (%d)", kJsApiVersionMajor, kJsApiVersionMinor, kJsApiVersionPatch,
                  kJsApiVersionBuild);
    reply.InsertCString("value", text);
    return kOk;
}

uint32_t BaseJSApi::ApiGetAppInfo(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
    int64_t install = 0;
    {
        SettingsLockGuard lock(GetSettingsLock());
        if (g_coreSettings.install_time == 0) g_coreSettings.install_time = CoreWallNow.load();
        install = g_coreSettings.install_time;
    }
    BencodedDict& value = reply.InsertDict("value");
    value.InsertBool("placeholders_enabled", false);
    value.InsertInt64("install", install);
    value.InsertInt("branding", kJsApiBranding);
    return kOk;
}

uint32_t BaseJSApi::ApiOsType(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
    JsApiInsertText(reply, "value", PlatformApi::GetPlatformName());
    return kOk;
}

uint32_t BaseJSApi::ApiLog(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    if (request.Get("value") == nullptr) return Fail(reply, kJsApiValueRequired);
    LogPrintMasked(LOG_JS, "JS: %s", JsApiText(request, "value").c_str());
    return kOk;
}

uint32_t BaseJSApi::ApiDebugMode(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
    reply.InsertBool("value", GetUiDebugFlag());
    return kOk;
}

uint32_t BaseJSApi::ApiSetDebugMode(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    if (request.Get("value") == nullptr) return Fail(reply, kJsApiValueRequired);
    SetUiDebugFlag(JsApiFlag(request.Get("value")));
    return kOk;
}

uint32_t BaseJSApi::ApiSleep(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source) {
    if (request.Get("time") == nullptr) return Fail(reply, "'time' parameter is required");
    uint64_t ms = 0;
    const BencEntity* time = request.Get("time");
    if (time->GetType() != BENC_STRING || ParseUInt64(time->GetString().c_str(), &ms) != kNumberParseOk)
        return Fail(reply, "'time' parameter value is invalid");
    // Web UI calls run on the core thread, which must never wait on a page.
    if (source == SyncApiActionSource::WebUI) return Fail(reply, "'sleep' is not available from the web UI");
    const uint32_t wait = static_cast<uint32_t>(ms) < kJsApiSleepCapMs ? static_cast<uint32_t>(ms) : kJsApiSleepCapMs;
    SleepMs(wait);
    return kOk;
}

uint32_t BaseJSApi::ApiGetWebUIContext(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
    JsApiInsertText(reply, "context", GetWebUiServerConfig().context);
    return kOk;
}

// ---- API mutex

uint32_t BaseJSApi::ApiGetStatuses(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
    std::lock_guard<std::recursive_mutex> hold(ApiMutex());
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    SyncManager* core = SyncManager::syncManager;
    const bool started = SyncManager::IsStarted();
    BencodedDict& value = reply.InsertDict("value");
    value.InsertBool("loading", !started);
    SystemResources* resources = core != nullptr ? core->GetSystemResources() : nullptr;
    value.InsertInt64("cpu", resources != nullptr ? resources->GetCpuLoad() : 0);
    if (!started) {
        const CoreStateFile::LoadProgress progress =
            core != nullptr ? core->GetStateFile().GetLoadProgress() : CoreStateFile::LoadProgress{};
        BencodedDict& out = value.InsertDict("progress");
        out.InsertInt64("total", static_cast<int64_t>(progress.transfersExpected));
        out.InsertInt64("loaded", static_cast<int64_t>(progress.transfersLoaded));
        out.InsertInt64("entries_total", static_cast<int64_t>(progress.entriesExpected));
        out.InsertInt64("entries_loaded", static_cast<int64_t>(progress.entriesLoaded));
        out.InsertInt64("entries_current", static_cast<int64_t>(progress.resetValue));
        out.InsertInt64("avg_speed", static_cast<int64_t>(progress.entriesPerSecond));
        return kOk;
    }
    // Read without the core lock: the totals of the last tick. With every
    // folder in sync what still moves is upkeep, not a transfer to show.
    const SyncManager::Totals totals = core->GetTotals();
    const bool moving = totals.transfersNotInSync != 0;
    BencodedDict& speed = value.InsertDict("speed");
    speed.InsertInt64("downspeed", moving ? totals.transfers.netDownRate : 0);
    speed.InsertInt64("upspeed", moving || totals.transfers.upRate != 0 ? totals.transfers.netUpRate : 0);
    SessionStatController* stats = core->GetSessionStats();
    value.InsertInt64("disk", stats != nullptr ? stats->GetMaxDiskLoad() : 0);
    value.InsertInt64("errors", core->GetCoreState().GetErrorCount());
    value.InsertInt64("warnings", core->GetCoreState().GetWarningCount());
    return kOk;
}

// ---- Core lock

uint32_t BaseJSApi::ApiPause(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    SyncManager* core = SyncManager::syncManager;
    BencodedDict& value = reply.InsertDict("value");
    BencodedList& sources = value.InsertList("sources");
    if (core != nullptr)
        for (SuspendState::Source source : core->GetPauseState().Sources()) sources.AppendInt(source);
    value.InsertBool("allowed", JsApiRootSetting<bool>(tsid::allow_pause_from_ui, false));
    return kOk;
}

uint32_t BaseJSApi::ApiSetPause(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    if (request.Get("value") == nullptr) return Fail(reply, kJsApiValueRequired);
    const bool pause = JsApiFlag(request.Get("value"));
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    SyncManager* core = SyncManager::syncManager;
    if (core == nullptr || !JsApiRootSetting<bool>(tsid::allow_pause_from_ui, false))
        return Fail(reply, "pausing is not allowed");
    if (pause) core->Pause(SuspendState::kUserPause, 0);
    else core->Resume(SuspendState::kUserPause);
    return kOk;
}

uint32_t BaseJSApi::ApiSettings(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    SyncManager* core = SyncManager::syncManager;
    const BandwidthScheduler* scheduler = BandwidthScheduler::Get();
    const BandwidthScheduler::Limits limits = scheduler != nullptr ? scheduler->GetCurrentLimits()
                                                                   : BandwidthScheduler::Limits{};
    BencodedDict& value = reply.InsertDict("value");
    JsApiInsertText(value, "devicename", core != nullptr ? core->GetDeviceName() : std::string());
    std::string listen;
    {
        SettingsLockGuard settings(GetSettingsLock());
        value.InsertInt64("listeningport", g_coreSettings.actual_bind_port);
        value.InsertBool("portmapping", g_coreSettings.upnp != 0);
        value.InsertInt64("dlrate", limits.down);
        value.InsertInt64("ulrate", limits.up);
        value.InsertBool("check_update", PlatformApi::IsUpdateCheckEnabled());
        value.InsertBool("silent_update", g_coreSettings.silent_auto_updates != 0);
        value.InsertBool("autostart", PlatformApi::IsAutoStartEnabled());
        value.InsertBool("show_notifications", g_coreSettings.notify_complete != 0);
        value.InsertBool("display_new_version", g_coreSettings.display_new_version != 0);
        value.InsertBool("show_copy_key", g_coreSettings.show_copy_key != 0);
        listen = ReadWebuiListen();
    }
    value.InsertBool("debug_logging", SyncManager::IsDebugLogging());
    // The configuration's own "listen", not the default the server falls back to.
    value.InsertBool("webui_config", core != nullptr && core->GetConfig() && !core->GetConfig()->listen.empty());
    value.InsertBool("folders_storage_path_config", IsSettingReadOnlyByName("folders_storage_path"));
    value.InsertBool("files_default_path_config", IsSettingReadOnlyByName("files_default_path"));
    value.InsertBool("listeningport_config", core != nullptr && core->GetConfig() && core->GetConfig()->listening_port > 0);
    const HostPort hostPort = ParseHostPort(listen);
    value.InsertBool("webui_localhost", hostPort.host == "127.0.0.1");
    value.InsertInt64("webui_port", hostPort.port);
    value.InsertInt64("history_max_events", JsApiRootSetting<int>(tsid::history_max_events, 0));
    return kOk;
}

uint32_t BaseJSApi::ApiHistory(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    HistoryQuery query;
    std::string error;
    if (!ReadHistoryQuery(request, &query, &error)) return Fail(reply, error.c_str());
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    SyncManager* core = SyncManager::syncManager;
    SyncLogController* history = core != nullptr ? core->GetEventHistory() : nullptr;
    if (history == nullptr) {
        reply.InsertList("value");
        return kOk;
    }
    reply.Set("value", WalkHistory(*history, query));
    return kOk;
}

uint32_t BaseJSApi::ApiLocalStorage(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    SettingsLockGuard settings(GetSettingsLock());
    reply.InsertCString("value", g_coreSettings.webui_local_storage != nullptr ? g_coreSettings.webui_local_storage : "");
    return kOk;
}

uint32_t BaseJSApi::ApiSetLocalStorage(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    const std::string& text = JsApiText(request, "value");
    if (text.empty()) return Fail(reply, kJsApiValueRequired);
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    if (!SetSettingFromText(FindSettingId("webui_local_storage"), text.c_str()))
        return Fail(reply, "local storage not saved");
    ApplySettingsChange(false, true);
    SaveSettingsFile();
    return kOk;
}

uint32_t BaseJSApi::ApiGetDriveInfo(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    const std::string path = LocalFS::NormalizePath(JsApiText(request, "path"));
    SyncManager* core = SyncManager::syncManager;
    SystemResources* resources = core != nullptr ? core->GetSystemResources() : nullptr;
    reply.InsertInt64("total", resources != nullptr ? static_cast<int64_t>(resources->GetTotalSpaceForPath(path)) : 0);
    reply.InsertInt64("free", resources != nullptr ? static_cast<int64_t>(resources->GetFreeSpaceForPath(path)) : 0);
    return kOk;
}

uint32_t BaseJSApi::ApiSetScheduler(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    const bool enabled = request.Get("enabled") == nullptr || JsApiFlag(request.Get("enabled"));
    CoreLockGuard lock;
    if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
    if (!JsApiRootSetting<bool>(tsid::mc_can_manage_bandwidth_limit, false))
        return Fail(reply, "Bandwidth management is forbidden");
    BandwidthScheduler* scheduler = BandwidthScheduler::Get();
    if (scheduler == nullptr) return kOk;
    if (request.Get("rules") != nullptr && enabled) {
        // Only a list replaces the rules; any other text keeps the schedule.
        const BencEntity rules = BencJson::FromJson(JsApiText(request, "rules"));
        bool changed = false;
        if (rules.GetType() == BENC_LIST)
            scheduler->SetRules(BandwidthScheduler::kUser, static_cast<const BencodedList&>(rules), &changed);
    } else {
        scheduler->DisableRules(BandwidthScheduler::kUser);
    }
    return kOk;
}

uint32_t BaseJSApi::ApiShutdown(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
    const bool force = request.Get("force") == nullptr || JsApiFlag(request.Get("force"));
    if (force) {
        CoreLockGuard lock;
        if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
        if (JsApiFeedbackManager* feedback = GetJsApiFeedbackManager()) feedback->CancelActiveFeedback();
    }
    // The core's third argument asks for a restart, which no shutdown here
    // wants; a forced one differs only in the cancelled report.
    SyncManager::PostShutdown(0, std::string(), false);
    return kOk;
}

uint32_t BaseJSApi::ApiShutdownCancelled(const BencodedDict&, BencodedDict&, SyncApiActionSource) {
    // With the desktop user interface, the relaunch asked for with the
    // cancelled shutdown is dropped; elsewhere this does nothing.
    DesktopUI::GetInstance()->OnShutdownCancelled();
    return kOk;
}
