#include "core/state/config/SyncConfig.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/state/config/AdvancedSettings.h"
#include "core/state/config/ConfigFile.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "core/state/SettingsFile.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/SyncSecret.h"
#include "logging/Log.h"
#include "util/bencode/BencRender.h"
#include "util/path/FolderPathMacros.h"
#include "util/path/Paths.h"
#include "util/SyncPlatformApi.h"
#include "util/posix/PosixFiles.h"

namespace {

constexpr int32_t kProxyDefaultPort = 3328;
constexpr char kDefaultWebUiListen[] = "127.0.0.1:8888";

// Read by the user-interface threads once the core runs.
std::atomic<bool> g_uiSwitch{false};
std::atomic<bool> g_desktopRoad{false};

SyncConfig::FolderConfigInstaller& FolderConfigHook() {
    static SyncConfig::FolderConfigInstaller hook;
    return hook;
}

// The management addresses that the command line may give; they go into the
// management client's stored context rather than the settings.
constexpr const char* kContextKeys[] = {
    "mc_address_direct_verified",
    "management_server_address_direct",
    "management_server_address_proxy",
    "management_server_address",
};

bool IsSecretName(const std::string& name) {
    if (IsSensitiveKey(name)) return true;
    const uint32_t id = FindSettingId(name.c_str());
    return id != kInvalidSettingId && IsSecretSetting(id);
}

std::string ValueForLog(const std::string& name, const BencEntity& value) {
    return IsSecretName(name) ? std::string("\"***\"") : BencToJson(value);
}

}  // namespace

bool IsUiSwitchOn() { return g_uiSwitch; }
void SetUiSwitch(bool on) { g_uiSwitch = on; }
void SetDesktopRoadTaken(bool taken) { g_desktopRoad = taken; }

SyncConfig::SyncConfig() : management(std::make_shared<JQV>()), use_gui(g_desktopRoad) {
    registry_layer = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*registry_layer);
    config_layer = TransferSettings::CreateChild(*registry_layer);
}

SyncConfig::~SyncConfig() = default;

void SyncConfig::SetFolderConfigInstaller(FolderConfigInstaller installer) { FolderConfigHook() = std::move(installer); }

bool SyncConfig::LoadDefaultConfigFile() {
    const std::string path = DefaultStoragePath(true) + "/sync.conf";
    if (!PosixFs::Exists(path.c_str())) return true;
    config_path = path;
    config_layer = TransferSettings::CreateChild(*registry_layer);
    AdvancedSettings::GetInstance().ClearQueue();
    if (ReadConfigFile(path)) {
        config_loaded = true;
        return true;
    }
    config_path.clear();
    return false;
}

bool SyncConfig::LoadExecutableFolderConfigFile() {
    const std::string folder = PlatformApi::GetExecutableFolder();
    if (folder.empty()) return true;
    const std::string path = folder + "/sync.conf";
    if (!PosixFs::Exists(path.c_str())) return true;
    if (!ReadConfigFile(path)) return false;
    config_path = path;
    return true;
}

bool SyncConfig::IsUiAllowed() const {
    if (use_gui) return true;
    return !(!management->host.empty() && !IsFeatureEnabled(0x40));
}

bool SyncConfig::IsWebUiEnabled() const {
    if (!listen_set) return false;
    return shared_folders.empty() || IsFeatureEnabled(0x80);
}

void SyncConfig::LogDisabledCertCheck() const {
    if (management->disable_cert_check)
        LogPrintAlways("Warning: certificate check of the management server \"%s\" is disabled by configuration",
                       management->host.c_str());
}

