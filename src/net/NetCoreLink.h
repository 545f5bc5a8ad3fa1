#pragma once
// What the network layer tells the core and asks of it. The core installs
// one link at start-up and removes it before it goes away; without a link
// (tests, tools) reports are dropped and the layer uses its defaults.
//
// Threads: the link may be called from any network thread and from the
// thread that creates listening sockets; the implementation hands its work
// to the core thread itself. Installing and reading the pointer are atomic;
// the core removes its link only after the pools have stopped.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "events/PeerID.h"

struct SockAddr;
class DnsResolver;
class TransferSettings;
class WorkerPool;

class NetCoreLink {
public:
    virtual ~NetCoreLink() = default;
    // Binding a socket failed: the address, the socket's type name ("tcp",
    // "udp", ...), the system error number and its text.
    virtual void OnBindFailed(const SockAddr& address, const std::string& name, int error,
                              const std::string& errorText) = 0;
    // The system granted a protocol's sockets less buffer than asked.
    virtual void OnSocketBufferTooSmall(const std::string& protocol, const std::string& message) = 0;
    // Whether the core's message thread exists: accepted connections are
    // closed before it does.
    virtual bool IsMessageThreadRunning() = 0;
    // Whether the agent is stopping: no new incoming tunnel checks then.
    virtual bool IsShuttingDown() { return false; }
    // The core's root settings chain; null for the registered defaults.
    virtual std::shared_ptr<TransferSettings> GetRootSettings() = 0;
    // The agent's own peer id (the relay client registers under it); empty
    // while the core has none.
    virtual PeerID GetOwnPeerId() { return PeerID(); }
    // The core's name resolver; null while there is none.
    virtual std::shared_ptr<DnsResolver> GetDnsResolver() = 0;
    // The core's shared worker pool (large gzip bodies inflate there); null
    // while there is none, and the work then runs on the caller's thread.
    virtual std::shared_ptr<WorkerPool> GetWorkerPool() { return nullptr; }
    // Shut the agent down (the listening port is busy and no other may be
    // chosen); any thread.
    virtual void PostShutdown(int32_t code, const std::string& reason) = 0;
    // The core's error list (the core state), for failures the user sees:
    // type, code, text, delay and priority as the core state takes them.
    // The core does the work on its own thread.
    virtual void AddCoreError(int type, int64_t code, const std::string& text, int delay, int priority) {
        (void)type, (void)code, (void)text, (void)delay, (void)priority;
    }
    virtual void RemoveCoreError(int64_t code) { (void)code; }
    // A datagram of the LAN discovery port: its source, the local address it
    // was sent to (port 0), the receiving socket and the bytes, on the
    // network thread that read it. True when the core took it.
    virtual bool OnUdpPacket(const SockAddr& source, const SockAddr& destination, uint64_t socketId,
                             const void* bytes, size_t length) {
        (void)source, (void)destination, (void)socketId, (void)bytes, (void)length;
        return false;
    }
};

namespace Net {

// Null removes the link.
void SetCoreLink(NetCoreLink* link);
NetCoreLink* GetCoreLink();

}  // namespace Net
