#pragma once
// Two small wire formats: the discovery datagram (a five-byte magic, one
// zero byte, a bencoded dictionary) and the framed message connection (each
// message led by its length, four bytes big-endian).
//
// Threads: SyncPacket's functions are pure and run anywhere; the agent
// prefix is built once by the language's static initialisation. A
// SyncMessageSocket reads frames on its pool's network thread (framing
// state: that thread only), sends and calls its listener on its message
// thread (listener pointer and last send time: that thread only).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>

#include "errors/SyncErrors.h"
#include "net/SocketPipeMsgThread.h"
#include "util/codec/ByteOrder.h"
#include "util/memory/ByteVector.h"
#include "util/net/SockAddr.h"

class BencodedDict;

class SyncPacket : public ByteVector {
public:
    static constexpr size_t kHeaderSize = 6;
    static constexpr size_t kMagicSize = 5;

    // kind 1 ("PLOMX") or 2 ("DUVRA"); any other kind stops the process.
    SyncPacket(const BencodedDict& body, int kind);

    // Header and body in a malloc'd buffer the caller frees.
    static void Serialize(const BencodedDict& body, uint8_t** out, size_t* length, int kind);
    // 2: too short to tell (under 5 bytes); 1: either magic; 0: neither.
    static int IsSyncPacket(const void* bytes, size_t count);
    // 1 "PLOMX", 2 "DUVRA", 0 anything else or too short.
    static int GetKind(const void* bytes, size_t count);
    // Decodes the value after the header; true only for a dictionary.
    // Trailing bytes are ignored.
    static bool ParseBody(const void* bytes, size_t count, BencodedDict& out);
    // "DUVRA" and a zero byte.
    static const ByteVector& GetAgentPrefix();
};

// A received datagram's addresses and kind, carried to the core thread.
struct SyncPacketMeta {
    SyncPacketMeta(const SockAddr& sender, const SockAddr& local, uint32_t kind, uint32_t flags)
        : sender(sender), local(local), flags(flags), kind(kind) {}

    SockAddr sender;
    SockAddr local;
    uint32_t flags;
    uint32_t kind;
};

// The framing of a stream into messages each led by a four-byte big-endian
// length. A frame that has arrived whole is copied once into a buffer of
// exactly its length. A frame that arrives over several reads is read into
// that buffer once the bytes there bring it within one growth; before, its
// first bytes gather in a block that grows as they come, so an announced
// length alone never takes memory. Owner supplies MaxFrameLength(),
// OnFrameTooLarge() and OnFrame(ByteVectorArenaAdapter&&), and may shadow
// OnFrameNoBuffer(). After a refused length or a frame without a buffer no
// byte is read any more: the owner ends the stream, and the rest of a body
// is never taken for a length.
template <class Owner>
class PktReadWithBE32Len {
public:
    // The first grant beyond the bytes there, and the factor of each growth:
    // a lying length costs at most this much more than what was sent.
    static constexpr uint64_t kGrowthStep = 256 * 1024;
    static constexpr uint64_t kGrowthFactor = 4;

    PktReadWithBE32Len() = default;
    ~PktReadWithBE32Len() { std::free(partial_); }
    PktReadWithBE32Len(const PktReadWithBE32Len&) = delete;
    PktReadWithBE32Len& operator=(const PktReadWithBE32Len&) = delete;

