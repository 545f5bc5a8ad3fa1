#pragma once
// A direct transfer: one small file moves between two agents in a single
// message instead of piece by piece. The seeding side (its file was on disk
// when the object was made) reads the whole file once and writes the same
// prepared bytes to every peer that asks; the receiving side logs in, keeps
// the whole content in memory, checks it against the metadata and hands it
// to the files controller, whose post-download job writes it.
//
// Three wire versions form a class chain: DirectTorrent (kind 0: an 8-byte
// header of metadata and content lengths, then both), DirectTorrent_v2
// (kind 1: one BE32-framed bencoded payload) and the shared-socket version 3
// derived from DirectTorrent_v2. Versions 1 and 2 use one tunnel stream per
// file; the object listens to its socket itself.
//
// Threads: the object lives on the core thread. Its sockets cut frames on
// the network thread of their pool and deliver packets and state changes in
// order on the core thread; the received-content check and the version 2
// worker steps run on the core's worker pool while the object holds an
// extra reference. The memory counter and the connections map are touched
// on the core thread only; arena block counts are atomic because written
// spans are released on the network thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/PipeConnection.h"
#include "torrent/BaseTorrent.h"
#include "torrent/DirectTorrentMemory.h"
#include "util/memory/MemArena.h"

class ArenaBlockCache;
class BencodedDict;
class DiskBuffer;
class ErrorInfo;
class SyncFileInfo;
class TorrentPeer;

// The largest length a direct-transfer socket accepts for one received
// part: the largest file sent directly, the metadata of a file of that size
// and 64 KiB for the payload's keys and entry. A larger announced length
// closes the socket before anything is allocated.
uint64_t DirectTorrentMaxReceiveLength();
// The bytes the metadata of a file of size bytes can take at most: one
// hash of the longest digest and one rolling checksum per piece of the
// shortest piece length, plus the dictionary's keys.
uint64_t DirectTorrentMaxMetadataLength(uint64_t fileSize);


// One open connection of a direct transfer, keyed by its socket pipe.
struct DirectConnection {
    std::shared_ptr<TorrentPeer> peer;
    // The connection's socket pipe; a version 3 socket is shared by the
    // peer's transfers and held by the peer too.
    std::shared_ptr<DataPipe> socket;
    // The prepared message was written to this connection.
    bool sent = false;
    // The requesting peer asked for the file entry to be included.
    bool wantsEntry = false;
};

class DirectTorrent : public BaseTorrentFile, public PipeConnection<Memory::ArenaSpan>::ConnectionListener {
public:
    using Listener = PipeConnection<Memory::ArenaSpan>::ConnectionListener;
    using ConnectionMap = std::unordered_map<DataPipe*, DirectConnection>;

    // The tag of every direct-transfer login.
    static constexpr char kLoginTag[] = "\x13Quensharde proto v3";
    static constexpr size_t kLoginTagSize = 20;
    static constexpr size_t kLoginHeaderSize = 24;
    // Version 1 header: BE32 metadata length, BE32 content length.
    static constexpr size_t kV1HeaderSize = 8;
    // The version 2 length prefix.
    static constexpr size_t kLengthPrefixSize = 4;
    // Free bytes in front of a received version 2 payload.
    static constexpr uint64_t kReceiveHeadroom = 44;
    // Extra bytes of a block of the process-wide block cache beyond the
    // largest file sent directly.
    static constexpr uint64_t kAllocBlockExtra = 1048576;
    static constexpr int64_t kStatusInterval = 10;
    static constexpr int64_t kTrimInterval = 10;

    // Version 1 framing: an 8-byte header, then the metadata and the content
    // as two packets; nothing more is read after them.
    class Socket;

    explicit DirectTorrent(std::shared_ptr<TransferSettings> settings);
    // Gives back the memory charge and kills the peers ("torrent destroyed").
    ~DirectTorrent() override;

