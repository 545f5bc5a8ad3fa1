#pragma once
// What the command line and the configuration files say about the agent,
// and the two top layers of the per-folder settings: the registry layer with
// every default and the configuration layer with the values the files and
// the command line fix read-only. The object applies its contents to the
// global settings once they are loaded, to the core object when it starts,
// and to the folders when the core's state is loaded.
//
// Threads: everything runs on the thread that starts the core, except
// OnConfigLoaded, which runs on the core thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/state/config/SyncConfigFolder.h"
#include "events/SyncCoreListener.h"
#include "crypto/Secrets.h"
#include "net/http/WebUiConfig.h"
#include "util/memory/ByteVector.h"
#include "util/bencode/bencoding.h"

class SyncSecret;
class TransferSettings;

// The user-interface switch of the settings block (not a table record).
bool IsUiSwitchOn();
void SetUiSwitch(bool on);
// The program entry took the desktop road: a configuration that does not set
// "use_gui" then has the desktop user interface (the entry takes that road
// for anything but the literal false). Set before the core initialises.
void SetDesktopRoadTaken(bool taken);

// What the configuration needs of the core object when it starts and when
// its state is loaded. The core object implements it.
class SyncConfigCore {
public:
    // False when the folder is not accessible; the root is then unchanged.
    virtual bool SetDirectoryRoot(const std::string& path) = 0;
    virtual void SetDirectoryRootPolicy(int32_t policy) = 0;
    virtual void SetDirectoryWhitelist(const std::vector<std::string>& dirs) = 0;
    virtual void SetSettingsLayer(std::shared_ptr<TransferSettings> layer) = 0;
    virtual void SetDeviceName(const std::string& name) = 0;

    // The core lock, around walks over the folders.
    virtual void LockCore() = 0;
    virtual void UnlockCore() = 0;
    virtual size_t GetFolderCount() const = 0;
    virtual SyncConfigFolder* GetFolder(size_t index) = 0;
    virtual void RemoveFolder(SyncConfigFolder* folder) = 0;
    // The core's add-folder routine: 0, or the error code with its text.
    virtual int64_t AddFolder(const std::string& dir, const Secrets::String& secret, bool selective, bool force,
                              std::string* errorText) = 0;

protected:
    ~SyncConfigCore() = default;
};

class SyncConfig final : public SyncCoreListener {
public:
    // The management record; the management client reads it.
    struct JQV {
        std::string host;
        Secrets::String bootstrap_token;
        std::map<std::string, std::string> tags;
        std::shared_ptr<ByteVector> cert_authority_fingerprint;
        bool disable_cert_check = false;
    };

    // One element of "shared_folders".
    struct SharedFolder {
        std::string dir;
        Secrets::String secret;
        bool use_relay_server = true;
        bool use_tracker = true;
        int32_t overwrite_changes = 0;
        bool search_lan = true;
        bool use_sync_trash = true;
        bool selective_sync = false;
        std::vector<std::string> known_hosts;  // "host:port"
        // Handed to the folder's SetSettings at start ("cluster_info" too).
        BencodedDict settings;
    };

    // One server of a folder configuration: its addresses as configured.
    using AddressList = std::vector<std::string>;

    class ConfigParser;

    SyncConfig();
    ~SyncConfig();
    SyncConfig(const SyncConfig&) = delete;
    SyncConfig& operator=(const SyncConfig&) = delete;

    // Reads one configuration file into this object; false with last_error
    // set when it cannot be read or is refused.
    bool ReadConfigFile(const std::string& path);
    // "sync.conf" in the default storage folder, when it exists.
    bool LoadDefaultConfigFile();
    // "sync.conf" beside the executable, when it exists.
    bool LoadExecutableFolderConfigFile();

    // Applies the configuration to the global settings table and saves the
    // settings file. firstStart: there was no settings file.
    bool ApplyToGlobals(bool firstStart);
    // Applies the directory root, its policy and white list, and makes the
    // core's settings layer a child of the configuration layer.
    void ApplyToCore(bool firstStart, SyncConfigCore& core);

