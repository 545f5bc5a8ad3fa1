#include "jqv/PolicySettings.h"

#include <array>
#include <string>

#include "core/agent/ApplySettings.h"
#include "core/agent/FileSync.h"
#include "core/state/SettingsFile.h"
#include "core/base/SuspendState.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "jqv/ServerAddresses.h"
#include "logging/DebugOptions.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"
#include "util/process/ProcessState.h"

namespace {

constexpr uint32_t kSettingsStepLog = 0x20200000;
constexpr uint32_t kSettingsStepWarning = 0x40200000;
// Change flag of a setting whose change asks for a network refresh.
constexpr uint32_t kNetworkChangeFlag = 2;
// The console names the management client's own rights and the trust of
// its TLS connection; neither is the console's to change.
constexpr std::array<uint64_t, 4> kConsoleProtectedIds = {tsid::mc_can_manage_name, tsid::mc_restricted_access,
                                                          tsid::allow_server_trusted_cert_hostname, tsid::mc_ca_path};
// Global preferences the console may not set.
constexpr std::array<const char*, 1> kConsoleProtectedGlobals = {"allow_untrusted_https"};

bool IsZeroPort(const BencEntity& value) {
    return value.GetString() == "0" || value.GetInt64(-1) == 0;
}

bool IsInteger(const BencEntity& value) { return value.GetType() == BENC_INT || value.GetType() == BENC_BIGINT; }

}  // namespace

bool IsConsoleProtectedSetting(uint64_t id) {
    for (const uint64_t protectedId : kConsoleProtectedIds)
        if (protectedId == id) return true;
    return false;
}

uint32_t ApplyAdvancedSettings(const BencodedDict& settings, const AdvancedSettingsTarget& target) {
    BencodedDict rest = settings;
    uint32_t flags = 0;

    if (const BencEntity* port = rest.Get("bind_port"); port && g_coreSettings.bind_port == 0 && IsZeroPort(*port))
        rest.Erase("bind_port");
    // An empty prefix is ignored: the current one stays, neither set nor reset.
    bool keepFusePrefix = false;
    if (const BencEntity* prefix = rest.Get("fs_fuse_storage_prefix");
        prefix && (prefix->GetType() == BENC_STRING || prefix->GetType() == BENC_SPAN) &&
        prefix->GetStringView().empty()) {
        rest.Erase("fs_fuse_storage_prefix");
        keepFusePrefix = true;
        LogPrint(kSettingsStepWarning, "FS_FUSE_STORAGE_PREFIX shouldn't be empty, empty value will be ignored");
    }

    TransferSettings& layer = target.layer;
    for (uint64_t id = 0; id < TransferSettings::kNumSettings; ++id) {
        if (IsConsoleProtectedSetting(id) || (keepFusePrefix && id == tsid::fs_fuse_storage_prefix)) continue;
        const std::string& name = layer.GetName(id);
        if (name.empty()) continue;
        if (const BencEntity* value = rest.Get(name)) {
            if (!layer.SetFromBenc(id, *value, &flags))
                LogPrintMasked(kSettingsStepWarning, "JQV[%p]: Can't apply advanced setting '%S' - incompatible type",
                               target.client, name.c_str());
            rest.Erase(name.c_str());
        } else if (layer.HasOwnValue(id)) {
            LogPrintMasked(kSettingsStepLog, "JQV[%s][%Ld]: Reset advanced setting \"%S\" to default value",
                           target.stateName, target.policyId, name.c_str());
            layer.Reset(id, &flags);
        }
    }
    for (const uint64_t id : {tsid::allow_server_trusted_cert_hostname, tsid::mc_ca_path}) {
        const std::string& name = layer.GetName(id);
        if (rest.Erase(name.c_str()))
            LogPrintMasked(kSettingsStepWarning, "JQV[%p]: advanced setting '%S' is not taken from the console",
                           target.client, name.c_str());
    }
    for (const char* name : kConsoleProtectedGlobals) {
        if (rest.Erase(name))
            LogPrintMasked(kSettingsStepWarning, "JQV[%p]: advanced setting '%S' is not taken from the console",
                           target.client, name);
    }

    // The agent's folders storage path stays what it is.
    rest.Erase("folders_storage_path");
    const std::string storagePath = GetFoldersStoragePath();
    rest.InsertString("folders_storage_path", storagePath.data(), static_cast<int64_t>(storagePath.size()));

    if (target.addresses && target.addresses->ApplySettings(layer)) flags |= 2;

    bool changed = false;
    ApplySettingsDict(rest, &changed, false);
    if (const BencEntity* mask = rest.Get("logger_mask")) {
        if (DebugOptions* options = GetDebugOptions())
            options->SetLogMask(static_cast<uint32_t>(IsInteger(*mask) ? mask->GetInt64(0) : 0));
    }
    if (changed) SaveSettingsFile();

    if (target.core && target.core->GetPauseState().Has(SuspendState::kUserPause) &&
        !layer.Get<bool>(tsid::allow_pause_from_ui))
        target.core->Resume(SuspendState::kUserPause);

    return (changed || (flags & kNetworkChangeFlag) != 0) ? 4 : 2;
}

void ForgetAppliedWebUiPassword(BencodedDict& policy) {
    if (BencEntity* advanced = policy.Get("advanced_settings"); advanced && advanced->GetType() == BENC_DICT)
        static_cast<BencodedDict*>(advanced)->Erase("webui.password");
}

ReportIntervals ReadReportIntervals(const TransferSettings& layer) {
    ReportIntervals intervals;
    intervals.status = layer.Get<int>(tsid::agent_status_update_interval);
    intervals.resources = layer.Get<int>(tsid::agent_resources_update_interval);
    intervals.stats = layer.Get<int>(tsid::agent_stats_update_interval);
    return intervals;
}
