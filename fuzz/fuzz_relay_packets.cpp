// The relay's readers take any bytes in any slicing. The first input byte
// picks the reader (low three bits) and the read size (the rest); the other
// bytes are what the far end sends.
//   0: relay packets: every header parses, a length below 30 is refused and
//      never sizes a payload, and a parsed header writes back the same bytes.
//   1: a SOCKS greeting and request on a SOCKS connection: the only reply
//      is the method reply, after a sound greeting; any byte off the
//      handshake closes the connection.
//   2: a client of the relay server, beside a registered partner: whatever
//      the client sends, the partner receives whole relay packets only, and
//      the server's stop ends both connections.
//   3: tunnel packets (version 2 framing, compressed ones among them) into
//      the tunnel compressor's reader: whatever comes, the tunnel above gets
//      no more than the packets inflate to, each at most 32 MiB, and the
//      pipes end once the connection closes under them.
//   4: what a relay sends to a relay client's connection, whose listener
//      takes every incoming stream with a reader on top: the relay hears
//      whole packets only (REGISTER first), the readers get no more than
//      the DATA payloads, and dropping the connection ends every pipe.
// The pipes run on a pool that the target turns by hand, and every pipe is
// gone when an input ends.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "FuzzPipes.h"
#include "net/ConnectionPool.h"
#include "net/RelayConnection.h"
#include "net/TestMsgThreads.h"
#include "net/RelayServer.h"
#include "net/RelaySocks.h"
#include "net/RelayWire.h"
#include "net/SocketPipe.h"
#include "net/TunnelCompressor.h"
#include "net/TunnelWire.h"
#include "fs/WorkerPool.h"
#include "util/codec/ByteOrder.h"
#include "util/time/MonotonicClock.h"

