#include "net/RelayServer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "net/ConnectionOrder.h"
#include "net/ConnectionPool.h"
#include "net/DataPipeInfo.h"
#include "net/RelayCrossThreadSocket.h"
#include "util/codec/ByteOrder.h"
#include "util/print/LogPrint.h"

namespace RelayServer {

namespace {

constexpr uint32_t kServerTraceLog = 0x10000001;
constexpr uint32_t kServerWarnLog = 0x20000001;
constexpr const char* kServerSource = QS_ASSERT_SOURCE("net/RelayServer");
// How long Stop waits for the connections to finish.
constexpr auto kServerStopLimit = std::chrono::seconds(60);

bool IsSubnetBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view TrimSubnet(std::string_view text) {
    while (!text.empty() && IsSubnetBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsSubnetBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Splits at runs of separators; no empty parts.
template <class IsSeparator>
std::vector<std::string_view> SplitSubnetRuns(std::string_view text, IsSeparator isSeparator) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isSeparator(text[i])) ++i;
        const size_t start = i;
        while (i < text.size() && !isSeparator(text[i])) ++i;
        if (i > start) parts.push_back(text.substr(start, i - start));
    }
    return parts;
}

// A bare numeric address: no port, no host name.
bool ParseSubnetAddress(std::string_view text, SockAddr* out) {
    bool ok = false;
    *out = SockAddr::Parse(text, &ok);
    return ok && out->port == 0 && text.find(']') == std::string_view::npos &&
           (out->family == SockAddr::kFamilyIPv4 || out->family == SockAddr::kFamilyIPv6);
}

bool ParseSubnetPrefix(std::string_view text, int* prefix) {
    if (text.empty() || text.size() > 3) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    *prefix = value;
    return true;
}

std::string ServerShortId(const PeerID& id) { return id.ToShortString(); }

}  // namespace

std::string ParseLocalSubnet(std::string_view text, LocalSubnet* out) {
    static constexpr const char* kBadAddress = "failed to parse network address";
    static constexpr const char* kBadMask = "failed to parse network mask";
    const std::string_view trimmed = TrimSubnet(text);
    SockAddr address;
    SockAddr mask;
    const std::vector<std::string_view> words = SplitSubnetRuns(trimmed, IsSubnetBlank);
    if (words.size() == 2) {
        if (!ParseSubnetAddress(words[0], &address)) return kBadAddress;
        if (!ParseSubnetAddress(words[1], &mask) || mask.family != address.family) return kBadMask;
    } else {
        const std::vector<std::string_view> halves = SplitSubnetRuns(trimmed, [](char c) { return c == '/'; });
        if (words.size() != 1 || halves.size() != 2)
            return "Expecting format 'address mask' or 'address/bits'";
        if (!ParseSubnetAddress(halves[0], &address)) return kBadAddress;
        int prefix = 0;
        const int most = address.family == SockAddr::kFamilyIPv4 ? 32 : 128;
        if (!ParseSubnetPrefix(halves[1], &prefix) || prefix < 1 || prefix > most) return kBadMask;
        mask = SockAddr::MaskFromPrefix(address, prefix);
    }
    out->network = SockAddr::ApplyMask(mask, address);
    out->mask = mask;
    return std::string();
}

bool IsConsolePeer(const PeerID& id) { return id.bytes[0] >= 32 && (id.bytes[0] & 0x0F) == 2; }

// ---- Socket (the network thread of both connections)

Socket::Socket(IncomingConnection* requester, const PeerID& requesterId, uint32_t number) : number_(number) {
    a_.connection = requester;
    a_.peerId = requesterId;
}

void Socket::SetPeer(IncomingConnection* target, const PeerID& targetId) {
    b_.connection = target;
    b_.peerId = targetId;
}

Socket::Side& Socket::SourceOf(IncomingConnection* from) {
    if (from == a_.connection) return a_;
    if (from == b_.connection) return b_;
    AssertFailed(kServerSource, 164, kAssertCode);
}

