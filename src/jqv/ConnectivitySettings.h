#pragma once
// The console's connectivity settings without a client: reading the
// "connectivity_settings" dictionary (events servers, ping interval and the
// address groups of trackers, relays and push proxies), putting the
// console's host in place of "{MANAGEMENT_HOST}", the host names to resolve
// and the groups once resolved, the events server to hand to the event
// queue, and the folder configuration made from the groups.
//
// Threads: pure functions and values; the management client calls them on
// the core thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/util/DnsResolver.h"
#include "util/net/ConfigAddress.h"

class BencodedDict;
class FolderConfig;

namespace Connectivity {

inline constexpr char kManagementHostMacro[] = "{MANAGEMENT_HOST}";
inline constexpr char kTrackers[] = "trackers";
inline constexpr char kRelays[] = "relays";
inline constexpr char kPushProxies[] = "push_proxies";

// The console's keep-alive: a ping after this many idle seconds, unless the
// console asks for another positive interval.
inline constexpr uint32_t kDefaultPingInterval = 300;

// One service's groups; each group is the addresses of one server.
using AddressGroups = std::vector<std::vector<ConfigAddress>>;
// By service name, only the services whose text was not empty.
using ServiceAddressMap = std::map<std::string, AddressGroups>;

// The host of the console address text: the text before its last ":", the
// whole text without one.
std::string ConsoleHost(const std::string& serverAddressText);

// text with its first "{MANAGEMENT_HOST}" replaced by the console's host.
std::string ExpandManagementHost(std::string text, const std::string& serverAddressText);

// "events_servers" split at every ";", each expanded; empty text: none.
std::vector<std::string> ReadEventsServers(const BencodedDict& settings, const std::string& serverAddressText);

// "ping_interval" when it is a positive integer that fits, else the default:
// an absent or non-positive value must not turn the keep-alive into a ping
// every tick.
uint32_t ReadPingInterval(const BencodedDict& settings);

// The groups of "trackers", "relays" and "push_proxies" whose text is not
// empty: every ";" piece a group, every "," piece of it an address (empty
// pieces count), each text expanded. Numeric addresses are resolved, host
// names kept as text.
ServiceAddressMap ReadServiceAddresses(const BencodedDict& settings, const std::string& serverAddressText);

// The distinct host names of every group, sorted. An unset address names no
// host.
std::vector<std::string> HostNamesToResolve(const ServiceAddressMap& services);

// Every host-name address replaced by one address per result of its host,
// in result order, each with the port it had; a host without results drops
// out; every other address stays where it was.
void SubstituteResolved(ServiceAddressMap& services, const std::map<std::string, DnsAddressSet>& results);

// What the event queue is told by a list of events servers.
struct EventsRoute {
    // No server: the batches go over the console connection.
    bool overConsoleConnection = false;
    // The server to hand over; none when it is the one handed last.
    std::optional<std::string> serverUrl;
};
// pick(n) gives an index below n.
EventsRoute ChooseEventsRoute(const std::vector<std::string>& servers, const std::string& remembered,
                              const std::function<size_t(size_t)>& pick);

// A configuration of the source holding the three services' groups (missing
// services empty); empty groups and unset addresses reach nothing and are
// left out.
std::shared_ptr<FolderConfig> MakeFolderConfig(int32_t source, const ServiceAddressMap& services);
// Whether no group of the map holds an address that is set.
bool HasNoServices(const ServiceAddressMap& services);

}  // namespace Connectivity