    // ---- BaseTorrentFile
    void OnMetadataLoaded() override;
    void Load() override;
    void Remove(const char* reason) override;
    void OnTimer() override;
    void PrintStatus() override;
    bool CanAddPeer() override { return false; }
    bool CanUnload() override;
    bool IsActive() const override;
    bool ConnectPeer(const std::shared_ptr<TorrentPeer>& peer) override;
    const void* GetInMemoryData() const override { return data_.data; }
    void KillPeers(const char* reason) override;
    std::vector<std::shared_ptr<TorrentPeer>> GetPeers() const override;
    void DisconnectPeersWithError(uint64_t /*syncError*/) override {}
    int32_t GetType() const override { return kDirectTorrent; }
    bool UpdateEntry(const std::shared_ptr<TorrentPeer>& peer, SyncFileEntry* newer) override;
    uint64_t GetBytesToDownload() const override;

    // ---- The sockets' listener (core thread). A version 3 object hears of
    // its shared socket through the peer instead.
    void OnStateChanged(DataPipe* pipe, DataPipe::State state, const DataPipeError& error) override;
    // One received part: version 1 takes the metadata, then the content.
    void OnData(DataPipe* pipe, Memory::ArenaSpan&& packet) override;

    // ---- Own operations
    // Writes the prepared message to every connection not yet served; false
    // when there is nothing to send yet.
    virtual bool SendOutgoingData(bool errorOnly);
    // Builds the outgoing spans once; true when there is a message.
    virtual bool PrepareOutgoingData();
    virtual void ReportLoadError(uint64_t errorCode);
    // The ReadFileJob's completion (seeding side).
    virtual void OnDoneReadingFromFile(const ErrorInfo& error, std::shared_ptr<DiskBuffer> buffer,
                                       const SyncFileInfo& fileInfo, ByteVector&& metadata, ByteVector&& hash);
    // A peer asked for this file (seeding side); errorCode non-zero when it
    // cannot be served.
    virtual bool OnIncomingConnection(const std::shared_ptr<TorrentPeer>& peer, std::shared_ptr<DataPipe> socket,
                                      uint64_t errorCode, bool wantsEntry);
    // Unloads a seeding object with no connection left through a posted
    // task; returns whether the object seeds.
    bool ReleaseSeedTorrent();
    // The received content in a buffer aligned as the folder's storage needs.
    Memory::ArenaSpan AlignForDisk(Memory::ArenaSpan&& span);
    // Worker thread: checks the received content against the received
    // metadata.
    void VerifyReceivedData();
    // Core thread: finishes the receiving side after the check.
    void OnDataVerified();
    // The entry's path in the folder, components joined with '/'; cached.
    const std::string& GetWirePath();
    // The login: tag, BE32 length, bencoded dictionary.
    Memory::ArenaSpan MakeLoginPacket();
    // Writes the login when receiving and pipe is one of the connections.
    void SendLogin(DataPipe* pipe);

    // ---- Reading
    bool IsSeeding() const { return ExistedOnDisk(); }
    const ConnectionMap& GetConnections() const { return connections_; }
    const std::shared_ptr<TorrentPeer>& GetDownloadPeer() const { return downloadPeer_; }
    uint64_t GetPeerError() const { return peerError_; }
    uint64_t GetLocalError() const { return localError_; }
    void SetLocalError(uint64_t code) { localError_ = code; }
    bool VerificationFailed() const { return verificationFailed_; }
    // The received bytes matched every piece of metadata that the entry's
    // hash vouches for.
    bool DataChecked() const { return dataChecked_; }
    bool PayloadSent() const { return payloadSent_; }
    uint64_t GetMemoryCharge() const { return memoryCharge_; }
    const Memory::ArenaSpan& GetMeta() const { return meta_; }
    const Memory::ArenaSpan& GetData() const { return data_; }
    const std::vector<Memory::ArenaSpan>& GetOutgoing() const { return outgoing_; }
    int64_t GetLastActivity() const { return lastActivity_; }

