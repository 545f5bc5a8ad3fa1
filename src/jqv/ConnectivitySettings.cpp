#include "jqv/ConnectivitySettings.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/state/FolderConfig.h"
#include "util/bencode/bencoding.h"
#include "util/string/StringHelpers.h"

namespace {

constexpr const char* kServiceNames[] = {Connectivity::kTrackers, Connectivity::kRelays, Connectivity::kPushProxies};

bool IsHostName(const ConfigAddress& address) {
    return !address.GetText().empty() && address.GetSockAddr() == SockAddr::MakeAny(SockAddr::kIPv6Available);
}

FolderConfigServerList ServersOf(const Connectivity::ServiceAddressMap& services, const char* name) {
    FolderConfigServerList servers;
    const auto found = services.find(name);
    if (found == services.end()) return servers;
    for (const std::vector<ConfigAddress>& group : found->second) {
        FolderConfigServer server;
        for (const ConfigAddress& address : group)
            if (!address.GetText().empty()) server.addresses.push_back(address);
        if (!server.addresses.empty()) servers.push_back(std::move(server));
    }
    return servers;
}

}  // namespace

namespace Connectivity {

std::string ConsoleHost(const std::string& serverAddressText) {
    const size_t colon = serverAddressText.rfind(':');
    return colon == std::string::npos ? serverAddressText : serverAddressText.substr(0, colon);
}

std::string ExpandManagementHost(std::string text, const std::string& serverAddressText) {
    if (text.find(kManagementHostMacro) == std::string::npos) return text;
    ReplaceFirst(text, kManagementHostMacro, ConsoleHost(serverAddressText), 0);
    return text;
}

std::vector<std::string> ReadEventsServers(const BencodedDict& settings, const std::string& serverAddressText) {
    std::vector<std::string> servers;
    const std::string& text = settings.GetString("events_servers");
    if (text.empty()) return servers;
    for (std::string& piece : SplitStringByChar(text, ';', true))
        servers.push_back(ExpandManagementHost(std::move(piece), serverAddressText));
    return servers;
}

uint32_t ReadPingInterval(const BencodedDict& settings) {
    const int64_t seconds = settings.GetInt64("ping_interval", 0);
    if (seconds <= 0 || seconds > std::numeric_limits<uint32_t>::max()) return kDefaultPingInterval;
    return static_cast<uint32_t>(seconds);
}

ServiceAddressMap ReadServiceAddresses(const BencodedDict& settings, const std::string& serverAddressText) {
    ServiceAddressMap services;
    for (const char* name : kServiceNames) {
        const std::string& text = settings.GetString(name);
        if (text.empty()) continue;
        AddressGroups& groups = services[name];
        for (const std::string& groupText : SplitStringByChar(text, ';', true)) {
            std::vector<ConfigAddress>& group = groups.emplace_back();
            for (std::string& addressText : SplitStringByChar(groupText, ',', true))
                group.emplace_back(ExpandManagementHost(std::move(addressText), serverAddressText));
        }
    }
    return services;
}

std::vector<std::string> HostNamesToResolve(const ServiceAddressMap& services) {
    std::vector<std::string> hosts;
    for (const auto& [name, groups] : services)
        for (const std::vector<ConfigAddress>& group : groups)
            for (const ConfigAddress& address : group)
                if (IsHostName(address)) hosts.push_back(address.GetHost());
    std::sort(hosts.begin(), hosts.end());
    hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
    return hosts;
}

void SubstituteResolved(ServiceAddressMap& services, const std::map<std::string, DnsAddressSet>& results) {
    for (auto& [name, groups] : services) {
        for (std::vector<ConfigAddress>& group : groups) {
            std::vector<ConfigAddress> resolved;
            resolved.reserve(group.size());
            for (ConfigAddress& address : group) {
                if (!IsHostName(address)) {
                    resolved.push_back(std::move(address));
                    continue;
                }
                const auto found = results.find(address.GetHost());
                if (found == results.end()) continue;
                for (const SockAddr& result : found->second) resolved.emplace_back(result, address);
            }
            group = std::move(resolved);
        }
    }
}

EventsRoute ChooseEventsRoute(const std::vector<std::string>& servers, const std::string& remembered,
                              const std::function<size_t(size_t)>& pick) {
    EventsRoute route;
    if (servers.empty()) {
        route.overConsoleConnection = true;
        return route;
    }
    const std::string& chosen = servers[pick(servers.size()) % servers.size()];
    if (chosen != remembered) route.serverUrl = chosen;
    return route;
}

std::shared_ptr<FolderConfig> MakeFolderConfig(int32_t source, const ServiceAddressMap& services) {
    auto config = std::make_shared<FolderConfig>(source);
    config->trackers = ServersOf(services, kTrackers);
    config->relays = ServersOf(services, kRelays);
    config->mobile_push_proxies = ServersOf(services, kPushProxies);
    config->resolved = true;
    return config;
}

bool HasNoServices(const ServiceAddressMap& services) {
    for (const auto& [name, groups] : services)
        for (const std::vector<ConfigAddress>& group : groups)
            for (const ConfigAddress& address : group)
                if (!address.GetText().empty()) return false;
    return true;
}

}  // namespace Connectivity
