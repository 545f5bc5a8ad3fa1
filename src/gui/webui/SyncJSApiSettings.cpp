// The desktop settings commands: the general preferences, the advanced
// settings (global settings and folder defaults) and the user's bandwidth
// schedule.
//
// Threads: the caller's. "setsettings", "setadvancedsettings" and
// "getscheduler" hold the core lock for their whole run (the advanced
// settings' queue has no lock of its own and lives under it);
// "advancedsettings" takes none: the settings layers guard their values
// themselves. Both setters check every key before they change anything, so
// a refused request leaves every setting as it was.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/agent/ApplySettings.h"
#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/state/SettingsFile.h"
#include "core/state/config/AdvancedSettings.h"
#include "settings/GlobalSettings.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "gui/webui/SyncJSApi.h"
#include "gui/webui/SyncUIListener.h"
#include "gui/webui/WebuiListen.h"
#include "jqv/BandwidthScheduler.h"
#include "util/SyncPlatformApi.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"
#include "util/string/NumberParse.h"

namespace {

constexpr const char* kSjSetFailed = "Failed to set property";
// "listeningport": 0 lets the system choose; the ports below are reserved.
constexpr int64_t kSjLowestListenPort = 1025;
constexpr int64_t kSjHighestPort = 65535;
// "webui_port": the last port is left out.
constexpr uint64_t kSjHighestWebuiPort = 65534;

// The global switches "setsettings" sets by key.
struct SjSwitchKey {
    const char* key;
    const char* setting;
};
// SjPlanSettings walks this table, so a further switch needs just a row here. The left name is the
// request key and the right one the stored setting: "portmapping" writes "upnp".
constexpr SjSwitchKey kSjSwitchKeys[] = {
    {"portmapping", "upnp"},
    {"silent_update", "silent_auto_updates"},
    {"display_new_version", "display_new_version"},
    {"show_copy_key", "show_copy_key"},
};

// Everything one "setsettings" changes, each value checked.
struct SjSettingsPlan {
    // An empty member means that the request did not name the key or, for the two ports, gave an
    // unusable value; SjApplySettings then leaves that setting alone.
    std::optional<std::string> deviceName;
    std::optional<int64_t> listenPort;
    std::optional<int32_t> downLimit;
    std::optional<int32_t> upLimit;
    // Setting id and wanted state, one pair for each key of kSjSwitchKeys that the request names.
    std::vector<std::pair<uint32_t, bool>> switches;
    std::optional<bool> checkUpdate;
    std::optional<bool> autostart;
    std::optional<bool> notifications;
    std::optional<bool> debugLogging;
    std::optional<bool> webuiLocalhost;
    std::optional<int> webuiPort;
};

// Keeps three cases apart: no value when the key is absent, otherwise true or false. Reading an
// absent key as false would switch off settings the request never mentioned.
std::optional<bool> SjSettingsFlag(const BencodedDict& request, const char* key) {
    const BencEntity* value = request.Get(key);
    if (value == nullptr) return std::nullopt;
    return JsApiFlag(value);
}

// The refusal text, or null with the plan filled.
const char* SjPlanSettings(const BencodedDict& request, SjSettingsPlan& plan) {
    if (request.Get("devicename") != nullptr) plan.deviceName = request.GetStringCopy("devicename");
    if (request.Get("listeningport") != nullptr) {
        // "0" and "6881" are planned; "80", "70000" and "abc" leave the plan without a port, and
        // the rest of the request still goes through.
        int64_t port = 0;
        // Other values are ignored, as the page sends what the user typed.
        if (ParseInt64(request.GetStringCopy("listeningport").c_str(), &port) == kNumberParseOk &&
            (port == 0 || (port >= kSjLowestListenPort && port <= kSjHighestPort)))
            plan.listenPort = port;
    }
    // Shared by both rates, since each branch fills it before use. Unlike a bad port, a bad rate
    // refuses the whole request; that is harmless at this point because only the plan has been
    // filled.
    int32_t rate = 0;
    if (request.Get("dlrate") != nullptr) {
        if (!JsApiRate(request.GetStringCopy("dlrate"), &rate)) return "'dlrate' value is invalid";
        plan.downLimit = rate;
    }
    if (request.Get("ulrate") != nullptr) {
        if (!JsApiRate(request.GetStringCopy("ulrate"), &rate)) return "'ulrate' value is invalid";
        plan.upLimit = rate;
    }
    for (const SjSwitchKey& entry : kSjSwitchKeys) {
        if (const std::optional<bool> on = SjSettingsFlag(request, entry.key))
            plan.switches.emplace_back(FindSettingId(entry.setting), *on);
    }
    plan.checkUpdate = SjSettingsFlag(request, "check_update");
    plan.autostart = SjSettingsFlag(request, "autostart");
    plan.notifications = SjSettingsFlag(request, "show_notifications");
    plan.debugLogging = SjSettingsFlag(request, "debug_logging");
    plan.webuiLocalhost = SjSettingsFlag(request, "webui_localhost");
    if (request.Get("webui_port") != nullptr) {
        // Parsed as unsigned and limited to 1 through 65534, so "0" and "65535" are passed over
        // without refusing the request.
        uint64_t port = 0;
        if (ParseUInt64(request.GetStringCopy("webui_port").c_str(), &port) == kNumberParseOk && port >= 1 &&
            port <= kSjHighestWebuiPort)
            plan.webuiPort = static_cast<int>(port);
    }
    return nullptr;
}

// Core lock held.
void SjApplySettings(const SjSettingsPlan& plan) {
    // Without a core the device name is skipped and the other settings are still applied.
    SyncManager* core = SyncManager::syncManager;
    if (plan.deviceName && core != nullptr) core->SetDeviceName(*plan.deviceName);
    {
        // One lock covers the writes to the settings table. It is released before the scheduler,
        // platform and listener calls below, which therefore do not run under this guard.
        SettingsLockGuard lock(GetSettingsLock());
        if (plan.listenPort) SetSettingFromText(FindSettingId("bind_port"), std::to_string(*plan.listenPort).c_str());
        for (const auto& [id, on] : plan.switches) SetSettingFromText(id, on ? "1" : "0");
        if (plan.notifications) SetSettingFromText(FindSettingId("notify_complete"), *plan.notifications ? "1" : "0");
    }
    if (BandwidthScheduler* scheduler = BandwidthScheduler::Get()) {
        // The limits go to the user schedule, the same one whose rules "getscheduler" lists.
        if (plan.downLimit) scheduler->SetGlobalDownloadLimit(*plan.downLimit, BandwidthScheduler::kUser);
        if (plan.upLimit) scheduler->SetGlobalUploadLimit(*plan.upLimit, BandwidthScheduler::kUser);
    }
    if (plan.checkUpdate) PlatformApi::SetUpdateCheckEnabled(*plan.checkUpdate);
    if (plan.autostart) PlatformApi::SetAutoStart(*plan.autostart);
    // The flag was stored as "notify_complete" above; this call passes the same value to the
    // listener controller.
    if (plan.notifications) SyncUIListenerController::GetInstance()->SetNotificationsEnabled(*plan.notifications);
    if (plan.debugLogging) SyncManager::SetDebugLogging(*plan.debugLogging);
    if (plan.webuiLocalhost) SetWebuiListenHost(*plan.webuiLocalhost ? "127.0.0.1" : "0.0.0.0");
    if (plan.webuiPort) SetWebuiListenPort(*plan.webuiPort);
    // Comes after the individual writes so that it acts on the complete set. The first argument is
    // the one through which SjApplyAdvanced asks for a network reload; this command never asks for
    // one.
    ApplySettingsChange(false, true);
    SaveSettingsFile();
}

// ---- Advanced settings

const char* SjGlobalTypeName(SettingType type) {
    // The page sees fewer kinds than the table has: the three integer types all read "number" and
    // both text types "string".
    switch (type) {
        case kSettingInt32:
        case kSettingByte:
        case kSettingInt64: return "number";
        case kSettingText:
        case kSettingExactText: return "string";
        case kSettingBool: return "boolean";
        default: return "unknown";
    }
}

// Adds one dictionary for each listed global setting, with the same four keys that
// SjListFolderDefaults uses, so both can share one list.
void SjListGlobalSettings(BencodedList& list) {
    for (const uint32_t id : AdvancedSettings::GetInstance().ListedIds()) {
        const SettingsTableEntry* entry = GetSettingEntry(id);
        if (entry == nullptr || entry->name == nullptr) continue;
        BencodedDict& item = list.AppendDict();
        item.InsertCString("name", entry->name);
        item.InsertCString("type", SjGlobalTypeName(entry->Type()));
        // Taken anew for each item and released at the end of its turn. Value and default are read
        // under one lock, but another thread may change settings between two items, so the list is
        // not a single snapshot.
        SettingsLockGuard lock(GetSettingsLock());
        // Switches go out as real booleans; any other type goes out as text, so a number 5 is sent
        // as "5".
        if (entry->Type() == kSettingBool) {
            item.InsertBool("value", GetBoolSetting(id) == 1);
            item.InsertBool("default_value", FormatSettingDefault(id) == "true");
        } else {
            JsApiInsertText(item, "value", FormatSettingValue(id));
            JsApiInsertText(item, "default_value", FormatSettingDefault(id));
        }
    }
}

// Writes a folder setting's value under its key, and its type first when asked.
class PerTypeStore final : public TransferSettings::IVisitor {
public:
    // Keeps a reference and a bare pointer without copying, so the dictionary and the key text
    // must outlive the visitor. The uses below pass string literals as keys.
    PerTypeStore(BencodedDict& target, const char* key, bool writeType)
        : target_(target), key_(key), writeType_(writeType) {}

