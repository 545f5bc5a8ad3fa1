#pragma once
// The tunnel handshake: the pipe on top of an encrypted connection while the
// two agents exchange exactly one handshake packet each way (a four-byte
// big-endian length, then one bencoded dictionary of at most 10,240 bytes).
// It frames the packets, finds the folder discovery an accepted connection
// belongs to, and hands each received handshake to its callback, which
// answers and, on success, puts a tunnel on the stack in its place. Bytes
// that follow the peer's packet belong to that tunnel and are kept for it.
//
// Threads: the framing, Accept, the stack start, the kept bytes
// (TakeExtraData) and the stored error of CloseWithError run on the pool's
// network thread. The deliveries (packet, state, extra-data notice), the
// callback, the handshake values, Adopt, Forget and the callers' other
// operations run on the core message thread; the callback is called only
// there, taken out before each call. The pending map has its own mutex
// (listeners hand accepted sockets over from their threads). The short id of
// the log lines is atomic: the message thread sets it for an accepted check
// while the network thread may still log.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "events/PeerID.h"
#include "net/SocketPipeMsgThread.h"
#include "util/memory/ByteVector.h"
#include "util/net/SockAddr.h"
#include "util/net/Transport.h"

class BencodedDict;
class FolderKey;
class TransferSettings;
class TunnelCheckConnection;

// The receiver of a check's events (a discovery peer or a folder discovery).
// Message thread.
class TunnelCheckConnectionCallback {
public:
    virtual ~TunnelCheckConnectionCallback() = default;
    // Bytes arrived behind the handshake of an adopted incoming check.
    virtual void OnTunnelCheckExtraData(TunnelCheckConnection& check) { (void)check; }
    // A handshake dictionary arrived, or the check ended without an error
    // (empty dictionary).
    virtual void OnTunnelCheckPacket(TunnelCheckConnection& check, const BencodedDict& packet) = 0;
    // An outgoing check's connection is up: the handshake may be sent.
    virtual void OnTunnelCheckConnected(TunnelCheckConnection& check) { (void)check; }
    // The check ended with the error stored in the pipe.
    virtual void OnTunnelCheckFailed(TunnelCheckConnection& check) = 0;
};

class TunnelCheckConnection : public DataPipePktReader<ByteVectorArenaAdapter> {
public:
    static constexpr uint32_t kMaxHandshakeSize = 10240;
    // What the check keeps of the bytes behind the peer's handshake until a
    // tunnel takes them; more fails the connection.
    static constexpr uint64_t kMaxExtraData = 1048576;
    // Room before a handshake's body for the length and the layers below.
    static constexpr uint64_t kSendHeaderRoom = 44;
    static constexpr uint64_t kSendInitialSize = 2048;

    // incoming: an accepted connection ('d'), else one this side opens ('e').
    // peer: the remote peer id of an outgoing check; empty for an incoming
    // one until its discovery is found. settings: the layer its time-out is
    // read from, and the encryption pipe's of an accepted connection.
    // config: null for the core message thread.
    TunnelCheckConnection(ConnectionPool* pool, bool incoming, const PeerID& peer,
                          std::shared_ptr<TransferSettings> settings, TunnelCheckConnectionCallback* callback,
                          const PeerID& wantedLocal = PeerID(), DataPipeMessageThreadConfig* config = nullptr);
    ~TunnelCheckConnection() override;

    // ---- Creation
    // A new outgoing check to the address over the transport, with the
    // callback; none when no connection could be opened or the pool stopped.
    static std::shared_ptr<TunnelCheckConnection> StartOutgoing(const SockAddr& address, TRANSPORT transport,
                                                                uint16_t route, TunnelCheckConnectionCallback* callback,
                                                                std::shared_ptr<FolderKey> key, const PeerID& remote,
                                                                std::shared_ptr<TransferSettings> settings);
    // A listening transport hands over an accepted socket (any thread). The
    // check is made on the message thread (now when onMessageThread), held in
    // the pending map until a discovery takes it. wantedLocal: the local
    // identity the transport knows for the connection, or empty.
    static void ProcessIncoming(std::unique_ptr<DataPipe, DataPipeDeleter> socket,
                                std::shared_ptr<TransferSettings> settings, bool onMessageThread,
                                const PeerID& wantedLocal);
    // A listening transport's hand-over: dropped while incoming checks are
    // refused, else processed with the core's root settings.
    static void AcceptFromListener(std::unique_ptr<DataPipe, DataPipeDeleter> socket, const PeerID& wantedLocal);
    // Network thread: the encryption pipe on the socket and the check on top.
    void Accept(DataPipe* socket);
    // True while the agent stops or no core message thread exists: listeners
    // drop accepted sockets then.
    static bool IsIncomingRefused();
    // Drops the pending map's references (network reload, core shutdown).
    static void ReleaseAllPending();
    static size_t PendingCount();