void SyncConfig::ApplyWebUiCredentials(bool firstStart) {
    if (firstStart && g_webUiSettings.webui_hashword.data) {
        WipeBytes(g_webUiSettings.webui_hashword.data, g_webUiSettings.webui_hashword.length);
        std::free(g_webUiSettings.webui_hashword.data);
        g_webUiSettings.webui_hashword = SettingBytes{nullptr, 0};
    }
    // After that clear: a password the command line gives is the one in force.
    ApplyPolicyParamsToGlobals();
    // Credentials count as set only when a password exists or an empty one
    // was explicitly allowed; otherwise the web UI asks for them first.
    const bool hasPassword = g_webUiSettings.webui_hashword.length != 0 ||
                             (g_webUiSettings.webui_password && g_webUiSettings.webui_password[0] != '\0');
    const bool allowEmpty = allow_empty_password == 1;
    g_coreSettings.is_webui_credentials_set = (hasPassword || allowEmpty) ? 1 : 0;
    if (!hasPassword && !allowEmpty)
        LogPrint(LOG_GENERAL, "Config: web UI credentials must be set before the first login");
}

bool SyncConfig::ApplyToGlobals(bool firstStart) {
    SettingsLockGuard lock(GetSettingsLock());
    auto given = [firstStart](int32_t v) { return v != -1 || firstStart; };
    auto clamp = [](int32_t v) { return v < 0 ? 0 : v; };

    AdvancedSettings::GetInstance().Apply();

    if (given(upload_limit)) g_coreSettings.max_ul_rate = clamp(upload_limit);
    if (given(download_limit)) g_coreSettings.max_dl_rate = clamp(download_limit);

    if (listening_port != -1) {
        g_coreSettings.bind_port = clamp(listening_port);
        SetSettingReadOnlyByName("bind_port", true);
    } else if (firstStart) {
        g_coreSettings.bind_port = config_layer->Get<bool>(tsid::proxy_server_enabled) ? kProxyDefaultPort : 0;
    }

    if (given(use_upnp)) g_coreSettings.upnp = clamp(use_upnp) != 0 ? 1 : 0;
    if (given(display_new_version)) g_coreSettings.display_new_version = clamp(display_new_version) != 0 ? 1 : 0;

    if (agree_to_EULA == "yes") {
        g_coreSettings.is_firstrun_window_shown = 1;
        g_coreSettings.agreed_userterms_version = 1;
    }

    if (!folders_storage_path.empty()) {
        SetFoldersStoragePath(folders_storage_path.c_str());
        SetSettingReadOnlyByName("folders_storage_path", true);
    }
    if (!files_default_path.empty()) {
        SetFilesDefaultPath(files_default_path.c_str());
        SetSettingReadOnlyByName("files_default_path", true);
    }

    SetUiSwitch(IsUiAllowed());
    g_coreSettings.tray_show = show_tray ? 1 : 0;
    g_coreSettings.net_enable_api = api_enabled ? 1 : 0;
    SetSettingReadOnlyByName("net.enable_api", api_enabled);

    g_webUiSettings.webui_enable = IsWebUiEnabled() ? 1 : 0;
    WebUiServerConfig& web = GetWebUiServerConfig();
    web.autostart = autostart;
    if (!listen.empty()) {
        SetWebuiListenAddress(listen);
    } else if (GetWebuiListenAddress().empty()) {
        SetWebuiListenAddress(kDefaultWebUiListen);
    }
    web.listen = GetWebuiListenAddress();
    web.certificate = ssl_certificate;
    web.privateKey = ssl_private_key;
    web.forceHttps = force_https;
    web.allowEmptyPassword = allow_empty_password == 1;
    if (!webui_context.empty()) web.context = webui_context;

    ApplyWebUiCredentials(firstStart);

    g_coreSettings.send_statistics = 0;
    g_coreSettings.check_update = 0;

    if (IsUiSwitchOn() && !g_coreSettings.is_firstrun_window_shown) {
        g_coreSettings.is_firstrun_window_shown = 1;
        g_coreSettings.agreed_userterms_version = 1;
    }

    if (!trackers.empty() || !relays.empty() || !mobile_push_proxies.empty()) {
        if (FolderConfigHook()) FolderConfigHook()(trackers, relays, mobile_push_proxies);
    }

    LogDisabledCertCheck();

    if (!config_path.empty())
        LogPrintMasked(LOG_INFO | LOG_GENERAL, "Configuration from file \"%s\" has been applied", config_path.c_str());

    SaveSettingsFile();
    return true;
}

