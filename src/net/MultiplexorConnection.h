#pragma once
// Many virtual sockets over one pipe stack: reads framed packets from the
// pipe below, one header at a time, and hands each payload to the socket its
// id names; keeps the socket table and the ids in use. Data payloads are read
// by the pipe below straight into the consumer's pending buffer; bytes that
// are already in hand are copied once. Dropped payloads go to one scratch
// buffer.
//
// Base: the pipe class (the tunnel's TunnelConnection). Traits: header size,
// parse and write, id type, socket classes. Impl: the most derived class; it
// supplies OnHeaderReady (parse and dispatch), SendClose (the close packet of
// an id), LogUnknownPacket (a packet for an id not in the table) and
// ProtocolError.
//
// Threads: everything runs on the owner pool's network thread, except
// AllocateConnectionID and ReleaseId, which any thread may call: the claimed
// id set is the only state shared between threads and sits behind the id
// mutex.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "errors/SyncErrors.h"
#include "net/DataPipe.h"
#include "net/TunnelWire.h"
#include "util/print/LogPrint.h"

template <class Base, class Traits, class Impl>
class MultiplexorConnection : public Base {
public:
    using State = DataPipe::State;
    using Socket = typename Traits::SocketBase;
    using Id = typename Traits::IdType;
    static constexpr uint32_t kTraceLog = 0x10000001;
    // The scratch buffer of dropped bytes grows to at most this much at a time.
    static constexpr uint64_t kScratchPiece = uint64_t{1} << 20;

    template <class... Args>
    explicit MultiplexorConnection(Args&&... args) : Base(std::forward<Args>(args)...) {}
    ~MultiplexorConnection() override {
        if (!sockets_.empty()) AssertFailed(QS_ASSERT_SOURCE("net/MultiplexorConnection"), 33, kAssertCode);
    }

    void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) override {
        if (remaining_ != 0) {
            // A payload is under way; its target may have gone meanwhile.
            if (target_ != nullptr) {
                DeliverBufferedData(data, next);
            } else {
                ContinuePayload(next);
            }
            return;
        }
        QueueHeaderRead(next);
    }

    // Room to write again below: the streams whose writes found none hear it.
    void DataPipeOnWriteReady(DataPipe*) override {
        // Collected first: a stream told may write, close or open others.
        std::vector<Socket*> waiting = std::move(waiting_);
        waiting.clear();
        for (auto& [id, socket] : sockets_)
            if (socket->TakeWriteBlocked()) waiting.push_back(socket);
        for (Socket* socket : waiting)
            if (socket->tunnel() == this) socket->DataPipeOnWriteReady(this);
        waiting_ = std::move(waiting);
    }

    void SetState(DataPipe* from, State state, const DataPipeError& error) override {
        if (from != nullptr) {
            // A stream ends: it leaves the table and the peer hears of it.
            if (state < DataPipe::kError) return;
            auto* socket = static_cast<Socket*>(from);
            const Id id = socket->GetConnectionId();
            if (RemoveSocket(socket, id) && this->state() <= DataPipe::kEstablished)
                static_cast<Impl*>(this)->SendClose(id);
            return;
        }
        if (state == DataPipe::kClosing && this->state() < DataPipe::kClosing)
            PropagateStateToSockets(DataPipe::kError, DataPipeError(SE_CONNECTION_EOF));
        Base::SetState(from, state, error);
    }

    void Close() override {
        DataPipeError stored = this->error();
        stored.SetIfEmpty(DataPipeError(SE_CONNECTION_EOF));
        PropagateStateToSockets(DataPipe::kError, stored);
        Base::Close();
    }

    State DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) override {
        if (state == DataPipe::kClosed) {
            // A chain closed from below without an error first still fails
            // its streams before the tunnel goes. The pipes below are gone:
            // nothing may be re-armed there.
            armedIntoTarget_ = false;
            target_ = nullptr;
            remaining_ = 0;
            if (!sockets_.empty()) PropagateStateToSockets(DataPipe::kError, DataPipeError(SE_CONNECTION_EOF));
            return Base::DataPipeOnState(from, state, error);
        }
        const State before = this->state();
        const State result = Base::DataPipeOnState(from, state, error);
        if (state > DataPipe::kConnected && this->state() > before) PropagateStateToSockets(state, this->error());
        return result;
    }

    // Any thread: the first id from the generator that is not in use, claimed.
    template <class Generator>
    Id AllocateConnectionID(Generator& generator) {
        std::lock_guard<std::mutex> hold(idLock_);
        for (uint64_t tries = 0; tries < (uint64_t{1} << 31); ++tries) {
            const Id id = generator();
            if (claimed_.insert(id).second) return id;
        }
        AssertFailed(QS_ASSERT_SOURCE("net/MultiplexorConnection"), 47, kAssertCode);
    }
    bool ClaimId(Id id) {
        std::lock_guard<std::mutex> hold(idLock_);
        return claimed_.insert(id).second;
    }
    void ReleaseId(Id id) {
        std::lock_guard<std::mutex> hold(idLock_);
        claimed_.erase(id);
    }

    size_t socketCount() const { return sockets_.size(); }

