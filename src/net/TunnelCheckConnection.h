#pragma once
// What discovery uses of a tunnel check: a connection still running its
// handshake.
// stand-in until the tunnel checks exist: the operations discovery calls on them.

#include "util/net/SockAddr.h"
#include "util/net/Transport.h"

class DataPipeError;

// The receiver of a check's events.
class TunnelCheckConnectionCallback {
public:
    virtual ~TunnelCheckConnectionCallback() = default;
};

class TunnelCheckConnection {
public:
    virtual ~TunnelCheckConnection() = default;
    virtual TRANSPORT GetTransport() const = 0;
    virtual SockAddr GetRemoteAddr() const = 0;
    virtual void CloseWithError(const DataPipeError& error) = 0;
    virtual void SetCallback(TunnelCheckConnectionCallback* callback) = 0;
};
