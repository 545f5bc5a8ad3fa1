#pragma once
// Relay client test helpers: a relay server played by the test on a raw
// loopback socket (it accepts, reads whole packets and writes packets as
// bytes), packet byte builders, and a fixture with a running TCP pool, a
// message thread and a registry whose sockets the test stacks a reader on.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "NetTestStream.h"
#include "TcpTestPipes.h"
#include "net/RelayConnection.h"
#include "net/RelayConnections.h"
#include "net/RelayWire.h"
#include "net/ServiceConnection.h"
#include "net/EncryptHandlerPipe.h"
#include "net/TCPSocketManager.h"
#include "net/TunnelCheckConnection.h"

namespace relaytest {

using Bytes = std::vector<uint8_t>;

inline PeerID Peer(uint8_t fill) {
    PeerID peer;
    peer.bytes.fill(fill);
    peer.bytes[0] = PeerID::kDeviceKind;
    return peer;
}

inline Bytes Packet(const Relay::PacketHeader& header, const Bytes& payload = {}) {
    Bytes out(Relay::kHeaderSize);
    Relay::WriteHeader(header, out.data());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}
inline Bytes Control(const Relay::ConnectionID& pair, Relay::Command command) {
    return Packet(Relay::MakeControlHeader(pair, command));
}
inline Bytes Data(const Relay::ConnectionID& pair, const Bytes& payload) {
    return Packet(Relay::MakeDataHeader(pair, static_cast<uint32_t>(payload.size())), payload);
}
inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

struct ReadPacket {
    Relay::PacketHeader header;
    Bytes payload;
    Relay::Command command() const { return static_cast<Relay::Command>(header.command); }
    Relay::ConnectionID pair() const { return header.GetConnectionID(); }
};

// The relay server's end: a listening loopback socket and the connections
// it accepted. Every wait is bounded (a guard against hanging, not a
// timing check).
class RawRelay {
public:
    static constexpr int kWaitMillis = 60000;

