#pragma once
// UPnP port mapping: finds the internet gateways of the local network with
// SSDP (a multicast M-SEARCH and the gateways' NOTIFY announcements), keeps
// one record per device description URL, runs each device's sequence of
// HTTP requests (UpnpHosts) and the per-second pass with its retries and its
// removal of mappings. Only sources and URLs on the local subnet, named by a
// dotted address, are ever contacted.
//
// Threads: MapPort, CloseSockets and CloseAndRemoveMappings queue their
// work on the service pool and return; everything else runs on that pool's
// network thread, which owns the state. IsBusy and the mapped ports are
// atomics read from any thread. The module outlives the tasks it queued.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/PortMapping.h"
#include "net/Socket.h"
#include "net/mapping/UpnpHosts.h"
#include "util/net/SockAddr.h"

class ConnectionPool;
class ServiceThreadConfig;
class Upnp;
template <class SocketT>
class UdpSocketDataPipe;

// What the module needs from the machine and what it reports back; empty
// functions take the service pool and the local addresses.
struct UpnpEnvironment {
    static constexpr uint16_t kSsdpPort = 1900;

    std::function<ConnectionPool*()> pool;
    // Host order.
    std::function<uint32_t()> localIPv4;
    std::function<uint32_t(uint32_t)> netmaskOf;
    // Every IPv4 address of the machine's interfaces; false when unknown.
    std::function<bool(std::vector<SockAddr>*)> interfaceAddresses;
    std::function<void(const SockAddr&)> externalAddress;
    std::function<void(const RouterInfo&)> routerInfo;
    PortMappingSettings settings;
    // Where the M-SEARCH goes, and the port the announcements are heard on.
    SockAddr ssdpGroup = SockAddr::FromIPv4(0xEFFFFFFA, kSsdpPort);
    uint16_t listenPort = kSsdpPort;
};

class UpnpNotifyListenerSocket : public Socket {
public:
    const char* GetTypeName() const override { return "UPNP"; }
    // A plain bind: a busy port here is not the listening port's failure.
    int Bind(const SockAddr& address) override;
    bool Setup(Upnp* module, uint16_t port);
    // The SSDP reader of both socket kinds.
    void ReadDatagrams();

protected:
    Upnp* module_ = nullptr;
};

class UpnpBroadcastSocket final : public UpnpNotifyListenerSocket {
public:
    bool Setup(Upnp* module, const SockAddr& interfaceAddress);
};

using UpnpNotifyListenerPipe = UdpSocketDataPipe<UpnpNotifyListenerSocket>;
using UpnpBroadcastPipe = UdpSocketDataPipe<UpnpBroadcastSocket>;

class Upnp {
public:
    static constexpr std::string_view kMSearch =
        "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST:upnp:rootdevice\r\nMAN:\"ssdp:discover\"\r\nMX:3\r\n\r\n";
    static constexpr int kMulticastTtl = 2;
    static constexpr int kUnicastTtl = 255;
    static constexpr size_t kMaxDatagram = 2047;
    static constexpr const char* kPppPrefix = "urn:schemas-upnp-org:service:WANPPPConnection:";
    static constexpr const char* kIpPrefix = "urn:schemas-upnp-org:service:WANIPConnection:";

    explicit Upnp(UpnpEnvironment environment = {});
    ~Upnp();
    Upnp(const Upnp&) = delete;
    Upnp& operator=(const Upnp&) = delete;

    // ---- Any thread
    void MapPort(uint32_t configuredIPv4, uint16_t port, bool tcpOnly);
    void CloseSockets();
    void CloseAndRemoveMappings(std::function<void()> done);
    bool IsBusy() const { return outstanding_.load(std::memory_order_acquire) != 0; }
    uint16_t GetMappedPort(bool tcp) const {
        return (tcp ? mappedTcp_ : mappedUdp_).load(std::memory_order_acquire);
    }

    // ---- Network thread
    void UpdateInServiceThread();
    // One SSDP datagram from source.
    void OnSsdpDatagram(const SockAddr& source, std::string_view datagram);
    void AddHost(const std::string& descriptionUrl);
    const std::list<std::shared_ptr<UpnpHosts>>& hosts() const { return hosts_; }
    // The pipes the current discovery period opened, and the listener's port.
    size_t BroadcastPipeCount() const { return broadcast_.size(); }
    uint16_t ListenerPort() const;

private:
    friend class UpnpHosts;

    ConnectionPool* Pool() const;
    uint32_t OwnAddress() const;
    uint32_t Netmask() const;
    // The address is on the own subnet.
    bool OnSubnet(uint32_t address) const;
    void StartPass();
    void CheckCachedUpnpHost();
    void OpenDiscoverySockets();
    void CloseSocketsNT();
    void StopRequest(UpnpHosts& host, const char* where);
    void RemoveMappings(std::function<void()> done);
    std::string GetCachedHost() const;
    void SetCachedHost(const std::string& url);
    void SetExternalIpSetting(const std::string& text);
    // UpnpHosts' calls.
    void SendRequest(UpnpHosts& host, UpnpRequest request);
    void OnFetchDone(const std::shared_ptr<UpnpHosts>& host, const std::string& requestUrl, UpnpResponse&& response);

    UpnpEnvironment env_;
    // The HTTP connections' thread: the pool's network thread.
    std::unique_ptr<ServiceThreadConfig> http_;
    std::atomic<int64_t> outstanding_{0};
    bool active_ = false;
    int pass_ = 0;
    uint16_t port_ = 0;
    bool tcpOnly_ = false;
    bool closing_ = false;
    int retries_ = 0;
    uint32_t configured_ = 0;
    std::list<std::shared_ptr<UpnpHosts>> hosts_;
    std::vector<std::shared_ptr<UpnpBroadcastPipe>> broadcast_;
    std::shared_ptr<UpnpNotifyListenerPipe> listener_;
    std::atomic<uint16_t> mappedTcp_{0};
    std::atomic<uint16_t> mappedUdp_{0};
    std::atomic<uint32_t> externalAddress_{0};
    // The two settings when no owner keeps them.
    std::string cachedHost_;
};
