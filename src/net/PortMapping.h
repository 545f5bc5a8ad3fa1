#pragma once
// The router port mapping of the listening port by UPnP and NAT-PMP, as the
// torrent session drives it. This build has neither protocol: the base class
// is what runs. It maps nothing, says so once in the log, holds no mapped
// port and reports a removal as done at once. A protocol client derives
// from it.
//
// Threads: every call comes from the core thread except the protocol steps,
// which run on the service pool's network thread; the completion of
// RemoveUpnpMappings may run on any thread.

#include <atomic>
#include <cstdint>
#include <functional>

class PortMapping {
public:
    PortMapping() = default;
    virtual ~PortMapping() = default;
    PortMapping(const PortMapping&) = delete;
    PortMapping& operator=(const PortMapping&) = delete;

    // ---- UPnP
    // A request is in progress: no new one now.
    virtual bool IsUpnpBusy() { return false; }
    // Maps the port on the local IPv4 address (host order), for TCP only or
    // for TCP and UDP.
    virtual void MapUpnp(uint32_t localIPv4, uint16_t port, bool tcpOnly);
    // Removes every mapping made; done runs once they are gone.
    virtual void RemoveUpnpMappings(std::function<void()> done) { done(); }
    virtual void StopUpnp() {}
    virtual void StepUpnp() {}
    // The external port mapped for TCP (or UDP); 0 when none.
    virtual uint16_t GetUpnpPort(bool tcp) const {
        (void)tcp;
        return 0;
    }

    // ---- NAT-PMP
    virtual bool IsNatPmpBusy() { return false; }
    // Port 0 removes the mapping.
    virtual void MapNatPmp(uint32_t localIPv4, uint16_t port);
    virtual void StopNatPmp() {}
    virtual void StepNatPmp() {}
    virtual uint16_t GetNatPmpPort(bool tcp) const {
        (void)tcp;
        return 0;
    }

private:
    void SayUnmappedOnce(uint16_t port);

    std::atomic<bool> said_{false};
};