    RawRelay() {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listen_, 16), 0);
        socklen_t length = sizeof addr;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(addr.sin_port);
    }
    ~RawRelay() {
        for (int fd : accepted_)
            if (fd >= 0) ::close(fd);
        ::close(listen_);
    }

    uint16_t port() const { return port_; }
    ConfigAddress address() const { return ConfigAddress(SockAddr::FromIPv4(0x7F000001, port_)); }

    // The next accepted connection's index, or -1.
    int Accept(int waitMillis = kWaitMillis) {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, waitMillis) != 1) return -1;
        const int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0) return -1;
        accepted_.push_back(fd);
        return static_cast<int>(accepted_.size() - 1);
    }
    // A connection waits to be accepted (no wait).
    bool HasPendingConnection() {
        pollfd p{listen_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

    bool Send(int c, const Bytes& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(accepted_[c], bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Exactly n bytes; false on end of stream or after the wait.
    bool ReadExact(int c, uint8_t* out, size_t n) {
        size_t done = 0;
        while (done < n) {
            pollfd p{accepted_[c], POLLIN, 0};
            if (::poll(&p, 1, kWaitMillis) != 1) return false;
            const ssize_t got = ::recv(accepted_[c], out + done, n - done, 0);
            if (got <= 0) return false;
            done += static_cast<size_t>(got);
        }
        return true;
    }
    // One whole packet, as the length says.
    std::optional<ReadPacket> Read(int c) {
        uint8_t raw[Relay::kHeaderSize];
        if (!ReadExact(c, raw, sizeof raw)) return std::nullopt;
        ReadPacket packet;
        if (Relay::ParseHeader(raw, &packet.header) != SE_NO_ERROR) return std::nullopt;
        packet.payload.resize(packet.header.PayloadSize());
        if (!packet.payload.empty() && !ReadExact(c, packet.payload.data(), packet.payload.size()))
            return std::nullopt;
        return packet;
    }
    // The connection ends (end of stream or reset) within the wait; bytes
    // that still come are counted into *extra.
    bool WaitEnd(int c, size_t* extra = nullptr) {
        for (;;) {
            pollfd p{accepted_[c], POLLIN, 0};
            if (::poll(&p, 1, kWaitMillis) != 1) return false;
            uint8_t buffer[4096];
            const ssize_t got = ::recv(accepted_[c], buffer, sizeof buffer, 0);
            if (got <= 0) return true;
            if (extra != nullptr) *extra += static_cast<size_t>(got);
        }
    }
    void Close(int c) {
        ::close(accepted_[c]);
        accepted_[c] = -1;
    }

private:
    int listen_ = -1;
    uint16_t port_ = 0;
    std::vector<int> accepted_;
};

// A running TCP pool that serves as the relay transport's pool, a message
// thread for the relay connections' state calls, and a registry.
class Fixture : public ::testing::Test {
protected:
    // poolTimeout: the pool's network default time-out, which relay
    // connections take as their idle time-out.
    explicit Fixture(int64_t poolTimeout = 30) : pool(1, poolTimeout) {}

    void SetUp() override {
        pool.StartThreads();
        savedManagers_ = Net::GetTcpManagers();
        Net::SetTcpManagers({&pool});
        registry = std::make_unique<Relay::Connections>(own, links, &mt);
    }
    void TearDown() override {
        readers.clear();
        if (registry) registry->CloseAll();
        TunnelCheckConnection::ReleaseAllPending();
        EXPECT_TRUE(NetTestWaitFor([&] {
            mt.Settle();
            return pool.pipeCount() == 0;
        }));
        registry.reset();
        mt.Settle();
        if (DataPipeMessageThreadConfig::GetDefault() == &mt) DataPipeMessageThreadConfig::SetDefault(nullptr);
        Net::SetTcpManagers(savedManagers_);
        pool.Stop();
    }

    // A relay socket to the target with a keeping reader stacked on it; the
    // stack is initialised on the network thread.
    std::shared_ptr<TcpTestReader> Open(const PeerID& target, const ConfigAddress& relayAddress) {
        Relay::SocketPtr socket = registry->CreateSocket(relayAddress, TCP, target);
        EXPECT_NE(socket, nullptr);
        if (!socket) return nullptr;
        auto* reader = new TcpTestReader(&pool, true);
        reader->BindWithNext(socket.release());
        std::shared_ptr<DataPipe> held = DataPipe::MakeShared(reader);
        pool.QueueNT([reader, alive = std::weak_ptr<DataPipe>(held)] {
            if (!alive.expired()) reader->StackInitialized();
        });
        auto typed = std::shared_ptr<TcpTestReader>(held, reader);
        readers.push_back(typed);
        return typed;
    }
    std::shared_ptr<TcpTestReader> Open(const PeerID& target) { return Open(target, relay.address()); }

    // The socket under a reader, read on the network thread.
    template <class F>
    auto OnSocket(const std::shared_ptr<TcpTestReader>& reader, F fn) {
        return TcpTestRunOn(pool, [&] { return fn(*static_cast<Relay::Socket*>(reader->next())); });
    }
    bool WriteThrough(const std::shared_ptr<TcpTestReader>& reader, const Bytes& bytes) {
        return TcpTestRunOn(pool, [&] { return reader->Write(std::span<const uint8_t>(bytes.data(), bytes.size())); });
    }

    // Accepts the relay connection and reads its REGISTER.
    int AcceptRegistered() {
        const int c = relay.Accept();
        EXPECT_GE(c, 0);
        if (c < 0) return c;
        std::optional<ReadPacket> reg = relay.Read(c);
        EXPECT_TRUE(reg.has_value());
        if (reg) {
            EXPECT_EQ(reg->command(), Relay::Command::REGISTER);
            EXPECT_EQ(reg->header.length, 30u);
            EXPECT_EQ(reg->header.id, Relay::kNoConnectionId);
            EXPECT_EQ(reg->header.peer, own);
        }
        return c;
    }
    // An outgoing socket's CONNECT read and answered with ACCEPT.
    Relay::ConnectionID AcceptStream(int c, const std::shared_ptr<TcpTestReader>& reader, const PeerID& target) {
        std::optional<ReadPacket> connect = relay.Read(c);
        EXPECT_TRUE(connect.has_value());
        if (!connect) return {};
        EXPECT_EQ(connect->command(), Relay::Command::CONNECT);
        EXPECT_EQ(connect->header.peer, target);
        relay.Send(c, Control(connect->pair(), Relay::Command::ACCEPT));
        EXPECT_TRUE(reader->WaitForState(DataPipe::kConnected));
        return connect->pair();
    }

    const PeerID own = Peer(0x11);
    Quota::Links links;
    TCPSocketManager pool;
    NetTestMsgThread mt;
    RawRelay relay;
    std::unique_ptr<Relay::Connections> registry;
    std::vector<std::shared_ptr<TcpTestReader>> readers;

private:
    std::vector<TCPSocketManager*> savedManagers_;
};

// Streams the test itself takes from the relay connection, without
// stacking anything on them until it chooses to.
class KeepingListener final : public Relay::ConnectionListener {
public:
    void OnConnectionStateChanged(const Relay::Connection*, const ConfigAddress&, TRANSPORT, DataPipe::State,
                                  const DataPipeError&) override {}
    void OnIncomingSocket(Relay::SocketPtr& socket) override {
        std::lock_guard<std::mutex> hold(lock);
        kept.push_back(std::move(socket));
    }
    std::mutex lock;
    std::vector<Relay::SocketPtr> kept;
};

// A relay connection made here, under the test's own listener, with its
// transport on the fixture's pool; initialised on the network thread.
inline std::shared_ptr<Relay::Connection> OpenDirect(ConnectionPool& pool, const ConfigAddress& relay, const PeerID& own,
                                                     Relay::ConnectionListener* listener,
                                                     DataPipeMessageThreadConfig* mt) {
    std::shared_ptr<Relay::Connection> connection =
        Relay::Connection::Create(&pool, relay, own, listener, 30, Quota::Links{}, mt);
    if (!connection) return nullptr;
    ServiceConnectRequest request(nullptr, Quota::Links{}, relay, TCP, nullptr);
    request.pool = &pool;
    request.plain = true;
    EncryptHandlerPipe* below = CreateServiceConnection(request);
    if (below == nullptr) return nullptr;
    connection->BindWithNext(below);
    TcpTestRunOn(pool, [&] {
        connection->StackInitialized();
        return 0;
    });
    return connection;
}

}  // namespace relaytest
