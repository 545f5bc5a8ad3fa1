#pragma once
// One listening pipe per listen address of a bind group: brought in line
// with a new address list, restarted when dropped, stopped as a whole.
//
// Threads: the object belongs to the thread that sets up listening (the
// core thread); the pipes it holds run on their pools' network threads and
// are reached only through posted tasks.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "util/net/SockAddr.h"

class TcpListenSocketPipe;

class TcpListenConnections {
public:
    // Makes a listening pipe for the address on its pool; null while the pool is paused.
    using Factory = std::function<std::shared_ptr<TcpListenSocketPipe>(const SockAddr& address)>;

    class Pipe {
    public:
        Pipe() = default;
        // Restarts the held pipe: it is told SE_NET_RESTART on its network
        // thread and released.
        ~Pipe();
        Pipe(Pipe&& other) noexcept;
        Pipe& operator=(Pipe&& other) noexcept;
        Pipe(const Pipe&) = delete;
        Pipe& operator=(const Pipe&) = delete;

        // Makes the pipe and asks its network thread to initialise it. A
        // pipe that failed at once is dropped: true only when its family is
        // not available (SE_NET_PROTOCOL_DISABLED). A paused pool gives no
        // pipe, which counts as success. A live pipe already listening on
        // the address is kept.
        bool Start(const Factory& factory, const SockAddr& address);
        void Release();

        const std::shared_ptr<TcpListenSocketPipe>& pipe() const { return pipe_; }
        const SockAddr& address() const { return address_; }

    private:
        std::shared_ptr<TcpListenSocketPipe> pipe_;
        SockAddr address_;
    };

    TcpListenConnections() = default;
    ~TcpListenConnections() { Stop(); }
    TcpListenConnections(const TcpListenConnections&) = delete;
    TcpListenConnections& operator=(const TcpListenConnections&) = delete;

    // One pipe per address. An address of the family that failed last time
    // is started first; at the first failure its family is remembered and
    // the answer is false. On success the pipes that listen come first.
    bool Update(const Factory& factory, std::vector<SockAddr> addresses);
    void Stop();

    const std::vector<Pipe>& pipes() const { return pipes_; }
    bool lastUpdateFailed() const { return lastFailed_; }
    uint8_t failedFamily() const { return failedFamily_; }

private:
    std::vector<Pipe> pipes_;
    bool lastFailed_ = false;
    uint8_t failedFamily_ = 0;
};
