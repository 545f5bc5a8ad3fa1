#pragma once
// The HTTP transport of UPnP: each request of a device's sequence is one
// HTTP client connection on the service pool whose completion runs on that
// pool's network thread, where the UPnP module lives.
//
// Threads: the service pool's network thread, except the message-thread
// configuration's Post and IsRunning, which any thread may call.

#include <functional>
#include <memory>

#include "net/SocketPipeMsgThread.h"
#include "net/http/HttpClientConnection.h"
#include "net/mapping/UpnpHosts.h"

class ConnectionPool;

// The "message thread" of the UPnP connections: the service pool's network
// thread. It has no timers.
class ServiceThreadConfig final : public DataPipeMessageThreadConfig {
public:
    explicit ServiceThreadConfig(std::function<ConnectionPool*()> pool) : pool_(std::move(pool)) {}

    bool Post(std::function<void()> fn) override;
    bool IsRunning() override;
    void AddTimer(std::shared_ptr<ThreadTimer> timer) override;
    bool IsCurrentThread() override;

private:
    std::function<ConnectionPool*()> pool_;
};

class UpnpFetchSocketPipe final : public HttpClientConnection {
public:
    UpnpFetchSocketPipe(ConnectionPool* pool, ServiceThreadConfig* config) : HttpClientConnection(pool, false, config) {}
    ~UpnpFetchSocketPipe() override = default;

    // Sends the request on a connection of its own; done runs on the pool's
    // network thread once, unless the connection is force-closed. The
    // configuration outlives the connection.
    static std::shared_ptr<HttpClientConnection> Send(ConnectionPool* pool, ServiceThreadConfig* config,
                                                      const UpnpRequest& request,
                                                      std::function<void(UpnpResponse&&)> done);
};