Socket::Side& Socket::DestinationOf(IncomingConnection* from) {
    if (from == a_.connection) return b_;
    if (from == b_.connection) return a_;
    AssertFailed(kServerSource, 164, kAssertCode);
}

void Socket::TakeTemplate(IncomingConnection* from, const Relay::PacketHeader& header) {
    Side& destination = DestinationOf(from);
    if (destination.templateValid) return;
    Relay::PacketHeader rewritten = header;
    rewritten.peer = SourceOf(from).peerId;
    Relay::WriteHeader(rewritten, destination.dataTemplate.data());
    destination.templateValid = true;
}

void Socket::OnHeader(IncomingConnection* from, Relay::PacketHeader& header) {
    if (header.command == static_cast<uint8_t>(Relay::Command::DATA)) {
        TakeTemplate(from, header);
        return;
    }
    header.peer = SourceOf(from).peerId;
    // The payload of a control packet is dropped here, so its forwarded
    // header must not announce it.
    header.length = Relay::kHeaderSize;
    if (IncomingConnection* destination = DestinationOf(from).connection) destination->WriteHeader(header);
}

void Socket::OnData(IncomingConnection* from, std::span<const uint8_t> bytes) {
    Side& destination = DestinationOf(from);
    if (destination.connection == nullptr || !destination.templateValid || bytes.empty()) return;
    const uint32_t length = static_cast<uint32_t>(bytes.size() + Relay::kHeaderSize);
    uint8_t* field = destination.dataTemplate.data();
    ByteOrder::StoreBE32(field, length);
    destination.connection->WriteData(destination.dataTemplate.data(), bytes);
    destination.connection->AfterForwardFrom(from->MakeHandle());
}

void Socket::OnDataBuffer(IncomingConnection* from, Memory::ArenaSpan&& buffer) {
    Side& destination = DestinationOf(from);
    if (destination.connection == nullptr || !destination.templateValid || buffer.length == 0) return;
    const uint32_t length = static_cast<uint32_t>(buffer.length + Relay::kHeaderSize);
    uint8_t* field = destination.dataTemplate.data();
    ByteOrder::StoreBE32(field, length);
    destination.connection->WriteDataBuffer(destination.dataTemplate.data(), std::move(buffer));
    destination.connection->AfterForwardFrom(from->MakeHandle());
}

void Socket::OnCloseHeader(IncomingConnection* from, const Relay::PacketHeader& header) {
    const Relay::ConnectionID fromId = header.GetConnectionID();
    Relay::PacketHeader forwarded = header;
    OnHeader(from, forwarded);
    if (IncomingConnection* destination = DestinationOf(from).connection)
        destination->DropSocket(forwarded.GetConnectionID(), this);
    from->DropSocket(fromId, this);
}

// ---- IncomingConnection (its pool's network thread)

IncomingConnection::IncomingConnection(ConnectionPool* pool, Server* server, bool isLocal, TRANSPORT transport)
    : DataPipe(pool), server_(server), isLocal_(isLocal), transport_(transport) {}

IncomingConnection::~IncomingConnection() { Finish(); }

SockAddr IncomingConnection::RemoteAddress() const {
    return info() ? info()->remote().GetOrEmpty() : SockAddr::MakeNone();
}

void IncomingConnection::Finish() {
    if (finished_) return;
    finished_ = true;
    server_->ConnectionFinished();
}

bool IncomingConnection::RequestDirect(SocketPipe::WriteContinue* next) {
    if (next == nullptr || dataTarget_ == nullptr || remaining_ < kDirectMin || draining_ || state() > kEstablished)
        return false;
    const uint64_t size = std::min(remaining_, kDirectChunk);
    direct_ = owner()->AllocIncoming(size);
    if (direct_.empty()) return false;
    next->destination = direct_.data;
    next->_nextWrite = size;
    next->callback = &IncomingConnection::OnDirectRead;
    next->object = this;
    return true;
}