namespace {

void FuzzDrain() {
    FuzzHandPool& pool = FuzzHandPool::Get();
    for (int i = 0; i < 100 && pool.pipeCount() != 0; ++i) {
        pool.RunCrossThreadTasks();
        pool.FlushWrites();
    }
    FuzzCheck(pool.pipeCount() == 0);
}

void FuzzRelayHeaders(std::span<const uint8_t> stream) {
    size_t at = 0;
    while (stream.size() - at >= Relay::kHeaderSize) {
        Relay::PacketHeader header;
        const SYNC_ERROR parsed = Relay::ParseHeader(stream.data() + at, &header);
        FuzzCheck((parsed == SE_NO_ERROR) == (header.length >= Relay::kHeaderSize));
        if (parsed != SE_NO_ERROR) return;
        uint8_t again[Relay::kHeaderSize];
        Relay::WriteHeader(header, again);
        FuzzCheck(std::memcmp(again, stream.data() + at, Relay::kHeaderSize) == 0);
        FuzzCheck(header.GetConnectionID() == (Relay::ConnectionID{header.peer, header.id}));
        at += Relay::kHeaderSize;
        at += std::min<size_t>(header.PayloadSize(), stream.size() - at);
    }
}

// The handshake parser alone, fed in the same slices: the method reply
// after a sound greeting, done after the BIND request with the rest left
// for the tunnel, refused at the first wrong byte and from then on.
void FuzzSocksParser(std::span<const uint8_t> stream, size_t slice, bool greeted) {
    using Step = RelayServer::SocksHandshake::Step;
    constexpr size_t kGreetingSize = sizeof(RelayServer::SocksHandshake::kGreeting);
    constexpr size_t kHandshakeSize = kGreetingSize + sizeof(RelayServer::SocksHandshake::kBindRequest);
    RelayServer::SocksHandshake parser;
    bool replied = false;
    size_t taken = 0;
    for (size_t at = 0; at < stream.size() && !parser.done() && !parser.refused(); at += slice) {
        std::span<const uint8_t> input = stream.subspan(at, std::min(slice, stream.size() - at));
        while (!input.empty() && !parser.done() && !parser.refused()) {
            const size_t before = input.size();
            const Step step = parser.Feed(&input);
            taken += before - input.size();
            FuzzCheck(input.size() <= before);
            if (step == Step::kMethodReply) {
                FuzzCheck(!replied && taken == kGreetingSize);
                replied = true;
            }
            if (step == Step::kDone) FuzzCheck(taken == kHandshakeSize);
            if (step == Step::kMore) FuzzCheck(input.empty());
        }
        if (parser.done()) {
            // What follows the request is the tunnel's, untouched.
            FuzzCheck(taken + input.size() == std::min(at + slice, stream.size()));
        }
    }
    FuzzCheck(replied == (greeted || (taken >= kGreetingSize && !parser.refused())));
    const bool bound = stream.size() >= kHandshakeSize &&
                       std::memcmp(stream.data(), RelayServer::SocksHandshake::kGreeting, kGreetingSize) == 0 &&
                       std::memcmp(stream.data() + kGreetingSize, RelayServer::SocksHandshake::kBindRequest,
                                   kHandshakeSize - kGreetingSize) == 0;
    FuzzCheck(parser.done() == bound);
    if (!bound && stream.size() >= kHandshakeSize) FuzzCheck(parser.refused());
    if (parser.refused()) {
        std::span<const uint8_t> more = stream;
        FuzzCheck(parser.Feed(&more) == Step::kRefused);
    }
}

void FuzzSocksHandshake(std::span<const uint8_t> stream, size_t slice) {
    static constexpr uint8_t kGreeting[] = {0x05, 0x01, 0x00};
    static constexpr uint8_t kMethodReply[] = {0x05, 0x00};
    static constexpr uint8_t kBind[] = {0x05, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    ConnectionPool& pool = FuzzHandPool::Get();
    std::vector<uint8_t> written;
    bool feederGone = false;
    auto* feeder = new FuzzFeeder(&pool, &written, &feederGone);
    // No SOCKS server owns it: a finished handshake ends in an error of its own.
    auto* socks = new RelayServer::SocksConnection(&pool, std::weak_ptr<RelayServer::SocksConnections>(), false);
    socks->BindWithNext(feeder);
    feeder->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
    socks->StackInitialized();
    for (size_t at = 0; at < stream.size() && !feederGone && socks->state() <= DataPipe::kEstablished; at += slice)
        feeder->Feed(stream.subspan(at, std::min(slice, stream.size() - at)));

    const bool greeted = stream.size() >= sizeof(kGreeting) && std::memcmp(stream.data(), kGreeting, sizeof(kGreeting)) == 0;
    FuzzSocksParser(stream, slice, greeted);
    const bool bound = greeted && stream.size() >= sizeof(kGreeting) + sizeof(kBind) &&
                       std::memcmp(stream.data() + sizeof(kGreeting), kBind, sizeof(kBind)) == 0;
    // The method reply follows a sound greeting alone.
    const std::vector<uint8_t> expected = greeted ? std::vector<uint8_t>(kMethodReply, kMethodReply + 2) : std::vector<uint8_t>();
    FuzzCheck(written == expected);
    FuzzCheck(socks->HandshakeDone() == bound);
    // A wrong byte within the handshake's length fails it.
    const bool wrong = (stream.size() >= sizeof(kGreeting) && !greeted) ||
                       (greeted && stream.size() >= sizeof(kGreeting) + sizeof(kBind) && !bound);
    if (wrong || bound) FuzzCheck(socks->state() > DataPipe::kEstablished);
    socks->DeletePipePtr();
    FuzzDrain();
}

// Whole packets, each with a length of at least a header.
bool RelayPacketsWhole(const std::vector<uint8_t>& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < Relay::kHeaderSize) return false;
        Relay::PacketHeader header;
        if (Relay::ParseHeader(bytes.data() + at, &header) != SE_NO_ERROR) return false;
        if (header.command < 2 || header.command > 5) return false;
        if (bytes.size() - at < header.length) return false;
        at += header.length;
    }
    return true;
}

// A relay client's output: its REGISTER with its own id, then whole packets.
bool RelayClientOutput(const std::vector<uint8_t>& bytes, const PeerID& own) {
    if (bytes.size() < Relay::kHeaderSize) return false;
    uint8_t registration[Relay::kHeaderSize];
    Relay::WriteHeader(Relay::MakeRegistrationHeader(own), registration);
    return std::memcmp(bytes.data(), registration, sizeof(registration)) == 0 &&
           RelayPacketsWhole(std::vector<uint8_t>(bytes.begin() + Relay::kHeaderSize, bytes.end()));
}

