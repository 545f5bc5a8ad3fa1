#include "net/SocketDataPipeBase.h"

#include <sys/uio.h>

#include <cstring>
#include <utility>

#include "net/BindState.h"
#include "net/DataPipeInfo.h"
#include "net/TcpSocketPipe.h"
#include "net/UtpSocketPipe.h"
#include "net/util/InterfaceBindings.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kQueueLog = LOG_INFO | LOG_NET;
constexpr const char* kQueueArenaName = "QuotedConnection/outgoing";
constexpr size_t kQueueInitialBlocks = 2;

}  // namespace

template <class Transport>
uint8_t SocketDataPipeBase<Transport>::TicketClass(const SockAddr& remote, bool service) {
    if (service) return 2;
    return Net::IsLanAddress(remote) ? 1 : 0;
}

template <class Transport>
SocketDataPipeBase<Transport>::SocketDataPipeBase(ConnectionPool* owner, const SockAddr& remote, TRANSPORT transport,
                                                  bool answering, const Quota::Links& links, bool service)
    : SocketDataPipe(owner, remote, transport, answering),
      QuotedConnection(links, TicketClass(remote, service), transport),
      arena_(kQueueArenaName, kQueueBlockSize),
      service_(service),
      answering_(answering),
      deferring_(answering) {
    arena_.cursor.blocks() = MemArenaList(kQueueArenaName, nullptr, kQueueInitialBlocks, kQueueBlockSize);
}

template <class Transport>
SocketDataPipeBase<Transport>::~SocketDataPipeBase() {
    DiscardQueue();
    arena_.cursor.DropCurrent();
}

template <class Transport>
void SocketDataPipeBase<Transport>::StackInitialized() {
    SocketDataPipe::StackInitialized();
    deferring_ = false;
    const SockAddr& remote = info()->remote().GetOrEmpty();
    if (!service_ && IsFamilyDisabled(remote.family)) {
        RaiseIfOpen(DataPipeError(SE_OPERATION_DENIED, "SocketDataPipeBase", std::string()));
        return;
    }
    if (answering_) {
        // What happened while deferring reaches the pipe above now.
        if (DataPipe* up = upper()) {
            up->DataPipeOnState(this, kConnected, DataPipeError());
            if (state() > kConnected) up = upper();
            if (up != nullptr && state() > kConnected) up->DataPipeOnState(this, state(), error());
        }
        if (state() > kConnected) RemoveFromPoll();
    }
    if (IsRateLimited()) owner()->AddPendingWritesPipe(this);
    TouchClock(owner()->currentSecond());
}

template <class Transport>
void SocketDataPipeBase<Transport>::RaiseIfOpen(const DataPipeError& error) {
    if (state() > kEstablished) return;
    RaiseError(error);
}

template <class Transport>
void SocketDataPipeBase<Transport>::RemoveFromPoll() {
    // Registered by StackInitialized on the network thread: a pipe that
    // failed before (a listener whose bind failed in its constructor, on the
    // caller's thread) has nothing to remove, and the poll tables belong to
    // the network thread.
    if (!stackInitialized()) return;
    owner()->UnregisterPolledPipe(this);
}

template <class Transport>
bool SocketDataPipeBase<Transport>::Enqueue(Memory::ArenaSpan&& buffer) {
    queuedBytes_ += buffer.length;
    queuedSinceFlush_ += buffer.length;
    queue_.push_back(std::move(buffer));
    dataPending_ = true;
    if (queuedSinceFlush_ > kFlushAtOnce && FlushQueue()) return true;
    RegisterPendingWriteDataFlush();
    return false;
}

template <class Transport>
bool SocketDataPipeBase<Transport>::WriteBuffer(Memory::ArenaSpan&& buffer) {
    if (transport().SocketFd() == -1) {
        buffer.Reset();
        DiscardQueue();
        return false;
    }
    return Enqueue(std::move(buffer));
}

