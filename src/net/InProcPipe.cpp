/*
 * Carries byte streams between two pipes inside the process, with no socket underneath. The pool
 * keeps a table of listeners under generated addresses; OpenPipePair looks up both ends there and
 * links two pipes as peers. Write copies bytes into the pipe's own queue and schedules SendPass on
 * the network thread, which charges the quotas of both sides and hands the bytes to the peer.
 * Closing or destroying one pipe clears the links, so code here must check peer_ before using it.
 */
#include "net/InProcPipe.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "errors/SyncErrors.h"
#include "net/NetGlobals.h"
#include "util/time/Clocks.h"
#include "util/time/MonotonicClock.h"

namespace {

constexpr int kInProcWaitMillis = 1000;
constexpr int kInProcRetryMillis = 50;
// In-process peers count as local for the rate pools.
constexpr uint8_t kInProcTicketClass = 1;

// The address bytes come from RandomBytesMt and just the port derives from the identity, so two
// listeners of one identity can be told apart by address.
SockAddr InProcAddress(const InProcPool::Identity& identity) {
    SockAddr address;
    RandomBytesMt(address.addr, sizeof(address.addr));
    address.port = static_cast<uint16_t>(identity.ShortId());
    address.family = SockAddr::kFamilyInProc;
    return address;
}

}  // namespace

// ---- pool

InProcPool::InProcPool() : InProcPool(Net::GetTransferLinks()) {}

InProcPool::InProcPool(const Quota::Links& links) : ConnectionPool("InProcPool", 0, false, 0), links_(links) {
    // The thread starts in the constructor body, when the members that ThreadBody uses have
    // already been constructed.
    StartNetworkThread([this] { ThreadBody(); });
    WaitUntilStarted();
}

InProcPool::~InProcPool() {
    Stop();
    std::lock_guard<std::mutex> hold(tableLock_);
    listeners_.clear();
}

void InProcPool::ThreadBody() {
    // Stopped: the loop still runs until the last pipe is gone.
    while (!stopped() || pipeCount() > 0) {
        // With callbacks waiting, the longest wait shrinks from 1000 to 50 ms, so an idle network
        // does not hold them back.
        ServicePass(retries_.empty() ? kInProcWaitMillis : kInProcRetryMillis);
        const uint64_t now = GetMonotonicMicros();
        RunTimers(now);
        if (!retries_.empty() && now >= nextRetryMicros_) {
            nextRetryMicros_ = now + kInProcRetryMillis * 1000;
            // Swapped out before running: a callback that is again out of allowance calls
            // RetryLater, which would otherwise grow the vector being iterated. It lands in the
            // next step instead.
            std::vector<std::function<void()>> due;
            due.swap(retries_);
            for (auto& fn : due) fn();
        }
    }
}

// The caller holds tableLock_. The result points into the vector, so the next Listen or Unlisten
// may invalidate it; callers copy what they need before unlocking.
const InProcPool::Listener* InProcPool::Find(const Identity& identity) const {
    for (const Listener& listener : listeners_)
        if (listener.present && listener.identity == identity) return &listener;
    return nullptr;
}

const InProcPool::Listener* InProcPool::FindAddress(const SockAddr& address) const {
    for (const Listener& listener : listeners_)
        if (listener.present && listener.address == address) return &listener;
    return nullptr;
}

SockAddr InProcPool::Listen(const Identity& identity, bool alwaysNew) {
    std::lock_guard<std::mutex> hold(tableLock_);
    if (!alwaysNew) {
        if (const Listener* found = Find(identity); found != nullptr) return found->address;
    }
    Listener listener;
    listener.address = InProcAddress(identity);
    listener.identity = identity;
    listeners_.push_back(listener);
    return listener.address;
}

void InProcPool::Unlisten(const Identity& identity) {
    std::lock_guard<std::mutex> hold(tableLock_);
    std::erase_if(listeners_, [&](const Listener& listener) { return listener.identity == identity; });
}

std::optional<SockAddr> InProcPool::FindListener(const Identity& identity) const {
    std::lock_guard<std::mutex> hold(tableLock_);
    if (const Listener* found = Find(identity); found != nullptr) return found->address;
    return std::nullopt;
}

InProcPipe* InProcPool::OpenPipePair(const std::shared_ptr<void>& owner, const Identity& destination,
                                     const SockAddr& source, const AcceptFn& accept) {
    // Both values are copied out under the lock, because accept runs after it is released and may
    // then use the table itself without deadlocking.
    SockAddr target;
    Identity sourceIdentity{};
    {
        std::lock_guard<std::mutex> hold(tableLock_);
        const Listener* to = Find(destination);
        const Listener* from = FindAddress(source);
        if (to == nullptr || from == nullptr) return nullptr;
        target = to->address;
        sourceIdentity = from->identity;
    }
    auto* connecting = new InProcPipe(this, owner, target, source, true, links_);
    auto* accepting = new InProcPipe(this, owner, source, target, false, links_);
    // The pipes are linked both ways before accept sees one of them, so the acceptor gets a pipe
    // whose peer is already set.
    connecting->SetPeer(accepting);
    accepting->SetPeer(connecting);
    if (accept) accept(accepting, sourceIdentity);
    return connecting;
}

// ---- pipe