void IncomingConnection::OnDirectRead(void* object, SocketPipe::WriteContinue* continuation) {
    auto* self = static_cast<IncomingConnection*>(object);
    *continuation = SocketPipe::WriteContinue();
    Memory::ArenaSpan buffer = std::move(self->direct_);
    self->remaining_ -= buffer.length;
    if (self->dataTarget_ != nullptr && !self->draining_ && self->state() <= kEstablished)
        self->dataTarget_->OnDataBuffer(self, std::move(buffer));
    buffer.Reset();
    self->RequestDirect(continuation);
}

void IncomingConnection::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) {
    std::span<uint8_t> bytes = *data;
    *data = std::span<uint8_t>();
    while (!bytes.empty() && !draining_ && state() <= kEstablished) {
        if (remaining_ != 0) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, bytes.size()));
            remaining_ -= n;
            if (dataTarget_ != nullptr) dataTarget_->OnData(this, bytes.first(n));
            bytes = bytes.subspan(n);
            // The rest of a large payload comes straight into a buffer.
            if (bytes.empty()) RequestDirect(next);
            continue;
        }
        const size_t n = std::min(Relay::kHeaderSize - headerFill_, bytes.size());
        std::memcpy(headerBuffer_.data() + headerFill_, bytes.data(), n);
        headerFill_ += n;
        bytes = bytes.subspan(n);
        if (headerFill_ < Relay::kHeaderSize) break;
        headerFill_ = 0;
        Relay::PacketHeader header;
        if (Relay::ParseHeader(headerBuffer_.data(), &header) != SE_NO_ERROR) {
            draining_ = true;
            RaiseError(DataPipeError(SE_NET_STREAM_ERROR, "RelayServer", "packet length below its header"));
            return;
        }
        remaining_ = header.PayloadSize();
        OnHeader(header);
        if (bytes.empty()) RequestDirect(next);
    }
}

void IncomingConnection::OnHeader(Relay::PacketHeader& header) {
    dataTarget_ = nullptr;
    const Relay::ConnectionID id = header.GetConnectionID();
    switch (static_cast<Relay::Command>(header.command)) {
    case Relay::Command::REGISTER:
        LogPrintMasked(kServerTraceLog, "RelayServer: RS incoming=%p got REGISTER cmd len=%d", this,
                       static_cast<int>(header.PayloadSize()));
        if (registered_) {
            // The registration stays listed under its first identity.
            LogPrintMasked(kServerTraceLog, "RelayServer: RC=%p already registered as %s, REGISTER ignored", this,
                           ServerShortId(identity_).c_str());
            return;
        }
        registered_ = true;
        identity_ = header.peer;
        server_->ConnectionRegistered(this, identity_);
        return;
    case Relay::Command::CONNECT:
        OnConnect(header);
        return;
    case Relay::Command::ACCEPT:
    case Relay::Command::DATA: {
        auto found = sockets_.find(id);
        if (found == sockets_.end()) return;
        std::shared_ptr<Socket> socket = found->second;
        if (header.command == static_cast<uint8_t>(Relay::Command::DATA)) dataTarget_ = socket.get();
        socket->OnHeader(this, header);
        return;
    }
    case Relay::Command::CLOSE: {
        auto found = sockets_.find(id);
        if (found == sockets_.end()) {
            server_->RemovePendingConnects(this, id);
            return;
        }
        std::shared_ptr<Socket> socket = found->second;
        socket->OnCloseHeader(this, header);
        return;
    }
    default:
        // Nothing a client sends: the stream is not relay packets.
        LogPrintMasked(kServerTraceLog, "RelayServer: RC=%p got unexpected packet %d", this,
                       static_cast<int>(header.command));
        draining_ = true;
        RaiseError(DataPipeError(SE_NET_STREAM_ERROR, "RelayServer", "unknown packet"));
        return;
    }
}

void IncomingConnection::HandleConnect(Relay::PacketHeader& header) {
    if (state() > kEstablished) return;
    OnConnect(header);
}

