#include "core/agent/ApplySettings.h"

#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "core/discovery/NetworkState.h"
#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "core/state/SettingsFile.h"
#include "logging/Log.h"
#include "net/BindState.h"
#include "net/NetGlobals.h"
#include "net/util/InterfaceBindings.h"
#include "util/bencode/bencoding.h"

namespace {

constexpr uint32_t kMaxPort = 65535;

ApplySettingsHooks g_hooks;

uint32_t SettingId(const char* name) { return FindSettingId(name); }

bool BoolSetting(const char* name) { return FormatSettingValue(SettingId(name)) == "true"; }

uint16_t PortValue(int32_t value) {
    return value >= 0 && static_cast<uint32_t>(value) <= kMaxPort ? static_cast<uint16_t>(value) : 0;
}

std::string BindInterfaceText() {
    const char* text = g_coreSettings.bind_interface;
    return text ? std::string(text) : std::string();
}

// What bind_interface asks for now, whatever the published bindings hold.
SockAddr WantedListenAddress(const std::string& bindInterface) {
    return InterfaceBindings(bindInterface, std::string_view()).GetListenAddress();
}

void NotifySettingValueChanged(const std::string& name, const std::string& oldValue, const std::string& newValue) {
    if (g_hooks.settingValueChanged) g_hooks.settingValueChanged(name, oldValue, newValue);
}

// The text a dictionary value stands for; false for a list, dictionary or
// other value without one.
bool ValueText(const BencEntity& value, std::string* text) {
    const BencEntity* v = &value;
    if (const BencEntity* target = v->GetRef()) v = target;
    switch (v->GetType()) {
        case BENC_INT:
        case BENC_BIGINT:
            *text = std::to_string(v->GetInt64(0));
            return true;
        case BENC_BOOL:
            *text = v->GetBool(false) ? "true" : "false";
            return true;
        case BENC_STRING:
        case BENC_BYTES:
        case BENC_SPAN:
            *text = std::string(v->GetStringView());
            return true;
        default:
            return false;
    }
}

}  // namespace

void SetApplySettingsHooks(ApplySettingsHooks hooks) { g_hooks = std::move(hooks); }

void ReapplyNetworkSettings() {
    SettingsLockGuard lock(GetSettingsLock());
    ReapplyNetworkSettingsLocked();
}

void ReapplyNetworkSettingsLocked() {
    // Recursive: a no-op hold when the caller has it, and a guard when not.
    SettingsLockGuard lock(GetSettingsLock());
    const std::string bindInterface = BindInterfaceText();
    // The published bindings (network start); before those, bind_interface as it is.
    std::shared_ptr<const InterfaceBindings> bindings = InterfaceBindings::Current();
    if (!bindings) bindings = std::make_shared<const InterfaceBindings>(bindInterface, std::string_view());
    const SockAddr listenAddress = bindings->GetListenAddress();

    Net::BindStateValues values;
    const int32_t lowPort = g_coreSettings.net_outgoing_port;
    const int32_t highPort = g_coreSettings.net_outgoing_max_port;
    values.outgoingAddress = listenAddress;
    values.outgoingAddress.port = PortValue(lowPort);
    values.outgoingMaxPort = highPort >= lowPort ? PortValue(highPort) : 0;
    values.bindAddress = listenAddress;
    values.interfaces = bindings->GetInterfaces();
    std::memset(values.disabledFamilies, 1, sizeof(values.disabledFamilies));
    const bool networkPresent = NetworkState::Instance()->GetConnectionType() != NetworkState::NO_NETWORK;
    for (const uint8_t family : {SockAddr::kFamilyIPv4, SockAddr::kFamilyIPv6})
        values.disabledFamilies[family] = Net::IsProtocolDisabled(values, family, networkPresent) ? 1 : 0;
    Net::GetBindState().Store(values);

    if (g_hooks.setPortMapping)
        g_hooks.setPortMapping(BoolSetting("upnp"), BoolSetting("net.upnp_tcp_only"), kPortMappingStateWord);

    Net::GetGlobals().SetPrecise(g_hooks.readPreciseRateLimit ? g_hooks.readPreciseRateLimit() : false);
}

