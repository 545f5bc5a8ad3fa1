#include "net/RelaySocks.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "errors/SyncErrors.h"
#include "net/ConnectionPool.h"
#include "net/DataPipeInfo.h"
#include "net/SocketPipeMsgThread.h"
#include "util/codec/ByteOrder.h"
#include "util/print/LogPrint.h"

namespace RelayServer {

namespace {

constexpr uint32_t kSocksTrace = LOG_DETAIL | LOG_NET;
constexpr uint32_t kSocksWarning = LOG_INFO | LOG_NET;

std::atomic<ManagedClientLink*> socksManagedClientLink{nullptr};

DataPipeError SocksError(SYNC_ERROR code, const char* text) { return DataPipeError(code, "SocksConnection", text); }

bool SocksIsWildcardHost(const SockAddr& address) {
    if (address.IsIPv4() || address.IsV4Mapped()) return address.GetIPv4() == 0;
    for (uint8_t byte : address.addr)
        if (byte != 0) return false;
    return true;
}

bool SocksSameHost(const SockAddr& a, const SockAddr& b) { return std::memcmp(a.addr, b.addr, sizeof(a.addr)) == 0; }

// The pipe is released through its deleter; a pipe that the chain below
// is deleting already is only let go.
template <class Pipe>
void SocksRelease(std::unique_ptr<Pipe, DataPipeDeleter>& owned, bool deleting) {
    if (deleting) {
        (void)owned.release();
    } else {
        owned.reset();
    }
}

}  // namespace

// ---- SocksHandshake

SocksHandshake::Step SocksHandshake::Feed(std::span<const uint8_t>* input) {
    if (step_ == Step::kDone || step_ == Step::kRefused) return step_;
    const uint8_t* expected = request_ ? kBindRequest : kGreeting;
    const size_t size = request_ ? sizeof(kBindRequest) : sizeof(kGreeting);
    const size_t n = std::min(size - have_, input->size());
    std::memcpy(buffer_ + have_, input->data(), n);
    have_ += n;
    *input = input->subspan(n);
    if (have_ < size) return step_ = Step::kMore;
    if (std::memcmp(buffer_, expected, size) != 0) return step_ = Step::kRefused;
    if (request_) return step_ = Step::kDone;
    request_ = true;
    have_ = 0;
    return Step::kMethodReply;
}

void SetManagedClientLink(ManagedClientLink* link) { socksManagedClientLink.store(link, std::memory_order_release); }

ManagedClientLink* GetManagedClientLink() { return socksManagedClientLink.load(std::memory_order_acquire); }

// ---- SocksConnection (main pool thread)

SocksConnection::SocksConnection(ConnectionPool* pool, std::weak_ptr<SocksConnections> owner, bool isLocal)
    : DataPipe(pool), owner_(std::move(owner)), isLocal_(isLocal) {}

SocksConnection::~SocksConnection() {
    if (std::shared_ptr<SocksConnections> owner = owner_.lock()) owner->OnSocksDeleted();
}

void SocksConnection::StackInitialized() {
    DataPipe::StackInitialized();
    if (handshake_.done() || state() > kEstablished) return;
    // The limit runs from the accept on a clock of its own: bytes that
    // trickle in do not extend it.
    TakeOwnClock();
    ArmTimeout(kSocksHandshakeLimitSeconds);
}

SockAddr SocksConnection::SourceAddress() const {
    return info() ? info()->remote().GetOrEmpty() : SockAddr::MakeNone();
}

SockAddr SocksConnection::LocalAddress() const {
    return info() ? info()->local().GetOrEmpty() : SockAddr::MakeAny(SockAddr::kIPv6Available);
}

void SocksConnection::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) {
    if (state() > kEstablished) return;
    if (!handshake_.done()) {
        Handshake(data);
        if (!handshake_.done() || state() > kEstablished) return;
    }
    if (data->empty()) return;
    // Attached with nothing held: the pipe above reads as it would from the socket.
    if (upper() != nullptr && held_.empty() && continuation()._nextWrite == 0) {
        upper()->DataPipeOnDataStart(this, data, next);
        return;
    }
    // Taken here: held until a pipe sits above, or after the held bytes.
    const std::span<uint8_t> bytes = *data;
    *data = data->subspan(data->size());
    PassUp(bytes);
}

