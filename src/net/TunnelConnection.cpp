/*
 * Runs the upper end of a tunnel's pipe stack: it takes the handshake's place above the
 * connection, puts a compressor in between when both sides agreed, refuses writes while nothing is
 * linked, and reports a loss to its listener. Control enters through StackInitialized, which
 * decides on compression and posts TakeOver to the network thread, where the pipes are relinked.
 * Posted work runs under the lock of life_, so that destruction waits for it. The listener, local
 * address and encryption name are shared between threads under listenerLock_.
 */
#include "net/TunnelConnection.h"

#include <algorithm>
#include <utility>

#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "net/ConnectionOrder.h"
#include "net/ConnectionPool.h"
#include "net/DataPipeInfo.h"
#include "fs/WorkerPool.h"
#include "net/TunnelCheckConnection.h"
#include "net/TunnelCompressor.h"
#include "net/TunnelledSocket.h"
#include "net/util/InterfaceBindings.h"
#include "util/print/LogPrint.h"
#include "util/process/UnexpectedErrors.h"

namespace {

constexpr uint32_t kTunnelTrace = 0x10000001;
constexpr uint32_t kTunnelWarning = 0x20000001;

}  // namespace

// The default refuses the socket, the same answer OfferSocket gives without a listener.
bool TunnelConnectionListener::OnTunnelSocketAccepted(TunnelConnection&, TunnelledSocket*, uint8_t) { return false; }

// No pipe is linked yet, so writes fail until TakeOver has run. lastWrite_ starts at the current
// second, which makes the first keep-alive count from creation. preferUtp2Lan_ is read once here;
// a later change of the setting does not reach this tunnel.
TunnelConnection::TunnelConnection(const Params& params)
    : DataPipePktReader(params.pool, !params.outgoing, params.config),
      settings_(params.settings),
      listener_(params.listener),
      localAddress_(SockAddr::MakeAny(SockAddr::kIPv6Available)),
      remotePeer_(params.remotePeer),
      localPeer_(params.localPeer),
      peerVersion_(params.peerVersion),
      interfacePriority_(params.interfacePriority),
      remoteAddress_(params.remoteAddress),
      timeout_(params.timeout),
      lastWrite_(params.pool != nullptr ? params.pool->currentSecond() : 0),
      preferUtp2Lan_(params.settings != nullptr && params.settings->Get<bool>(tsid::prefer_utp2_lan)),
      plain_(params.plain),
      outgoing_(params.outgoing) {
    SetTransport(params.transport);
    keepAliveInterval_ = GetTunnelPingInterval(settings_.get(), timeout_);
}

TunnelConnection::~TunnelConnection() {
    LogPrintMasked(kTunnelTrace, "TC[%p]: destroyed", this);
    Retire();
}

// Waits for a posted task running on another thread, then turns later ones into no-ops. The lock
// is recursive, so a task may itself bring about this call on its own thread. Calling it twice
// does no harm.
void TunnelConnection::Retire() {
    std::lock_guard<std::recursive_mutex> hold(life_->lock);
    life_->alive = false;
}

// The task holds its own copy of life_, so the lock and the flag outlast the tunnel; whatever fn
// captured is touched only once alive was seen true under that lock.
void TunnelConnection::PostToNetwork(std::function<void()> fn) {
    RunOnNetworkThread([life = life_, fn = std::move(fn)] {
        // The tunnel is deleted on the message thread: it waits here until
        // the task is done, and a task that comes later does nothing.
        std::lock_guard<std::recursive_mutex> hold(life->lock);
        if (life->alive) fn();
    });
}

// ---- taking over the handshake's stack

void TunnelConnection::StackInitialized(std::shared_ptr<DataPipe> handshake,
                                        std::function<std::vector<ByteVector>()> takeExtraData, bool peerCompresses,
                                        std::shared_ptr<WorkerPool> compressWorkers,
                                        std::function<void()> completion) {
    // Both sides stack a compressor or neither: each compresses only when the
    // other said so in its handshake and its own setting agrees, and a
    // version 1 framing has no compressed packet.
    const bool compress = compressWorkers != nullptr && compressWorkers->GetWorkerCount() != 0 && peerCompresses &&
                          settings_ != nullptr && settings_->Get<bool>(tsid::tunnel_compress_stream) &&
                          peerVersion_ >= kTunnelVersion2Peer;
    // Logged only when the setting asked for compression and another condition prevented it. This
    // must come before the reset below, or the workers value would be 0 every time; a pool with no
    // threads still shows 1.
    if (!compress && settings_ != nullptr && settings_->Get<bool>(tsid::tunnel_compress_stream))
        LogPrint(kTunnelTrace, "TC[%p]: the stream stays uncompressed (peer %s, framing v%d, workers %d)", this,
                 peerCompresses ? "compresses" : "does not compress", peerVersion_ >= kTunnelVersion2Peer ? 2 : 1,
                 int(compressWorkers != nullptr));
    // From here on the pointer carries the decision: TakeOver stacks a compressor exactly when it
    // is not null.
    if (!compress) compressWorkers.reset();
    // The task owns the handshake. It is mutable because TakeOver resets that pointer through a
    // reference, choosing the moment the handshake is let go. If the tunnel is retired first,
    // neither the takeover nor the completion runs.
    PostToNetwork([this, handshake = std::move(handshake), extra = std::move(takeExtraData),
                   workers = std::move(compressWorkers), completion = std::move(completion)]() mutable {
        TakeOver(handshake, extra, workers, completion);
    });
}

