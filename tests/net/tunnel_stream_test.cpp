// Two stacks on loopback TCP with TLS-PSK below a tunnel each: streams opened
// from both ends carry random data that the far end checks by SHA-256, and
// once everything is released no pipe is left in either pool.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "HandshakeStandIn.h"
#include "NetTestStream.h"
#include "TcpEncryptTestPipes.h"
#include "TcpTestPipes.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/Hashes.h"
#include "net/EncryptHandlerPipe.h"
#include "net/SyncDiscoveryRegistration.h"
#include "net/TCPSocketManager.h"
#include "net/TunnelConnection.h"
#include "net/TunnelConnectionImpl.h"
#include "net/TunnelledSocket.h"
#include "support/TestFolderKey.h"
#include "util/time/CachedClock.h"

namespace tunnel_stream_test {

constexpr int64_t kStreamNow = 2'000'000'000;
constexpr int kStreams = 20;
constexpr size_t kStreamBytes = 1 << 20;
constexpr size_t kStreamChunk = 65536;
using Digest = std::array<uint8_t, Sha2::kDigestSize>;

Digest DigestOf(const uint8_t* data, size_t n) {
    Sha2 hash;
    hash.Update(data, n);
    Digest out;
    hash.Final(out.data(), out.size());
    return out;
}

// One end of a stream: the opener writes its data once connected, the
// acceptor hashes what arrives.
class StreamEnd final : public DataPipe {
public:
    StreamEnd(ConnectionPool* pool, const std::vector<uint8_t>* data) : DataPipe(pool), data_(data) {}

    State DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) override {
        const State before = DataPipe::DataPipeOnState(from, state, error);
        if (state == kConnected && before < kConnected && data_ != nullptr) {
            // A false answer only says that the queue below waits: the bytes are taken.
            for (size_t at = 0; at < data_->size(); at += kStreamChunk)
                Write(std::span<const uint8_t>(data_->data() + at, std::min(kStreamChunk, data_->size() - at)));
        }
        return before;
    }
    void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data, SocketPipe::WriteContinue*) override {
        hash_.Update(data->data(), data->size());
        received_ += data->size();
        if (received_ >= kStreamBytes) {
            std::lock_guard<std::mutex> hold(lock_);
            hash_.Final(digest_.data(), digest_.size());
            done_ = received_;
        }
        *data = data->subspan(data->size());
    }
    // The digest once all bytes came; more bytes than sent show as a size.
    bool Done(Digest* digest, size_t* size) {
        std::lock_guard<std::mutex> hold(lock_);
        *digest = digest_;
        *size = done_;
        return done_ != 0;
    }

private:
    const std::vector<uint8_t>* data_;
    Sha2 hash_;
    size_t received_ = 0;
    std::mutex lock_;
    Digest digest_{};
    size_t done_ = 0;
};

// Keeps every stream the peer opens, by the index in its share id.
class StreamListener final : public TunnelConnectionListener {
public:
    void OnLostConnection(TunnelConnection&) override { lost.fetch_add(1); }
    bool OnTunnelSocketAccepted(TunnelConnection&, TunnelledSocket* socket, uint8_t) override {
        uint32_t index = 0;
        std::memcpy(&index, socket->GetShareId().data(), sizeof(index));
        auto* end = new StreamEnd(socket->owner(), nullptr);
        end->SetNextPipe(socket);
        std::shared_ptr<DataPipe> held = DataPipe::MakeShared(end);
        std::lock_guard<std::mutex> hold(lock_);
        ends[index] = std::static_pointer_cast<StreamEnd>(held);
        return true;
    }
    std::map<uint32_t, std::shared_ptr<StreamEnd>> Ends() {
        std::lock_guard<std::mutex> hold(lock_);
        return ends;
    }
    void Drop() {
        std::lock_guard<std::mutex> hold(lock_);
        ends.clear();
    }
    std::atomic<int> lost{0};

private:
    std::mutex lock_;
    std::map<uint32_t, std::shared_ptr<StreamEnd>> ends;
};

void SetStreamToken(KeyToken& token) {
    std::memset(token.key, 0x55, sizeof(token.key));
    token.id = 5;
    token.start = kStreamNow - 10;
    token.end = kStreamNow + 1000;
}

