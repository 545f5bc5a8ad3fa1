#include "core/state/FolderConfig.h"

#include <cstring>

#include "core/state/config/SyncConfig.h"
#include "settings/GlobalSettingsValues.h"
#include "crypto/FolderKey.h"
#include "crypto/Sha1.h"
#include "crypto/SyncSecret.h"
#include "logging/Log.h"
#include "util/bencode/bencoding.h"
#include "util/codec/ByteOrder.h"

namespace {

constexpr char kFolderConfigsKey[] = "folder_configs";
constexpr char kDefaultHost[] = "default";

int32_t DefaultRefresh() { return g_coreSettings.config_refresh_interval; }

// Reads "host:port", "[v6]:port" or a bare host. False for an empty host or
// a malformed port. The address is made from host and port apart, so that
// a bare host is kept as "host:0" and the saved texts stay as they were.
bool ReadAddressText(const std::string& text, ConfigAddress* out) {
    std::string host;
    std::string_view port;
    const std::string_view all(text);
    if (!all.empty() && all[0] == '[') {
        const size_t close = all.find(']');
        if (close == std::string_view::npos) return false;
        host = text.substr(1, close - 1);
        if (close + 1 < all.size()) {
            if (all[close + 1] != ':') return false;
            port = all.substr(close + 2);
        }
    } else {
        const size_t colon = all.rfind(':');
        // More than one colon without brackets: a bare IPv6 literal.
        if (colon != std::string_view::npos && all.find(':') == colon) {
            host = text.substr(0, colon);
            port = all.substr(colon + 1);
        } else {
            host = text;
        }
    }
    if (host.empty()) return false;
    bool ok = true;
    const uint16_t value = port.empty() ? 0 : ParsePort(port, &ok);
    if (!ok) return false;
    *out = ConfigAddress(host, value);
    return true;
}

// The compact form of a saved "addr" or "addr6": 4 or 6 bytes IPv4, 16 or 18
// bytes IPv6, the port last when present.
bool ReadCompactAddress(std::string_view bytes, ConfigAddress* out) {
    const size_t n = bytes.size();
    if (n != 4 && n != 6 && n != 16 && n != 18) return false;
    const SockAddr a = SockAddr::FromCompact(reinterpret_cast<const uint8_t*>(bytes.data()), n);
    *out = ConfigAddress(a);
    // The unspecified address is still an address here.
    if (out->GetText().empty()) *out = ConfigAddress(a.ToText(), a.port);
    return true;
}

FolderConfigServerList ServersFromTexts(const std::vector<std::vector<std::string>>& groups) {
    FolderConfigServerList out;
    for (const auto& group : groups) {
        FolderConfigServer server;
        for (const std::string& text : group) {
            ConfigAddress a;
            if (ReadAddressText(text, &a)) server.addresses.push_back(std::move(a));
        }
        if (!server.addresses.empty()) out.push_back(std::move(server));
    }
    return out;
}

void WriteServers(const FolderConfigServerList& servers, BencodedList& list) {
    for (const FolderConfigServer& server : servers) {
        BencodedList& addrs = list.AppendDict().InsertList("addrs");
        for (const ConfigAddress& a : server.addresses) {
            const std::string& text = a.GetText();
            addrs.AppendString(text.data(), text.size());
        }
    }
}

// Reads one compact address key of a saved server; false ends the list.
bool ReadCompactKey(const BencodedDict& dict, const char* key, const char* listName, uint64_t index,
                    FolderConfigServer& server) {
    const BencEntity* e = dict.Get(key);
    if (e == nullptr) return true;
    ConfigAddress a;
    const bool isText = e->GetType() == BENC_STRING || e->GetType() == BENC_BYTES || e->GetType() == BENC_SPAN;
    const std::string_view bytes = isText ? e->GetStringView() : std::string_view();
    if (!isText || !ReadCompactAddress(bytes, &a)) {
        LogPrint(LOG_GENERAL, "FolderConfig: Failed to read addr from %s:%z", listName, index);
        return false;
    }
    LogPrint(LOG_GENERAL, "%s %z: %A", key, index, &a.GetSockAddr());
    server.addresses.push_back(std::move(a));
    return true;
}

void ReadServers(const BencodedDict& config, const char* listName, FolderConfigServerList& out) {
    const BencEntity* e = config.Get(listName);
    if (e == nullptr || e->GetType() != BENC_LIST) return;
    const auto& list = static_cast<const BencodedList&>(*e);
    FolderConfigServerList servers;
    for (size_t i = 0; i < list.GetCount(); ++i) {
        const BencodedDict* dict = list.GetDict(i);
        if (dict == nullptr) {
            LogPrint(LOG_GENERAL, "FolderConfig: Failed to read dict from %s:%z", listName, uint64_t(i));
            out.clear();
            return;
        }
        FolderConfigServer server;
        const bool ok = ReadCompactKey(*dict, "addr", listName, i, server) &&
                        ReadCompactKey(*dict, "addr6", listName, i, server);
        if (ok) {
            const BencEntity* addrs = dict->Get("addrs");
            if (addrs != nullptr && addrs->GetType() == BENC_LIST) {
                const auto& texts = static_cast<const BencodedList&>(*addrs);
                for (size_t j = 0; j < texts.GetCount(); ++j) {
                    const std::string text = texts.GetStringCopy(j);
                    ConfigAddress a;
                    if (!ReadAddressText(text, &a)) continue;
                    LogPrint(LOG_GENERAL, "address %z: %s", uint64_t(j), text.c_str());
                    server.addresses.push_back(std::move(a));
                }
            }
        }
        // A server without any address reaches nothing.
        if (!server.addresses.empty()) servers.push_back(std::move(server));
        if (!ok) break;
    }
    out = std::move(servers);
}

void AppendEntry(BencodedList& list, const std::string& host, const FolderConfig& config) {
    BencodedDict& element = list.AppendDict();
    element.InsertString("host", host.data(), int64_t(host.size()));
    config.WriteTo(element.InsertDict("config"));
}

}  // namespace