    // ---- Handshake (message thread)
    // One handshake packet; with "sc" 1 when this side's
    // tunnel_compress_stream is on.
    void Send(const BencodedDict& packet);
    // The error reply for the error.
    void SendError(const DataPipeError& error);
    // Refuses the check: an incoming one answers with the error first; the
    // error is stored in the pipe and the pending reference goes.
    void CloseWithError(const DataPipeError& error);
    // The error a peer's reply carries, at "SyncDiscovery".
    static DataPipeError ErrorFromReply(const BencodedDict& reply);
    static int32_t WireCodeOf(SYNC_ERROR code);
    static SYNC_ERROR ErrorOfWireCode(int64_t wire);
    // Replaces the callback, only while one is set.
    void SetCallback(TunnelCheckConnectionCallback* callback);
    // A discovery peer takes an incoming check.
    void Adopt(TunnelCheckConnectionCallback* peer, int32_t interfacePriority, const SockAddr& address);
    // Takes the check out of the pending map.
    void Forget();
    // Takes the check out of the pending map and hands the map's reference
    // to the discovery that keeps the check (for its tunnel to take over);
    // null when the check was not pending.
    std::shared_ptr<TunnelCheckConnection> TakePending();

    // ---- The tunnel's takeover (network thread)
    // The blocks received after the peer's handshake, oldest first, moved out.
    std::vector<ByteVector> TakeExtraData();

    // ---- Reading
    uint16_t GetPn() const { return pn_; }
    uint16_t GetPc() const { return pc_; }
    // The smaller of the peer's "sc" and this side's.
    uint16_t GetSc() const { return sc_; }
    // 1 when this side's tunnel_compress_stream was on at creation, else 0.
    uint16_t GetLocalSc() const { return localSc_; }
    const PeerID& GetPeerId() const { return peer_; }
    int32_t GetInterfacePriority() const { return interfacePriority_; }
    const SockAddr& GetPeerAddress() const { return peerAddress_; }
    // The connection's remote address (the wildcard while unknown).
    SockAddr GetRemoteAddr() const;
    TunnelCheckConnectionCallback* GetCallback() const { return callback_.load(); }
    bool IsIncoming() const { return incoming_; }
    bool IsAdopted() const { return proceed_; }
    int64_t GetTimeoutSeconds() const { return timeout_; }

    // ---- Pipe slots
    void StackInitialized() override;
    bool WriteBuffer(Memory::ArenaSpan&& buffer) override;
    bool Write(std::span<const uint8_t> data) override;
    void DataPipeOnDataStart(DataPipe* from, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) override;
    void CloseMT(DataPipe* from) override;

protected:
    bool OnPacketMT(ByteVectorArenaAdapter&& packet) override;
    void OnStateMT(State state, const DataPipeError& error) override;

private:
    enum class Phase : uint8_t { kLength, kBody, kAfter, kEnded };

    void OnPacket(const ByteVectorArenaAdapter& packet);
    void OnStateChanged(State state, const DataPipeError& error);
    // The discovery of an accepted connection becomes the callback; false
    // when none is found.
    bool LookUpDiscovery();
    // The callback that hears this outcome, taken once (an accepted check
    // finds its discovery first); none forgets the check.
    TunnelCheckConnectionCallback* TakeCallback();
    void KeepExtraData(std::span<uint8_t> bytes);
    void NotifyExtraData();
    void SetPeer(const PeerID& peer);
    // Frames and queues one dictionary as it is.
    void WritePacket(const BencodedDict& packet);
    unsigned ShortId() const { return shortId_.load(std::memory_order_relaxed); }

    // Network thread.
    Phase phase_ = Phase::kLength;
    uint8_t length_[4] = {};
    size_t lengthHave_ = 0;
    ByteVectorArenaAdapter body_;
    size_t bodyHave_ = 0;
    std::vector<ByteVector> extra_;
    uint64_t extraBytes_ = 0;

    // Message thread; the owner's close clears them from its own thread.
    std::atomic<TunnelCheckConnectionCallback*> callback_;
    PeerID peer_;
    int32_t interfacePriority_ = 0;
    SockAddr peerAddress_ = SockAddr::MakeAny(SockAddr::kIPv6Available);
    uint16_t pn_ = 0;
    uint16_t sc_ = 0;
    uint16_t pc_ = 1;
    bool proceed_ = false;
    std::atomic<bool> closed_{false};

    const bool incoming_;
    std::atomic<uint16_t> shortId_{0};
    int64_t timeout_;
    uint16_t localSc_;
    PeerID wanted_;
    std::shared_ptr<TransferSettings> settings_;
};