    void VisitString(uint64_t, const std::string& v) override {
        Type("string");
        JsApiInsertText(target_, key_, v);
    }
    void VisitBool(uint64_t, bool v) override {
        Type("boolean");
        target_.InsertBool(key_, v);
    }
    void VisitInt(uint64_t, int v) override {
        Type("number");
        JsApiInsertText(target_, key_, std::to_string(v));
    }
    // Sent as text like the other numbers. A page that read it as a JavaScript number would lose
    // exact digits above 2^53.
    void VisitUInt64(uint64_t, uint64_t v) override {
        Type("number");
        JsApiInsertText(target_, key_, std::to_string(v));
    }
    // No advanced folder setting holds a double.
    void VisitDouble(uint64_t, double) override {}
    void VisitStringList(uint64_t, const TransferSettings::StringList& v) override {
        Type("stringList");
        BencodedList& list = target_.InsertList(key_);
        for (const std::string& text : v) list.AppendString(text.data(), text.size());
    }
    // The count is sent as an integer, not as text, and the type name tells the page its unit.
    void VisitDuration(uint64_t, TransferSettings::Duration v) override {
        Type("milliseconds");
        target_.InsertInt64(key_, static_cast<int64_t>(v.count()));
    }

private:
    // SjListFolderDefaults runs two visitors over one item, and only the one for the current value
    // writes the type, so the dictionary gets "type" once.
    void Type(const char* name) {
        if (writeType_) target_.InsertCString("type", name);
    }

