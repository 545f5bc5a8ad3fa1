#include "net/PortMapping.h"

#include "util/print/LogPrint.h"

void PortMapping::MapUpnp(uint32_t localIPv4, uint16_t port, bool tcpOnly) {
    (void)localIPv4;
    (void)tcpOnly;
    SayUnmappedOnce(port);
}

void PortMapping::MapNatPmp(uint32_t localIPv4, uint16_t port) {
    (void)localIPv4;
    if (port != 0) SayUnmappedOnce(port);
}

void PortMapping::SayUnmappedOnce(uint16_t port) {
    if (said_.exchange(true, std::memory_order_relaxed)) return;
    LogPrint(LOG_NET, "Port mapping: UPnP and NAT-PMP are not available, port %d is not mapped",
             static_cast<int>(port));
}