void SyncConfig::ApplyToCore(bool firstStart, SyncConfigCore& core) {
    core_ = &core;
    if (!directory_root.empty() || firstStart) {
        std::string root = ExpandPathMacros(directory_root);
        if (!root.empty()) {
            root = GetCanonicalPath(root, false);
            std::string tree = root;
            if (tree.back() != '/') tree += '/';
            CreateDirectories(tree.c_str());
            root = NormalizePath(root);
            if (!core.SetDirectoryRoot(root)) {
                LogPrintMasked(0x80008000,
                               "Specified the invalid directory root \"%s\". The process hasn't permissions to access "
                               "this folder.",
                               root.c_str());
                return;
            }
        } else {
            core.SetDirectoryRoot(std::string());
        }
    }
    if (directory_root_policy_set || firstStart) core.SetDirectoryRootPolicy(directory_root_policy);
    if (!dir_whitelist.empty() || firstStart) core.SetDirectoryWhitelist(dir_whitelist);
    core.SetSettingsLayer(TransferSettings::CreateChild(*config_layer));
}

namespace {

class CoreLockScope {
public:
    explicit CoreLockScope(SyncConfigCore& core) : core_(core) { core_.LockCore(); }
    ~CoreLockScope() { core_.UnlockCore(); }
    CoreLockScope(const CoreLockScope&) = delete;
    CoreLockScope& operator=(const CoreLockScope&) = delete;

private:
    SyncConfigCore& core_;
};

bool SameFolder(const SyncSecret* a, const SyncSecret* b) {
    if (!a || !b || !a->IsValid() || !b->IsValid()) return false;
    const ByteVector& x = a->GetShareID();
    const ByteVector& y = b->GetShareID();
    return !x.empty() && x == y;
}

}  // namespace

void SyncConfig::OnConfigLoaded() {
    if (!core_) return;
    if (!device_name.empty() && !config_path.empty()) core_->SetDeviceName(device_name);
    if (shared_folders.empty()) return;
    std::vector<std::shared_ptr<SyncSecret>> secrets;
    secrets.reserve(shared_folders.size());
    for (const SharedFolder& f : shared_folders) secrets.push_back(CreateSyncSecret(f.secret));
    RemoveUnlistedFolders(secrets);
    AddListedFolders();
    AdjustListedFolders(secrets);
}

int SyncConfig::FindListedEntry(const SyncConfigFolder& folder,
                                const std::vector<std::shared_ptr<SyncSecret>>& secrets) const {
    const std::shared_ptr<SyncSecret> own = folder.GetSecret();
    for (size_t i = 0; i < secrets.size(); ++i)
        if (SameFolder(secrets[i].get(), own.get())) return int(i);
    return -1;
}

void SyncConfig::RemoveUnlistedFolders(const std::vector<std::shared_ptr<SyncSecret>>& secrets) {
    CoreLockScope lock(*core_);
    for (size_t i = core_->GetFolderCount(); i-- > 0;) {
        SyncConfigFolder* folder = core_->GetFolder(i);
        if (!folder || FindListedEntry(*folder, secrets) >= 0) continue;
        if (folder->IsServiceFolder() || folder->IsDeletionPending()) continue;
        core_->RemoveFolder(folder);
    }
}

void SyncConfig::AddListedFolders() {
    for (const SharedFolder& f : shared_folders) {
        std::string text;
        int64_t err = core_->AddFolder(f.dir, f.secret, f.selective_sync, false, &text);
        if (err == SE_FS_FOLDER_NOT_EMPTY || err == SE_FS_RO_FOLDER_NOT_EMPTY) {
            text.clear();
            err = core_->AddFolder(f.dir, f.secret, f.selective_sync, true, &text);
        }
        if (err != 0)
            LogPrintMasked(LOG_INFO | LOG_GENERAL, "Error while adding folder %s: %s (%s)", f.dir.c_str(), text.c_str(),
                           SyncErrorName(err).c_str());
    }
}