bool FolderConfigServer::operator==(const FolderConfigServer& other) const {
    if (addresses.size() != other.addresses.size()) return false;
    for (size_t i = 0; i < addresses.size(); ++i)
        if (addresses[i].GetText() != other.addresses[i].GetText()) return false;
    return true;
}

// ---- FolderConfig ----

FolderConfig::FolderConfig() : refresh(DefaultRefresh()) {}

FolderConfig::FolderConfig(int32_t source_) : source(source_), refresh(DefaultRefresh()) {}

void FolderConfig::Assign(const std::vector<std::vector<std::string>>& trackerGroups,
                          const std::vector<std::vector<std::string>>& relayGroups,
                          const std::vector<std::vector<std::string>>& proxyGroups) {
    trackers = ServersFromTexts(trackerGroups);
    relays = ServersFromTexts(relayGroups);
    mobile_push_proxies = ServersFromTexts(proxyGroups);
    refresh = 0;
    resolved = true;
}

void FolderConfig::WriteTo(BencodedDict& config) const {
    WriteServers(trackers, config.InsertList("trackers"));
    WriteServers(relays, config.InsertList("relays"));
    WriteServers(mobile_push_proxies, config.InsertList("mobile_push_proxies"));
    config.InsertInt("refresh", refresh);
}

void FolderConfig::ReadFrom(const BencodedDict& config) {
    LogPrint(LOG_GENERAL, "Cached trackers:");
    ReadServers(config, "trackers", trackers);
    LogPrint(LOG_GENERAL, "Cached relays:");
    ReadServers(config, "relays", relays);
    LogPrint(LOG_GENERAL, "Cached mobile proxies:");
    ReadServers(config, "mobile_push_proxies", mobile_push_proxies);
    refresh = config.GetInt("refresh", DefaultRefresh());
    LogPrint(LOG_GENERAL, "Refresh interval from cache: %d", refresh);
    resolved = true;
}

bool FolderConfig::operator==(const FolderConfig& other) const {
    return trackers == other.trackers && relays == other.relays && mobile_push_proxies == other.mobile_push_proxies;
}

// ---- FolderConfigCache ----

FolderConfigCache& FolderConfigCache::Instance() {
    static FolderConfigCache cache;
    return cache;
}

bool FolderConfigCache::SetDefault(std::shared_ptr<FolderConfig> config) {
    if (config == defaultConfig) {
        LogPrint(LOG_GENERAL, "FolderConfig: don't set the same config");
        return false;
    }
    if (config && defaultConfig && config->source < defaultConfig->source) {
        LogPrint(LOG_GENERAL, "FolderConfig: Skip setting new default folder config");
        return false;
    }
    if (!config && defaultConfig->source == FolderConfig::kSourceConfigFile) {
        LogPrint(LOG_GENERAL, "FolderConfig: don't allow to reset FolderConfig from the configuration file");
        return false;
    }
    LogPrint(LOG_GENERAL, "FolderConfig: Setting new default folder config");
    defaultConfig = std::move(config);
    return true;
}

std::shared_ptr<FolderConfig> FolderConfigCache::Get(const std::string& domain) {
    if (defaultConfig) return defaultConfig;
    auto it = inUse.find(domain);
    if (it != inUse.end()) {
        if (auto live = it->second.lock()) return live;
        inUse.erase(it);
    }
    auto config = std::make_shared<FolderConfig>();
    inUse.emplace(domain, config);
    return config;
}

std::shared_ptr<FolderConfig> FolderConfigCache::GetForFolder(const std::string& folderDomain) {
    return Get(folderDomain.empty() ? std::string(kDefaultConfigDomain) : folderDomain);
}