void SocksConnection::Handshake(std::span<uint8_t>* data) {
    std::span<const uint8_t> input(data->data(), data->size());
    SocksHandshake::Step step = SocksHandshake::Step::kMore;
    while (!input.empty() && !handshake_.done()) {
        step = handshake_.Feed(&input);
        if (step == SocksHandshake::Step::kMethodReply)
            Write(std::span<const uint8_t>(SocksHandshake::kMethodReply, sizeof(SocksHandshake::kMethodReply)));
        if (step == SocksHandshake::Step::kRefused) break;
    }
    *data = data->subspan(data->size() - input.size());
    if (step == SocksHandshake::Step::kRefused) {
        RaiseError(SocksError(SE_NET_STREAM_ERROR, "unexpected SOCKS handshake"));
        return;
    }
    if (step != SocksHandshake::Step::kDone) return;
    DisarmTimeout();
    // From now on the chain's clock is the socket's again, for the
    // time-outs of the pipes that come above.
    if (next() != nullptr) {
        clock.active = false;
        clock.next = &next()->clock;
    }
    std::shared_ptr<SocksConnections> owner = owner_.lock();
    if (!owner) {
        RaiseError(SocksError(SE_NET_STREAM_ERROR, "no SOCKS server"));
        return;
    }
    owner->OnHandshakeDone(this);
}

void SocksConnection::PassUp(std::span<uint8_t> bytes) {
    if (upper() == nullptr) {
        if (held_.size() + bytes.size() > kMaxHeldSocksBytes) {
            RaiseError(SocksError(SE_NET_STREAM_ERROR, "too many bytes before the tunnel is used"));
            return;
        }
        held_.insert(held_.end(), bytes.begin(), bytes.end());
        return;
    }
    if (!held_.empty()) {
        std::vector<uint8_t> held = std::move(held_);
        held_.clear();
        DeliverUp(std::span<uint8_t>(held));
    }
    DeliverUp(bytes);
}

void SocksConnection::Attach(DataPipe* upperPipe) {
    upperPipe->SetNextPipe(this);
    if (held_.empty() || state() > kEstablished) return;
    std::vector<uint8_t> held = std::move(held_);
    held_.clear();
    DeliverUp(std::span<uint8_t>(held));
}

void SocksConnection::SendBindReply(const SockAddr& given) {
    SockAddr address = SocksIsWildcardHost(given) ? LocalAddress() : given;
    // The console reached us over IPv4: a mapped address answers in that form.
    if (address.IsV4Mapped()) address = address.ToIPv4();
    std::vector<uint8_t> reply = {0x05, 0x00, 0x00};
    if (address.family == SockAddr::kFamilyIPv6) {
        reply.push_back(0x04);
        reply.insert(reply.end(), address.addr, address.addr + 16);
    } else if (address.family == SockAddr::kFamilyIPv4) {
        reply.push_back(0x01);
        reply.insert(reply.end(), address.addr + 12, address.addr + 16);
    } else {
        ReportAssertFailure(QS_ASSERT_SOURCE("net/RelaySocks"), __LINE__, kAssertCode);
        RaiseError(SocksError(SE_NET_STREAM_ERROR, "no address for the BIND reply"));
        return;
    }
    reply.resize(reply.size() + 2);
    ByteOrder::StoreBE16(reply.data() + reply.size() - 2, address.port);
    Write(std::span<const uint8_t>(reply));
}

void SocksConnection::SetState(DataPipe* from, State newState, const DataPipeError& error) {
    if (state() <= kEstablished && newState > kEstablished) OnLeaving();
    DataPipe::SetState(from, newState, error);
}

DataPipe::State SocksConnection::DataPipeOnState(DataPipe* from, State newState, const DataPipeError& error) {
    // The clean-up runs before a Closed state deletes the pipe.
    if (state() <= kEstablished && newState > kEstablished) OnLeaving();
    return DataPipe::DataPipeOnState(from, newState, error);
}

void SocksConnection::OnLeaving() {
    if (left_) return;
    left_ = true;
    if (std::shared_ptr<SocksConnections> owner = owner_.lock()) owner->OnSocksClosed(this);
}