    // Consumes whole frames from *data; leaves a request for the rest in *next.
    void ReadFrames(std::span<uint8_t>* data, SocketPipe::WriteContinue* next);
    // The lower pipe filled the request for a frame's bytes.
    void PacketReadComplete(SocketPipe::WriteContinue* continuation);
    // Bytes held for the frame being gathered.
    uint64_t frameCapacity() const { return partialSize_ + frame_.size(); }
    // No memory for a frame's buffer; by default the stream ends with an
    // error (the owner is a pipe).
    void OnFrameNoBuffer() {
        self().RaiseError(DataPipeError(SE_NET_STREAM_ERROR, "PktReadWithBE32Len", "out of memory"));
    }

private:
    static void OnFilled(void* object, SocketPipe::WriteContinue* continuation) {
        static_cast<PktReadWithBE32Len*>(object)->PacketReadComplete(continuation);
    }
    static void OnLengthFilled(void* object, SocketPipe::WriteContinue* continuation) {
        std::span<uint8_t> none;
        static_cast<PktReadWithBE32Len*>(object)->ReadFrames(&none, continuation);
    }
    Owner& self() { return *static_cast<Owner*>(this); }
    // One frame's bytes in a buffer of exactly their length. A vector built
    // from a range copies byte by byte through its allocator; sized first,
    // it is filled and copied in blocks.
    // False when no buffer could be had.
    static bool MakeFrame(const uint8_t* bytes, uint64_t length, ByteVectorArenaAdapter& frame) {
        try {
            frame.resize(length);
        } catch (const std::bad_alloc&) {
            return false;
        }
        if (length != 0) std::memcpy(frame.data(), bytes, length);
        return true;
    }
    // The frame's buffer of its exact length, holding the held bytes
    // gathered so far; the lower pipe reads the rest straight into it.
    // False when no buffer could be had.
    bool ReadRestIntoFrame(uint64_t held, SocketPipe::WriteContinue* next) {
        try {
            frame_.resize(frameLength_);
        } catch (const std::bad_alloc&) {
            return false;
        }
        if (held != 0) std::memcpy(frame_.data(), partial_, held);
        std::free(partial_);
        partial_ = nullptr;
        partialSize_ = 0;
        *next = SocketPipe::WriteContinue{frame_.data() + held, frameLength_ - held, &OnFilled, this};
        return true;
    }
    // Grows the gathering block to size bytes, keeping what it holds; false
    // when it cannot grow.
    bool GrowPartial(uint64_t size) {
        // Not zero-filled and, for large blocks, moved by remapping, not copying.
        void* grown = std::realloc(partial_, size);
        if (grown == nullptr) return false;
        partial_ = static_cast<uint8_t*>(grown);
        partialSize_ = size;
        return true;
    }
    // Reading ends here: nothing is held and nothing more is asked for.
    void Stop(std::span<uint8_t>* data, SocketPipe::WriteContinue* next) {
        stopped_ = true;
        std::free(partial_);
        partial_ = nullptr;
        partialSize_ = 0;
        frame_ = ByteVectorArenaAdapter();
        *data = std::span<uint8_t>();
        *next = SocketPipe::WriteContinue();
    }
    void NoBuffer(std::span<uint8_t>* data, SocketPipe::WriteContinue* next) {
        Stop(data, next);
        self().OnFrameNoBuffer();
    }

    bool expecting_ = true;
    bool stopped_ = false;
    uint8_t length_[4] = {};
    uint32_t frameLength_ = 0;
    uint8_t* partial_ = nullptr;
    uint64_t partialSize_ = 0;
    // The frame being read in place; empty between frames.
    ByteVectorArenaAdapter frame_;
};

// Queues payload on the pipe led by its length, four bytes big-endian: in
// the four bytes of room before the payload when it has them (one write),
// else as a write of its own.
void QueueWriteWithBE32Len(DataPipe& pipe, Memory::ArenaSpan&& payload);