void IncomingConnection::OnConnect(Relay::PacketHeader& header) {
    const Relay::ConnectionID id = header.GetConnectionID();
    std::shared_ptr<Socket> socket;
    if (!registered_) {
        // Nobody to name as the requester: refused.
        LogPrintMasked(kServerTraceLog, "RelayServer: RC=%p rejected connectin to %s, not registered", this,
                       id.ToHexString().c_str());
        WriteHeader(Relay::MakeControlHeader(id, Relay::Command::CLOSE));
    } else {
        socket = server_->HandleConnectRequest(this, identity_, id);
    }
    LogPrintMasked(kServerTraceLog, "RelayServer: RC=%p connecting to %s, socket=%p", this, id.ToHexString().c_str(),
                   socket.get());
    if (!socket) return;
    InsertSocket(id, socket);
    socket->OnHeader(this, header);
}

void IncomingConnection::WriteHeader(const Relay::PacketHeader& header) {
    if (state() > kEstablished || next() == nullptr) return;
    uint8_t bytes[Relay::kHeaderSize];
    Relay::WriteHeader(header, bytes);
    Write(std::span<const uint8_t>(bytes, sizeof(bytes)));
}

void IncomingConnection::WriteDataBuffer(const uint8_t* header, Memory::ArenaSpan&& buffer) {
    if (state() > kEstablished || next() == nullptr) return;
    Write(std::span<const uint8_t>(header, Relay::kHeaderSize));
    WriteBuffer(std::move(buffer));
}

void IncomingConnection::WriteData(const uint8_t* header, std::span<const uint8_t> bytes) {
    if (state() > kEstablished || next() == nullptr) return;
    Write(std::span<const uint8_t>(header, Relay::kHeaderSize));
    Write(bytes);
}

void IncomingConnection::InsertSocket(const Relay::ConnectionID& id, std::shared_ptr<Socket> socket) {
    auto found = sockets_.find(id);
    if (found != sockets_.end()) {
        if (dataTarget_ == found->second.get()) dataTarget_ = nullptr;
        found->second = std::move(socket);
        return;
    }
    sockets_.emplace(id, std::move(socket));
}

void IncomingConnection::WriteSpan(Memory::ArenaSpan&& buffer) {
    if (state() > kEstablished || next() == nullptr) return;
    WriteBuffer(std::move(buffer));
}

std::shared_ptr<Socket> IncomingConnection::FindSocket(const Relay::ConnectionID& id) const {
    auto found = sockets_.find(id);
    return found != sockets_.end() ? found->second : nullptr;
}

void IncomingConnection::DropSocket(const Relay::ConnectionID& id, const Socket* only) {
    auto found = sockets_.find(id);
    if (found == sockets_.end() || (only != nullptr && found->second.get() != only)) return;
    if (dataTarget_ == found->second.get()) dataTarget_ = nullptr;
    LogPrintMasked(kServerTraceLog, "RelayServer: RC=%p dropped socket=%p to %s", this, found->second.get(),
                   id.ToHexString().c_str());
    // Released after the erase: the socket's destructor may reach this map.
    std::shared_ptr<Socket> socket = std::move(found->second);
    sockets_.erase(found);
}

void IncomingConnection::DetachSocket(const Relay::ConnectionID& id, const Socket* only) {
    auto found = sockets_.find(id);
    if (found == sockets_.end() || found->second.get() != only) return;
    if (dataTarget_ == found->second.get()) dataTarget_ = nullptr;
    std::shared_ptr<Socket> socket = std::move(found->second);
    sockets_.erase(found);
    const Socket* key = socket.get();
    detaching_[key] = std::move(socket);
}

void IncomingConnection::EraseDetaching(const Socket* socket) {
    auto found = detaching_.find(socket);
    if (found == detaching_.end()) return;
    std::shared_ptr<Socket> held = std::move(found->second);
    detaching_.erase(found);
}

