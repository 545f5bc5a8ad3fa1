#pragma once
// The router port mapping of the listening port by UPnP and NAT-PMP, as the
// torrent session drives it, and what the two clients learn of the router:
// the external address and the router's description. The session's tests
// put a recording double in its place.
//
// Threads: every call comes from the core thread except the protocol steps,
// which run on the service pool's network thread; the completion of
// RemoveUpnpMappings may run on any thread. The reports (external address,
// router description) are kept under the object's own mutex.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "net/mapping/NatPmp.h"
#include "util/net/SockAddr.h"

class Upnp;

// The two global settings UPnP keeps its results in; the owner of the
// settings takes its lock in them. Empty functions keep the values here.
struct PortMappingSettings {
    std::function<std::string()> getCachedHost;
    std::function<void(const std::string&)> setCachedHost;
    std::function<void(const std::string&)> setExternalIp;
};

struct RouterInfo {
    std::string friendlyName;
    std::string manufacturer;
    std::string modelName;
    std::string modelNumber;
};

class PortMapping {
public:
    // The NAT-PMP environment's defaults are the machine's (its external
    // address report is this object's).
    explicit PortMapping(PortMappingSettings settings = {}, NatPmpEnvironment natPmp = {});
    virtual ~PortMapping();
    PortMapping(const PortMapping&) = delete;
    PortMapping& operator=(const PortMapping&) = delete;

    // ---- UPnP
    // Requests are outstanding: no new mapping now.
    virtual bool IsUpnpBusy();
    // Maps the port on the local IPv4 address (host order; 0: the machine's),
    // for TCP only or for TCP and UDP.
    virtual void MapUpnp(uint32_t localIPv4, uint16_t port, bool tcpOnly);
    // Removes every mapping made; done runs once they are gone.
    virtual void RemoveUpnpMappings(std::function<void()> done);
    virtual void StopUpnp();
    virtual void StepUpnp();
    // The external port mapped for TCP (or UDP); 0 when none.
    virtual uint16_t GetUpnpPort(bool tcp) const;

    // ---- NAT-PMP
    virtual bool IsNatPmpBusy();
    // Port 0 releases the mappings.
    virtual void MapNatPmp(uint32_t localIPv4, uint16_t port);
    virtual void StopNatPmp();
    virtual void StepNatPmp();
    virtual uint16_t GetNatPmpPort(bool tcp) const;

    // ---- What the clients learn
    // Wildcard and private addresses are ignored; one learned without the
    // mapping flag never replaces one learned with it.
    void SetExternalAddress(const SockAddr& address, bool fromMapping);
    // The text of the address; empty while none is known.
    std::string GetExternalAddress() const;
    void SetRouterInfo(RouterInfo info);
    RouterInfo GetRouterInfo() const;

private:
    PortMappingSettings settings_;
    mutable std::mutex lock_;
    std::string external_;
    bool externalFromMapping_ = false;
    RouterInfo router_;
    // The clients; queued steps point at them, so the object outlives its
    // pool's tasks.
    std::unique_ptr<NatPmp> natPmp_;
    std::unique_ptr<Upnp> upnp_;
};
