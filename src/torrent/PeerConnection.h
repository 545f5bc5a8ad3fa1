#pragma once
// One connection between this agent and one remote agent about one file:
// the logins of both sides, the dispatch of the remote's messages, the
// record of the pieces the remote holds (told to the torrent file, whose
// availability counts it feeds), this side's piece announcements, local
// interest, and the end of the connection once it is of no further use or
// something failed.
//
// The side that opened the stream (its pipe reads as encrypted) logs in
// first; the accepting side learns the file from that login, loads its
// torrent through the folder's files controller and answers with its own
// login and the opening messages.
//
// Threads: everything runs on the core message thread: the socket delivers
// states and messages there, and work posted for later holds weak
// references. Nothing is locked.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "torrent/RequestIssuer.h"
#include "errors/SyncErrors.h"
#include "net/PipeConnection.h"
#include "torrent/DownloadPiece.h"
#include "torrent/PeerConnData.h"
#include "util/memory/ByteVector.h"

class ConnectionPool;
class DataPipeMessageThreadConfig;
class DiskBuffer;
class ErrorInfo;
class PeerConnectionFolder;
class PeerConnectionSocket;
class TorrentFolder;
class TorrentPeer;
class TorrentFile;
class TorrentLoginRequisites;
class TransferSettings;
namespace PeerWireMessages {
struct ExtensionMessage;
}