void SyncConfig::AdjustListedFolders(const std::vector<std::shared_ptr<SyncSecret>>& secrets) {
    CoreLockScope lock(*core_);
    for (size_t i = core_->GetFolderCount(); i-- > 0;) {
        SyncConfigFolder* folder = core_->GetFolder(i);
        if (!folder) continue;
        const std::shared_ptr<SyncSecret> own = folder->GetSecret();
        for (size_t e = 0; e < shared_folders.size(); ++e) {
            if (!SameFolder(secrets[e].get(), own.get())) continue;
            const SharedFolder& f = shared_folders[e];
            folder->SetSearchLan(f.search_lan);
            // Not read-only: a value fixed above the folder stays, with its log line.
            if (const std::shared_ptr<TransferSettings> layer = folder->GetSettings()) {
                layer->Set<bool>(tsid::folder_defaults_use_relay, f.use_relay_server);
                layer->Set<bool>(tsid::folder_defaults_use_tracker, f.use_tracker);
            }
            folder->SetUseTrash(f.use_sync_trash);
            if (folder->HasFilesController()) {
                folder->SetTrashEnabled(f.use_sync_trash);
                folder->SetOverwriteChanges(f.overwrite_changes);
            }
            folder->SetKnownHosts(!f.known_hosts.empty(), f.known_hosts);
            if (!f.settings.GetDictMap().empty()) {
                uint32_t changed = 0;
                const ErrorInfo error = folder->SetSettings(f.settings, changed);
                if (error.code != SE_NO_ERROR)
                    LogPrintMasked(LOG_INFO | LOG_GENERAL, "Error while applying settings of folder %s: %s",
                                   f.dir.c_str(), error.ToString().c_str());
            }
        }
    }
}

void SyncConfig::ApplyPolicyParamsToGlobals() {
    std::vector<std::string> applied;
    for (const auto& [name, value] : policy_params.GetDictMap()) {
        const uint32_t id = FindSettingId(name.c_str());
        // A folder setting's name stays for the core's settings layer.
        if (id == kInvalidSettingId || registry_layer->FindIdByName(name) >= 0) continue;
        applied.push_back(name);
        // webui.password is hashed here and its text cleared.
        if (value.GetType() == BENC_STRING && SetSettingFromText(id, value.GetString().c_str()))
            LogPrint(LOG_GENERAL, "Command line: using %S = %s", name.c_str(), ValueForLog(name, value).c_str());
        else
            LogPrintAlways("Command line: ignored invalid value %s for \"%S\"", ValueForLog(name, value).c_str(),
                           name.c_str());
    }
    // Applied and saved in settings.dat; the state file never holds them.
    for (const std::string& name : applied) policy_params.Erase(name.c_str());
}

void SyncConfig::ApplyPolicyParamsToState(BencodedDict& state) {
    if (policy_params.GetDictMap().empty()) return;
    BencodedDict* context = nullptr;
    BencodedDict* policy = nullptr;
    BencEntity* jqv = state.Get("JQV");
    if (jqv && jqv->GetType() == BENC_DICT) {
        BencEntity* c = static_cast<BencodedDict*>(jqv)->Get("context");
        if (c && c->GetType() == BENC_DICT) context = static_cast<BencodedDict*>(c);
    }
    for (const char* key : kContextKeys) {
        BencEntity* value = policy_params.Get(key);
        if (!value) continue;
        if (context) {
            LogPrint(LOG_GENERAL, "Command line: using context %S = %s", key, ValueForLog(key, *value).c_str());
            context->Set(key, *value);
        }
        policy_params.Erase(key);
    }
    if (context) {
        BencEntity* p = context->Get("policy");
        if (p && p->GetType() == BENC_DICT) {
            BencEntity* adv = static_cast<BencodedDict*>(p)->Get("advanced_settings");
            if (adv && adv->GetType() == BENC_DICT) policy = static_cast<BencodedDict*>(adv);
        }
    }
    BencEntity* sett = state.Get("sett");
    BencodedDict* settDict = sett && sett->GetType() == BENC_DICT ? static_cast<BencodedDict*>(sett) : nullptr;
    for (const auto& [name, value] : policy_params.GetDictMap()) {
        if (settDict) settDict->Set(name.c_str(), value);
        if (policy) policy->Set(name.c_str(), value);
        LogPrint(LOG_GENERAL, "Command line: using %S = %s", name.c_str(), ValueForLog(name, value).c_str());
    }
}