    // A span of n bytes (with reserve free bytes in front of it) from the
    // process-wide block cache; core thread. Empty when no memory.
    static Memory::ArenaSpan AllocFromCache(uint64_t n, uint64_t reserve = 0);
    // The block cache, made on first use.
    static ArenaBlockCache& Cache();

protected:
    // The coarse seconds clock of the core.
    static int64_t Now();
    // Adds the memory charge of a complete received content.
    void ChargeMemory(uint64_t bytes);
    // A span shared by reference when it lies in an arena block, else a
    // heap copy of its bytes with room free bytes in front.
    static Memory::ArenaSpan ShareOrCopy(const Memory::ArenaSpan& span, uint64_t room = 0);
    // Makes this object the socket's listener when it has none, and has its
    // pending callbacks delivered.
    void AttachAsListener(const std::shared_ptr<DataPipe>& socket);
    // A received content whose length is not the entry's size: peer error
    // SE_NET_STREAM_ERROR, the attempt-failed flag, "unexpected payload size".
    void FailPayloadSize(uint64_t got);
    // Starts the worker check of a complete receive: a reference, state
    // STATE_VERIFY_DATA, the memory charge, work, then OnDataVerified.
    void StartCheck(std::function<void()> work, uint64_t charge);
    // Has the files controller scan the seeded file's path again.
    void RescanChangedFile();
    // Keeps the read content; data becomes a view of it.
    void HoldReadContent(std::shared_ptr<DiskBuffer> buffer);
    // The socket of a new stream to peer: the framing of its version.
    virtual DataPipe* MakeSocket(ConnectionPool* pool, DataPipeMessageThreadConfig* config,
                                 const std::shared_ptr<TorrentPeer>& peer);
    // The progress report of a seeding read that produced the hash.
    void ReportHashedRead(uint64_t bytes);

    Memory::ArenaSpan meta_;
    Memory::ArenaSpan data_;
    std::shared_ptr<DiskBuffer> diskBuffer_;
    std::vector<Memory::ArenaSpan> outgoing_;
    std::optional<std::string> wirePath_;
    int64_t lastActivity_ = 0;
    // The first status line is due at once.
    int64_t lastStatus_ = INT64_MIN / 2;
    std::shared_ptr<TorrentPeer> downloadPeer_;
    bool verificationFailed_ = false;
    bool dataChecked_ = false;
    bool disconnectNotified_ = false;
    bool payloadSent_ = false;
    uint64_t peerError_ = 0;
    // Atomic: the payload of a seed is built on a disk worker while a
    // further peer's login may set the error on the core thread.
    std::atomic<uint64_t> localError_{0};
    ConnectionMap connections_;
    uint64_t memoryCharge_ = 0;
    // Version 1: the metadata part arrived (it may be empty).
    bool metaReceived_ = false;
    // A worker found a content length other than the entry's size.
    bool payloadSizeMismatch_ = false;
    uint64_t receivedDataLength_ = 0;
    // The destructor runs: no notice may name the object.
    bool destroying_ = false;
};

class DirectTorrent_v2 : public DirectTorrent {
public:
    // Version 2 framing: BE32 length, then that many bytes, repeated; each
    // packet arrives with kReceiveHeadroom free bytes in front.
    class Socket;

    explicit DirectTorrent_v2(std::shared_ptr<TransferSettings> settings);
    ~DirectTorrent_v2() override;

    bool CanCreateMetadata() override;
    int32_t GetType() const override { return kDirectTorrentV2; }
    void KillPeers(const char* reason) override;
    // One packet is the whole payload; version 3 uses it too (no pipe).
    void OnData(DataPipe* pipe, Memory::ArenaSpan&& packet) override;
    bool PrepareOutgoingData() override;
    void ReportLoadError(uint64_t errorCode) override;
    void OnDoneReadingFromFile(const ErrorInfo& error, std::shared_ptr<DiskBuffer> buffer,
                               const SyncFileInfo& fileInfo, ByteVector&& metadata, ByteVector&& hash) override;
    // Adds to dict: "error" when the local error is set, else "meta" and
    // "data" when held.
    virtual void BuildPayload(BencodedDict& dict);

