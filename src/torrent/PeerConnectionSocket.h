#pragma once
// The socket of a peer connection: reads the remote's login and its
// messages (PeerWireReader) and writes this side's frames. Until the socket
// has reported the logged-in state (2) on the message thread, every write
// except the login's own is held back in order; they leave right after the
// listener's handler of that state returns.
//
// What the reader enforces beyond the frame table: a QS_PIECE block no
// longer than the longest block this socket has asked for (the request
// batch raises it, never above 32 MiB), and, once the connection has told
// the piece count, a QS_BITFIELD of exactly (count + 7) / 8 bytes.
//
// Threads: the reader and its hooks run on the pool's network thread;
// sending, the held writes, the HAVE batch and the listener live on the
// message thread. The login block is written on the network thread before
// state 2 is queued and read on the message thread after it is delivered.
// The two limits are atomics written on the message thread.

#include <atomic>
#include <cstdint>
#include <deque>
#include <span>
#include <string>

#include "net/PipeConnection.h"
#include "torrent/PeerConnData.h"
#include "torrent/PeerWireReader.h"
#include "util/memory/ByteVector.h"

class BencEntity;

class PeerConnectionSocket : public PipeConnection<PeerConnData::IncomingPkt>,
                             public PeerWireReader<PeerConnectionSocket> {
public:
    // The remote's login frame as read.
    struct LoginBlock {
        // The bencoded dictionary.
        ByteVector body;
        // "f": the file's path in the folder.
        std::string path;
        // "error": the code its name gives (SE_NO_ERROR when absent).
        SYNC_ERROR error = SE_NO_ERROR;
        bool hasError = false;
        // A login frame (not the older handshake) was read.
        bool inUse = false;
    };

    // QS_REQUEST frames packed into one write.
    class RequestBatch {
    public:
        // Room for capacity frames.
        RequestBatch(PeerConnectionSocket* socket, uint64_t capacity);
        ~RequestBatch() { buffer_.Reset(); }
        RequestBatch(const RequestBatch&) = delete;
        RequestBatch& operator=(const RequestBatch&) = delete;

        // False when the batch is full or had no memory.
        bool Add(uint32_t index, uint32_t begin, uint32_t length);
        uint64_t size() const { return count_; }
        // Writes the frames added so far (nothing when none).
        void Send();

    private:
        PeerConnectionSocket* socket_;
        Memory::ArenaSpan buffer_;
        uint64_t capacity_;
        uint64_t count_ = 0;
        uint32_t longest_ = 0;
    };

    // How long QS_HAVE frames may wait for company while requests are out.
    static constexpr int64_t kHaveDelayMs = 50;

    // plain: false on the side that connects (its mode reads as encrypted).
    // config: null for the core message thread.
    PeerConnectionSocket(ConnectionPool* owner, ConnectionListener* listener, bool plain,
                         DataPipeMessageThreadConfig* config = nullptr);
    ~PeerConnectionSocket() override;

    void DataPipeOnDataStart(DataPipe* from, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) override;
    // Drops the held writes and the HAVE batch; the listener is forgotten.
    void CloseMT(DataPipe* from) override;

    // ---- Message thread
    // listener becomes the socket's; what arrived while it had none (a
    // socket the tunnel layer accepted) is delivered next.
    void Attach(ConnectionListener* listener);
    // The file's piece count, which fixes the size of a QS_BITFIELD.
    void SetPieceCount(uint64_t count);
    // A write of the connection's: held until the login is done.
    void Write(Memory::ArenaSpan&& buffer);
    // A login write: straight to the pipe.
    void WriteDirect(Memory::ArenaSpan&& buffer);
    // The older agents' handshake in one write: the standard tag, the
    // reserved bytes, the 20-byte info hash and the 20-byte peer id.
    bool SendLoginV1(const uint8_t* infoHash, const uint8_t* peerId);
    // The own tag, BE32 length and the bencoded login dictionary in one write.
    bool SendLoginFrame(const BencEntity& dictionary);
    // A write buffer of size bytes with the lower pipes' room in front.
    Memory::ArenaSpan AllocWrite(uint64_t size);
    // One frame: BE32 (n + 1), id, the n bytes.
    bool SendPacket(uint8_t id, const void* bytes, uint64_t n);
    // The 13-byte head, then the block as it is (no copy).
    bool SendPiece(uint32_t index, uint32_t begin, Memory::ArenaSpan&& block);
    bool SendReject(uint32_t index, uint32_t begin, uint32_t length);
    // Adds a QS_HAVE to the batch; the batch leaves at once unless requests
    // are out, then after ten frames or once kHaveDelayMs have passed since
    // its first (nowMs: a steady clock in milliseconds).
    void QueueHave(uint32_t index, bool requesting, int64_t nowMs);
    // The tick's part: writes a waiting batch whose time has come.
    void FlushDueHaves(int64_t nowMs);
    uint64_t PendingHaves() const { return haveCount_; }
    // Coarse seconds at the last send; 0 before the first.
    int64_t GetLastSendTime() const { return lastSendTime_; }
    bool IsLoggedIn() const { return loggedIn_; }
    // The error that came with state 2.
    const DataPipeError& LoginStateError() const { return loginStateError_; }
    // Valid once state 2 was delivered.
    const LoginBlock& login() const { return login_; }
    bool LoginV1Received() const { return loginV1Received_; }
    // Reserved bytes, info hash and peer id of the older handshake.
    const uint8_t* V1Handshake() const { return v1Bytes_; }

    // Reads a login frame's dictionary: "f", else "error"; false when it is
    // no dictionary or has neither. The body moves into the block.
    static bool ParseLogin(ByteVector& body, LoginBlock& login);

    // ---- The reader's hooks (network thread)
    Memory::ArenaSpan AllocPayload(uint64_t size) { return AllocPacket(size); }
    uint64_t MaxPieceBlock() const { return maxPieceBlock_.load(std::memory_order_acquire); }
    int64_t ExpectedBitfieldBytes() const { return bitfieldBytes_.load(std::memory_order_acquire); }
    bool OnLoginFrame(ByteVector& body);
    void OnLoginV1(const uint8_t* handshake);
    void OnPacket(PeerConnData::IncomingPkt&& packet) { QueuePacket(std::move(packet)); }
    void OnWireFailure(std::string reason);

protected:
    void OnStateMT(State state, const DataPipeError& error) override;
    bool ReadyMT() const override { return GetListener() != nullptr; }

private:
    void RaiseLongestRequest(uint32_t length);
    void WriteHaves();
    void StampSend();

    // Message thread.
    std::deque<Memory::ArenaSpan> held_;
    bool loggedIn_ = false;
    bool closed_ = false;
    DataPipeError loginStateError_;
    Memory::ArenaSpan haveBuffer_;
    uint64_t haveCount_ = 0;
    int64_t haveDeadlineMs_ = 0;
    int64_t lastSendTime_ = 0;
    // Written on the network thread before state 2.
    LoginBlock login_;
    bool loginV1Received_ = false;
    uint8_t v1Bytes_[PeerConnData::kV1HandshakeSize] = {};
    std::atomic<uint64_t> maxPieceBlock_{0};
    std::atomic<int64_t> bitfieldBytes_{-1};
};
