#pragma once
// The process-wide answers a socket asks before it binds, accepts or dials:
// which local address outgoing transfer connections use, whether an address
// family is switched off, whether a remote address may be used at all, a
// socket's pending error and how a system error number reads.
//
// Threads: the record is read from any thread (network threads, the core
// thread) under its spinning lock's read side. Only the settings layer's
// refresh writes it, under the writer side and under the global settings
// lock, which also serialises it with the network start. The address rules
// read global settings values without a lock (single bytes). ErrorText keeps
// one buffer per thread.

#include <cstddef>
#include <cstdint>

#include "net/util/NetworkInterfaces.h"
#include "util/net/SockAddr.h"
#include "util/threads/SpinRWLock.h"

namespace Net {

// Address-family codes 0 to 30 each have a disabled flag.
constexpr size_t kFamilyFlagCount = 31;

// The record's values, copied out of or into it whole.
struct BindStateValues {
    NetworkInterfaceList interfaces;
    // The bound interface's address; the wildcard when none.
    SockAddr bindAddress = SockAddr::MakeAny(SockAddr::kIPv6Available);
    // The local address of outgoing transfer connections; its port is the
    // lowest local port (net.outgoing_port).
    SockAddr outgoingAddress = SockAddr::MakeAny(SockAddr::kIPv6Available);
    // net.outgoing_max_port, or 0 when that is below the lowest port.
    uint32_t outgoingMaxPort = 0;
    // 1: the family is switched off. At start only IPv4 and IPv6 are on.
    uint8_t disabledFamilies[kFamilyFlagCount];

    BindStateValues();
};

class BindState {
public:
    BindState() = default;
    BindState(const BindState&) = delete;
    BindState& operator=(const BindState&) = delete;

    BindStateValues Read() const;
    SockAddr GetBindAddress() const;
    // The outgoing address and the highest outgoing port.
    SockAddr GetOutgoingAddress(uint32_t* maxPort) const;
    // True for a code above 30 too.
    bool IsFamilyDisabled(uint8_t family) const;
    // Every code 0 to 30 is switched off.
    bool IsNetworkDisabled() const;

    // The refresh: replaces every value under the writer side.
    void Store(const BindStateValues& values);

    // Pools resume under the reader side: never during a refresh.
    template <class F>
    void RunReadLocked(F&& fn) const {
        lock_.ReadLock();
        fn();
        lock_.ReadUnlock();
    }

private:
    mutable SpinRWLock lock_;
    BindStateValues values_;
};

// The process-wide record, built by static initialisation.
BindState& GetBindState();

// False for a local address (private or in-process) while
// net.allow_lan_connections is off, for IPv4 while net.disable_ipv4 is on
// and for IPv6 while net.disable_ipv6 is on.
bool IsAddressAllowed(const SockAddr& address);

// Whether the refresh switches family 2 or 30 off in the record it builds:
// by net.disable_ipv4 / net.disable_ipv6, without a network (the core's
// network state, which the caller reads), or because use_only_bind_interface
// binds to an interface without an address of the family (logged). The
// caller holds the global settings lock (bind_interface is read).
bool IsProtocolDisabled(const BindStateValues& refreshed, uint8_t family, bool networkPresent);

// The socket's pending error (SO_ERROR), or ENOTSOCK when it cannot be read.
int GetSocketError(int fd);

// A text for a system error number: the language table's texts for EPERM,
// EFBIG, ECONNABORTED, ETIMEDOUT and kCustomErrorNumber, the system's text
// otherwise. The text lives in a buffer of the calling thread that its next
// call overwrites.
const char* ErrorText(int error);
// The agent's own error number with a text of its own.
constexpr int kCustomErrorNumber = 0x70000001;

}  // namespace Net

// The record's answer for the family; true above 30.
bool IsFamilyDisabled(uint8_t family);
// The record switches every family off: folders start no discovery.
bool IsNetworkDisabled();
