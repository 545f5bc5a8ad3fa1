#pragma once
// A connection of fixed-size headers, each followed by the body whose length
// it gives. The reader asks the pipe below for exactly one header, then for
// exactly the body, read into a buffer of the pool's receive arena; the
// packet then goes to the listener on the message thread. Sends build the
// header and the body in one buffer of the pool's send arena.
//
// The packet type supplies:
//   static constexpr size_t kHeaderSize;     bytes of the header
//   static constexpr uint32_t kMaxPayload;   largest body taken or sent
//   void ReadHeader(const uint8_t* bytes);   sets the fields and `length`
//   void WriteHeader(uint8_t* bytes) const;  all kHeaderSize bytes
//   uint32_t length; Memory::ArenaSpan payload;
// The derived connection supplies bool AcceptPacketNT(const Pkt&): false
// drops a complete packet that means nothing (the stream goes on).
//
// Threads: reading and framing on the pool's network thread (the header
// bytes and the packet being read: that thread only); sends on the message
// thread, like the listener calls.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <typeinfo>
#include <utility>

#include "errors/SyncErrors.h"
#include "net/PipeConnection.h"
#include "util/print/LogPrint.h"

// The framing alone. Owner supplies Memory::ArenaSpan AllocBody(uint64_t)
// (empty when there is no memory), void OnPacket(Pkt&&) and
// void OnFramingError(const DataPipeError&); after an error nothing more is
// read. A length above Pkt::kMaxPayload is refused before anything is
// allocated.
template <class Pkt, class Owner>
class CmdAndDataFramer {
public:
    // Consumes nothing itself: the lower pipe copies into the request for
    // the next header, and the requests chain from there.
    void ReadPackets(std::span<uint8_t>* data, SocketPipe::WriteContinue* next) {
        if (data->empty() || failed_) return;
        *next = HeaderRequest();
    }

    // The same framing for bytes in hand, as a lower pipe would copy them.
    void Feed(std::span<const uint8_t> bytes) {
        while (!bytes.empty() && !failed_) {
            if (pending_._nextWrite == 0 || pending_.destination == nullptr) pending_ = HeaderRequest();
            const size_t n = static_cast<size_t>(std::min<uint64_t>(pending_._nextWrite, bytes.size()));
            std::memcpy(pending_.destination, bytes.data(), n);
            pending_.destination += n;
            pending_._nextWrite -= n;
            bytes = bytes.subspan(n);
            if (pending_._nextWrite == 0) pending_.callback(pending_.object, &pending_);
        }
    }

    bool failed() const { return failed_; }

private:
    Owner& host() { return *static_cast<Owner*>(this); }

    SocketPipe::WriteContinue HeaderRequest() {
        return SocketPipe::WriteContinue{header_, Pkt::kHeaderSize, &HeaderReady, this};
    }

    void Fail(SYNC_ERROR code, const char* message) {
        failed_ = true;
        packet_ = Pkt();
        host().OnFramingError(DataPipeError(code, "net/CmdAndDataPeerConnection", message));
    }

    static void HeaderReady(void* object, SocketPipe::WriteContinue* continuation) {
        auto* self = static_cast<CmdAndDataFramer*>(object);
        *continuation = SocketPipe::WriteContinue();
        self->packet_ = Pkt();
        self->packet_.ReadHeader(self->header_);
        const uint32_t length = self->packet_.length;
        if (length == 0) {
            self->Deliver();
            if (!self->failed_) *continuation = self->HeaderRequest();
            return;
        }
        // Refused before anything is allocated: a lying length costs nothing.
        if (length > Pkt::kMaxPayload) return self->Fail(SE_NET_STREAM_ERROR, "received packet with invalid size");
        self->packet_.payload = self->host().AllocBody(length);
        // Without the body the stream cannot be followed further.
        if (self->packet_.payload.empty()) return self->Fail(SE_NOT_ENOUGH_MEMORY, "no memory for a received packet");
        self->packet_.payload.length = length;
        *continuation = SocketPipe::WriteContinue{self->packet_.payload.data, length, &DataReady, self};
    }

    static void DataReady(void* object, SocketPipe::WriteContinue* continuation) {
        auto* self = static_cast<CmdAndDataFramer*>(object);
        *continuation = SocketPipe::WriteContinue();
        self->Deliver();
        if (!self->failed_) *continuation = self->HeaderRequest();
    }

    void Deliver() {
        Pkt packet = std::move(packet_);
        packet_ = Pkt();
        host().OnPacket(std::move(packet));
    }

    uint8_t header_[Pkt::kHeaderSize] = {};
    // The packet being read: its header's fields and the body's buffer.
    Pkt packet_;
    // Feed's request, in place of a lower pipe's.
    SocketPipe::WriteContinue pending_;
    bool failed_ = false;
};

template <class Pkt, class Derived>
class CmdAndDataPeerConnection : public PipeConnection<Pkt>,
                                 public CmdAndDataFramer<Pkt, CmdAndDataPeerConnection<Pkt, Derived>> {
    using Framer = CmdAndDataFramer<Pkt, CmdAndDataPeerConnection<Pkt, Derived>>;
    friend Framer;

public:
    using Listener = typename PipeConnection<Pkt>::ConnectionListener;
    // Room the send arena keeps before each packet for the pipes below.
    static constexpr uint64_t kSendHeaderReserve = 40;

    // config: null for the core message thread.
    CmdAndDataPeerConnection(ConnectionPool* owner, Listener* listener, bool plain,
                             DataPipeMessageThreadConfig* config = nullptr)
        : PipeConnection<Pkt>(owner, listener, plain, config) {}

    // Network thread.
    void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) override {
        this->ReadPackets(data, next);
    }

protected:
    // Message thread. One packet: the header as given (its length set here)
    // and the body. False when it was not handed to the pipe: a body above
    // the limit (the receiver would drop the stream), no buffer in the send
    // arena (logged), a pipe that does not take writes.
    bool SendPacket(Pkt& header, std::span<const uint8_t> body) {
        if (body.size() > Pkt::kMaxPayload) {
            LogPrint(kLogMask, "%S[%p]: packet of %z bytes not sent, above the limit", typeid(*this).name(),
                     static_cast<void*>(this), static_cast<uint64_t>(body.size()));
            return false;
        }
        const DataPipe::State state = this->state();
        if (state == DataPipe::kInitial || state >= DataPipe::kError || this->deleteRequested()) return false;
        header.length = static_cast<uint32_t>(body.size());
        Memory::ArenaSpan buffer = this->AllocPacketWithHeader(Pkt::kHeaderSize + body.size(), kSendHeaderReserve);
        if (buffer.empty()) {
            LogPrint(kLogMask, "%S[%p]: no memory for a packet of %z bytes, dropped", typeid(*this).name(),
                     static_cast<void*>(this), static_cast<uint64_t>(body.size()));
            return false;
        }
        header.WriteHeader(buffer.data);
        if (!body.empty()) std::memcpy(buffer.data + Pkt::kHeaderSize, body.data(), body.size());
        this->QueueWrite(std::move(buffer));
        return true;
    }

private:
    static constexpr uint32_t kLogMask = 0x8000;

    // The framing's hooks (network thread).
    Memory::ArenaSpan AllocBody(uint64_t length) { return this->AllocPacket(length); }
    void OnPacket(Pkt&& packet) {
        if (static_cast<Derived*>(this)->AcceptPacketNT(packet)) this->QueuePacket(std::move(packet));
    }
    void OnFramingError(const DataPipeError& error) { this->RaiseError(error); }
};
