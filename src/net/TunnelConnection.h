#pragma once
// What discovery uses of a tunnel and of a tunnel check: a tunnel is an
// established route to a peer over one transport; a check is a connection
// still running its handshake.
// stand-in until the tunnels exist: the operations discovery calls on them.

#include <string>

#include "util/net/SockAddr.h"
#include "util/net/Transport.h"

class DataPipe;
class DataPipeError;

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

// The receiver of a check's events.
class TunnelCheckConnectionCallback {
public:
    virtual ~TunnelCheckConnectionCallback() = default;
};

class TunnelConnectionListener {
public:
    virtual void OnLostConnection(TunnelConnection& tunnel) = 0;

protected:
    ~TunnelConnectionListener() = default;
};

class TunnelCheckConnection {
public:
    virtual ~TunnelCheckConnection() = default;
    virtual TRANSPORT GetTransport() const = 0;
    virtual SockAddr GetRemoteAddr() const = 0;
    virtual void CloseWithError(const DataPipeError& error) = 0;
    virtual void SetCallback(TunnelCheckConnectionCallback* callback) = 0;
};