InProcPipe::InProcPipe(InProcPool* pool, std::shared_ptr<void> owner, const SockAddr& remote, const SockAddr& local,
                       bool connecting, const Quota::Links& links)
    : SocketDataPipe(pool, remote, INPROC, !connecting),
      QuotedConnection(links, kInProcTicketClass, INPROC),
      owner_(std::move(owner)),
      local_(SockAddr::MakeAny(SockAddr::kIPv6Available)),
      queue_("inprocPipe") {
    SetAddresses(local, remote);
}

InProcPipe::~InProcPipe() {
    // The peer may outlive this pipe by a turn of the network thread.
    if (peer_ != nullptr && peer_->peer_ == this) peer_->peer_ = nullptr;
    owner_.reset();
}

void InProcPipe::SetPollEntry(pollfd* entry) {
    // Nothing to poll: the entry stays out of poll's view.
    entry->fd = -1;
    entry->events = 0;
}

void InProcPipe::StackInitialized() {
    SocketDataPipe::StackInitialized();
    if (!IsEncrypted()) {
        DataPipeOnState(nullptr, kConnected, DataPipeError());
        if (peer_ != nullptr) peer_->ReportConnected();
    } else {
        ReportConnected();
    }
}

void InProcPipe::ReportConnected() {
    // Either side may trigger this call, so it must tolerate coming early or twice: a pipe that
    // has left the initial state does not report again.
    if (state() == kInitial && stackInitialized() && peer_ != nullptr && peer_->state() != kInitial)
        DataPipeOnState(nullptr, kConnected, DataPipeError());
}

bool InProcPipe::WriteBuffer(Memory::ArenaSpan&& buffer) {
    const bool taken = Write(std::span<const uint8_t>(buffer.data, buffer.length));
    // Write has copied the bytes, or failed, by now, so the arena buffer is released in both
    // cases.
    buffer.Reset();
    return taken;
}

bool InProcPipe::Write(std::span<const uint8_t> data) {
    uint8_t* room = queue_.Reserve(data.size());
    if (room == nullptr) {
        // Dropping bytes would corrupt the stream: the pipe fails instead.
        if (state() <= kEstablished) RaiseError(DataPipeError(SE_NOT_ENOUGH_MEMORY, "InProcPipe", "out of memory"));
        return false;
    }
    if (!data.empty()) std::memcpy(room, data.data(), data.size());
    // One pending pass serves many writes. The flag stays set until SendPass empties the queue or
    // gives up, so ten writes before the pass runs schedule one task.
    if (!sendScheduled_) {
        sendScheduled_ = true;
        ScheduleSend();
    }
    return true;
}

void InProcPipe::ScheduleSend() {
    // The task may run after the pipe is gone, so the token is tested before any member is
    // touched.
    RunOnNetworkThread([this, alive = LifeToken()] {
        if (!alive.expired()) SendPass();
    });
}

void InProcPipe::DeliverFromPeer(std::span<uint8_t> bytes) { DeliverUp(bytes); }

void InProcPipe::SendPass() {
    if (peer_ == nullptr) {
        sendScheduled_ = false;
        RaiseError(DataPipeError(SE_NET_STREAM_ERROR, "InProcPipe", "destination pipe not found"));
        return;
    }
    if (state() > kEstablished) {
        sendScheduled_ = false;
        return;
    }
    const uint64_t allowance = UploadAllowance(std::numeric_limits<uint64_t>::max());
    bool moved = false;
    while (ArenaByteQueue::Entry* entry = queue_.Front()) {
        // With 1000 bytes in the entry and an allowance of 300, 300 are delivered, the entry moves
        // on to its remaining 700 and the loop ends.
        const uint64_t n = std::min(entry->length, allowance);
        if (n == 0) break;
        peer_->ChargeDownload(n);
        ChargeUpload(n);
        moved = true;
        uint8_t* bytes = entry->data;
        const bool partial = n < entry->length;
        if (partial) {
            entry->data += n;
            entry->length -= n;
        }
        // The entry's block stays referenced while the consumer reads.
        Memory::Arena::Ptr hold = entry->block.Share();
        // The queue is brought up to date before the delivery, so it is consistent if the consumer
        // writes to this pipe in response.
        if (!partial) queue_.PopFront();
        peer_->DeliverFromPeer(std::span<uint8_t>(bytes, n));
        // The delivery runs the consumer's code, which may end the pair, so peer_ is read again
        // before the next round.
        if (partial || peer_ == nullptr) break;
    }
    if (moved && peer_ != nullptr) peer_->TouchClock(owner()->currentSecond());
    if (!queue_.HasData()) {
        sendScheduled_ = false;
        return;
    }
    // Bytes remain, so sendScheduled_ stays true on both paths below and Write adds no second pass
    // beside the one queued here.
    if (moved) {
        ScheduleSend();
    } else {
        // No allowance left: wait for the pool's next 50 ms step.
        static_cast<InProcPool*>(owner())->RetryLater([this, alive = LifeToken()] {
            if (!alive.expired()) SendPass();
        });
    }
}

void InProcPipe::CloseMT(DataPipe* from) {
    // Both links are cut before the error is raised, so the peer's error handling cannot come back
    // through them. A second close finds peer_ null and leaves the peer alone.
    RunOnNetworkThread([this, alive = LifeToken()] {
        if (alive.expired() || peer_ == nullptr) return;
        InProcPipe* peer = peer_;
        peer->peer_ = nullptr;
        peer_ = nullptr;
        peer->RaiseError(DataPipeError(SE_CONNECTION_EOF, "InProcPipe", std::string()));
    });
    SocketDataPipe::CloseMT(from);
}
