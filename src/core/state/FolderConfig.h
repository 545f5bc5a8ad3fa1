#pragma once
// Folder configurations: the trackers, relays and mobile push proxies a
// folder uses, kept per configuration domain in the process-wide cache,
// with one optional default that serves every domain. The cache is saved in
// and restored from the core state (key "folder_configs").
//
// Threads: everything runs on the core thread under the core lock; nothing
// here has a lock of its own. Configurations are shared by pointer and may
// outlive their cache entries.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "util/net/ConfigAddress.h"

class BencodedDict;
class BencodedList;
class FolderKey;

// One server: a group of addresses reaching it. Two servers are equal when
// their addresses' texts are, in order.
struct FolderConfigServer {
    std::vector<ConfigAddress> addresses;
    bool operator==(const FolderConfigServer& other) const;
};
using FolderConfigServerList = std::vector<FolderConfigServer>;

// Configuration domains whose configurations the upgrade of stored data
// drops, and the domain of folders that name none.
constexpr char kDefaultConfigDomain[] = "config.orvanti.example";
constexpr char kFormerConfigDomain1[] = "config.quensharde.example";
constexpr char kFormerConfigDomain2[] = "config2.quensharde.example";

class FolderConfig {
public:
    enum Source : int32_t {
        kSourceDomain = 0,
        kSourceConsole = 1,  // also a default restored from the cache
        kSourceConfigFile = 2,
    };

    // Takes the refresh interval from config_refresh_interval.
    FolderConfig();
    explicit FolderConfig(int32_t source_);

    // Sets the three lists from address texts (one group per server; empty
    // groups and unreadable addresses are dropped), refresh 0, resolved.
    void Assign(const std::vector<std::vector<std::string>>& trackerGroups,
                const std::vector<std::vector<std::string>>& relayGroups,
                const std::vector<std::vector<std::string>>& proxyGroups);

    // The saved form: trackers, relays, mobile_push_proxies, refresh.
    void WriteTo(BencodedDict& config) const;
    // Fills from a saved form; lists that cannot be read are emptied or
    // shortened (with a log line), resolved becomes true.
    void ReadFrom(const BencodedDict& config);

    // The three lists, element by element.
    bool operator==(const FolderConfig& other) const;

    int32_t source = kSourceDomain;
    FolderConfigServerList trackers;
    FolderConfigServerList relays;
    FolderConfigServerList mobile_push_proxies;
    bool resolved = false;
    int32_t refresh = 0;
};

class FolderConfigCache {
public:
    // The process-wide cache.
    static FolderConfigCache& Instance();

    // Installs (or, when empty, removes) the default. Refuses the installed
    // object itself, a default of lower source than the installed one, and
    // removing a configuration-file default.
    bool SetDefault(std::shared_ptr<FolderConfig> config);
    std::shared_ptr<FolderConfig> GetDefault() const { return defaultConfig; }

    // The default when installed; else the live configuration of the domain,
    // made on first use. Never empty.
    std::shared_ptr<FolderConfig> Get(const std::string& domain);
    // Get with the folder's domain, the default domain when that is empty.
    std::shared_ptr<FolderConfig> GetForFolder(const std::string& folderDomain);
    // GetForFolder, then the cache stops keeping the domain alive itself.
    std::shared_ptr<FolderConfig> TakeForFolder(const std::string& folderDomain);
    void Remove(const std::string& domain);
    // Keeps every live configuration alive beyond its folders.
    void KeepAll();

    // Writes "folder_configs" into the core state (replacing one already
    // there) and purges expired domains.
    void Save(BencodedDict& state);
    // Restores from "folder_configs" of the core state.
    void Load(const BencodedDict& state);

    // Forgets everything (tests, and a process that starts over).
    void Clear();

    bool HasDomainEntry(const std::string& domain) const { return inUse.count(domain) != 0; }
    bool IsKept(const std::string& domain) const { return kept.count(domain) != 0; }

private:
    std::shared_ptr<FolderConfig> defaultConfig;
    std::map<std::string, std::weak_ptr<FolderConfig>> inUse;
    std::map<std::string, std::shared_ptr<FolderConfig>> kept;
};

// The tracker of the record that serves the folder's share: the one whose
// key (the first four bytes of SHA-1 of its first address text) is closest
// to the first four bytes of SHA-1 of the share id, the first on a tie. Null
// for an empty list.
const FolderConfigServer* ChooseEndpointForShare(const FolderConfig& config, const FolderKey& key);

// Lets the configuration object install the configuration-file default
// into the process-wide cache. Safe to repeat.
void InstallFolderConfigHooks();
