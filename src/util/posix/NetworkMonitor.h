#pragma once
// Reachability on Linux: the interface list comes from getifaddrs, change
// events from a netlink route socket (links and IPv4/IPv6 addresses). A
// reader thread collects the events, waits until they have been quiet for
// the debounce interval and reports once when the usable interfaces differ
// from the last report.
//
// Threads: the snapshot functions are callable from any thread. Start and
// Stop belong to the owner; the change callback runs on the reader thread and
// must only hand the work over (post a task), never block.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "util/net/SockAddr.h"

// One address of one interface.
struct NetworkInterfaceAddress {
    std::string name;
    SockAddr address;
    uint32_t flags = 0;  // IFF_* of the interface
    bool loopback = false;
    bool up = false;       // IFF_UP and IFF_RUNNING
    bool wireless = false;
    bool mobile = false;  // a WWAN device
};

// Connection types, worst to best; the values of the network state.
enum NetworkConnectionKind : int {
    kNetNone = 0,
    kNetMobile = 1,
    kNetWifi = 2,
    kNetWired = 3,
};

namespace NetworkInterfaces {

// Every IPv4 and IPv6 address of every interface, in the system's order.
std::vector<NetworkInterfaceAddress> Snapshot();
// An address that can reach another machine: up, not loopback, not link-local.
bool IsUsable(const NetworkInterfaceAddress& entry);
// Whether any usable address exists.
bool HasNetwork(const std::vector<NetworkInterfaceAddress>& snapshot);
bool HasNetwork();
// The best kind among the usable addresses.
NetworkConnectionKind ConnectionKind(const std::vector<NetworkInterfaceAddress>& snapshot);
// The usable addresses as one sorted text; equal texts mean no change.
std::string Signature(const std::vector<NetworkInterfaceAddress>& snapshot);

}  // namespace NetworkInterfaces

class NetworkMonitor {
public:
    // The usable interfaces changed; kind is the best connection now.
    using OnChange = std::function<void(NetworkConnectionKind kind)>;

    static constexpr int kDefaultDebounceMs = 500;

    NetworkMonitor(OnChange onChange, int debounceMs = kDefaultDebounceMs);
    ~NetworkMonitor();
    NetworkMonitor(const NetworkMonitor&) = delete;
    NetworkMonitor& operator=(const NetworkMonitor&) = delete;

    // Opens the netlink socket, takes the first snapshot and starts the
    // reader. False when the socket cannot be opened or bound.
    bool Start();
    // Ends and joins the reader; a pending change is dropped.
    void Stop();
    bool IsRunning() const { return running_; }
    // Changes reported so far.
    uint64_t ReportCount() const;

    // Tests: where interface lists come from (default Snapshot), and a
    // datagram socket to read netlink messages from instead of the kernel's.
    using SnapshotSource = std::function<std::vector<NetworkInterfaceAddress>()>;
    void SetSnapshotSourceForTesting(SnapshotSource source) { snapshotSource_ = std::move(source); }
    bool StartOnSocketForTesting(int fd);

    // Whether a netlink buffer carries a link or address message (new or
    // deleted); malformed and truncated headers end the walk.
    static bool HasChangeMessage(const void* buffer, size_t length);

private:
    static void* ThreadMain(void* self);
    void Loop();
    void CheckAndReport();
    bool StartReader(int fd);
    std::vector<NetworkInterfaceAddress> TakeSnapshot() const;

    OnChange onChange_;
    SnapshotSource snapshotSource_;
    int debounceMs_;
    int netlinkFd_ = -1;
    int wakeFd_ = -1;
    bool running_ = false;
    struct Impl;
    Impl* impl_;
};