    BencodedDict& target_;
    const char* key_;
    bool writeType_;
};

void SjListFolderDefaults(BencodedList& list) {
    SyncManager* core = SyncManager::syncManager;
    const TransferSettings* current = core != nullptr ? core->GetCoreSettings() : nullptr;
    // Without a core or its folder defaults nothing is added, and "advancedsettings" answers with
    // the global settings alone.
    if (current == nullptr) return;
    // The registered defaults alone, whatever the folder defaults hold now.
    const auto fresh = std::make_shared<TransferSettings>(nullptr);
    // The new layer has a null parent, so GetEffective on it can find nothing but what is
    // registered here. That makes it the source of both "default_value" and the advanced flag.
    RegisterTransferSettings(*fresh);
    for (uint64_t id = 0; id < TransferSettings::kNumSettings; ++id) {
        const TransferSettings::BaseVal* registered = fresh->GetEffective(id);
        if (registered == nullptr || (registered->flags & kTsFlagAdvanced) == 0) continue;
        // The current value comes from the live layer, and the name and default from the fresh
        // one. An id with no effective value in the live layer is left out before an item is
        // appended, so no half-filled entry appears.
        const TransferSettings::BaseVal* value = current->GetEffective(id);
        if (value == nullptr) continue;
        BencodedDict& item = list.AppendDict();
        JsApiInsertText(item, "name", registered->name);
        PerTypeStore valueStore(item, "value", true);
        value->Accept(valueStore, id);
        PerTypeStore defaultStore(item, "default_value", false);
        registered->Accept(defaultStore, id);
    }
}

// The one global setting and the folder defaults "setadvancedsettings"
// changes, each value checked.
struct SjAdvancedPlan {
    // kInvalidSettingId means that no global setting was named; SjApplyAdvanced and the
    // empty-request test both rely on it.
    uint32_t globalId = kInvalidSettingId;
    std::string globalText;
    // Ids with the text as given. The converted trial value is thrown away, and SetFromString
    // converts the text again when the plan is applied.
    std::vector<std::pair<uint64_t, std::string>> folderDefaults;
    // Raised as soon as one planned folder default carries the network flag, and never lowered
    // again.
    bool networkReload = false;
};

// The first settable global setting the request names, in list order: a
// switch takes "true"/"1" and "false"/"0", others a text the record accepts.
// False for a value it would refuse; true with nothing planned when none is
// named.
bool SjPlanAdvancedGlobal(const BencodedDict& request, SjAdvancedPlan& plan) {
    for (const uint32_t id : AdvancedSettings::GetInstance().SettableIds()) {
        const SettingsTableEntry* entry = GetSettingEntry(id);
        if (entry == nullptr || entry->name == nullptr || request.Get(entry->name) == nullptr) continue;
        const std::string text = request.GetStringCopy(entry->name);
        // The id is set before the value is checked, so after a false return the plan may name a
        // setting without an acceptable text and must be discarded.
        plan.globalId = id;
        // Switch texts are reduced to "1" or "0", so SjApplyAdvanced has one spelling to compare.
        // A text such as "yes" refuses the whole request.
        if (entry->Type() == kSettingBool) {
            if (text == "true" || text == "1") plan.globalText = "1";
            else if (text == "false" || text == "0") plan.globalText = "0";
            else return false;
            return true;
        }
        SettingsLockGuard lock(GetSettingsLock());
        plan.globalText = text;
        return IsSettingTextAcceptable(id, text.c_str());
    }
    return true;
}

// Every folder default the request names, advanced or not; false when a
// value does not convert to its setting's type or the value is fixed.
bool SjPlanFolderDefaults(const BencodedDict& request, const TransferSettings& layer, SjAdvancedPlan& plan) {
    for (uint64_t id = 0; id < TransferSettings::kNumSettings; ++id) {
        const std::string& name = layer.GetName(id);
        if (name.empty() || request.Get(name.c_str()) == nullptr) continue;
        const std::string text = request.GetStringCopy(name.c_str());
        const TransferSettings::BaseVal* current = layer.GetEffective(id);
        if (current == nullptr) return false;
        // The conversion is tried on a clone, so a text that does not fit the type is found
        // without touching the live layer.
        std::unique_ptr<TransferSettings::BaseVal> wanted = current->Clone();
        BencEntity given;
        given.SetString(text.data(), static_cast<int64_t>(text.size()));
        if (!wanted->AssignFromBenc(given, nullptr)) return false;
        // A read-only setting may be sent back unchanged, as a page that posts what it was shown
        // would do. With a fixed value of 10, "10" passes and "20" is logged and refused.
        if (current->ro && !wanted->Equals(*current)) {
            TransferSettings::LogRefusedAsReadOnly(current->name.c_str());
            return false;
        }
        plan.folderDefaults.emplace_back(id, text);
        if ((current->flags & kTsFlagNetwork) != 0) plan.networkReload = true;
    }
    return true;
}

// Core lock held; the plan passed its checks.
void SjApplyAdvanced(const SjAdvancedPlan& plan, TransferSettings* layer) {
    AdvancedSettings& advanced = AdvancedSettings::GetInstance();
    if (plan.globalId != kInvalidSettingId) {
        // Not tested for null, because SjPlanAdvancedGlobal sets the id only after it has found an
        // entry with a name.
        const SettingsTableEntry* entry = GetSettingEntry(plan.globalId);
        if (entry->Type() == kSettingBool) advanced.QueueBool(entry->name, plan.globalText == "1");
        else advanced.QueueString(entry->name, plan.globalText);
    }
    // The layer is null when there is no core. The caller then skips SjPlanFolderDefaults, so this
    // list is empty and the pointer is never used.
    for (const auto& [id, text] : plan.folderDefaults) {
        // A failure here is logged, not returned: earlier entries may already have been changed,
        // so the request can no longer be refused as a whole.
        if (!layer->SetFromString(id, text))
            LogPrint(LOG_API, "API: failed to set %s", layer->GetName(id).c_str());
    }
    {
        // Queueing above relies on the core lock held by the caller; applying the queue writes
        // settings and takes the settings lock as well.
        SettingsLockGuard lock(GetSettingsLock());
        advanced.Apply();
    }
    SaveSettingsFile();
    // Called after the lock is released and the file is saved, with a network reload requested if
    // a planned folder default carries that flag.
    ApplySettingsChange(plan.networkReload, true);
}

}  // namespace