class SyncMessageSocket : public DataPipePktReader<ByteVectorArenaAdapter>,
                          public PktReadWithBE32Len<SyncMessageSocket> {
public:
    class Listener {
    public:
        virtual void OnSocketConnected(SyncMessageSocket* socket) = 0;
        virtual void OnSocketPacket(SyncMessageSocket* socket, ByteVectorArenaAdapter&& payload) = 0;
        virtual void OnSocketClosed(SyncMessageSocket* socket, const DataPipeError& error) = 0;

    protected:
        ~Listener() = default;
    };

    // timeoutSeconds: the inactivity time-out armed once the chain is up.
    // config: null for the core message thread.
    SyncMessageSocket(ConnectionPool* owner, Listener* listener, int64_t timeoutSeconds,
                      DataPipeMessageThreadConfig* config = nullptr);
    ~SyncMessageSocket() override;

    void StackInitialized() override;
    void DataPipeOnDataStart(DataPipe* from, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) override;
    // No listener call follows a close the user asked for.
    void CloseMT(DataPipe* from) override;

    void ClearTimeoutMT();
    // One message; the payload's four bytes of room before it, when it has
    // them, take the length so that the message is one write.
    void SendPacket(Memory::ArenaSpan&& payload);
    // Coarse seconds at the end of the last send; 0 before the first.
    int64_t GetLastSendTime() const { return lastSendTime_; }

    // The framing's hooks (network thread).
    uint64_t MaxFrameLength() const;
    void OnFrameTooLarge();
    void OnFrame(ByteVectorArenaAdapter&& frame) { QueuePacket(std::move(frame)); }

protected:
    bool OnPacketMT(ByteVectorArenaAdapter&& packet) override;
    void OnStateMT(State state, const DataPipeError& error) override;

private:
    Listener* listener_;
    int64_t timeoutSeconds_;
    int64_t lastSendTime_ = 0;
};

// ---- framing

template <class Owner>
void PktReadWithBE32Len<Owner>::ReadFrames(std::span<uint8_t>* data, SocketPipe::WriteContinue* next) {
    if (stopped_) {
        *data = std::span<uint8_t>();
        return;
    }
    for (;;) {
        if (expecting_) {
            if (data->empty()) return;
            expecting_ = false;
            if (data->size() < sizeof(length_)) {
                // The lower pipe fills the word; the length is acted on
                // then, not when more bytes come: an empty frame or a
                // refused length may be the last bytes for a while.
                *next = SocketPipe::WriteContinue{length_, sizeof(length_), &OnLengthFilled, this};
                return;
            }
            for (size_t i = 0; i < sizeof(length_); ++i) length_[i] = (*data)[i];
            *data = data->subspan(sizeof(length_));
        }
        expecting_ = true;
        frameLength_ = ByteOrder::LoadBE32(length_);
        if (frameLength_ > self().MaxFrameLength()) {
            Stop(data, next);
            self().OnFrameTooLarge();
            return;
        }
        if (data->size() < frameLength_) {
            // The bytes there stay for the lower pipe to copy into the request.
            const uint64_t first = data->size() + kGrowthStep;
            if (first >= frameLength_) {
                if (!ReadRestIntoFrame(0, next)) NoBuffer(data, next);
                return;
            }
            if (!GrowPartial(first)) {
                NoBuffer(data, next);
                return;
            }
            *next = SocketPipe::WriteContinue{partial_, partialSize_, &OnFilled, this};
            return;
        }
        ByteVectorArenaAdapter frame;
        if (!MakeFrame(data->data(), frameLength_, frame)) {
            NoBuffer(data, next);
            return;
        }
        *data = data->subspan(frameLength_);
        self().OnFrame(std::move(frame));
    }
}

template <class Owner>
void PktReadWithBE32Len<Owner>::PacketReadComplete(SocketPipe::WriteContinue* continuation) {
    if (partial_ == nullptr) {
        // The frame's own buffer is full.
        ByteVectorArenaAdapter frame(std::move(frame_));
        frame_ = ByteVectorArenaAdapter();
        self().OnFrame(std::move(frame));
        return;
    }
    const uint64_t filled = partialSize_;
    const uint64_t grown = filled * kGrowthFactor;
    std::span<uint8_t> none;
    if (grown >= frameLength_) {
        if (!ReadRestIntoFrame(filled, continuation)) NoBuffer(&none, continuation);
        return;
    }
    if (!GrowPartial(grown)) {
        NoBuffer(&none, continuation);
        return;
    }
    *continuation = SocketPipe::WriteContinue{partial_ + filled, partialSize_ - filled, &OnFilled, this};
}