protected:
    // ---- Reading steps; each arms the lower pipe's continuation or leaves it empty.

    void QueueHeaderRead(SocketPipe::WriteContinue* next) {
        if (this->state() >= DataPipe::kError) {
            // Failed: what still comes is drained until the close, unparsed.
            ArmScratch(next, kScratchPiece, &MultiplexorConnection::OnDrainCb);
            return;
        }
        next->destination = header_;
        next->_nextWrite = Traits::kHeaderSize;
        next->callback = &MultiplexorConnection::OnHeaderCb;
        next->object = this;
    }

    // A payload read only to be dropped.
    void SkipPayload(uint64_t n, SocketPipe::WriteContinue* next) {
        if (n > kTunnelMaxDroppedPayload) {
            static_cast<Impl*>(this)->ProtocolError(SE_NET_STREAM_ERROR, "MultiplexorConnection", "Packet too large");
            n = kTunnelMaxDroppedPayload;
        }
        SkipBytes(n, next);
    }

    // A data header: the payload goes to the socket of the id, else is dropped.
    void BeginData(Id id, uint64_t n, SocketPipe::WriteContinue* next) {
        if (target_ != nullptr) target_->TouchReadClock();
        target_ = FindSocket(id, TUNNEL_DATA);
        remaining_ = 0;
        if (target_ == nullptr) {
            SkipPayload(n, next);
            return;
        }
        remaining_ = n;
        ContinuePayload(next);
    }

    Socket* FindSocket(Id id, uint8_t command) {
        if (cached_ != nullptr && cached_->GetConnectionId() == id) return cached_;
        auto it = sockets_.find(id);
        if (it == sockets_.end()) {
            static_cast<Impl*>(this)->LogUnknownPacket(command, id);
            return nullptr;
        }
        cached_ = it->second;
        return cached_;
    }

    void InsertSocket(Id id, Socket* socket) { sockets_[id] = socket; }
    const std::unordered_map<Id, Socket*>& sockets() const { return sockets_; }

    // True when the table held it. A payload still due to it is dropped.
    bool RemoveSocket(Socket* socket, Id id) {
        socket->TouchReadClock();
        if (cached_ == socket) cached_ = nullptr;
        if (target_ == socket) {
            target_ = nullptr;
            if (armedIntoTarget_) {
                // The pipe below was to read into this socket's buffer: the
                // rest of the payload goes to the scratch buffer instead.
                armedIntoTarget_ = false;
                SocketPipe::WriteContinue& lower = this->next()->upperRequest();
                const uint64_t filled = armed_ - lower._nextWrite;
                const uint64_t left = remaining_ - filled;
                remaining_ = 0;
                SkipBytes(left, &lower);
            }
        }
        auto it = sockets_.find(id);
        if (it == sockets_.end() || it->second != socket) return false;
        sockets_.erase(it);
        ReleaseId(id);
        socket->DetachTunnel();
        return true;
    }

    // Below the error state the streams hear the state; from it on each
    // leaves the table first and then fails.
    void PropagateStateToSockets(State state, const DataPipeError& error) {
        std::vector<std::pair<Id, Socket*>> all(sockets_.begin(), sockets_.end());
        if (state < DataPipe::kError) {
            for (auto& [id, socket] : all)
                if (socket->tunnel() == this) socket->DataPipeOnState(this, state, error);
            return;
        }
        for (auto& [id, socket] : all) {
            if (!RemoveSocket(socket, id)) continue;
            socket->DataPipeOnState(this, DataPipe::kError, error);
        }
    }

    uint8_t header_[Traits::kHeaderSize] = {};