void ApplySettingsChange(bool forceNetworkChange, bool notify) {
    {
        SettingsLockGuard lock(GetSettingsLock());
        ReapplyNetworkSettingsLocked();
        SockAddr wanted = WantedListenAddress(BindInterfaceText());
        wanted.port = PortValue(g_coreSettings.bind_port);
        SockAddr current;
        const bool differs =
            g_hooks.getSessionListenAddress && g_hooks.getSessionListenAddress(&current) && !(current == wanted);
        if (forceNetworkChange || differs) {
            NetworkState* state = NetworkState::Instance();
            state->PostNetworkTypeChange(state->GetConnectionType());
        }
    }
    if (notify && g_hooks.postAgentMessage) g_hooks.postAgentMessage(kAgentMessageSettingsChanged);
}

bool ApplySettingsDict(const BencodedDict& dict, bool* changed, bool force, bool* restartRequired) {
    if (changed) *changed = false;
    if (restartRequired) *restartRequired = false;
    bool result = true;
    std::set<uint32_t> seen;

    // The settings lock is held only around each read and write: listeners
    // may take the core lock, which network start holds while it takes ours.
    for (const auto& [key, value] : dict.GetDictMap()) {
        const uint32_t id = FindSettingId(key.c_str());
        if (id == kInvalidSettingId) {
            LogPrint(LOG_GENERAL, "Settings: invalid option key name: \"%S\"", key.c_str());
            result = false;
            continue;
        }
        seen.insert(id);
        const SettingsTableEntry* entry = GetSettingEntry(id);
        std::string text;
        if (!ValueText(value, &text)) {
            LogPrint(LOG_GENERAL, "Settings: can't apply \"%S\"=\"%s\"", entry->name, "");
            result = false;
            continue;
        }
        std::string oldValue;
        std::string newValue;
        bool applied = false;
        {
            SettingsLockGuard lock(GetSettingsLock());
            oldValue = FormatSettingValue(id);
            newValue = NormalizeSettingText(id, text.c_str());
            if (oldValue == newValue) continue;
            if (entry->read_only && !force) {
                LogPrint(LOG_GENERAL, "Settings: \"%S\" is RO, has not been changed from \"%s\" to \"%s\"",
                         entry->name, MaskSettingTextForLog(id, oldValue).c_str(),
                         MaskSettingTextForLog(id, newValue).c_str());
                continue;
            }
            applied = SetSettingFromText(id, newValue.c_str());
        }
        const std::string shownNew = MaskSettingTextForLog(id, newValue);
        if (!applied) {
            LogPrint(LOG_GENERAL, "Settings: can't apply \"%S\"=\"%s\"", entry->name, shownNew.c_str());
            result = false;
            continue;
        }
        if (changed) *changed = true;
        if (restartRequired && (entry->flags & kSettingRestart)) *restartRequired = true;
        const std::string shownOld = MaskSettingTextForLog(id, oldValue);
        NotifySettingValueChanged(entry->name, shownOld, shownNew);
        LogPrint(LOG_GENERAL, "Settings: changed \"%S\" from \"%s\" to \"%s\"", entry->name, shownOld.c_str(),
                 shownNew.c_str());
    }

    // What the console manages but did not name goes back to its default.
    std::vector<uint32_t> advanced;
    std::vector<uint32_t> managed;
    CollectSettingIds(advanced, kSettingAdvanced);
    CollectSettingIds(managed, kSettingManaged);
    advanced.insert(advanced.end(), managed.begin(), managed.end());
    for (const uint32_t id : advanced) {
        const SettingsTableEntry* entry = GetSettingEntry(id);
        if (!entry || entry->read_only || seen.count(id)) continue;
        std::string current;
        std::string defaultValue;
        bool applied = false;
        {
            SettingsLockGuard lock(GetSettingsLock());
            current = FormatSettingValue(id);
            defaultValue = FormatSettingDefault(id);
            if (current == defaultValue) continue;
            LogPrint(LOG_GENERAL, "Settings: resetting \"%S\" to default value \"%s\"", entry->name,
                     MaskSettingTextForLog(id, defaultValue).c_str());
            applied = SetSettingFromText(id, defaultValue.c_str());
        }
        if (!applied) {
            LogPrint(LOG_GENERAL, "Settings: cannot apply default value for \"%S\"", entry->name);
            result = false;
            continue;
        }
        if (restartRequired && (entry->flags & kSettingRestart)) *restartRequired = true;
        NotifySettingValueChanged(entry->name, MaskSettingTextForLog(id, current),
                                  MaskSettingTextForLog(id, defaultValue));
    }
    return result;
}