class PeerConnection final : public std::enable_shared_from_this<PeerConnection>,
                             public PipeConnection<PeerConnData::IncomingPkt>::ConnectionListener,
                             public RequestSource {
public:
    using Socket = PeerConnectionSocket;
    // The tunnel stream kind of the peer wire.
    static constexpr uint8_t kTunnelCommand = 7;
    static constexpr size_t kMaxRecentHaves = 200;
    static constexpr uint32_t kLogMask = 0x20;

    enum Flag : uint32_t {
        kRemoteHasAll = 1u << 0,
        kInterested = 1u << 1,
        kRemoteHasMetadata = 1u << 2,
        kMetadataSource = 1u << 3,
        kMetadataSourceOnce = 1u << 4,
    };

    // folder: the folder whose files controller an accepting connection
    // loads its file from; may be null on the connecting side.
    PeerConnection(std::shared_ptr<TransferSettings> settings, PeerConnectionFolder* folder);
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // ---- Creation
    // The connecting side, for the torrent's file: the socket (the caller
    // binds and connects it), or null when the pool is not running; the
    // connection is attached either way.
    Socket* CreateOutgoing(TorrentFile* torrent, const std::shared_ptr<TorrentPeer>& peer, ConnectionPool* pool,
                           DataPipeMessageThreadConfig* config = nullptr);
    // The accepting side, for a stream the folder accepted: takes the
    // socket (made this connection's listener when it has none) and starts
    // it on its network thread.
    void AcceptIncoming(const std::shared_ptr<TorrentPeer>& peer, std::shared_ptr<Socket> socket);

    // ---- The socket's listener
    void OnStateChanged(DataPipe* pipe, DataPipe::State state, const DataPipeError& error) override;
    void OnData(DataPipe* pipe, PeerConnData::IncomingPkt&& packet) override;

    // ---- What the torrent file calls
    // The torrent took the connection (or refused it: null, with a code).
    void OnTorrentLoaded(TorrentFile* torrent, SYNC_ERROR error);
    // The file's piece count changed (its metadata arrived).
    void OnPieceCountChanged(uint64_t count);
    // This side came to hold a piece.
    void AnnouncePiece(uint32_t index);
    // The opening announcement of this side's pieces.
    void SendPieceAnnouncement();
    // The torrent's timer.
    void Tick();
    // Ends the connection when both sides are complete ("Is seed") or have
    // been idle with equal pieces ("Synced").
    void CheckBothSidesComplete() { CheckUsefulness(); }
    // Ends the connection; safe to call again.
    void Disconnect(const char* reason, SYNC_ERROR error = SE_NO_ERROR);

    // ---- Login
    void SendLogin();
    // Only to remotes of 2.1.0 or later.
    void SendLoginError(SYNC_ERROR code);
    void SendExtensionHandshake();

    // ---- Reading
    bool IsConnecting() const { return connecting_; }
    TorrentFile* GetTorrentFile() const { return torrent_; }
    const std::shared_ptr<Socket>& GetSocket() const { return socket_; }
    const std::shared_ptr<TorrentPeer>& GetSyncPeer() const { return syncPeer_; }
    const std::string& GetName() const { return name_; }
    uint32_t GetFlags() const { return flags_; }
    // The metadata source bits the torrent file chooses with.
    void SetSourceFlags(uint32_t set, uint32_t clear) { flags_ = (flags_ | set) & ~clear; }
    bool IsInterested() const { return (flags_ & kInterested) != 0; }
    uint64_t GetPieceCount() const { return pieceCount_; }
    uint64_t GetPeerPieceCount() const { return peerPieceCount_; }
    const ByteVector& GetPeerBitmap() const { return peerBitmap_; }
    const std::deque<uint32_t>& GetRecentHaves() const { return recentHaves_; }
    bool IsFileEntryWanted() const { return fileEntryWanted_; }
    // The folder's peer-priority policy does not rank the remote: nothing is
    // requested of it, what it asks is still served.
    void SetBlockedByPolicy() { blockedByPolicy_ = true; }
    bool IsBlockedByPolicy() const { return blockedByPolicy_; }
    // The core's seconds clock at the last write.
    int64_t GetLastSendTime() const { return lastSend_; }
    uint32_t GetRemoteReqq() const { return remoteReqq_; }
    uint32_t GetRemoteMaxRequest() const { return remoteMaxRequest_; }
    uint8_t GetRemoteUtMetadata() const { return remoteUtMetadata_; }
    // The remote said it holds the file's metadata (its size or its entry).
    bool RemoteHasMetadata() const { return (flags_ & kRemoteHasMetadata) != 0; }

    // ---- Download side: chunk requests
    // Fills the request pipeline from the torrent's picker.
    void RequestChunks();
    // A received chunk is on disk or dropped; also drops a request still
    // outstanding for it.
    void OnChunkWritten(const PeerRequest& request);
    // Recomputes interest (the torrent's wanted pieces changed).
    void RefreshInterest() { UpdateInterest(); }
    // The most bytes that may be requested and not yet written.
    uint64_t GetRequestByteLimit() const { return requestByteLimit_; }
    uint64_t GetPendingBytes() const { return pendingBytes_; }
    // Every byte asked for is held here from its arrival until it is on
    // disk, so a disk slower than the network fills memory with them. The
    // connections that have bytes pending share this many; each may go up
    // to its floor whatever the others hold.
    static constexpr uint64_t kReceiveBudget = 32 * 1024 * 1024;
    size_t GetOutstandingCount() const { return outstanding_.size(); }
    size_t GetInWriteCount() const { return inWrite_.size(); }

    // ---- Upload side: serving requests
    // Most requests queued at once; the longest request accepted; about the
    // most one disk read covers.
    static constexpr size_t kMaxQueuedRequests = 1024;
    static constexpr uint64_t kMaxRequestLength = 134217728;
    static constexpr uint64_t kMaxReadRun = 1048576;
    // The issuer's turn: starts the disk read of the next queued request,
    // with its neighbours.
    Issued IssueNext() override;
    // Queued, read or not yet answered; not yet read (cancelled ones too).
    size_t GetQueuedRequestCount() const { return queued_.size(); }
    size_t GetUnstartedRequestCount() const { return order_.size(); }
    uint64_t GetRejectedCount() const { return rejectedCount_; }
    const std::shared_ptr<RequestIssuer>& GetRequestIssuer() const { return issuer_; }

    // ---- Metadata exchange
    // The torrent file has all the metadata: nothing more is asked.
    void OnMetadataExchangeOver();
    // Tells the remote the metadata is now held here.
    void OnMetadataAvailable();
    // Asks the torrent file for blocks to request when this remote may be asked.
    void RequestMetadata();
    const std::vector<uint64_t>& GetMetadataRequests() const { return metadataRequests_; }

    // ---- Bad pieces
    // A piece was sent to this remote (its bad-piece reports are examined
    // only for such pieces).
    void MarkPieceServed(uint32_t index);
    bool WasPieceServed(uint64_t index) const;
    // Tells the remote a piece it sent failed its hash check.
    void SendBadPiece(uint32_t index);
    // Short id of the remote (bytes 18-19 of its peer id); 0 without a peer.
    uint16_t GetRemoteShortId() const;

private:
    // ---- Download side: chunk requests
    // False for an invalid message (the connection ends).
    bool OnPieceMessage(uint32_t index, uint32_t begin, AlignedBuf&& block);
    bool OnRejectMessage(uint32_t index, uint32_t begin, uint32_t length);
    // "peer_min_queue", or the torrent's range in bytes when larger.
    uint64_t RequestLimitFloor() const;
    void RaiseRequestLimitToFloor();
    // Lowers nothing below the floor; speed in bytes per second.
    void SetRequestLimitFromSpeed(uint64_t speed);
    // The request byte limit within this connection's share of the receive
    // budget, never below the floor.
    uint64_t PendingLimit(uint64_t floor) const;
    void SetPendingBytes(uint64_t bytes);
    // Hands every outstanding and in-write request back to the torrent.
    void ReturnAllRequests();

    // ---- Upload side: serving requests
    bool DoRequestCmd(uint64_t index, uint64_t begin, uint64_t length);
    void OnCancelMessage(uint32_t index, uint32_t begin, uint32_t length);
    struct ServeItem {
        uint32_t index;
        uint32_t begin;
        uint32_t length;
    };
    using ServeRun = std::vector<ServeItem>;
    static uint64_t ServeKey(uint64_t index, uint64_t begin) { return index << 32 | begin; }
    uint64_t PieceSize(uint64_t index) const;
    void IssueRequest(const ServeItem& item);
    void IssueRequests(std::shared_ptr<ServeRun> run, uint64_t total);
    // A read of the run delivered piece's bytes (or failed).
    void OnRunRead(ServeRun& run, const ErrorInfo& error, uint64_t piece, const DiskBuffer& buffer);
    // Answers one request; data null: the read failed with error.
    void AnswerRead(const ServeItem& item, const ErrorInfo& error, const DiskBuffer* data, uint64_t at);
    // Sends length bytes of data from at; finished: bytes of issued work
    // this ends.
    void SendServedPiece(uint32_t index, uint32_t begin, uint32_t length, const DiskBuffer& data, uint64_t at,
                         uint64_t finished);
    void SendRejectFor(uint64_t index, uint64_t begin, uint64_t length);
    // Drops every queued request unanswered and leaves the issuer.
    void StopServing();

    // ---- Bad pieces
    // False for an index past the file's pieces.
    bool OnBadPieceMessage(uint32_t index);

    void SetPeer(const std::shared_ptr<TorrentPeer>& peer);
    void TakeSocket(std::shared_ptr<Socket> socket);
    void Attach(TorrentFile* torrent);
    uint32_t RemoteVersion() const;
    bool SocketReady() const;
    void OnLoginRead();
    bool LoadTorrent(const std::string& path, const TorrentLoginRequisites& requisites);
    // False when the folder's priority servers are to serve the file first.
    bool UploadAllowed(const TorrentFolder& fc, const std::string& path) const;
    void OpeningMessages();

    bool OnHave(uint32_t index);
    bool OnBitfield(const uint8_t* bytes, uint64_t length);
    void OnHaveAll();
    void OnHaveNone();
    // Withdraws the old holders, lets fill rewrite the bitmap, tells the
    // torrent and adds the new holders.
    template <class Fill>
    void ReplacePeerPieces(Fill fill);
    void UpdateInterest();
    void CheckUsefulness();
    void SendPacket(uint8_t id, const void* bytes, uint64_t n);
    void PostPeerReport(bool disconnected, SYNC_ERROR error, const char* reason, bool counted);
    void Log(const char* fmt, ...) const;
    // False for a malformed or refused extension message.
    bool OnExtension(const uint8_t* data, uint64_t length);
    void OnUtMetadata(const PeerWireMessages::ExtensionMessage& message);
    void ReturnMetadataRequests();
    void MetadataTimeout();
    void SendUtMetadata(uint8_t type, uint64_t piece, uint64_t totalSize, const uint8_t* data, uint64_t length);
    // Peers list, file entry and error, each false when invalid.
    void SendPeersList();
public:
    // Announces the torrent's entry (with its metadata size) to the remote.
    void SendFileEntry();
private:
    bool OnPeersList(const uint8_t* data, uint64_t length);
    bool OnFileEntry(const uint8_t* data, uint64_t length);
    bool OnRemoteError(const uint8_t* data, uint64_t length);

    std::shared_ptr<TransferSettings> settings_;
    PeerConnectionFolder* folder_;
    std::shared_ptr<Socket> socket_;
    TorrentFile* torrent_ = nullptr;
    std::shared_ptr<TorrentPeer> syncPeer_;
    std::string name_;
    ByteVector peerBitmap_;
    uint64_t pieceCount_ = 0;
    uint64_t peerPieceCount_ = 0;
    ByteVector announced_;
    uint32_t flags_ = 0;
    // What the remote's extension handshake asks of our requests.
    uint32_t remoteReqq_ = 1024;
    uint32_t remoteMaxRequest_ = 32768;
    uint8_t remoteUtMetadata_ = 0;
    // Metadata blocks asked of this remote and not yet answered; the core
    // clock's second of the last request or answer (0: none).
    std::vector<uint64_t> metadataRequests_;
    int64_t lastMetadataRequest_ = 0;
    std::deque<uint32_t> recentHaves_;
    int64_t lastSend_ = 0;
    bool connecting_ = false;
    bool fileEntryWanted_ = false;
    bool blockedByPolicy_ = false;
    bool loginDone_ = false;
    bool disconnected_ = false;

    // ---- Download side: state
    // A request sent: when (monotonic microseconds) and the bytes received
    // on this connection by then. Kept sorted by key.
    struct OpenRequest {
        PeerRequest key;
        uint64_t sentAt = 0;
        uint64_t receivedBefore = 0;
    };
    std::vector<OpenRequest> outstanding_;
    std::vector<OpenRequest> inWrite_;
    uint64_t pendingBytes_ = 0;
    uint64_t requestByteLimit_ = 0;
    std::vector<PeerRequest> scratch_;
    uint64_t lastRequestedPiece_ = ~uint64_t(0);
    uint64_t receivedBytes_ = 0;
    uint64_t minRtt_ = 0;
    uint64_t rttChunkSize_ = 32768;
    uint64_t topSpeed_ = 0;

    // ---- Upload side: state

    // ---- Bad pieces: state
    // One bit per piece sent to the remote.
    std::vector<uint8_t> servedBits_;
    struct QueuedRequest {
        uint64_t length;
        int64_t queuedUs;
    };
    std::shared_ptr<RequestIssuer> issuer_;
    // (index << 32 | begin) of each queued request; the order keeps them in
    // arrival order until sorted for a run (a cancelled one stays there).
    std::unordered_map<uint64_t, QueuedRequest> queued_;
    std::deque<uint64_t> order_;
    bool sorted_ = false;
    bool serveDeferred_ = false;
    uint64_t rejectedCount_ = 0;
};