void IncomingConnection::CloseAllSockets() {
    while (!sockets_.empty()) {
        auto first = sockets_.begin();
        const Relay::ConnectionID id = first->first;
        std::shared_ptr<Socket> socket = first->second;
        socket->OnCloseHeader(this, Relay::MakeControlHeader(id, Relay::Command::CLOSE));
        // A socket that did not take itself out still leaves.
        auto left = sockets_.find(id);
        if (left != sockets_.end() && left->second == socket) sockets_.erase(left);
    }
    dataTarget_ = nullptr;
}

// ---- flow control

namespace {

// Runs fn for the connection on its own thread; nothing once it is gone.
void OnConnectionThread(const IncomingConnection::Handle& handle, void (IncomingConnection::*fn)()) {
    if (handle.pool->IsNetworkThread()) {
        if (!handle.alive.expired()) (handle.connection->*fn)();
        return;
    }
    handle.pool->QueueNT([handle, fn] {
        if (!handle.alive.expired()) (handle.connection->*fn)();
    });
}

}  // namespace

void IncomingConnection::HoldSource() {
    if (holds_++ == 0 && state() <= kEstablished) HoldReading(true);
}

void IncomingConnection::ReleaseSource() {
    if (holds_ == 0) return;
    if (--holds_ == 0 && state() <= kEstablished) HoldReading(false);
}

void IncomingConnection::AfterForwardFrom(const Handle& source) {
    if (source.connection == nullptr || source.connection == this || state() > kEstablished) return;
    if (PendingWriteBytes() <= kHighWater) return;
    for (const Handle& held : heldSources_)
        if (held.connection == source.connection) return;
    if (!WatchDrain()) return;
    heldSources_.push_back(source);
    OnConnectionThread(source, &IncomingConnection::HoldSource);
}

void IncomingConnection::ReleaseHeldSources() {
    std::vector<Handle> held = std::move(heldSources_);
    heldSources_.clear();
    for (const Handle& entry : held) OnConnectionThread(entry, &IncomingConnection::ReleaseSource);
}

void IncomingConnection::DataPipeOnWriteReady(DataPipe*) { ReleaseHeldSources(); }

DataPipe::State IncomingConnection::DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) {
    if (this->state() <= kEstablished && state > kEstablished) {
        // Before a Closed state lets the pipe go.
        dataTarget_ = nullptr;
        remaining_ = 0;
        draining_ = true;
        ReleaseHeldSources();
        CloseAllSockets();
        server_->OnConnectionClosed(this);
    }
    return DataPipe::DataPipeOnState(from, state, error);
}

void IncomingConnection::CloseMT(DataPipe* from) {
    if (owner()->IsNetworkThread()) {
        ReleaseHeldSources();
        CloseAllSockets();
    } else {
        RunOnNetworkThread([this, alive = LifeToken()] {
            if (alive.expired()) return;
            ReleaseHeldSources();
            CloseAllSockets();
        });
    }
    DataPipe::CloseMT(from);
}

void IncomingConnection::Close() {
    if (!sockets_.empty() || !detaching_.empty()) {
        // Streams on other threads still reach this connection: wait.
        RunOnNetworkThread([this, alive = LifeToken()] {
            if (!alive.expired() && state() < kClosing) Close();
        });
        return;
    }
    Finish();
    DataPipe::Close();
}

// ---- ListenConnection

ListenConnection::ListenConnection(ConnectionPool* pool, const SockAddr& address, std::weak_ptr<Server> server)
    : TcpListenSocketPipe(pool, address, false, false), server_(std::move(server)) {}

void ListenConnection::OnIncomingConnection(std::unique_ptr<TcpSocketPipe, DataPipeDeleter> pipe) {
    std::shared_ptr<Server> server = server_.lock();
    if (!server) return;
    server->OnIncomingConnection(std::unique_ptr<DataPipe, DataPipeDeleter>(pipe.release()));
}

// ---- Server

