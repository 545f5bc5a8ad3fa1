/*
 * Owns one NAT-PMP and one UPnP client, forwards the session's requests to them and collects what
 * they report back through callbacks. Both clients report external addresses into
 * SetExternalAddress with the mapping flag set; UPnP alone also supplies the router's description.
 * The getters hand out copies taken under lock_, so reports and readers may be on different
 * threads.
 */
#include "net/PortMapping.h"

#include <utility>

#include "net/mapping/NatPmp.h"
#include "net/mapping/Upnp.h"

PortMapping::PortMapping(PortMappingSettings settings, NatPmpEnvironment natPmp) : settings_(std::move(settings)) {
    // The callbacks hold a bare this, so the clients must not outlive the object.
    const auto external = [this](const SockAddr& address) { SetExternalAddress(address, true); };
    natPmp.externalAddress = external;
    natPmp_ = std::make_unique<NatPmp>(std::move(natPmp));
    UpnpEnvironment upnp;
    upnp.externalAddress = external;
    upnp.routerInfo = [this](const RouterInfo& info) { SetRouterInfo(info); };
    upnp.settings = settings_;
    upnp_ = std::make_unique<Upnp>(std::move(upnp));
}

// Members go in reverse order of declaration: upnp_, then natPmp_, while lock_ and the stored
// reports their callbacks use still exist.
PortMapping::~PortMapping() = default;

bool PortMapping::IsUpnpBusy() { return upnp_->IsBusy(); }

void PortMapping::MapUpnp(uint32_t localIPv4, uint16_t port, bool tcpOnly) { upnp_->MapPort(localIPv4, port, tcpOnly); }

void PortMapping::RemoveUpnpMappings(std::function<void()> done) { upnp_->CloseAndRemoveMappings(std::move(done)); }

void PortMapping::StopUpnp() { upnp_->CloseSockets(); }

void PortMapping::StepUpnp() { upnp_->UpdateInServiceThread(); }

uint16_t PortMapping::GetUpnpPort(bool tcp) const { return upnp_->GetMappedPort(tcp); }

bool PortMapping::IsNatPmpBusy() { return natPmp_->IsMappingRequested(); }

void PortMapping::MapNatPmp(uint32_t localIPv4, uint16_t port) { natPmp_->MapPort(localIPv4, port); }

void PortMapping::StopNatPmp() { natPmp_->Close(); }

void PortMapping::StepNatPmp() { natPmp_->UpdateInServiceThread(); }

uint16_t PortMapping::GetNatPmpPort(bool tcp) const { return natPmp_->GetMappedPort(tcp); }

void PortMapping::SetExternalAddress(const SockAddr& address, bool fromMapping) {
    if (!address.IsSpecified() || address.IsPrivate()) return;
    std::lock_guard<std::mutex> hold(lock_);
    // Once a mapping has supplied the address the flag stays set, and just another mapping report
    // can replace it.
    if (externalFromMapping_ && !fromMapping) return;
    external_ = address.ToText();
    externalFromMapping_ = fromMapping;
}

std::string PortMapping::GetExternalAddress() const {
    std::lock_guard<std::mutex> hold(lock_);
    return external_;
}

void PortMapping::SetRouterInfo(RouterInfo info) {
    std::lock_guard<std::mutex> hold(lock_);
    router_ = std::move(info);
}

RouterInfo PortMapping::GetRouterInfo() const {
    std::lock_guard<std::mutex> hold(lock_);
    return router_;
}
