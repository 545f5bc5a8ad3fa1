#pragma once
// Message connections between two agents inside one test process: the
// stream a peer record opens is joined over an in-process pipe pair to a
// socket the other agent accepts. The pipes deliver to the core message
// thread, which the test thread runs (MessageThreadFixture::Cycle).

#include <functional>
#include <memory>
#include <thread>

#include "core/PeerMessageConnection.h"
#include "core/SyncMessageThread.h"
#include "net/NetTestStream.h"
#include "net/TunnelConnection.h"
#include "torrent/PeerPairSupport.h"

namespace testsupport {

class CoreThreadConfig final : public DataPipeMessageThreadConfig {
public:
    bool Post(std::function<void()> fn) override { return SyncMessageThread::Get().PostTask(std::move(fn)); }
    bool IsRunning() override { return true; }
    void AddTimer(std::shared_ptr<ThreadTimer> timer) override {
        SyncMessageThread::Get().GetTimers().Add(std::move(timer));
    }
    bool IsCurrentThread() override { return std::this_thread::get_id() == owner; }

    std::thread::id owner = std::this_thread::get_id();
};

class PoolTunnel final : public TunnelConnection {
public:
    using TunnelConnection::TunnelConnection;
    void SendPing() override {}
};

class MessagePipePair {
public:
    using Socket = PeerMessageConnection::Socket;
    using Factory = std::function<DataPipe*(TunnelConnection*)>;

    MessagePipePair() {
        TunnelConnection::Params params;
        params.pool = &running.pool;
        params.config = &config;
        tunnel = std::static_pointer_cast<TunnelConnection>(DataPipe::MakeShared(new PoolTunnel(params)));
    }

    // Lets the factory make the near socket on the tunnel and joins it to a
    // new socket of the other agent, which its connection then accepts;
    // null when the factory made none.
    std::shared_ptr<Socket> Link(const Factory& factory) {
        DataPipe* pipe = factory(tunnel.get());
        if (pipe == nullptr) return nullptr;
        auto* near = static_cast<Socket*>(pipe);
        auto* nearEnd = new peer_pair_support::LinkedPipe(&running.pool, true);
        nearEnd->reportsClose = reportCloses;
        near->BindWithNextMT(nearEnd);
        auto* far = new Socket(&running.pool, nullptr, &config);
        auto* farEnd = new peer_pair_support::LinkedPipe(&running.pool, true);
        farEnd->reportsClose = reportCloses;
        far->BindWithNextMT(farEnd);
        auto farShared = std::static_pointer_cast<Socket>(DataPipe::MakeShared(far));
        running.pool.QueueNT([near, nearEnd, far, farEnd] {
            peer_pair_support::LinkedPipe::Join(nearEnd, farEnd);
            far->StackInitialized();
            near->StackInitialized();
        });
        return farShared;
    }
    // After the connections are closed and the tunnel released: nothing of
    // the pair is left (cycle the message thread while waiting).
    bool Drained() { return running.pool.pipeCount() == 0 && config.users.load() == 0; }

    // The core message thread is the one that makes the pair.
    CoreThreadConfig config;
    NetTestRunningPool running;
    // Closing one end of a link ends the other end's stream.
    bool reportCloses = false;
    std::shared_ptr<TunnelConnection> tunnel;
};

}  // namespace testsupport