private:
    static void OnHeaderCb(void* object, SocketPipe::WriteContinue* next) {
        static_cast<Impl*>(static_cast<MultiplexorConnection*>(object))->OnHeaderReady(next);
    }
    static void OnDrainCb(void* object, SocketPipe::WriteContinue* next) {
        static_cast<MultiplexorConnection*>(object)->QueueHeaderRead(next);
    }
    static void OnSkipCb(void* object, SocketPipe::WriteContinue* next) {
        auto* self = static_cast<MultiplexorConnection*>(object);
        self->skipLeft_ -= self->armed_;
        self->SkipBytes(self->skipLeft_, next);
    }
    static void OnSocketCompleteReadingSocketBlockCb(void* object, SocketPipe::WriteContinue* next) {
        static_cast<MultiplexorConnection*>(object)->OnTargetBlock(next);
    }

    void ArmScratch(SocketPipe::WriteContinue* next, uint64_t n, void (*callback)(void*, SocketPipe::WriteContinue*)) {
        if (scratch_.size() < n) scratch_.resize(std::max<uint64_t>(n, std::min<uint64_t>(2 * scratch_.size(), kScratchPiece)));
        armed_ = n;
        next->destination = scratch_.data();
        next->_nextWrite = n;
        next->callback = callback;
        next->object = this;
    }

    // Drops n bytes a scratch piece at a time, then reads the next header.
    void SkipBytes(uint64_t n, SocketPipe::WriteContinue* next) {
        skipLeft_ = n;
        if (n == 0) {
            QueueHeaderRead(next);
            return;
        }
        ArmScratch(next, std::min(n, kScratchPiece), &MultiplexorConnection::OnSkipCb);
    }

    // The payload's next step: into the consumer's pending buffer when it has
    // one, else the bytes in hand are offered (the continuation stays empty).
    void ContinuePayload(SocketPipe::WriteContinue* next) {
        if (remaining_ == 0 || this->state() >= DataPipe::kError) {
            if (target_ != nullptr) target_->TouchReadClock();
            target_ = nullptr;
            const uint64_t left = remaining_;
            remaining_ = 0;
            SkipBytes(this->state() >= DataPipe::kError ? 0 : left, next);
            return;
        }
        if (target_ == nullptr) {
            const uint64_t left = remaining_;
            remaining_ = 0;
            SkipBytes(left, next);
            return;
        }
        SocketPipe::WriteContinue& request = target_->consumerRequest();
        if (request._nextWrite != 0 && request.destination != nullptr && target_->state() <= DataPipe::kEstablished) {
            armed_ = std::min(request._nextWrite, remaining_);
            armedIntoTarget_ = true;
            next->destination = request.destination;
            next->_nextWrite = armed_;
            next->callback = &MultiplexorConnection::OnSocketCompleteReadingSocketBlockCb;
            next->object = this;
            return;
        }
        *next = SocketPipe::WriteContinue();
    }

    // The pipe below filled the piece of the consumer's buffer it was given.
    void OnTargetBlock(SocketPipe::WriteContinue* next) {
        armedIntoTarget_ = false;
        Socket* socket = target_;
        const uint64_t got = armed_;
        remaining_ -= got;
        socket->TouchReadClock();
        SocketPipe::WriteContinue& request = socket->consumerRequest();
        request.destination += got;
        request._nextWrite -= got;
        if (request._nextWrite == 0) {
            // The consumer's buffer is full: it may ask for more, or close.
            if (request.callback != nullptr) {
                request.callback(request.object, &request);
            } else {
                request = SocketPipe::WriteContinue();
            }
        }
        ContinuePayload(next);
    }

    // Bytes in hand for the current target: each counts once against the
    // payload, whether the consumer takes it or it is dropped.
    void DeliverBufferedData(std::span<uint8_t>* data, SocketPipe::WriteContinue* next) {
        const uint64_t n = std::min<uint64_t>(remaining_, data->size());
        std::span<uint8_t> chunk = data->first(static_cast<size_t>(n));
        *data = data->subspan(static_cast<size_t>(n));
        remaining_ -= n;
        Socket* socket = target_;
        if (socket->state() <= DataPipe::kEstablished) socket->DeliverFromTunnel(chunk);
        ContinuePayload(next);
    }

    std::unordered_map<Id, Socket*> sockets_;
    // Kept between write-ready calls: no allocation for each of them.
    std::vector<Socket*> waiting_;
    std::mutex idLock_;
    std::unordered_set<Id> claimed_;
    Socket* cached_ = nullptr;
    std::vector<uint8_t> scratch_;
    Socket* target_ = nullptr;
    uint64_t remaining_ = 0;
    // Bytes of the current armed read (scratch or consumer piece).
    uint64_t armed_ = 0;
    bool armedIntoTarget_ = false;
    uint64_t skipLeft_ = 0;
};