// ---- PendingSocksConnection (main pool thread)

PendingSocksConnection::PendingSocksConnection(ConnectionPool* pool, std::weak_ptr<SocksConnections> owner,
                                               const SockAddr& address, McExpectedLocation location)
    : DataPipe(pool),
      owner_(std::move(owner)),
      address_(address),
      location_(location),
      writeBuffer_("RelayServer/PendingSocksConnection") {
    // It stands for a console tunnel, a TCP connection, from the start: the
    // pipes above look at the transport before any tunnel is found.
    SetTransport(TCP);
}

PendingSocksConnection::~PendingSocksConnection() = default;

bool PendingSocksConnection::Write(std::span<const uint8_t> data) {
    if (next() != nullptr) return DataPipe::Write(data);
    if (state() > kEstablished) return false;
    if (buffered_ + data.size() > kPendingSocksHardLimit) {
        RaiseError(DataPipeError(SE_NOT_ENOUGH_MEMORY, "PendingSocksConnection", "write buffer full"));
        return false;
    }
    if (!data.empty()) {
        uint8_t* room = writeBuffer_.Reserve(data.size());
        if (room == nullptr) {
            RaiseError(DataPipeError(SE_NOT_ENOUGH_MEMORY, "PendingSocksConnection", "Out of memory"));
            return false;
        }
        std::memcpy(room, data.data(), data.size());
        buffered_ += data.size();
    }
    return buffered_ < kPendingSocksHighWater;
}

bool PendingSocksConnection::WriteBuffer(Memory::ArenaSpan&& buffer) {
    if (next() != nullptr) return DataPipe::WriteBuffer(std::move(buffer));
    Memory::ArenaSpan taken = std::move(buffer);
    const bool more = Write(std::span<const uint8_t>(taken.data, taken.length));
    taken.Reset();
    return more;
}

bool PendingSocksConnection::CanWrite() {
    if (next() != nullptr) return DataPipe::CanWrite();
    return state() <= kEstablished && buffered_ < kPendingSocksHighWater;
}

void PendingSocksConnection::DeliverTo(SocksConnection* tunnel) {
    const bool wasFull = buffered_ >= kPendingSocksHighWater;
    const State tunnelState = tunnel->state();
    // Copied: the queue's blocks must not outlive this pipe in the socket's queue.
    while (ArenaByteQueue::Entry* entry = writeBuffer_.Front()) {
        if (tunnelState == kConnected || tunnelState == kEstablished)
            tunnel->Write(std::span<const uint8_t>(entry->data, entry->length));
        writeBuffer_.PopFront();
    }
    buffered_ = 0;
    tunnel->Attach(this);
    if (wasFull && upper() != nullptr && state() <= kEstablished) upper()->DataPipeOnWriteReady(this);
}

void PendingSocksConnection::SetState(DataPipe* from, State newState, const DataPipeError& error) {
    if (state() <= kEstablished && newState > kEstablished) OnLeaving();
    DataPipe::SetState(from, newState, error);
}

DataPipe::State PendingSocksConnection::DataPipeOnState(DataPipe* from, State newState, const DataPipeError& error) {
    if (state() <= kEstablished && newState > kEstablished) OnLeaving();
    return DataPipe::DataPipeOnState(from, newState, error);
}

void PendingSocksConnection::OnLeaving() {
    if (left_) return;
    left_ = true;
    if (std::shared_ptr<SocksConnections> owner = owner_.lock()) owner->OnPendingClosed(this);
}

// ---- SocksListenConnection (main pool thread)

SocksListenConnection::SocksListenConnection(ConnectionPool* pool, const SockAddr& address,
                                             std::weak_ptr<SocksConnections> target, bool reuse)
    : TcpListenSocketPipe(pool, address, true, reuse), target_(std::move(target)) {}

void SocksListenConnection::OnIncomingConnection(std::unique_ptr<TcpSocketPipe, DataPipeDeleter> pipe) {
    std::shared_ptr<SocksConnections> target = target_.lock();
    if (!target) return;
    target->OnSocksConnection(std::unique_ptr<DataPipe, DataPipeDeleter>(pipe.release()));
}

// ---- SocksConnections

SocksConnections::SocksConnections(Owner& owner, ConnectionPool* mainPool) : owner_(owner), mainPool_(mainPool) {}