Server::Server(const TransferSettings& settings, ConnectionPool* mainPool)
    : timeout_(settings.Get<int>(tsid::net_default_timeout)),
      preferUtp2Lan_(settings.Get<bool>(tsid::prefer_utp2_lan)),
      allowWanTunnels_(settings.Get<bool>(tsid::proxy_server_allow_wan_tunnels)),
      mainPool_(mainPool) {
    for (const std::string& entry : settings.Get<TransferSettings::StringList>(tsid::proxy_server_local_addrs)) {
        LocalSubnet subnet;
        const std::string failure = ParseLocalSubnet(entry, &subnet);
        if (!failure.empty()) {
            LogPrintMasked(kServerWarnLog, "RelayServer: Failed parsing local address %s, ignored. %s", entry.c_str(),
                           failure.c_str());
            continue;
        }
        LogPrintMasked(kServerTraceLog, "RelayServer: RS added local subnet %a", &subnet.network);
        localSubnets_.push_back(subnet);
    }
    if (mainPool_ != nullptr) socks_ = std::make_shared<SocksConnections>(*this, mainPool_);
}

Server::~Server() {
    LogPrintMasked(kServerWarnLog, "RelayServer: RelayServer::Server=%p removed", this);
    std::lock_guard<std::mutex> hold(mutex_);
    if (liveConnections_.load(std::memory_order_acquire) != 0 || !registrations_.empty() || !unregistered_.empty() ||
        (socks_ && socks_->liveCount() != 0))
        AssertFailed(kServerSource, 750, kAssertCode);
}

bool Server::IsOnLocalSubnet(const SockAddr& address) const {
    for (const LocalSubnet& subnet : localSubnets_) {
        if (subnet.network.family != address.family) continue;
        if (SockAddr::ApplyMask(subnet.mask, address) == subnet.network) return true;
    }
    return false;
}

int Server::RankOf(const IncomingConnection& connection) const {
    const TRANSPORT transport = connection.relayTransport();
    // In-process endpoints are local by nature.
    const bool local = transport == INPROC || connection.RemoteAddress().IsLocal();
    return GetConnectionOrder(transport, local, preferUtp2Lan_);
}

void Server::OnIncomingConnection(std::unique_ptr<DataPipe, DataPipeDeleter> pipe) {
    if (!pipe) return;
    ConnectionPool* pool = pipe->owner();
    const SockAddr remote = pipe->info() ? pipe->info()->remote().GetOrEmpty() : SockAddr::MakeNone();
    const TRANSPORT transport = pipe->transport();
    auto* connection = new IncomingConnection(pool, this, IsOnLocalSubnet(remote), transport);
    std::shared_ptr<IncomingConnection> shared(DataPipe::MakeShared(connection), connection);
    {
        std::lock_guard<std::mutex> hold(mutex_);
        liveConnections_.fetch_add(1, std::memory_order_acq_rel);
        if (!stopping_) unregistered_.push_back(shared);
    }
    LogPrintMasked(kServerTraceLog, "RelayServer: RS got incoming relay connection %p from %p @ %a", connection,
                   pipe.get(), &remote);
    connection->SetNextPipe(pipe.release());
    if (connection->state() <= DataPipe::kEstablished && timeout_ > 0) connection->ArmTimeout(timeout_);
    connection->StackInitialized();
    // A server that stops takes no connection: the last reference goes here.
}

void Server::ConnectionFinished() { liveConnections_.fetch_sub(1, std::memory_order_acq_rel); }

size_t Server::pendingCount() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return pending_.size();
}

IncomingConnection* Server::RegisteredConnection(const PeerID& id) const {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = registrations_.find(id);
    return found != registrations_.end() && !found->second.empty() ? found->second.front().connection : nullptr;
}

size_t Server::registeredCount() const {
    std::lock_guard<std::mutex> hold(mutex_);
    size_t count = 0;
    for (const auto& [id, list] : registrations_) count += list.size();
    return count;
}

