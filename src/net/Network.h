#pragma once
// The network as a whole: the TCP pools (indexes from 0) and the HTTP pools
// (indexes from 128, or the TCP pools themselves), the UDP managers, the
// service pool, and the listening sockets of the listening port and of the
// extra bind groups ("net.tcp.multiport.bind").
//
// Threads: Start, Stop, SetPoolCount, SetTcpListenPort and StopListening
// run on one controlling thread (the core thread), Start under the global
// settings lock held by its caller; CopyPools may be called from any
// thread. Each pool runs its own network thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/net/SockAddr.h"
#include "util/threads/CoTask.h"

class TCPSocketManager;
class TransferSettings;
namespace RelayServer {
class Server;
}

namespace Net {

enum class PoolList { Tcp, Http };

constexpr uint16_t kTcpPoolBase = 0;
constexpr uint16_t kHttpPoolBase = 128;

// Brings the network up once: blocks SIGPIPE for the calling thread,
// starts the quota thread, makes "UDP4" and (unless
// net.disable_incoming_ipv6) "UDP6", one TCP pool and the service pool.
// Nothing when a TCP pool exists already.
void Start(std::shared_ptr<TransferSettings> root);
// Closes every listener, then destroys the pools, the UDP managers and the
// service pool once their connections are gone, and stops the quota
// thread. Start may follow.
void Stop();
bool IsStarted();

// Sizes the list to n pools (1 to 65534), the list's base index onwards;
// an HTTP list stops referring to the TCP list.
void SetPoolCount(PoolList list, size_t n);
// The pools of the list in use (the HTTP list follows its reference).
std::vector<TCPSocketManager*> CopyPools(PoolList list);

// One bad item of "net.tcp.multiport.bind": the item and why.
struct BindItemFailure {
    std::string item;
    std::string error;
};
// Groups at ';', items at ','; an item is host:port (split at the last
// colon). A bad item is logged, listed in failures and skipped; a group
// left without addresses is dropped. Needs published interface bindings.
std::vector<std::vector<SockAddr>> ParseBindGroups(std::string_view text,
                                                   std::vector<BindItemFailure>* failures = nullptr);

// With proxy_server_enabled: the relay server of the proxy-server mode, made
// from the settings when none runs (a running one is kept: its connections
// live on), and the SOCKS port from socks_server_port. Otherwise nothing.
void CreateProxyServer(const TransferSettings& settings);
// The relay server, or null.
std::shared_ptr<RelayServer::Server> GetProxyServer();

// Listens on the two addresses (group 0) and on every extra bind group,
// group i on TCP pool i; raises net.tcp.threads to the group count when
// there are more groups than pools. False at the first group that fails.
// While a relay server runs, the two addresses get relay listeners instead
// (none while bind_port is 0) on the first TCP pool, and SOCKS listeners
// at the SOCKS port (none for port 0).
bool SetTcpListenPort(const SockAddr& ipv4, const SockAddr& ipv6, TransferSettings& settings);
// Closes every listening socket, the relay and SOCKS listeners included.
void StopListening();
// The same, then the relay server's stop is awaited and the server goes
// (kept, never freed under live connections, when its stop gave up).
CoTask::LazyTask StopListeningCo(CoUtil::Scheduler& scheduler);
// The current bind groups (group 0 first).
std::vector<std::vector<SockAddr>> GetBindGroups();

}  // namespace Net
