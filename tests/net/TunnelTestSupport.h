#pragma once
// Tunnel test helpers: a message thread run by hand, a wire below the tunnel
// that records what the tunnel writes and feeds what the peer sends, a
// consumer for virtual sockets, a listener that keeps or refuses accepted
// streams, packet builders for both framings, and a fixture that drives a
// pool on the test thread (the test thread is the network thread there).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NetTestPipes.h"
#include "TestMsgThreads.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "net/ConnectionPool.h"
#include "net/SocketPipe.h"
#include "net/SocketPipeMsgThread.h"
#include "net/TunnelConnection.h"
#include "net/TunnelConnectionImpl.h"
#include "net/TunnelWire.h"
#include "net/TunnelledSocket.h"

namespace tunneltest {

using Bytes = std::vector<uint8_t>;

// The connection below a tunnel: keeps every byte written to it, in order,
// and counts the writes; when full it still takes them but answers false,
// as a socket pipe whose queue waits does.
class Wire final : public TerminalDataPipe {
public:
    explicit Wire(ConnectionPool* pool) : TerminalDataPipe(pool, SockAddr::FromIPv4(0x0A000002, 4000), TCP, true) {}

    bool Write(std::span<const uint8_t> data) override {
        ++writes;
        sent.insert(sent.end(), data.begin(), data.end());
        return !full;
    }
    bool WriteBuffer(Memory::ArenaSpan&& buffer) override {
        const bool taken = Write(std::span<const uint8_t>(buffer.data, buffer.length));
        buffer.Reset();
        return taken;
    }
    bool CanWrite() override { return !full; }

    // What the peer sends.
    void Feed(Bytes bytes) {
        TouchClock(owner()->currentSecond());
        DeliverUp(std::span<uint8_t>(bytes.data(), bytes.size()));
    }
    void FeedByteByByte(const Bytes& bytes) {
        for (uint8_t b : bytes) Feed(Bytes{b});
    }
    void Connect() { DataPipeOnState(nullptr, kConnected, DataPipeError()); }
    void Fail(SYNC_ERROR code) { RaiseError(DataPipeError(code, "wire", "gone")); }
    void SignalWriteReady() {
        if (upper() != nullptr) upper()->DataPipeOnWriteReady(this);
    }
    Bytes Take() {
        Bytes out;
        out.swap(sent);
        return out;
    }

    Bytes sent;
    int writes = 0;
    bool full = false;
};

// Sits on a virtual socket: keeps the bytes and states it is told. With a
// read size, it asks for that many bytes at a time into its own buffer
// (the tunnel then reads straight into it).
class Consumer final : public DataPipe {
public:
    explicit Consumer(ConnectionPool* pool, uint64_t readSize = 0) : DataPipe(pool), readSize_(readSize) {}

    void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) override {
        if (readSize_ != 0) {
            Arm(next);
            return;
        }
        Take(data->data(), data->size());
        *data = data->subspan(data->size());
    }
    void DataPipeOnWriteReady(DataPipe*) override { ++writeReady; }
    State DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) override {
        if (state < kClosed && this->state() < state) {
            states.push_back(state);
            if (state == kError) errorCode = error.code();
        }
        return DataPipe::DataPipeOnState(from, state, error);
    }

    Bytes received;
    std::vector<State> states;
    SYNC_ERROR errorCode = 0;
    int writeReady = 0;
    // Called after each delivery; may close the stream.
    std::function<void(Consumer&)> onData;

private:
    void Take(const uint8_t* data, size_t n) {
        received.insert(received.end(), data, data + n);
        if (onData) onData(*this);
    }
    void Arm(SocketPipe::WriteContinue* next) {
        buffer_.resize(readSize_);
        next->destination = buffer_.data();
        next->_nextWrite = readSize_;
        next->callback = &Consumer::OnFull;
        next->object = this;
    }
    static void OnFull(void* object, SocketPipe::WriteContinue* next) {
        auto* self = static_cast<Consumer*>(object);
        self->Take(self->buffer_.data(), self->buffer_.size());
        if (self->state() <= kEstablished) self->Arm(next);
    }

    uint64_t readSize_;
    Bytes buffer_;
};

// Keeps (with a consumer on top) or refuses the streams the peer opens;
// counts lost-connection calls.
class Listener final : public TunnelConnectionListener {
public:
    explicit Listener(ConnectionPool* pool) : pool_(pool) {}
    void OnLostConnection(TunnelConnection&) override { ++lost; }
    bool OnTunnelSocketAccepted(TunnelConnection&, TunnelledSocket* socket, uint8_t command) override {
        commands.push_back(command);
        shareIds.emplace_back(socket->GetShareId().begin(), socket->GetShareId().end());
        ids.push_back(socket->GetConnectionId());
        if (!accept) return false;
        auto* consumer = new Consumer(pool_, readSize);
        consumer->SetNextPipe(socket);
        consumers.push_back(std::static_pointer_cast<Consumer>(DataPipe::MakeShared(consumer)));
        return true;
    }

    bool accept = true;
    uint64_t readSize = 0;
    int lost = 0;
    std::vector<uint8_t> commands;
    std::vector<Bytes> shareIds;
    std::vector<uint32_t> ids;
    std::vector<std::shared_ptr<Consumer>> consumers;

private:
    ConnectionPool* pool_;
};