template <class Transport>
bool SocketDataPipeBase<Transport>::Write(std::span<const uint8_t> data) {
    if (transport().SocketFd() == -1) {
        DiscardQueue();
        return false;
    }
    Memory::Arena::Ptr piece = arena_.cursor.Allocate(data.size());
    if (piece.empty()) {
        RaiseIfOpen(DataPipeError(SE_NOT_ENOUGH_MEMORY, "Out of memory", std::string()));
        return false;
    }
    uint8_t* bytes = piece.get();
    if (!data.empty()) std::memcpy(bytes, data.data(), data.size());
    arena_.cursor.FlushBatch();
    return Enqueue(Memory::ArenaSpan(bytes, data.size(), std::move(piece)));
}

template <class Transport>
bool SocketDataPipeBase<Transport>::FlushQueue() {
    queuedSinceFlush_ = 0;
    bool progress = false;
    while (!queue_.empty()) {
        // The queued buffers go down together: one system call for many.
        iovec pieces[kGatherLimit];
        size_t count = 0;
        size_t length = 0;
        for (auto it = queue_.begin(); it != queue_.end() && count < kGatherLimit; ++it) {
            if (it->length == 0) continue;
            pieces[count].iov_base = it->data;
            pieces[count].iov_len = it->length;
            length += it->length;
            ++count;
        }
        const size_t sent = length == 0 ? 0 : transport().WriteData(pieces, count, length);
        if (sent != 0) progress = true;
        queuedBytes_ -= sent;
        for (size_t left = sent; !queue_.empty();) {
            Memory::ArenaSpan& head = queue_.front();
            if (head.length > left) {
                head.data += left;
                head.length -= left;
                break;
            }
            left -= head.length;
            head.Reset();
            queue_.pop_front();
        }
        if (sent < length) {
            ++slowWrites_;
            break;
        }
    }
    if (progress) sentData_ = true;
    if (!queue_.empty()) return false;
    dataPending_ = false;
    if (drainWatched_) {
        drainWatched_ = false;
        if (upper() != nullptr && state() <= kEstablished) upper()->DataPipeOnWriteReady(this);
    }
    if (slowWrites_ != 0) {
        LogPrintMasked(kQueueLog, "Socket=%p writeData is slow, hit count=%d", this, static_cast<int>(slowWrites_));
        slowWrites_ = 0;
    }
    return true;
}

template <class Transport>
bool SocketDataPipeBase<Transport>::WatchDrain() {
    if (queue_.empty()) return false;
    drainWatched_ = true;
    return true;
}

template <class Transport>
void SocketDataPipeBase<Transport>::RegisterPendingWriteDataFlush() {
    if (flushScheduled_) return;
    flushScheduled_ = true;
    ++flushRegistrations_;
    owner()->ArmDeferred(0, this, [this, alive = LifeToken()] {
        if (alive.expired()) return;
        flushScheduled_ = false;
        if (transport().SocketFd() == -1) {
            DiscardQueue();
            return;
        }
        FlushQueue();
    });
}

template <class Transport>
void SocketDataPipeBase<Transport>::DiscardQueue() {
    for (Memory::ArenaSpan& span : queue_) span.Reset();
    queue_.clear();
    queuedBytes_ = 0;
    queuedSinceFlush_ = 0;
    dataPending_ = false;
}

template <class Transport>
bool SocketDataPipeBase<Transport>::CanWrite() {
    if (transport().SocketFd() == -1) {
        DiscardQueue();
        return false;
    }
    return FlushQueue();
}

template <class Transport>
void SocketDataPipeBase<Transport>::SetState(DataPipe* from, State state, const DataPipeError& error) {
    if (state == kClosing && next() == nullptr) {
        if (this->state() > kError) AssertFailed(QS_ASSERT_SOURCE("net/SocketDataPipeBase"), 149, kAssertCode);
        RemoveFromPoll();
    }
    SocketDataPipe::SetState(from, state, error);
}

template <class Transport>
void SocketDataPipeBase<Transport>::OnSecondTick(int64_t second) {
    if (transport().SocketFd() == -1) return;
    if (info()) info()->UpdateRates(ReceivedTotal(), SentTotal(), second);
    arena_.Trim();
    if (sentData_ && receivedData_) {
        sentData_ = false;
        receivedData_ = false;
        TouchClock(second);
    }
}

template class SocketDataPipeBase<TcpSocketPipe>;
template class SocketDataPipeBase<UTPSocketWrapper>;
template class SocketDataPipeBase<UTP2SocketWrapper>;
template class SocketDataPipeBase<UTP3SocketWrapper>;
