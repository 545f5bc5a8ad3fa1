#pragma once
// Message connections between two agents inside one test process: the
// stream a peer record opens is joined over an in-process pipe pair to a
// socket the other agent accepts. The pipes deliver to the core message
// thread, which the test thread runs (MessageThreadFixture::Cycle).

#include <functional>
#include <memory>
#include <thread>

#include "core/peers/PeerMessageConnection.h"
#include "core/base/SyncMessageThread.h"
#include "net/NetTestStream.h"
#include "net/TunnelConnection.h"
#include "torrent/folder/PeerPairSupport.h"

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
        return std::static_pointer_cast<Socket>(
            LinkWith(factory, [](ConnectionPool* pool, DataPipeMessageThreadConfig* config) -> DataPipe* {
                return new Socket(pool, nullptr, config);
            }));
    }
    // The same for a stream of any kind: makeFar builds the other agent's
    // socket of that kind on the pair's pool. An acceptance that starts its
    // socket's stack itself gets it unstarted (farStarted false).
    using FarFactory = std::function<DataPipe*(ConnectionPool*, DataPipeMessageThreadConfig*)>;
    std::shared_ptr<DataPipe> LinkWith(const Factory& factory, const FarFactory& makeFar, bool farStarted = true) {
        DataPipe* near = factory(tunnel.get());
        if (near == nullptr) return nullptr;
        auto* nearEnd = new peer_pair_support::LinkedPipe(&running.pool, true);
        nearEnd->reportsClose = reportCloses;
        near->BindWithNextMT(nearEnd);
        DataPipe* far = makeFar(&running.pool, &config);
        auto* farEnd = new peer_pair_support::LinkedPipe(&running.pool, true);
        farEnd->reportsClose = reportCloses;
        far->BindWithNextMT(farEnd);
        std::shared_ptr<DataPipe> farShared = DataPipe::MakeShared(far);
        running.pool.QueueNT([near, nearEnd, far, farEnd, farStarted] {
            peer_pair_support::LinkedPipe::Join(nearEnd, farEnd);
            if (farStarted) far->StackInitialized();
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