void SyncJSApi::RegisterSettingsCommands() {
    RegisterCommand("setsettings", [this](const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
        CoreLockGuard lock;
        if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
        SjSettingsPlan plan;
        // The plan is complete before the first change is made. A refusal such as a bad "ulrate"
        // therefore also drops the valid values of the same request.
        if (const char* refusal = SjPlanSettings(request, plan)) return Fail(reply, refusal);
        SjApplySettings(plan);
        return kOk;
    });

    RegisterCommand("advancedsettings", [](const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
        BencodedList& value = reply.InsertList("value");
        // Global settings come first and folder defaults after them, in one list; the items
        // themselves do not say which group they belong to.
        SjListGlobalSettings(value);
        SjListFolderDefaults(value);
        return kOk;
    });

    RegisterCommand("setadvancedsettings",
                    [this](const BencodedDict& request, BencodedDict& reply, SyncApiActionSource) {
                        // Held from the planning through the applying, so the checks made on the
                        // layer still hold when its values are written.
                        CoreLockGuard lock;
                        if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
                        SyncManager* core = SyncManager::syncManager;
                        TransferSettings* layer = core != nullptr ? core->GetCoreSettings() : nullptr;
                        SjAdvancedPlan plan;
                        // Without a layer the folder default names are not looked at. A request
                        // that names only those then plans nothing and is refused by the next
                        // test.
                        if (!SjPlanAdvancedGlobal(request, plan) ||
                            (layer != nullptr && !SjPlanFolderDefaults(request, *layer, plan)))
                            return Fail(reply, kSjSetFailed);
                        // A request that names no setting set nothing.
                        if (plan.globalId == kInvalidSettingId && plan.folderDefaults.empty())
                            return Fail(reply, kSjSetFailed);
                        SjApplyAdvanced(plan, layer);
                        return kOk;
                    });

    // Reports the user schedule. With no scheduler the answer keeps its shape, "enabled" false and
    // an empty "rules" list, so the page finds both keys either way.
    RegisterCommand("getscheduler", [this](const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
        CoreLockGuard lock;
        if (uint32_t refused = RefuseWhileShuttingDown(reply)) return refused;
        const BandwidthScheduler* scheduler = BandwidthScheduler::Get();
        BencodedDict& value = reply.InsertDict("value");
        value.InsertBool("enabled", scheduler != nullptr && scheduler->IsEnabled(BandwidthScheduler::kUser));
        // Inserted before the scheduler is tested; GetRules then fills this list in place.
        BencodedList& rules = value.InsertList("rules");
        if (scheduler != nullptr) scheduler->GetRules(rules, BandwidthScheduler::kUser);
        return kOk;
    });
}