void Server::ConnectionRegistered(IncomingConnection* connection, const PeerID& id) {
    const SockAddr remote = connection->RemoteAddress();
    LogPrintMasked(kServerTraceLog, "RelayServer: RS registered RC=%p as %s from %a/%s", connection, ServerShortId(id).c_str(),
                   &remote, TransportName(connection->relayTransport()));
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = std::find_if(unregistered_.begin(), unregistered_.end(),
                              [connection](const auto& held) { return held.get() == connection; });
    if (found == unregistered_.end()) return;
    const int rank = RankOf(*connection);
    std::list<Registration>& list = registrations_[id];
    auto at = std::find_if(list.begin(), list.end(), [rank](const Registration& entry) { return entry.rank <= rank; });
    list.insert(at, Registration{connection, std::move(*found), rank});
    unregistered_.erase(found);

    DeliverPending([&id](const Relay::ConnectionID& target) { return target.peer == id; });
}

void Server::DeliverPending(const std::function<bool(const Relay::ConnectionID&)>& matches) {
    std::vector<PendingConnectRequest> requests;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (matches(it->target)) {
            --it->requester->pendingCount;
            requests.push_back(*it);
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    while (!requests.empty()) {
        IncomingConnection* requester = requests.front().requester;
        const PeerID requesterId = requests.front().requesterId;
        std::vector<Relay::ConnectionID> targets;
        for (auto it = requests.begin(); it != requests.end();) {
            if (it->requester == requester) {
                targets.push_back(it->target);
                it = requests.erase(it);
            } else {
                ++it;
            }
        }
        requester->RunOnNetworkThread([this, requester, requesterId, targets = std::move(targets)] {
            {
                std::lock_guard<std::mutex> hold(mutex_);
                auto list = registrations_.find(requesterId);
                if (list == registrations_.end()) return;
                const bool listed = std::any_of(list->second.begin(), list->second.end(),
                                                [requester](const Registration& entry) {
                                                    return entry.connection == requester;
                                                });
                if (!listed) return;
            }
            // Listed, and on its own thread: the requester cannot go meanwhile.
            for (const Relay::ConnectionID& target : targets) {
                Relay::PacketHeader header = Relay::MakeControlHeader(target, Relay::Command::CONNECT);
                requester->HandleConnect(header);
            }
        });
    }
}

bool Server::AddPending(IncomingConnection* requester, const PeerID& requesterId, const Relay::ConnectionID& target) {
    if (stopping_ || requester->pendingCount >= kMaxPendingPerConnection || pending_.size() >= kMaxPendingPerServer)
        return false;
    ++requester->pendingCount;
    pending_.push_back(PendingConnectRequest{requester, requesterId, target});
    return true;
}

std::shared_ptr<Socket> Server::HandleConnectRequest(IncomingConnection* requester, const PeerID& requesterId,
                                                     const Relay::ConnectionID& requested) {
    const Relay::PacketHeader refusal = Relay::MakeControlHeader(requested, Relay::Command::CLOSE);
    if (IsConsolePeer(requested.peer)) return ConnectToMC(requester, requesterId, requested);
    std::unique_lock<std::mutex> hold(mutex_);
    auto found = registrations_.find(requested.peer);
    if (found == registrations_.end() || found->second.empty()) {
        const bool queued = AddPending(requester, requesterId, requested);
        hold.unlock();
        if (!queued) {
            LogPrintMasked(kServerTraceLog, "RelayServer: RC=%p rejected connectin to %s, too many waiting", requester,
                           requested.ToHexString().c_str());
            requester->WriteHeader(refusal);
        }
        return nullptr;
    }
    const std::list<Registration>& list = found->second;
    auto chosen = std::find_if(list.begin(), list.end(), [requester](const Registration& entry) {
        return entry.connection->relayTransport() == requester->relayTransport();
    });
    IncomingConnection* target = chosen != list.end() ? chosen->connection : list.front().connection;
    const bool crossNetwork = requester->isLocal() != target->isLocal() ||
                              (!requester->isLocal() && !target->isLocal() && allowWanTunnels_);
    if (target == requester || !crossNetwork) {
        hold.unlock();
        LogPrintMasked(kServerTraceLog, "RelayServer: RC=%p connection to %p disallowed, not cross-network", requester,
                       target);
        LogPrintMasked(kServerTraceLog, "RelayServer: RC=%p rejected connectin to %s", requester,
                       requested.ToHexString().c_str());
        requester->WriteHeader(refusal);
        return nullptr;
    }
    if (target->owner() != requester->owner()) {
        auto socket = std::make_shared<CrossThreadSocket>(requester, requesterId, requested.id);
        socket->SetPeer(target, target->identity());
        // Posted under the mutex: the target stays registered, and so alive,
        // until its own thread has run the task.
        target->RunOnNetworkThread([target, socket] { CrossThreadSocket::ConnectOnTarget(target, socket); });
        hold.unlock();
        LogPrintMasked(kServerTraceLog, "RelayServer: RC=%p < socket=%p > RC=%p", requester, socket.get(), target);
        return socket;
    }
    hold.unlock();
    auto socket = std::make_shared<Socket>(requester, requesterId, requested.id);
    target->InsertSocket(Relay::ConnectionID{requesterId, requested.id}, socket);
    socket->SetPeer(target, target->identity());
    LogPrintMasked(kServerTraceLog, "RelayServer: RC=%p < socket=%p > RC=%p", requester, socket.get(), target);
    return socket;
}

void Server::RemovePendingConnects(IncomingConnection* requester, const Relay::ConnectionID& id) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
        // Only the requester's own requests: another client cannot cancel them.
        if (it->requester == requester && it->target == id) {
            --requester->pendingCount;
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
}

void Server::OnConnectionClosed(IncomingConnection* connection) {
    LogPrintMasked(kServerTraceLog, "RelayServer: RS closed incoming=%p on error", connection);
    std::vector<std::shared_ptr<IncomingConnection>> released;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (auto it = unregistered_.begin(); it != unregistered_.end();) {
            if (it->get() == connection) {
                released.push_back(std::move(*it));
                it = unregistered_.erase(it);
            } else {
                ++it;
            }
        }
        if (connection->registered()) {
            auto list = registrations_.find(connection->identity());
            if (list != registrations_.end()) {
                for (auto it = list->second.begin(); it != list->second.end();) {
                    if (it->connection == connection) {
                        released.push_back(std::move(it->held));
                        it = list->second.erase(it);
                    } else {
                        ++it;
                    }
                }
                if (list->second.empty()) registrations_.erase(list);
            }
        }
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->requester == connection) {
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        connection->pendingCount = 0;
    }
    // The references go outside the mutex: their release closes the pipes.
}