template <class Traits>
Bytes Packet(uint8_t command, uint32_t id, const Bytes& payload = {}) {
    Bytes out(Traits::kHeaderSize + payload.size());
    Traits::Write(out.data(), static_cast<uint32_t>(out.size()), command, id);
    if (!payload.empty()) std::memcpy(out.data() + Traits::kHeaderSize, payload.data(), payload.size());
    return out;
}
inline Bytes V2(uint8_t command, uint32_t id, const Bytes& payload = {}) {
    return Packet<TunnelConnectionVersion2Traits>(command, id, payload);
}
inline Bytes V1(uint8_t command, uint32_t id, const Bytes& payload = {}) {
    return Packet<TunnelConnectionVersion1Traits>(command, id, payload);
}
inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline Bytes Pattern(size_t n, uint8_t seed = 1) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 8));
    return out;
}

struct Parsed {
    uint32_t length;
    uint8_t command;
    uint32_t id;
    Bytes payload;
};
// Cuts a byte stream into packets of the framing; a torn tail fails the test.
template <class Traits>
std::vector<Parsed> Parse(const Bytes& stream) {
    std::vector<Parsed> out;
    size_t at = 0;
    while (at < stream.size()) {
        if (stream.size() - at < Traits::kHeaderSize) {
            ADD_FAILURE() << "torn header at " << at;
            break;
        }
        const TunnelHeader h = Traits::Read(stream.data() + at);
        if (h.length < Traits::kHeaderSize || stream.size() - at < h.length) {
            ADD_FAILURE() << "torn packet at " << at;
            break;
        }
        out.push_back(Parsed{h.length, h.command, h.id,
                             Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at + Traits::kHeaderSize),
                                   stream.begin() + static_cast<std::ptrdiff_t>(at + h.length))});
        at += h.length;
    }
    return out;
}

inline PeerID Peer(uint8_t fill) {
    PeerID id;
    id.bytes.fill(fill);
    return id;
}

// A pool driven on the test thread, a message thread run by hand, and one
// tunnel over a wire, stacked the way a finished handshake hands over.
class Fixture : public ::testing::Test {
protected:
    void SetUp() override {
        settings = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings);
        // The pool's clock takes the real clock's second before any pipe exists.
        Pump(1);
    }
    void TearDown() override {
        Release();
        EXPECT_EQ(pool.pipeCount(), 0);
    }

    // One turn of the pool (wakes it first: it never waits).
    void Pump(int turns = 3) {
        for (int i = 0; i < turns; ++i) {
            pool.QueueNT([] {});
            pool.RunOnce();
            mt.RunAll();
        }
    }
    // Releases what the test holds and runs until every pipe is gone.
    void Release() {
        listener.consumers.clear();
        tunnel.reset();
        for (int i = 0; i < 50 && pool.pipeCount() != 0; ++i) Pump(1);
    }

    TunnelConnection::Params MakeParams(uint32_t version, PeerID local, PeerID remote, bool outgoing) {
        TunnelConnection::Params p;
        p.pool = &pool;
        p.settings = settings;
        p.localPeer = local;
        p.remotePeer = remote;
        p.peerVersion = version;
        p.transport = TCP;
        p.listener = &listener;
        p.timeout = 30;
        p.remoteAddress = SockAddr::FromIPv4(0x0A000002, 4000);
        p.outgoing = outgoing;
        p.config = &mt;
        return p;
    }

    // A tunnel of that peer version over a new wire, taken over from a
    // connected handshake pipe; extra: the bytes that followed the handshake.
    void Open(uint32_t version, std::vector<ByteVector> extra = {}, PeerID local = Peer(0x11),
              PeerID remote = Peer(0x22), bool outgoing = true) {
        OpenWith(MakeParams(version, local, remote, outgoing), std::move(extra));
    }
    void OpenWith(const TunnelConnection::Params& params, std::vector<ByteVector> extra = {}) {
        wire = new Wire(&pool);
        auto* handshake = new NetTestPipe(&pool, "handshake");
        handshake->BindWithNext(wire);
        std::shared_ptr<DataPipe> held = DataPipe::MakeShared(handshake);
        handshake->StackInitialized();
        wire->Connect();
        tunnel = CreateTunnelConnection(params);
        ASSERT_NE(tunnel, nullptr);
        tunnel->StackInitialized(
            std::move(held), [extra]() mutable { return std::move(extra); }, false, nullptr,
            [this] { ++completions; });
        Pump();
        ASSERT_EQ(wire->upper(), tunnel.get());
    }

    // Opens an outgoing stream with a consumer on it and runs the post.
    std::pair<TunnelledSocket*, std::shared_ptr<Consumer>> Connect(uint8_t kind = TUNNEL_OPEN, const Bytes& share = {},
                                                                   uint64_t readSize = 0) {
        auto* consumer = new Consumer(&pool, readSize);
        std::shared_ptr<Consumer> held = std::static_pointer_cast<Consumer>(DataPipe::MakeShared(consumer));
        TunnelledSocket* socket = tunnel->ConnectVirtualSocket(consumer, kind, ByteVector(share.data(), share.size()),
                                                               kTunnelSocketDefaultTimeout);
        Pump();
        return {socket, held};
    }

    // Second 0: the real clock of the pool counts from the process start.
    ConnectionPool pool{"tunnel", 1, false, 0};
    HandRunMsgThread mt;
    std::shared_ptr<TransferSettings> settings;
    Listener listener{&pool};
    Wire* wire = nullptr;
    std::shared_ptr<TunnelConnection> tunnel;
    int completions = 0;
};

}  // namespace tunneltest
