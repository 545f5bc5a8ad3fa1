#pragma once
// One conversation of control messages with a remote agent over a stream of
// its tunnel. Each message is one bencoded dictionary led by its length
// (four bytes, big-endian), zlib-compressed towards agents of 1.3.1 and
// later. The connection keeps no table of requests: its callback decides
// what an arriving dictionary means and when the conversation is over. A
// failed or closed connection delivers one empty dictionary.
//
// The process keeps an optional allow-list of merge peers: once installed,
// a connection to any other peer fails as soon as it is connected.
//
// Threads: the connection, its callback and the allow-list live on the core
// message thread. The socket cuts packets on its pool's network thread;
// packets and state changes reach the message thread in arrival order, and
// writes go the other way through the pool's write queue. Events that reach
// a socket before it has a listener wait on the message thread, in order,
// until one is attached.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/peers/PeerMessageConnectionCallback.h"
#include "events/PeerID.h"
#include "net/PipeConnection.h"
#include "net/SyncPacket.h"

class BencEntity;
class BencodedDict;
class PeerMessageConnection;
class SyncFolderMergeController;
class SyncPeer;
class TunnelConnection;


class PeerMessageConnection final : public std::enable_shared_from_this<PeerMessageConnection>,
                                    public PipeConnection<ByteVectorArenaAdapter>::ConnectionListener {
public:
    class Socket;
    using OnConnected = std::function<void(PeerMessageConnection*)>;

    // The tunnel stream kind of message connections.
    static constexpr int kTunnelCommand = 8;
    // Remotes from this version on receive compressed messages.
    static constexpr uint32_t kCompressedVersion = 0x01030001;
    // Longer packets end the connection from their length alone; above every
    // merge batch the settings allow.
    static constexpr uint64_t kMaxPacketLength = uint64_t{64} << 20;
    // Room kept in front of a serialized message for the length and the
    // lower pipes' headers, and the first size of its buffer.
    static constexpr uint64_t kSendHeadroom = 44;
    static constexpr uint64_t kSendInitialSize = 2048;

    // name: the purpose, for the log only.
    PeerMessageConnection(std::shared_ptr<SyncPeer> peer, PeerMessageConnectionCallback* callback, std::string name);
    ~PeerMessageConnection();
    PeerMessageConnection(const PeerMessageConnection&) = delete;
    PeerMessageConnection& operator=(const PeerMessageConnection&) = delete;

    // Opens a stream in the peer's tunnel; true when a socket now exists.
    // The connected event comes later: onConnected when given, else the
    // callback's OnPeerConnected.
    bool Connect(OnConnected onConnected);
    // Adopts a socket the tunnel layer accepted: incoming and connected.
    // What the socket received before is delivered after this returns.
    void Accept(std::shared_ptr<Socket> socket);
    // Frames, compresses for recent remotes and queues the message. Requires
    // a socket (between Connect or Accept and Close).
    void SendMessage(const BencEntity& message);
    // Ends the conversation: the socket goes, the callback is forgotten and
    // the peer record drops the connection. Safe to call again. The
    // connection must be owned by a shared pointer.
    void Close();
    // The peer record detaching: nothing more reaches the old callback.
    void SetCallback(PeerMessageConnectionCallback* callback) { callback_ = callback; }

    // ---- The merge allow-list (core message thread)
    // Installs the list: from now on a connection to a peer not in it fails
    // once connected. An empty list allows none.
    static void SetAllowedMergePeers(std::vector<PeerID>&& peers);
    static void ResetAllowedMergePeersForTesting();

    // ---- The socket's listener (core message thread)
    void OnStateChanged(DataPipe* pipe, DataPipe::State state, const DataPipeError& error) override;
    void OnData(DataPipe* pipe, ByteVectorArenaAdapter&& packet) override;

    const std::string& GetName() const { return name_; }
    const std::shared_ptr<SyncPeer>& GetPeer() const { return peer_; }
    PeerMessageConnectionCallback* GetCallback() const { return callback_; }
    const std::shared_ptr<Socket>& GetSocket() const { return socket_; }
    bool IsIncoming() const { return incoming_; }
    bool IsConnected() const { return connected_; }
    // Valid messages handed to the callback.
    uint32_t GetReceivedCount() const { return receivedCount_; }
    // The tree merge the conversation carries; null when none. The folder's
    // transfer makes it and ends it; it goes with the connection at the
    // latest.
    SyncFolderMergeController* GetMerge() const { return merge_.get(); }
    void SetMerge(std::unique_ptr<SyncFolderMergeController> merge);
    std::unique_ptr<SyncFolderMergeController> TakeMerge();

private:
    // Whether a connection to the peer may proceed.
    static bool IsMergePeerAllowed(const PeerID& id);
    DataPipe* MakeSocket(TunnelConnection* tunnel);
    // Delivers an empty dictionary, then closes.
    void Fail();
    uint32_t RemoteVersion() const;

    std::shared_ptr<SyncPeer> peer_;
    PeerMessageConnectionCallback* callback_;
    OnConnected onConnected_;
    std::shared_ptr<Socket> socket_;
    bool incoming_ = false;
    std::string name_;
    uint32_t receivedCount_ = 0;
    bool connected_ = false;
    std::unique_ptr<SyncFolderMergeController> merge_;
};

// The framed pipe of a message connection.
class PeerMessageConnection::Socket final : public PipeConnection<ByteVectorArenaAdapter>,
                                            public PktReadWithBE32Len<PeerMessageConnection::Socket> {
public:
    // listener: null for a socket the tunnel layer accepted; the connection
    // that adopts it attaches itself. config: null for the core message thread.
    Socket(ConnectionPool* pool, ConnectionListener* listener, DataPipeMessageThreadConfig* config = nullptr);
    ~Socket() override;

    void DataPipeOnDataStart(DataPipe* from, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) override;
    // Forgets the listener and what waited for one.
    void CloseMT(DataPipe* from) override;
    // Message thread: makes listener the socket's and posts the delivery of
    // what arrived while it had none.
    void Attach(ConnectionListener* listener);

    // ---- The framing's hooks (network thread)
    uint64_t MaxFrameLength() const { return kMaxPacketLength; }
    void OnFrameTooLarge();
    void OnFrame(ByteVectorArenaAdapter&& frame) { QueuePacket(std::move(frame)); }

protected:
    bool OnPacketMT(ByteVectorArenaAdapter&& packet) override;
    void OnStateMT(State state, const DataPipeError& error) override;

private:
    struct Waiting {
        bool isState = false;
        State state = kInitial;
        DataPipeError error;
        ByteVectorArenaAdapter packet;
    };
    bool MustWait() const { return GetListener() == nullptr || !waiting_.empty(); }
    void DeliverWaiting();

    // Message thread.
    std::deque<Waiting> waiting_;
    bool closed_ = false;
};