void TunnelConnection::StackInitialized(std::shared_ptr<TunnelCheckConnection> check,
                                        std::shared_ptr<WorkerPool> compressWorkers, std::function<void()> completion) {
    TunnelCheckConnection* raw = check.get();
    // Read before the call below, because the order in which arguments are evaluated is
    // unspecified and check may already have been moved from.
    const bool peerCompresses = check->GetSc() == 1;
    // The takeover asks for the kept bytes while it still holds the check.
    StackInitialized(std::shared_ptr<DataPipe>(std::move(check)), [raw] { return raw->TakeExtraData(); },
                     peerCompresses, std::move(compressWorkers), std::move(completion));
}

void TunnelConnection::TakeOver(std::shared_ptr<DataPipe>& handshake,
                                const std::function<std::vector<ByteVector>()>& extra,
                                const std::shared_ptr<WorkerPool>& compressWorkers,
                                const std::function<void()>& completion) {
    DataPipe* lower = handshake->next();
    handshake->DisarmTimeout();
    // The link must hold in both directions; otherwise the tunnel fails with SE_CONNECTION_EOF and
    // completion is not posted.
    if (lower == nullptr || lower->upper() != handshake.get()) {
        handshake.reset();
        RaiseError(DataPipeError(SE_CONNECTION_EOF, "TunnelConnection", "handshake has no connection below"));
        return;
    }
    // The handshake's last packet was queued from the message thread; the
    // tunnel writes below directly and must not overtake it.
    owner()->FlushQueuedWritesTo(lower);
    handshake->DetachNext();
    // A read the handshake had asked for is not the tunnel's.
    lower->upperRequest() = SocketPipe::WriteContinue();
    if (compressWorkers != nullptr) {
        auto* compressor = new TunnelCompressor(owner(), compressWorkers);
        compressor->SetNextPipe(lower);
        SetNextPipe(compressor);
        // Set after both links, so a thread that reads true with acquire ordering also sees the
        // writes made before it.
        compressed_.store(true, std::memory_order_release);
        LogPrint(kTunnelTrace, "TC[%p]: compressing the stream, compressor=%p workers=%z", this, compressor,
                 static_cast<uint64_t>(compressWorkers->GetWorkerCount()));
    } else {
        SetNextPipe(lower);
    }
    {
        // GetLocalAddr and GetEncryptionName read these under the same lock. Without info the
        // address from the constructor stays.
        std::lock_guard<std::mutex> hold(listenerLock_);
        if (info()) {
            localAddress_ = info()->local().GetOrEmpty();
            encryptionName_ = info()->encryptionName;
        }
    }
    LogPrintMasked(kTunnelTrace, "TC[%p]: took over stack, lower=%p out=%d plain=%d", this, lower, int(outgoing_),
                   int(plain_));
    // A tunnel already past kEstablished gets no time-out, ping or completion, and the kept bytes
    // are not asked for.
    if (state() > kEstablished) {
        handshake.reset();
        return;
    }
    // The bytes that followed the peer's handshake, taken while the
    // handshake still exists: they are the first the tunnel reads.
    std::vector<ByteVector> blocks = extra ? extra() : std::vector<ByteVector>();
    if (timeout_ > 0) ArmTimeout(timeout_);
    if (plain_) SendPing();
    handshake.reset();
    if (completion) config()->Post(completion);
    // Handing up a block can close or relink the stack, so the links are compared again before
    // each one. Without a compressor, linked equals lower; with one, linked is the compressor and
    // its next pipe must still be lower. Testing next() first keeps a replaced pipe from being
    // dereferenced.
    DataPipe* const linked = next();
    for (ByteVector& block : blocks) {
        // They go up through the compressor when there is one.
        if (state() > kEstablished || next() != linked || (linked != lower && linked->next() != lower)) break;
        if (!block.empty()) lower->Redeliver(std::span<uint8_t>(block.data(), block.size()));
    }
}

// ---- writes

bool TunnelConnection::WriteBuffer(Memory::ArenaSpan&& buffer) {
    // Counts as a write even if refused below. Relaxed order is enough, since no other data
    // depends on this time.
    lastWrite_.store(owner()->currentSecond(), std::memory_order_relaxed);
    if (next() == nullptr || state() > kEstablished) {
        // False here means the bytes are dropped, unlike the compressor's false, which tells the
        // writer to wait after taking them.
        buffer.Reset();
        return false;
    }
    return DataPipe::WriteBuffer(std::move(buffer));
}