TEST(TunnelStreamTest, StreamsBothWaysArriveWholeAndNothingIsLeftAfterTheClose) {
    CachedSteadyClock.store(kStreamNow);
    auto settings = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*settings);
    const PeerID clientId = testsupport::CountingPeer(1);
    const PeerID serverId = testsupport::CountingPeer(40);
    auto clientKey = testsupport::TestFolderKey(9, clientId);
    auto serverKey = testsupport::TestFolderKey(9, serverId);
    SetStreamToken(clientKey->newerToken);
    SetStreamToken(serverKey->newerToken);
    SyncDiscoveryRegistration share(serverKey);
    TCPSocketManager server(31);
    TCPSocketManager client(32);
    server.StartThreads();
    client.StartThreads();
    {
        NetTestMsgThread mt;
        StreamListener serverStreams;
        StreamListener clientStreams;
        std::vector<std::vector<uint8_t>> fromClient(kStreams), fromServer(kStreams);
        std::mt19937_64 random(44);
        for (int i = 0; i < kStreams; ++i) {
            for (auto* data : {&fromClient[i], &fromServer[i]}) {
                data->resize(kStreamBytes);
                for (size_t at = 0; at < kStreamBytes; at += 8) {
                    const uint64_t word = random();
                    std::memcpy(data->data() + at, &word, 8);
                }
            }
        }

        auto listener = TcpEncryptTestListen<NetTestHandshakeStandIn>(server, settings);
        auto handler = CreateOutgoingEncryptHandler(settings, clientKey, serverId, TCP, false, EncryptHandler::kClient);
        ASSERT_NE(handler, nullptr);
        const SockAddr to = SockAddr::FromIPv4(0x7F000001, listener->GetBoundAddress().port);
        std::shared_ptr<NetTestHandshakeStandIn> clientHeld =
            TcpEncryptTestConnect<NetTestHandshakeStandIn>(client, to, settings, std::move(handler));
        NetTestHandshakeStandIn* clientCheck = clientHeld.get();
        ASSERT_TRUE(NetTestWaitFor([&] { return clientCheck->connected.load(); }));
        std::shared_ptr<NetTestHandshakeStandIn> serverHeld = listener->Accepted();
        ASSERT_NE(serverHeld, nullptr);
        ASSERT_TRUE(NetTestWaitFor([&] { return serverHeld->connected.load(); }));

        auto params = [&](ConnectionPool* pool, StreamListener* streams, PeerID local, PeerID remote, bool outgoing) {
            TunnelConnection::Params p;
            p.pool = pool;
            p.settings = settings;
            p.localPeer = local;
            p.remotePeer = remote;
            p.peerVersion = 0x04000000;
            p.transport = TCP;
            p.listener = streams;
            p.remoteAddress = to;
            p.outgoing = outgoing;
            p.config = &mt;
            return p;
        };
        std::shared_ptr<TunnelConnection> clientTunnel =
            CreateTunnelConnection(params(&client, &clientStreams, clientId, serverId, true));
        std::shared_ptr<TunnelConnection> serverTunnel =
            CreateTunnelConnection(params(&server, &serverStreams, serverId, clientId, false));
        ASSERT_NE(clientTunnel, nullptr);
        ASSERT_NE(serverTunnel, nullptr);
        // The client's tunnel goes first: what it sends before the server's
        // tunnel is there reaches the server as bytes behind the handshake.
        std::atomic<int> running{0};
        clientTunnel->StackInitialized(
            clientHeld, [clientCheck] { return clientCheck->TakeExtra(); }, false, nullptr,
            [&] { running.fetch_add(1); });
        clientHeld.reset();
        std::vector<std::shared_ptr<DataPipe>> openers;
        auto open = [&](TunnelConnection& tunnel, ConnectionPool* pool, std::vector<std::vector<uint8_t>>& data) {
            for (uint32_t i = 0; i < kStreams; ++i) {
                auto* end = new StreamEnd(pool, &data[i]);
                openers.push_back(DataPipe::MakeShared(end));
                tunnel.ConnectVirtualSocket(end, TUNNEL_OPEN, ByteVector(&i, sizeof(i)), kTunnelSocketDefaultTimeout);
            }
        };
        open(*clientTunnel, &client, fromClient);
        NetTestHandshakeStandIn* serverCheck = serverHeld.get();
        serverTunnel->StackInitialized(
            serverHeld, [serverCheck] { return serverCheck->TakeExtra(); }, false, nullptr,
            [&] { running.fetch_add(1); });
        serverHeld.reset();
        open(*serverTunnel, &server, fromServer);

        auto check = [&](StreamListener& streams, const std::vector<std::vector<uint8_t>>& sent) {
            std::map<uint32_t, std::shared_ptr<StreamEnd>> ends;
            EXPECT_TRUE(NetTestWaitFor([&] {
                ends = streams.Ends();
                if (ends.size() != kStreams) return false;
                for (auto& [index, end] : ends) {
                    Digest digest;
                    size_t size;
                    if (!end->Done(&digest, &size)) return false;
                }
                return true;
            }, std::chrono::seconds(30)));
            for (auto& [index, end] : ends) {
                Digest digest;
                size_t size = 0;
                ASSERT_TRUE(end->Done(&digest, &size));
                EXPECT_EQ(size, kStreamBytes) << index;
                EXPECT_EQ(digest, DigestOf(sent[index].data(), sent[index].size())) << index;
            }
        };
        check(serverStreams, fromClient);
        check(clientStreams, fromServer);
        mt.Settle();
        EXPECT_EQ(running.load(), 2);
        EXPECT_EQ(serverStreams.lost.load(), 0);
        EXPECT_EQ(clientStreams.lost.load(), 0);

        // Everything released: every pipe of both pools goes.
        openers.clear();
        serverStreams.Drop();
        clientStreams.Drop();
        clientTunnel.reset();
        serverTunnel.reset();
        listener.reset();
        EXPECT_TRUE(NetTestWaitFor([&] { return server.pipeCount() == 0 && client.pipeCount() == 0; },
                                   std::chrono::seconds(20)))
            << server.pipeCount() << " " << client.pipeCount();
        mt.Settle();
    }
    server.Stop();
    client.Stop();
}

}  // namespace tunnel_stream_test