std::shared_ptr<FolderConfig> FolderConfigCache::TakeForFolder(const std::string& folderDomain) {
    auto config = GetForFolder(folderDomain);
    kept.erase(folderDomain.empty() ? std::string(kDefaultConfigDomain) : folderDomain);
    return config;
}

void FolderConfigCache::Remove(const std::string& domain) {
    inUse.erase(domain);
    kept.erase(domain);
}

void FolderConfigCache::KeepAll() {
    for (const auto& [domain, weak] : inUse) {
        if (auto live = weak.lock()) kept[domain] = std::move(live);
    }
}

void FolderConfigCache::Save(BencodedDict& state) {
    state.Erase(kFolderConfigsKey);
    BencodedList& list = state.InsertList(kFolderConfigsKey);
    std::vector<std::string> expired;
    for (const auto& [domain, weak] : inUse) {
        if (auto live = weak.lock())
            AppendEntry(list, domain, *live);
        else
            expired.push_back(domain);
    }
    for (const auto& [domain, config] : kept) AppendEntry(list, domain, *config);
    // A configuration-file default is installed again at every start.
    if (defaultConfig && defaultConfig->source == FolderConfig::kSourceConsole)
        AppendEntry(list, kDefaultHost, *defaultConfig);
    for (const std::string& domain : expired) inUse.erase(domain);
}

void FolderConfigCache::Load(const BencodedDict& state) {
    const BencEntity* e = state.Get(kFolderConfigsKey);
    if (e == nullptr || e->GetType() != BENC_LIST) return;
    const auto& list = static_cast<const BencodedList&>(*e);
    for (size_t i = 0; i < list.GetCount(); ++i) {
        const BencodedDict* element = list.GetDict(i);
        if (element == nullptr) continue;
        const std::string host = element->GetStringCopy("host");
        if (kept.count(host) != 0) {
            LogPrint(LOG_GENERAL, "Skipping duplicate cache entry for \"%s\"", host.c_str());
            continue;
        }
        const BencEntity* c = element->Get("config");
        if (c == nullptr || c->GetType() != BENC_DICT) continue;
        const auto& saved = static_cast<const BencodedDict&>(*c);
        if (host == kDefaultHost) {
            auto config = std::make_shared<FolderConfig>(FolderConfig::kSourceConsole);
            config->ReadFrom(saved);
            SetDefault(std::move(config));
            continue;
        }
        auto it = inUse.find(host);
        std::shared_ptr<FolderConfig> live = it != inUse.end() ? it->second.lock() : nullptr;
        if (live) {
            if (live->resolved) {
                LogPrint(LOG_GENERAL, "Already resolved %s. Skipping cached version.", host.c_str());
            } else {
                LogPrint(LOG_GENERAL, "FolderConfigCache: Initializing domain %s:", host.c_str());
                live->ReadFrom(saved);
            }
            continue;
        }
        auto config = std::make_shared<FolderConfig>(FolderConfig::kSourceDomain);
        LogPrint(LOG_GENERAL, "FolderConfigCache: Initializing domain %s:", host.c_str());
        config->ReadFrom(saved);
        inUse[host] = config;
        kept[host] = std::move(config);
    }
}

void FolderConfigCache::Clear() {
    defaultConfig.reset();
    inUse.clear();
    kept.clear();
}

void InstallFolderConfigHooks() {
    SyncConfig::SetFolderConfigInstaller([](const std::vector<SyncConfig::AddressList>& trackers,
                                            const std::vector<SyncConfig::AddressList>& relays,
                                            const std::vector<SyncConfig::AddressList>& proxies) {
        auto config = std::make_shared<FolderConfig>(FolderConfig::kSourceConfigFile);
        config->Assign(trackers, relays, proxies);
        FolderConfigCache::Instance().SetDefault(std::move(config));
    });
}

namespace {

uint32_t ShareKeyPrefix(const void* data, size_t length) {
    Sha1 hash;
    hash.Update(data, length);
    uint8_t digest[Sha1::kDigestSize];
    hash.Final(digest, sizeof digest);
    return ByteOrder::LoadBE32(digest);
}

}  // namespace

const FolderConfigServer* ChooseEndpointForShare(const FolderConfig& config, const FolderKey& key) {
    const FolderConfigServer* chosen = nullptr;
    if (key.secret == nullptr) return config.trackers.empty() ? nullptr : &config.trackers.front();
    const ByteVector& share = key.secret->GetShareID();
    const uint32_t target = ShareKeyPrefix(share.data(), share.size());
    uint32_t best = 0;
    for (const FolderConfigServer& server : config.trackers) {
        const std::string text = server.addresses.empty() ? std::string() : server.addresses.front().GetText();
        const uint32_t serverKey = ShareKeyPrefix(text.data(), text.size());
        const uint32_t distance = serverKey > target ? serverKey - target : target - serverKey;
        if (chosen == nullptr || distance < best) {
            chosen = &server;
            best = distance;
        }
    }
    return chosen;
}