void FuzzRelayServer(std::span<const uint8_t> stream, size_t slice) {
    static const std::shared_ptr<TransferSettings> settings = [] {
        auto root = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*root);
        root->Set<bool>(tsid::proxy_server_allow_wan_tunnels, true);
        return root;
    }();
    FuzzHandPool& pool = FuzzHandPool::Get();
    auto server = std::make_unique<RelayServer::Server>(*settings, &pool);
    std::vector<uint8_t> toPartner;
    std::vector<uint8_t> toClient;
    bool partnerGone = false;
    bool clientGone = false;
    auto* partner = new FuzzFeeder(&pool, &toPartner, &partnerGone);
    auto* client = new FuzzFeeder(&pool, &toClient, &clientGone);
    for (FuzzFeeder* feeder : {partner, client}) {
        feeder->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
        server->OnIncomingConnection(std::unique_ptr<DataPipe, DataPipeDeleter>(feeder));
    }
    // The partner's id is the peer id of every corpus file's CONNECT.
    PeerID partnerId;
    for (size_t i = 0; i < PeerID::kSize; ++i) partnerId.bytes[i] = uint8_t(i + 1);
    uint8_t registration[Relay::kHeaderSize];
    Relay::WriteHeader(Relay::MakeRegistrationHeader(partnerId), registration);
    partner->Feed(std::span<const uint8_t>(registration, sizeof(registration)));
    for (size_t at = 0; at < stream.size() && !clientGone; at += slice) {
        client->Feed(stream.subspan(at, std::min(slice, stream.size() - at)));
        pool.RunCrossThreadTasks();
    }
    pool.RunCrossThreadTasks();
    FuzzCheck(!partnerGone);
    FuzzCheck(RelayPacketsWhole(toPartner));
    FuzzCheck(RelayPacketsWhole(toClient));

    CoUtil::Scheduler scheduler{0, 0};
    CoTask::LazyTask stop = server->Stop(scheduler);
    for (int i = 0; i < 1000 && !stop.Finished(); ++i) {
        stop.ResumeInnermost();
        pool.RunCrossThreadTasks();
    }
    FuzzCheck(stop.Finished() && !server->stopFailed() && server->liveConnections() == 0);
    server.reset();
    FuzzDrain();
}

// The tunnel above the compressor: it takes every byte and notes when the
// chain fails (the pipes below may be gone from then on).
class CompressorFuzzTop final : public DataPipe {
public:
    CompressorFuzzTop(ConnectionPool* pool, uint64_t* received, bool* failed)
        : DataPipe(pool), received_(received), failed_(failed) {}
    void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data, SocketPipe::WriteContinue*) override {
        *received_ += data->size();
        *data = data->subspan(data->size());
    }
    State DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) override {
        if (state > kEstablished) *failed_ = true;
        return DataPipe::DataPipeOnState(from, state, error);
    }

private:
    uint64_t* received_;
    bool* failed_;
};

void FuzzCompressedPackets(std::span<const uint8_t> stream, size_t slice) {
    static const std::shared_ptr<WorkerPool> workers = [] {
        auto pool = std::make_shared<WorkerPool>("fuzz-compress", 1, false);
        pool->SetDefaultCompletionQueue(static_cast<int32_t>(pool->RegisterQueue([] {})));
        return pool;
    }();
    FuzzHandPool& pool = FuzzHandPool::Get();
    std::vector<uint8_t> written;
    bool wireGone = false;
    uint64_t received = 0;
    bool failed = false;
    auto* wire = new FuzzFeeder(&pool, &written, &wireGone);
    auto* compressor = new TunnelCompressor(&pool, workers);
    auto* top = new CompressorFuzzTop(&pool, &received, &failed);
    compressor->SetNextPipe(wire);
    top->SetNextPipe(compressor);
    wire->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());

    // The most the tunnel may get: every packet whole, compressed ones at
    // their cap, the others as they are.
    uint64_t bound = 0;
    constexpr size_t kHeader = TunnelConnectionVersion2Traits::kHeaderSize;
    for (size_t at = 0; stream.size() - at >= kHeader;) {
        const uint32_t length = ByteOrder::LoadBE32(stream.data() + at + 1);
        bound += stream[at + 5] == TUNNEL_COMPRESSED ? TunnelCompressor::kMaxInflated : length;
        if (length < kHeader) break;
        at += std::min<size_t>(length, stream.size() - at);
    }
    bound += stream.size();

    for (size_t at = 0; at < stream.size() && !failed; at += slice) {
        wire->Feed(stream.subspan(at, std::min(slice, stream.size() - at)));
        pool.RunCrossThreadTasks();
    }
    // Every packet read is handed up (or the chain failed)...
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!failed && compressor->decompressQueues().pendingCount() != 0 && std::chrono::steady_clock::now() < until) {
        pool.RunCrossThreadTasks();
        std::this_thread::yield();
    }
    FuzzCheck(failed || compressor->decompressQueues().pendingCount() == 0);
    // ...then the connection goes, and the pipes end once the workers are
    // done with them.
    if (!wireGone) wire->DataPipeOnState(nullptr, DataPipe::kClosed, DataPipeError());
    while (pool.pipeCount() != 0 && std::chrono::steady_clock::now() < until) {
        pool.RunCrossThreadTasks();
        pool.FlushWrites();
        std::this_thread::yield();
    }
    FuzzCheck(pool.pipeCount() == 0);
    FuzzCheck(received <= bound);
}