// Main pool thread: accepting and the handshake

void SocksConnections::OnSocksConnection(std::unique_ptr<DataPipe, DataPipeDeleter> socketPipe) {
    if (!socketPipe) return;
    ConnectionPool* pool = socketPipe->owner();
    const SockAddr source =
        socketPipe->info() ? socketPipe->info()->remote().GetOrEmpty() : SockAddr::MakeNone();
    if (stopped_ || pool != mainPool_ || !pool->accepting()) {
        LogPrintMasked(kSocksWarning, "RelayServer: refused socks connection from %a: %s", &source,
                       stopped_ ? "stopped" : pool != mainPool_ ? "not on the main pool" : "pool paused");
        return;
    }
    if (handshaking_.size() >= kMaxHandshakingSocks) {
        LogPrintMasked(kSocksWarning, "RelayServer: refused socks connection from %a: %d handshakes running", &source,
                       static_cast<int>(handshaking_.size()));
        return;
    }
    auto* socks = new SocksConnection(pool, weak_from_this(), owner_.IsOnLocalSubnet(source));
    socksCount_.fetch_add(1, std::memory_order_acq_rel);
    live_.push_back(socks);
    handshaking_.emplace_back(socks);
    socks->SetNextPipe(socketPipe.release());
    socks->StackInitialized();
}

void SocksConnections::OnHandshakeDone(SocksConnection* socks) {
    Owned owned = TakeOwned(handshaking_, socks);
    if (!owned) {
        ReportAssertFailure(QS_ASSERT_SOURCE("net/RelaySocks"), __LINE__, kAssertCode);
        socks->RaiseError(SocksError(SE_NET_STREAM_ERROR, "unknown SOCKS connection"));
        return;
    }
    if (ready_.size() >= kMaxReadySocks) {
        LogPrintMasked(kSocksWarning, "RelayServer: refused socks connection=%p, %d wait already", socks,
                       static_cast<int>(ready_.size()));
        socks->RaiseError(SocksError(SE_CONNECTION_THROTTLING, "too many SOCKS connections wait"));
        owned.reset();
        return;
    }
    socks->Write(std::span<const uint8_t>(SocksHandshake::kFirstReply, sizeof(SocksHandshake::kFirstReply)));
    const SockAddr source = socks->SourceAddress();
    LogPrintMasked(kSocksTrace, "RelayServer: RS got socks connection=%p from %a", socks, &source);
    ready_.push_back(std::move(owned));
    UpdateMcConnection();
    owner_.DeliverPendingMCConnects();
}

// Main pool thread: closing

void SocksConnections::OnSocksClosed(SocksConnection* socks) {
    LogPrintMasked(kSocksTrace, "RelayServer: Socks=%p disconnected", socks);
    LogPrintMasked(kSocksTrace, "RelayServer: RS closed socks=%p on error", socks);
    live_.erase(std::remove(live_.begin(), live_.end(), socks), live_.end());
    // A connection of the lists is ours to release: the deletion goes
    // through the pool, after this call.
    Owned owned = TakeOwned(handshaking_, socks);
    if (!owned) owned = TakeOwned(ready_, socks);
    SocksRelease(owned, socks->state() == DataPipe::kClosed);
    if (socks == validatedMc_) validatedMc_ = nullptr;
    if (socks == mcSocks_) {
        mcSocks_ = nullptr;
        validatedMc_ = nullptr;
        if (!stopped_) UpdateMcConnection();
    }
}

void SocksConnections::OnSocksDeleted() { socksCount_.fetch_sub(1, std::memory_order_acq_rel); }

void SocksConnections::OnPendingClosed(PendingSocksConnection* pending) {
    auto found = std::find(pendingSocks_.begin(), pendingSocks_.end(), pending);
    if (found != pendingSocks_.end()) pendingSocks_.erase(found);
    socksCount_.fetch_sub(1, std::memory_order_acq_rel);
}

SocksConnections::Owned SocksConnections::TakeOwned(std::deque<Owned>& list, SocksConnection* socks) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->get() != socks) continue;
        Owned owned = std::move(*it);
        list.erase(it);
        return owned;
    }
    return Owned();
}

