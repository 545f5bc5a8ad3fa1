#pragma once
// What discovery uses of a tunnel: an established route to a peer over one
// transport.
// stand-in until the tunnels exist: the operations discovery calls on them.

#include <string>

#include "util/net/SockAddr.h"
#include "util/net/Transport.h"

class DataPipe;

class TunnelConnection {
public:
    virtual ~TunnelConnection() = default;
    virtual TRANSPORT GetTransport() const = 0;
    virtual SockAddr GetRemoteAddr() const = 0;
    virtual SockAddr GetLocalAddr() const = 0;
    // This agent opened the chain (it carries the encryption mode 'e').
    virtual bool IsOutgoing() const = 0;
    // The rank of the transport towards the remote address.
    virtual int GetConnectionOrder() const = 0;
    // A cost: lower is better.
    virtual int GetInterfacePriority() const = 0;
    virtual const char* GetEncryptionName() const = 0;
    virtual std::string GetErrorText() const = 0;
    // Sends a keep-alive when the tunnel has been idle for its ping interval.
    virtual void ActiveTunnelKeepAliveTimerTick() = 0;
    // The tunnel's pipe for the connectivity report; may be null.
    virtual const DataPipe* GetPipe() const = 0;
};

class TunnelConnectionListener {
public:
    virtual void OnLostConnection(TunnelConnection& tunnel) = 0;

protected:
    ~TunnelConnectionListener() = default;
};