// The stack above an incoming relay stream: it reads every byte.
class RelayFuzzReader final : public DataPipe {
public:
    RelayFuzzReader(ConnectionPool* pool, uint64_t* received) : DataPipe(pool), received_(received) {}
    void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data, SocketPipe::WriteContinue*) override {
        *received_ += data->size();
        *data = data->subspan(data->size());
    }

private:
    uint64_t* received_;
};

// Takes every incoming stream, puts a reader on it and holds the reader.
class RelayFuzzListener final : public Relay::ConnectionListener {
public:
    RelayFuzzListener(ConnectionPool* pool, uint64_t* received) : pool_(pool), received_(received) {}
    void OnConnectionStateChanged(const Relay::Connection*, const ConfigAddress&, TRANSPORT, DataPipe::State,
                                  const DataPipeError&) override {}
    void OnIncomingSocket(Relay::SocketPtr& socket) override {
        auto* reader = new RelayFuzzReader(pool_, received_);
        // The stream is connected already: the reader takes its state.
        reader->SetNextPipe(socket.release());
        readers.push_back(DataPipe::MakeShared(reader));
        reader->StackInitialized();
    }
    std::vector<std::shared_ptr<DataPipe>> readers;

private:
    ConnectionPool* pool_;
    uint64_t* received_;
};

void FuzzRelayClient(std::span<const uint8_t> stream, size_t slice) {
    static HandRunMsgThread messages;
    FuzzHandPool& pool = FuzzHandPool::Get();
    std::vector<uint8_t> toRelay;
    bool wireGone = false;
    uint64_t received = 0;
    RelayFuzzListener listener(&pool, &received);
    PeerID own;
    own.bytes.fill(0x11);
    std::shared_ptr<Relay::Connection> connection =
        Relay::Connection::Create(&pool, ConfigAddress(SockAddr::FromIPv4(0x7F000001, 3328)), own, &listener,
                                  ConnectionPool::kNetDefaultTimeout, Quota::Links(), &messages);
    FuzzCheck(connection != nullptr);
    auto* wire = new FuzzFeeder(&pool, &toRelay, &wireGone);
    connection->BindWithNext(wire);
    connection->StackInitialized();
    wire->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());

    // The most the readers may get: every DATA payload in the input.
    uint64_t bound = 0;
    for (size_t at = 0; stream.size() - at >= Relay::kHeaderSize;) {
        Relay::PacketHeader header;
        if (Relay::ParseHeader(stream.data() + at, &header) != SE_NO_ERROR) break;
        if (header.command == static_cast<uint8_t>(Relay::Command::DATA)) bound += header.PayloadSize();
        at += std::min<size_t>(header.length, stream.size() - at);
    }

    for (size_t at = 0; at < stream.size() && !wireGone && connection->state() <= DataPipe::kEstablished;
         at += slice) {
        wire->Feed(stream.subspan(at, std::min(slice, stream.size() - at)));
        pool.RunCrossThreadTasks();
        messages.RunAll();
    }
    pool.FlushWrites();
    FuzzCheck(received <= bound);
    FuzzCheck(RelayClientOutput(toRelay, own));

    // The registry lets the connection go, and the readers' owners theirs.
    connection.reset();
    listener.readers.clear();
    for (int i = 0; i < 100 && pool.pipeCount() != 0; ++i) {
        pool.RunCrossThreadTasks();
        messages.RunAll();
    }
    FuzzCheck(pool.pipeCount() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t slice = size_t(data[0] >> 3) + 1;
    const std::span<const uint8_t> stream(data + 1, size - 1);
    switch (data[0] & 7) {
        case 0:
            FuzzRelayHeaders(stream);
            break;
        case 1:
            FuzzSocksHandshake(stream, slice);
            break;
        case 2:
            FuzzRelayServer(stream, slice);
            break;
        case 3:
            FuzzCompressedPackets(stream, slice);
            break;
        case 4:
            FuzzRelayClient(stream, slice);
            break;
        default:
            break;
    }
    return 0;
}
