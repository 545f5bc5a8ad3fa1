#include "jqv/ConsoleTargets.h"

#include <algorithm>
#include <utility>

#include "core/state/FolderConfig.h"
#include "jqv/ServerAddresses.h"
#include "util/string/StringHelpers.h"

bool ConsoleTargetSet::Insert(const ConfigAddress& address, TRANSPORT transport, bool recovery) {
    if (!ServerAddresses::IsSet(address)) return false;
    const std::string& text = address.GetText();
    const auto before = [](const ConsoleTarget& held, const std::pair<TRANSPORT, const std::string*>& key) {
        if (held.transport != key.first) return held.transport < key.first;
        return held.address.GetText() < *key.second;
    };
    const auto it = std::lower_bound(targets_.begin(), targets_.end(), std::make_pair(transport, &text), before);
    if (it != targets_.end() && it->transport == transport && it->address.GetText() == text) return false;
    targets_.insert(it, ConsoleTarget{address, transport, recovery});
    return true;
}

std::vector<ConsoleTarget> BuildConsoleTargets(const ServerAddresses& addresses, uint32_t attempts,
                                               const ConfigAddress& commandLineServer,
                                               const std::vector<ConfigAddress>& serviceAddresses) {
    // Once a route has been learned, each transport keeps to its own address.
    const bool learned = ServerAddresses::IsSet(addresses.proxyAddress) || ServerAddresses::IsSet(addresses.directAddress);
    const ConfigAddress& proxy = learned ? addresses.proxyAddress : addresses.serverAddress;
    const ConfigAddress& direct = addresses.DirectTarget();
    ConsoleTargetSet set;
    set.Insert(direct, TCP, false);
    set.Insert(proxy, PROXY, false);
    if (attempts >= kRecoveryAfterAttempts) {
        set.Insert(direct, PROXY, true);
        set.Insert(proxy, TCP, true);
        set.Insert(addresses.serverAddress, TCP, true);
        set.Insert(addresses.serverAddress, PROXY, true);
        set.Insert(commandLineServer, TCP, true);
        set.Insert(commandLineServer, PROXY, true);
        for (const ConfigAddress& address : serviceAddresses) set.Insert(address, PROXY, true);
    }
    return set.Targets();
}

std::vector<ConfigAddress> ServiceConfigAddresses(const FolderConfig* config) {
    std::vector<ConfigAddress> all;
    if (config == nullptr) return all;
    for (const FolderConfigServerList* servers : {&config->trackers, &config->relays, &config->mobile_push_proxies})
        for (const FolderConfigServer& server : *servers)
            all.insert(all.end(), server.addresses.begin(), server.addresses.end());
    return all;
}

std::shared_ptr<const std::vector<std::string>> TrustedHostNames::Get(const std::string& text) {
    if (text == text_) return names_;
    text_ = text;
    names_.reset();
    std::vector<std::string> names = SplitString(text, ";, ", false);
    if (!names.empty()) names_ = std::make_shared<const std::vector<std::string>>(std::move(names));
    return names_;
}