// Main pool thread: handing tunnels out

SockAddr SocksConnections::ValidatedMcSource() const {
    return validatedMc_ != nullptr ? validatedMc_->SourceAddress() : SockAddr::MakeAny(SockAddr::kIPv6Available);
}

SocksConnection* SocksConnections::TakeForRelay(const SockAddr& consoleSource, McExpectedLocation location) {
    while (!ready_.empty()) {
        SocksConnection* socks = ready_.front().get();
        const SockAddr source = socks->SourceAddress();
        if (!SocksSameHost(source, consoleSource)) {
            LogPrintMasked(kSocksWarning,
                           "RelayServer: Rejecting SOCKS tunnel from %a because it doesn't originate from validated "
                           "MC source %a",
                           &source, &consoleSource);
            // Its close handling takes it out of the list.
            socks->RaiseError(DataPipeError(SE_OPERATION_DENIED, "SocksConnection", "not from the console"));
            if (!ready_.empty() && ready_.front().get() == socks) {
                Owned owned = std::move(ready_.front());
                ready_.pop_front();
            }
            continue;
        }
        if (location != McExpectedLocation::Any && socks->IsLocal() != (location == McExpectedLocation::Local)) {
            LogPrintMasked(kSocksWarning,
                           "RelayServer: Will not use SOCKS tunnel for connection, client %s mc on local network and "
                           "it %s",
                           location == McExpectedLocation::Local ? "expects" : "does not expect",
                           socks->IsLocal() ? "is" : "is not");
            return nullptr;
        }
        Owned owned = std::move(ready_.front());
        ready_.pop_front();
        return owned.release();
    }
    return nullptr;
}

void SocksConnections::SendSocksBindReply(SocksConnection* socks, const SockAddr& address) {
    socks->SendBindReply(address);
}

void SocksConnections::UpdateMcConnection() {
    if (mcSocks_ != nullptr || ready_.empty() || stopped_) return;
    Owned owned = std::move(ready_.front());
    ready_.pop_front();
    mcSocks_ = owned.get();
    LogPrintMasked(kSocksTrace, "RelayServer: RS has MC connection");
    owned->SendBindReply(owned->LocalAddress());
    McSocksConnectionAvailable(std::move(owned));
}

void SocksConnections::McSocksConnectionAvailable(Owned socks) {
    // Shared, so that a task that never runs still lets the connection go.
    auto held = std::make_shared<Owned>(std::move(socks));
    auto task = [held] {
        LogPrintMasked(kSocksTrace, "RelayServer: RS connecting to MC via socks=%p...", held->get());
        ManagedClientLink* link = GetManagedClientLink();
        if (link != nullptr) {
            link->ConnectVia(std::move(*held));
        } else {
            held->reset();
        }
    };
    DataPipeMessageThreadConfig* thread = DataPipeMessageThreadConfig::GetDefault();
    if (thread == nullptr || !thread->Post(std::move(task))) held->reset();
}

void SocksConnections::DeliverPendingSocks() {
    while (!pendingSocks_.empty()) {
        if (validatedMc_ == nullptr) {
            LogPrintMasked(kSocksWarning,
                           "RelayServer: Rejecting relay to MC connection because no valid MC connection exists yet");
            return;
        }
        PendingSocksConnection* pending = pendingSocks_.front();
        SocksConnection* tunnel = TakeForRelay(validatedMc_->SourceAddress(), pending->location());
        if (tunnel == nullptr && ready_.empty()) return;
        pendingSocks_.pop_front();
        if (tunnel == nullptr) {
            // No tunnel on its side of the network while others wait: it
            // fails, and its owner's console retries.
            pending->RaiseError(DataPipeError(SE_OPERATION_DENIED, "PendingSocksConnection", "no fitting tunnel"));
            continue;
        }
        tunnel->SendBindReply(pending->address());
        pending->DeliverTo(tunnel);
    }
}

PendingSocksConnection* SocksConnections::CreatePendingConnection(ConnectionPool* pool, const SockAddr& address,
                                                                  McExpectedLocation location) {
    if (stopped_ || pendingSocks_.size() >= kMaxPendingSocks) return nullptr;
    socksCount_.fetch_add(1, std::memory_order_acq_rel);
    auto* pending = new PendingSocksConnection(pool, weak_from_this(), address, location);
    // Connected as far as its writer can tell: what it writes waits here.
    pending->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
    pendingSocks_.push_back(pending);
    return pending;
}

