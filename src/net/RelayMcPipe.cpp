#include "net/RelayMcPipe.h"

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "errors/SyncErrors.h"
#include "net/ConnectionPool.h"
#include "net/RelaySocks.h"
#include "util/print/LogPrint.h"

namespace RelayServer {

namespace {

constexpr uint32_t kMcTraceLog = 0x10000001;
constexpr uint32_t kMcWarnLog = 0x20000001;

}  // namespace

RelayMCPipe::RelayMCPipe(ConnectionPool* pool, IncomingConnection* requester, const PeerID& requesterId,
                         const PeerID& console, uint32_t number)
    : Socket(requester, requesterId, number), DataPipe(pool) {
    b_.peerId = console;
}

RelayMCPipe::~RelayMCPipe() = default;

void RelayMCPipe::SetPeer(IncomingConnection*, const PeerID&) {
    AssertFailed(QS_ASSERT_SOURCE("net/RelayServer"), 1245, kAssertCode);
}

void RelayMCPipe::OnHeader(IncomingConnection*, Relay::PacketHeader&) {}

void RelayMCPipe::OnData(IncomingConnection*, std::span<const uint8_t> bytes) {
    if (state() > kEstablished || next() == nullptr || bytes.empty()) return;
    Write(bytes);
}

void RelayMCPipe::OnCloseHeader(IncomingConnection* from, const Relay::PacketHeader& header) {
    a_.connection = nullptr;
    // Its release may be the last: the chain closes on this thread's next turn.
    from->DropSocket(header.GetConnectionID(), this);
}

void RelayMCPipe::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data, SocketPipe::WriteContinue*) {
    std::span<uint8_t> bytes = *data;
    *data = std::span<uint8_t>();
    IncomingConnection* requester = a_.connection;
    if (requester == nullptr) return;
    while (!bytes.empty()) {
        const size_t n = std::min<size_t>(bytes.size(), Relay::kMaxPayload);
        std::array<uint8_t, Relay::kHeaderSize> header{};
        Relay::WriteHeader(Relay::MakeDataHeader(RequesterId(), static_cast<uint32_t>(n)), header.data());
        requester->WriteData(header.data(), bytes.first(n));
        bytes = bytes.subspan(n);
    }
}

DataPipe::State RelayMCPipe::DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) {
    IncomingConnection* requester = a_.connection;
    if (this->state() <= kEstablished && state > kEstablished && requester != nullptr) {
        a_.connection = nullptr;
        // A chain closed from below has its lower pipes gone already.
        if (state == kClosed) DetachNext();
        requester->WriteHeader(Relay::MakeControlHeader(RequesterId(), Relay::Command::CLOSE));
        requester->DropSocket(RequesterId(), this);
    }
    return DataPipe::DataPipeOnState(from, state, error);
}

// ---- Server: the console side of the relay

std::shared_ptr<Socket> Server::ConnectToMC(IncomingConnection* requester, const PeerID& requesterId,
                                            const Relay::ConnectionID& requested) {
    const Relay::PacketHeader refusal = Relay::MakeControlHeader(requested, Relay::Command::CLOSE);
    if (requester->owner() != mainPool_ || !socks_) {
        requester->WriteHeader(refusal);
        return nullptr;
    }
    auto wait = [&] {
        LogPrintMasked(kMcWarnLog, "RelayServer: MC connection added to pending list");
        std::unique_lock<std::mutex> hold(mutex_);
        const bool queued = AddPending(requester, requesterId, requested);
        hold.unlock();
        if (!queued) requester->WriteHeader(refusal);
    };
    if (!socks_->HasValidatedMc()) {
        LogPrintMasked(kMcWarnLog, "RelayServer: Rejecting relay to MC connection because no valid MC connection exists yet");
        wait();
        return nullptr;
    }
    const McExpectedLocation location = requester->isLocal() ? McExpectedLocation::Remote : McExpectedLocation::Local;
    SocksConnection* tunnel = socks_->TakeForRelay(socks_->ValidatedMcSource(), location);
    if (tunnel == nullptr) {
        if (socks_->ReadyEmpty()) {
            wait();
        } else {
            requester->WriteHeader(refusal);
        }
        return nullptr;
    }
    socks_->SendSocksBindReply(tunnel, requester->RemoteAddress());
    auto* pipe = new RelayMCPipe(tunnel->owner(), requester, requesterId, requested.peer, requested.id);
    std::shared_ptr<DataPipe> made = DataPipe::MakeShared(pipe);
    std::shared_ptr<Socket> socket(made, static_cast<Socket*>(pipe));
    // The answer goes before any byte the console sent early.
    requester->WriteHeader(Relay::MakeControlHeader(requested, Relay::Command::ACCEPT));
    tunnel->Attach(pipe);
    pipe->StackInitialized();
    LogPrintMasked(kMcTraceLog, "RelayServer: RC=%p < socket=%p > MC socks=%p", requester, pipe, tunnel);
    // A tunnel that failed at once has answered CLOSE already.
    if (pipe->state() > DataPipe::kEstablished) return nullptr;
    return socket;
}

void Server::DeliverPendingMCConnects() {
    if (socks_) socks_->DeliverPendingSocks();
    std::lock_guard<std::mutex> hold(mutex_);
    DeliverPending([](const Relay::ConnectionID& target) { return IsConsolePeer(target.peer); });
}

}  // namespace RelayServer