bool TunnelConnection::Write(std::span<const uint8_t> data) {
    lastWrite_.store(owner()->currentSecond(), std::memory_order_relaxed);
    if (next() == nullptr || state() > kEstablished) return false;
    return DataPipe::Write(data);
}

// ---- closing, states, listener

void TunnelConnection::CloseMT(DataPipe* from) {
    // Detached first, so that a close requested from this side is not reported as a lost
    // connection.
    DetachListener();
    LogPrintMasked(kTunnelTrace, "TC[%p]: closing", this);
    DataPipePktReader::CloseMT(from);
}

bool TunnelConnection::OnPacketMT(Memory::ArenaSpan&& packet) {
    packet.Reset();
    return true;
}

void TunnelConnection::OnStateMT(State state, const DataPipeError& error) {
    if (state < kError) return;
    // As raised, with the place it was raised at.
    lostError_ = error;
    // Comes after lostError_ is set, so the listener can already ask GetError for the cause.
    NotifyListenerOnError();
}

void TunnelConnection::NotifyListenerOnError() {
    TunnelConnectionListener* listener;
    {
        // Taking the pointer and clearing it in one step lets a listener hear of the loss once at
        // most. The call is made after unlocking, because the listener may use SetListener or
        // GetListener, which take this non-recursive lock.
        std::lock_guard<std::mutex> hold(listenerLock_);
        listener = listener_;
        listener_ = nullptr;
    }
    if (listener != nullptr) listener->OnLostConnection(*this);
}

void TunnelConnection::SetListener(TunnelConnectionListener* listener) {
    std::lock_guard<std::mutex> hold(listenerLock_);
    listener_ = listener;
}

TunnelConnectionListener* TunnelConnection::GetListener() const {
    std::lock_guard<std::mutex> hold(listenerLock_);
    return listener_;
}

void TunnelConnection::DetachListener() { SetListener(nullptr); }

bool TunnelConnection::OfferSocket(TunnelledSocket* socket, uint8_t command) {
    // Held during the callback, so DetachListener on another thread waits until the listener has
    // answered. The listener must therefore not call anything here that takes listenerLock_, such
    // as GetLocalAddr.
    std::lock_guard<std::mutex> hold(listenerLock_);
    if (listener_ == nullptr) return false;
    return listener_->OnTunnelSocketAccepted(*this, socket, command);
}

// ---- keep-alive and protocol errors

void TunnelConnection::ActiveTunnelKeepAliveTimerTick() {
    // With an interval of 20 and a last write at second 100, a tick at 119 returns and one at 120
    // posts a ping.
    if (owner()->currentSecond() - lastWrite_.load(std::memory_order_relaxed) < keepAliveInterval_) return;
    PostToNetwork([this] { SendPing(); });
}

TunnelledSocket* TunnelConnection::ConnectVirtualSocket(DataPipe*, uint8_t, const ByteVector&, TunnelSocketTimeout) {
    return nullptr;
}

void TunnelConnection::ProtocolError(SYNC_ERROR code, const char* location, const char* message) {
    UnexpectedErrors::Check(UnexpectedErrors::kTunnel);
    RaiseError(DataPipeError(code, location, message));
}

void TunnelConnection::UnknownCommand(uint8_t command, uint32_t id) {
    // A stacked compressor inflates these packets before the tunnel parses them. One that arrives
    // here shows that the two ends disagree, hence an error code of its own.
    if (command == TUNNEL_COMPRESSED) {
        LogPrintMasked(kTunnelWarning, "TC[%p]: got compressed packet while compression is off for this tunnel", this);
        ProtocolError(SE_NET_TUNNEL_COMPRESSION_MISCONFIG, "TunnelConnection",
                      "received compressed packet while compression is disabled ");
        return;
    }
    LogPrintMasked(kTunnelWarning, "TC[%p]: got unexpected packet %d for unknown connection id=%d", this, int(command),
                   int(id));
    ProtocolError(SE_NET_STREAM_ERROR, "TunnelConnection", "recieved packet for unknown tunnel");
}

// ---- what discovery reads

SockAddr TunnelConnection::GetLocalAddr() const {
    std::lock_guard<std::mutex> hold(listenerLock_);
    return localAddress_;
}

int TunnelConnection::GetConnectionOrder() const {
    return ::GetConnectionOrder(GetTransport(), Net::IsLanAddress(remoteAddress_), preferUtp2Lan_);
}

// The lock covers the pointer, not the characters, so the name must stay valid after the return.
// Until TakeOver finds one, the answer depends on plain_ alone.
const char* TunnelConnection::GetEncryptionName() const {
    std::lock_guard<std::mutex> hold(listenerLock_);
    if (encryptionName_ != nullptr) return encryptionName_;
    return plain_ ? "none" : "encrypted";
}

// The error kept by OnStateMT wins; before a loss was recorded, the pipe's current error is
// returned. GetErrorText chooses in the same way.
DataPipeError TunnelConnection::GetError() const { return lostError_.empty() ? error() : lostError_; }

std::string TunnelConnection::GetErrorText() const {
    return lostError_.empty() ? error().ToString() : lostError_.ToString();
}