CoTask::LazyTask Server::Stop(CoUtil::Scheduler& scheduler) {
    LogPrintMasked(kServerWarnLog, "RelayServer: RelayServer::Server=%p stop", this);
    std::vector<std::shared_ptr<IncomingConnection>> held;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
        for (auto& [id, list] : registrations_)
            for (Registration& entry : list) held.push_back(std::move(entry.held));
        for (auto& connection : unregistered_) held.push_back(std::move(connection));
        registrations_.clear();
        unregistered_.clear();
        pending_.clear();
    }
    // Each reference ends on its own network thread, with the connection.
    for (std::shared_ptr<IncomingConnection>& connection : held) {
        IncomingConnection* raw = connection.get();
        raw->RunOnNetworkThread([connection = std::move(connection)]() mutable {
            if (connection->state() <= DataPipe::kEstablished)
                connection->DataPipeOnState(nullptr, DataPipe::kError, DataPipeError(SE_NO_NETWORK));
            connection.reset();
        });
    }
    if (socks_) co_await socks_->Clear(scheduler);
    const auto until = std::chrono::steady_clock::now() + kServerStopLimit;
    while (liveConnections_.load(std::memory_order_acquire) != 0) {
        if (std::chrono::steady_clock::now() >= until) {
            LogPrintMasked(kServerWarnLog, "RelayServer: RelayServer::Server=%p stop gave up with %Ld connections", this,
                           static_cast<int64_t>(liveConnections_.load()));
            stopFailed_ = true;
            co_return;
        }
        co_await scheduler.Yield();
    }
}

}  // namespace RelayServer
