#pragma once
// One established tunnel to a peer: the pipe that takes the place of the
// finished handshake on top of the encrypted connection and carries every
// stream to that peer as a virtual socket. This class holds what a tunnel is
// (peers, version, address, time-outs, listener) and keeps it alive with
// pings; the multiplexing itself is TunnelConnectionImpl's.
//
// Threads: the pipe work (reads, writes, states, pings, offering accepted
// streams) runs on the owner pool's network thread. The core message thread
// makes the tunnel, calls StackInitialized, the keep-alive tick and the
// read accessors, and hears OnLostConnection. The listener pointer is
// guarded by the listener mutex; the last-write second is atomic; the local
// address is set once on the network thread under the same mutex.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "events/PeerID.h"
#include "net/SocketPipeMsgThread.h"
#include "net/TunnelWire.h"
#include "util/memory/ByteVector.h"
#include "util/net/SockAddr.h"
#include "util/net/Transport.h"

class TransferSettings;
class TunnelCheckConnection;
class TunnelConnection;
class TunnelledSocket;
class WorkerPool;

class TunnelConnectionListener {
public:
    // Core message thread: the tunnel failed. Told at most once, and never
    // after the owner closed the tunnel.
    virtual void OnLostConnection(TunnelConnection& tunnel) = 0;
    // Network thread, under the tunnel's listener lock: the peer opened a
    // stream of this command; true keeps it (the listener stacks its
    // consumer on it), false refuses it.
    virtual bool OnTunnelSocketAccepted(TunnelConnection& tunnel, TunnelledSocket* socket, uint8_t command);

protected:
    ~TunnelConnectionListener() = default;
};

class TunnelConnection : public DataPipePktReader<Memory::ArenaSpan> {
public:
    struct Params {
        ConnectionPool* pool = nullptr;
        std::shared_ptr<TransferSettings> settings;
        PeerID remotePeer;
        PeerID localPeer;
        uint32_t peerVersion = 0;
        TRANSPORT transport = UNKNOWN;
        TunnelConnectionListener* listener = nullptr;
        // The connection's idle time-out, seconds.
        int64_t timeout = 30;
        // This side's priority of the connection plus the peer's; lower is better.
        int32_t interfacePriority = 0;
        SockAddr remoteAddress;
        // The connection runs without encryption.
        bool plain = false;
        // This side opened the connection.
        bool outgoing = false;
        // Where notifications run; null: the core message thread.
        DataPipeMessageThreadConfig* config = nullptr;
    };

    explicit TunnelConnection(const Params& params);
    ~TunnelConnection() override;

    // Message thread: puts the tunnel on top of the finished handshake's
    // stack in its place. handshake: the check, whose lower pipe is the
    // encryption pipe; takeExtraData (network thread): the byte blocks that
    // followed the peer's handshake, oldest first, which the tunnel reads
    // first; completion: posted to the message thread once the tunnel runs.
    // The stream is compressed (a TunnelCompressor between the tunnel and
    // the encryption pipe) when compressWorkers is given (the run context
    // permits compression and holds its worker pool), the peer asked for it
    // (peerCompresses: its "sc" was 1), this side's tunnel_compress_stream is
    // on and the framing is version 2; otherwise the tunnel runs plain.
    using DataPipePktReader::StackInitialized;
    void StackInitialized(std::shared_ptr<DataPipe> handshake,
                          std::function<std::vector<ByteVector>()> takeExtraData, bool peerCompresses,
                          std::shared_ptr<WorkerPool> compressWorkers, std::function<void()> completion);
    // The same for a tunnel check, whose kept bytes the tunnel reads first
    // and whose stored "sc" tells whether the peer compresses.
    void StackInitialized(std::shared_ptr<TunnelCheckConnection> check, std::shared_ptr<WorkerPool> compressWorkers,
                          std::function<void()> completion);

    // Stamp the last-write second, then write below.
    bool WriteBuffer(Memory::ArenaSpan&& buffer) override;
    bool Write(std::span<const uint8_t> data) override;
    void CloseMT(DataPipe* from) override;