    // Bencodes dict into the block cache with 4 free bytes in front; the
    // result replaces the payload span. size: the content size expected.
    void SerializeOutgoingData(uint64_t size, const BencodedDict& dict);
    // The error packet {"error": name, "f": path} to the socket.
    static void SendErrorPacket(DataPipe& socket, uint64_t errorCode, const std::string& path);
    static void SendErrorPacket(DataPipe& socket, uint64_t errorCode, const char* path, size_t length);
    // The received payload decoded on first use; null when it is no
    // dictionary.
    const BencodedDict* GetReceivedPayload();
    // Worker thread: reads the received payload.
    void ProcessReceivedPayload();

    const Memory::ArenaSpan& GetPayload() const { return payload_; }
    bool IsEntryUpdated() const { return entryUpdated_; }

protected:
    // Replaces the cached parsed payload (version 3 decodes before delivery).
    void SetParsedPayload(std::unique_ptr<BencodedDict> parsed);

    Memory::ArenaSpan payload_;
    std::unique_ptr<BencodedDict> parsedPayload_;
    bool payloadParsed_ = false;
    bool entryUpdated_ = false;
};

class DirectTorrent::Socket : public PipeConnection<Memory::ArenaSpan> {
public:
    Socket(ConnectionPool* owner, Listener* listener, bool plain, DataPipeMessageThreadConfig* config = nullptr);

    void DataPipeOnDataStart(DataPipe* from, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) override;

private:
    static void OnHeader(void* object, SocketPipe::WriteContinue* next);
    static void OnPart(void* object, SocketPipe::WriteContinue* next);
    // The 8 header bytes are in: the metadata part follows.
    void OnHeaderComplete(std::span<uint8_t>* data, SocketPipe::WriteContinue* next);
    // Reads length bytes into a new part, from data first; false (socket
    // closed) when the length is refused or no memory.
    bool BeginPart(uint32_t length, std::span<uint8_t>* data, SocketPipe::WriteContinue* next);
    // Delivers the finished part; the second ends the reading.
    void FinishPart(std::span<uint8_t>* data, SocketPipe::WriteContinue* next);
    void Fail(const char* reason);

    // Network thread.
    uint8_t header_[kV1HeaderSize] = {};
    uint32_t metaLength_ = 0;
    uint32_t dataLength_ = 0;
    // 0: header, 1: metadata, 2: content, 3: done.
    int stage_ = 0;
    Memory::ArenaSpan part_;
    // The largest metadata and content together.
    uint64_t maxLength_;
};

class DirectTorrent_v2::Socket : public PipeConnection<Memory::ArenaSpan> {
public:
    Socket(ConnectionPool* owner, Listener* listener, bool plain, DataPipeMessageThreadConfig* config = nullptr);

    void DataPipeOnDataStart(DataPipe* from, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) override;
    // The lower pipe filled the rest of a packet.
    void PacketReadComplete(SocketPipe::WriteContinue* next);

private:
    static void OnLengthFilled(void* object, SocketPipe::WriteContinue* next);
    static void OnPacketFilled(void* object, SocketPipe::WriteContinue* next);
    // Cuts packets from data; leaves a request for the rest in next.
    void ReadPackets(std::span<uint8_t>* data, SocketPipe::WriteContinue* next);
    void Fail(const char* reason);

    // Network thread.
    bool expectLength_ = true;
    uint8_t lengthBytes_[kLengthPrefixSize] = {};
    uint32_t length_ = 0;
    Memory::ArenaSpan packet_;
    bool failed_ = false;
    // The largest packet accepted.
    uint64_t maxLength_;
};