// Any thread: posted to the main pool

void SocksConnections::OnMcConnectionValidated() {
    LogPrintMasked(kSocksTrace, "RelayServer: RS validated MC connection");
    mainPool_->QueueNT([weak = weak_from_this()] {
        std::shared_ptr<SocksConnections> self = weak.lock();
        if (!self || self->stopped_) return;
        self->validatedMc_ = self->mcSocks_;
        self->owner_.DeliverPendingMCConnects();
    });
}

void SocksConnections::AttachToSocksConnection(std::shared_ptr<DataPipe> callerPipe, const SockAddr& address) {
    if (!callerPipe) return;
    mainPool_->QueueNT([weak = weak_from_this(), callerPipe, address] {
        DataPipe* pipe = callerPipe.get();
        if (pipe->state() > DataPipe::kEstablished) return;
        std::shared_ptr<SocksConnections> self = weak.lock();
        if (self && pipe->owner() != self->mainPool_) {
            pipe->DataPipeRaiseErrorMT(DataPipeError(SE_OPERATION_DENIED, "SocksConnections", "not on the main pool"));
            return;
        }
        if (!self || self->stopped_) {
            pipe->RaiseError(DataPipeError(SE_OPERATION_DENIED, "SocksConnections", "no SOCKS tunnels"));
            return;
        }
        if (self->validatedMc_ != nullptr) {
            SocksConnection* tunnel = self->TakeForRelay(self->validatedMc_->SourceAddress(), McExpectedLocation::Any);
            if (tunnel != nullptr) {
                tunnel->SendBindReply(address);
                tunnel->Attach(pipe);
                return;
            }
            if (!self->ready_.empty()) {
                pipe->RaiseError(DataPipeError(SE_OPERATION_DENIED, "SocksConnections", "no fitting tunnel"));
                return;
            }
        } else {
            LogPrintMasked(kSocksWarning,
                           "RelayServer: Rejecting relay to MC connection because no valid MC connection exists yet");
        }
        PendingSocksConnection* pending =
            self->CreatePendingConnection(pipe->owner(), address, McExpectedLocation::Any);
        if (pending == nullptr) {
            pipe->RaiseError(DataPipeError(SE_CONNECTION_THROTTLING, "SocksConnections", "too many pipes wait"));
            return;
        }
        pipe->SetNextPipe(pending);
    });
}

// Caller's thread: stopping

CoTask::LazyTask SocksConnections::Clear(CoUtil::Scheduler& scheduler) {
    socksCount_.fetch_add(1, std::memory_order_acq_rel);
    std::shared_ptr<SocksConnections> self = shared_from_this();
    if (mainPool_ != nullptr && !mainPool_->stopped()) {
        mainPool_->QueueNT([self] { self->ClearOnMainPool(); });
    } else {
        // No network thread: nothing could close or delete the pipes, so
        // nothing is awaited.
        ClearOnMainPool();
        co_return;
    }
    while (socksCount_.load(std::memory_order_acquire) != 0) co_await scheduler.Yield();
}

void SocksConnections::ClearOnMainPool() {
    stopped_ = true;
    mcSocks_ = nullptr;
    validatedMc_ = nullptr;
    const DataPipeError none;
    std::vector<SocksConnection*> closing;
    for (const Owned& owned : ready_) closing.push_back(owned.get());
    for (const Owned& owned : handshaking_) closing.push_back(owned.get());
    // Then the connections in use (the console connection, tunnels): their
    // pipes above learn of the end and release their chains.
    for (SocksConnection* socks : live_)
        if (std::find(closing.begin(), closing.end(), socks) == closing.end()) closing.push_back(socks);
    for (SocksConnection* socks : closing)
        if (socks->state() <= DataPipe::kEstablished) socks->RaiseError(none);
    const std::deque<PendingSocksConnection*> pending = pendingSocks_;
    for (PendingSocksConnection* entry : pending)
        if (entry->state() <= DataPipe::kEstablished) entry->RaiseError(none);
    socksCount_.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace RelayServer