    void SetListener(TunnelConnectionListener* listener);
    // None once the tunnel told its failure.
    TunnelConnectionListener* GetListener() const;
    // Message thread, once a second for a peer's active tunnel: posts a ping
    // when nothing was written for the keep-alive interval.
    void ActiveTunnelKeepAliveTimerTick();
    // Network thread: a ping, once the peer has sent a valid header.
    virtual void SendPing() = 0;
    // Any thread: opens a stream and returns its socket at once; upper is
    // linked on top of it on the network thread.
    virtual TunnelledSocket* ConnectVirtualSocket(DataPipe* upper, uint8_t kind, const ByteVector& shareId,
                                                  TunnelSocketTimeout timeout);

    // ---- What discovery and the ranking read (any thread)
    SockAddr GetRemoteAddr() const { return remoteAddress_; }
    SockAddr GetLocalAddr() const;
    bool IsOutgoing() const { return outgoing_; }
    // The rank of the transport towards the remote address; higher is better.
    int GetConnectionOrder() const;
    int GetInterfacePriority() const { return interfacePriority_; }
    const char* GetEncryptionName() const;
    // Message thread once the tunnel failed; the network thread's view before.
    std::string GetErrorText() const;
    DataPipeError GetError() const;
    const DataPipe* GetPipe() const { return this; }
    bool GetPreferUtp2Lan() const { return preferUtp2Lan_; }
    // The peer id of the side that opened the connection.
    const PeerID& GetInitiatorPeerId() const { return outgoing_ ? localPeer_ : remotePeer_; }
    const PeerID& GetRemotePeerId() const { return remotePeer_; }
    const PeerID& GetLocalPeerId() const { return localPeer_; }
    uint32_t GetPeerVersion() const { return peerVersion_; }
    int64_t GetTimeout() const { return timeout_; }
    int64_t GetKeepAliveInterval() const { return keepAliveInterval_; }
    bool IsPlain() const { return plain_; }
    // A compressor sits below the tunnel (set when the tunnel takes over).
    bool IsCompressed() const { return compressed_.load(std::memory_order_acquire); }
    const std::shared_ptr<TransferSettings>& GetSettings() const { return settings_; }

protected:
    bool OnPacketMT(Memory::ArenaSpan&& packet) override;
    void OnStateMT(State state, const DataPipeError& error) override;

    // Network thread.
    bool headerReceived() const { return headerReceived_; }
    void MarkHeaderReceived() { headerReceived_ = true; }
    // The errors of the commands nobody sends (0, 6, 31 to 255).
    void UnknownCommand(uint8_t command, uint32_t id);
    // Checks the name against the armed unexpected errors, then fails the tunnel.
    void ProtocolError(SYNC_ERROR code, const char* location, const char* message);
    // Under the listener lock; no listener refuses.
    bool OfferSocket(TunnelledSocket* socket, uint8_t command);
    // The listener is dropped without being told anything.
    void DetachListener();
    // Runs fn on the network thread unless the tunnel is deleted first.
    void PostToNetwork(std::function<void()> fn);
    // The most derived destructor calls it first: posted work stops here.
    void Retire();

private:
    struct Life {
        std::recursive_mutex lock;
        bool alive = true;
    };

    void TakeOver(std::shared_ptr<DataPipe>& handshake, const std::function<std::vector<ByteVector>()>& extra,
                  const std::shared_ptr<WorkerPool>& compressWorkers, const std::function<void()>& completion);
    void NotifyListenerOnError();

    std::shared_ptr<Life> life_ = std::make_shared<Life>();
    const char* encryptionName_ = nullptr;
    // Message thread: the failure as it was delivered there.
    DataPipeError lostError_;

    std::shared_ptr<TransferSettings> settings_;
    mutable std::mutex listenerLock_;
    TunnelConnectionListener* listener_;
    SockAddr localAddress_;
    PeerID remotePeer_;
    PeerID localPeer_;
    uint32_t peerVersion_;
    int32_t interfacePriority_;
    SockAddr remoteAddress_;
    int64_t timeout_;
    int64_t keepAliveInterval_;
    std::atomic<int64_t> lastWrite_;
    bool preferUtp2Lan_;
    bool plain_;
    bool outgoing_;
    bool headerReceived_ = false;
    std::atomic<bool> compressed_{false};
};