    // Core listener: the core's state is loaded.
    void OnConfigLoaded() override;

    bool IsUiAllowed() const;
    bool IsWebUiEnabled() const;

    // Step of the core's start-up with a loaded state: the "setting" options
    // go into the state's settings ("sett") and, for the management
    // addresses, into the management context ("JQV" / "context"). Secrets
    // are masked in the log lines.
    void ApplyPolicyParamsToState(BencodedDict& state);

    // Installs the folder configuration built from trackers, relays and
    // mobile push proxies; set by the folder-configuration code.
    using FolderConfigInstaller = std::function<void(const std::vector<AddressList>& trackers,
                                                     const std::vector<AddressList>& relays,
                                                     const std::vector<AddressList>& mobilePushProxies)>;
    static void SetFolderConfigInstaller(FolderConfigInstaller installer);

    std::shared_ptr<JQV> management;
    BencodedDict policy_params;
    std::string config_path;
    std::shared_ptr<TransferSettings> config_layer;
    std::shared_ptr<TransferSettings> registry_layer;
    bool api_enabled = false;
    bool config_loaded = false;
    std::string device_name;
    std::string storage_path;
    std::string directory_root;
    std::string cmd_pipe_name;
    int32_t directory_root_policy = 0;
    bool directory_root_policy_set = false;
    int32_t listening_port = -1;
    int32_t use_upnp = -1;
    int32_t check_for_updates = -1;
    int32_t display_new_version = -1;
    // False unless the file says so, or on the desktop road.
    bool use_gui;
    // The folder the UI files are read from (--uipath); empty: the bundle.
    std::string ui_path;
    bool autostart = true;
    bool show_tray = true;
    std::string agree_to_EULA = "no";
    bool listen_set = false;
    std::string listen;
    std::string ssl_certificate;
    std::string ssl_private_key;
    bool force_https = false;
    int32_t upload_limit = -1;
    int32_t download_limit = -1;
    std::string last_error;
    // Set by ReadConfigFile once the file has parsed: a failure after that
    // is a value refused (the storage path, the management server), not the
    // file's syntax.
    bool last_file_parsed = false;
    std::string folders_storage_path;
    std::string files_default_path;
    std::vector<SharedFolder> shared_folders;
    // The "storages" entries in the console's form ("type", "bucket",
    // "accessSecret" ...), stored as credentials at start-up; wiped when the
    // configuration goes.
    std::vector<std::shared_ptr<Secrets::BencodedDictWipe>> storages;
    std::vector<std::string> dir_whitelist;
    std::string ftests_interceptor_pipe;
    std::vector<AddressList> trackers;
    std::vector<AddressList> relays;
    std::vector<AddressList> mobile_push_proxies;
    // Beyond the record: the lock-file path, and the web UI's switches that
    // the file names.
    std::string pid_file;
    int32_t allow_empty_password = -1;  // -1 not given, else 0 or 1
    std::string webui_context;

private:
    void LogDisabledCertCheck() const;
    // Index of the first "shared_folders" entry whose secret names the
    // folder, or -1.
    int FindListedEntry(const SyncConfigFolder& folder,
                        const std::vector<std::shared_ptr<SyncSecret>>& secrets) const;
    void RemoveUnlistedFolders(const std::vector<std::shared_ptr<SyncSecret>>& secrets);
    void AddListedFolders();
    void AdjustListedFolders(const std::vector<std::shared_ptr<SyncSecret>>& secrets);
    void ApplyWebUiCredentials(bool firstStart);
    // The "setting" options that name a global setting (and no folder
    // setting) are set in the global table, the password as its digest,
    // and leave policy_params. Secrets are masked in the log lines.
    void ApplyPolicyParamsToGlobals();

    SyncConfigCore* core_ = nullptr;
};
