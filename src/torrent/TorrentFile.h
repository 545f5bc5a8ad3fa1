#pragma once
// The torrent that moves one file of a folder piece by piece between agents:
// its storage, its piece bitmaps, the states it drives from loading through
// checking to downloading or seeding, and the peer connections attached to
// it. Its reference count is the use count of its storage, so a disk job
// holding the torrent also keeps its files open.
//
// Threads: core thread, as the base class. The have count is also read by
// the storage on disk workers (preallocation), hence atomic.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "torrent/BaseTorrent.h"
#include "torrent/DownloadPiece.h"
#include "torrent/TorrentJobs.h"

struct AlignedBuf;
class CachePiece;
class DiskBuffer;
class ErrorInfo;
class PeerConnection;
enum FileStorageFileType : int32_t;

class TorrentFile final : public BaseTorrentFile {
public:
    enum MetadataFlag : uint8_t {
        kWantMetadata = 1u << 0,
        kMetadataLoaded = 1u << 1,
        kMetadataRequested = 1u << 2,
    };
    static constexpr uint64_t kMetadataBlock = 16384;
    static constexpr int64_t kStatusInterval = 10;

    explicit TorrentFile(std::shared_ptr<TransferSettings> settings);
    ~TorrentFile() override;

    int32_t GetType() const override { return kTorrentFile; }

    // ---- Setup and states
    void Init(SyncFileEntry* liveEntry, const std::shared_ptr<SyncFilesController>& fc,
              TrafficStatListener* trafficListener) override;
    void Load() override;
    bool ApplyMetadata(MetadataRecord& record) override;
    void OnMetadataLoaded() override;
    // Sets the state with what entering it starts.
    void SwitchState(State next);
    void StartRecheck();
    void OnRecheckCompleted(InitialRecheckJob::Result&& result);
    void UpdatePercentCompleted();
    uint64_t GetPercentCompleted() const { return percentCompleted_; }

    // ---- What the controller and the folder ask
    void SetError(std::shared_ptr<BaseFileEntryError> error) override;
    void DisconnectPeersWithError(uint64_t syncError) override;
    void Remove(const char* reason) override;
    void OnTimer() override;
    void PrintStatus() override;
    bool CanAddPeer() override;
    bool CanUnload() override;
    bool IsActive() const override;
    void ConnectPeer(const std::shared_ptr<SyncPeer>& peer) override;
    void KillPeers(const char* reason) override;
    std::vector<std::shared_ptr<SyncPeer>> GetPeers() const override;
    uint64_t GetBytesToDownload() const override;

    // ---- References = uses of the storage
    void AddRef() override;
    void Release() override;
    int32_t GetRefCount() const override;
    FileStorage* GetFileStorage() override { return storage_.get(); }
    int64_t GetWriteWorker() const override { return writeWorker_; }

    // ---- Connections
    // Takes a connection that logged in (or connected): attaches it at
    // once, or parks it while the torrent loads or checks its data.
    void AddIncomingConnection(const std::shared_ptr<PeerConnection>& connection);
    // Keeps an attached connection in the list.
    void AddPeerConnection(const std::weak_ptr<PeerConnection>& connection);
    // Drops it from both lists; the reference a list held.
    std::shared_ptr<PeerConnection> RemovePeerConnection(PeerConnection* connection);
    size_t GetAttachedCount() const { return peers_.size(); }
    size_t GetPendingCount() const { return pendingPeers_.size(); }

    // ---- Pieces (bitmaps of GetPieceCount bits, unused high bits clear)
    const uint8_t* GetHaveBitmap() const { return haveBits_.data(); }
    uint64_t GetHaveCount() const override { return haveCount_.load(std::memory_order_acquire); }
    const uint8_t* GetWantedBitmap() const { return wantedBits_.data(); }
    bool WantsPiece(uint32_t index) const;
    bool HasPiece(uint64_t index) const;
    uint64_t GetHaveBytes() const { return haveBytes_; }
    // Bytes a connection sent to its remote, taken from the disk cache or read.
    void AddUploaded(uint64_t bytes, bool fromCache) {
        uploadedBytes_ += bytes;
        if (fromCache) uploadedFromCacheBytes_ += bytes;
    }
    uint64_t GetUploadedBytes() const { return uploadedBytes_; }
    // A piece found locally: had, neither wanted nor to start.
    void MarkHadQuietly(uint64_t index);
    // Forgets every piece had, in the entry too.
    void ResetHave();
    // A remote announced one piece.
    void OnHave(uint32_t index);
    // A remote's whole set of pieces.
    void OnPeerPieces(const uint8_t* bitmap, uint64_t count);
    // Adds delta (+1 or -1) to the holder count of each piece set in bitmap,
    // read by the current piece count; a count stays within 0..65535.
    void AddBitfieldAvailability(const uint8_t* bitmap, int32_t delta);
    void AddAvailability(uint64_t index, int32_t delta);
    uint16_t GetAvailability(uint64_t index) const;

    // ---- Flags
    bool IsMetadataLoaded() const { return (flags_ & kMetadataLoaded) != 0; }
    bool WantsMetadata() const { return (flags_ & kWantMetadata) != 0; }
    // A remote announced the metadata size; false refuses it.
    bool SetMetadataSize(uint64_t size);
    bool IsLazyIndexing() const { return lazyIndexing_; }
    const ByteVector& GetFileHash() const { return fileHash_; }
    uint64_t GetMetadataBlocksReceived() const { return metadataBlocksReceived_; }
    uint64_t GetRangeSpan() const { return rangeSpan_; }
    bool IsSequential() const { return sequential_; }
    bool IsSequentialDecided() const { return sequentialDecided_; }
    // The core clock's second of the last transfer activity.
    void SetLastActivity(int64_t second) { lastActivity_ = second; }

    // ---- Piece selection and chunk requests
    // The download record of a piece in progress; null otherwise.
    DownloadPiece* GetDownload(uint64_t index);
    DownloadPiece* StartPiece(uint64_t index, uint64_t chunkSize);
    // An outstanding request will not be answered.
    void ReturnChunkRequest(const ChunkID::Key& key, bool rejected);
    // Change the wanted bit, then every connected connection's interest.
    void SetWanted(uint64_t index);
    void ClearWanted(uint64_t index);
    bool IsRangeDownload() const { return rangeSpan_ != 0; }

    // ---- Chunk receipt, disk writes, hashing and verification
    using HashDone =
        std::function<void(ByteVector&& digest, const ErrorInfo& error, std::shared_ptr<DiskBuffer> buffer)>;
    // A requested chunk arrived.
    void GotChunk(DownloadPiece* record, const ChunkID::Key& key, AlignedBuf&& block,
                  const std::shared_ptr<PeerConnection>& connection);
    // The digest of size bytes of the file at offset: hashed from buffer
    // when given, else read first.
    void QueueHashJob(uint64_t offset, uint64_t size, std::shared_ptr<DiskBuffer> buffer, FileStorageFileType fileType,
                      HashDone done);
    // The disk cache's entry of the piece; empty when none.
    std::shared_ptr<CachePiece> GetCachedPiece(uint64_t piece);
    // A remote says a piece it got from us is bad.
    void OnBadPieceFromPeer(const std::shared_ptr<PeerConnection>& connection, uint64_t piece);

    // ---- Serving reads and lazy indexing
    using ReadCallback = std::function<void(const ErrorInfo& error, unsigned long piece, const DiskBuffer& buffer)>;
    // Reads length bytes from offset and delivers them piece by piece.
    void ReadChunks(uint64_t offset, uint64_t length, ReadCallback callback);

    // ---- Post-download work
    void SetupPostDownloadWork(bool verified);

private:
    struct PieceState {
        enum Flag : uint8_t {
            kDownloading = 1u << 0,
            kSkipDuplicate = 1u << 1,
        };
        uint16_t availability = 0;
        uint8_t flags = 0;
        DownloadPiece* download = nullptr;
    };

    // ---- Piece selection and chunk requests

    // ---- Chunk receipt, disk writes, hashing and verification

    // ---- Serving reads and lazy indexing

    // ---- Post-download work

    void ResetPieceState();
    void StoreHaveInEntry();
    bool StoresHaveInEntry() const;
    void AttachPendingPeers();
    // Attaches the connection, or refuses an accepting one whose sync peer
    // is already connected.
    void AttachOrCancel(const std::shared_ptr<PeerConnection>& connection, const char* duplicateLine);
    bool HasConnectionOf(const PeerConnection& connection) const;
    void QueueCloseHandles();

    std::unique_ptr<FileStorage> storage_;
    SyncFileEntry holderEntry_;
    std::atomic<uint64_t> haveCount_{0};
    uint64_t metadataBlocksReceived_ = 0;
    ByteVector haveBits_;
    ByteVector wantedBits_;
    ByteVector notStartedBits_;
    ByteVector fileHash_;
    std::vector<PieceState> pieceStates_;
    uint8_t flags_ = 0;
    bool sequential_ = false;
    bool sequentialDecided_ = false;
    bool lazyIndexing_ = false;
    bool preferNetOverDisk_ = false;
    uint64_t percentCompleted_ = 0;
    bool orderedRangeWrites_ = false;
    std::vector<std::shared_ptr<PeerConnection>> peers_;
    std::vector<std::shared_ptr<PeerConnection>> pendingPeers_;
    uint64_t uploadedBytes_ = 0;
    uint64_t downloadedBytes_ = 0;
    uint64_t uploadedFromCacheBytes_ = 0;
    uint64_t haveBytes_ = 0;
    int64_t lastActivity_ = 0;
    int64_t lastStatusTime_ = INT64_MIN;
    std::optional<InitialRecheckJob::Result> recheckResult_;
    uint64_t rangeSpan_ = 0;
    int64_t writeWorker_ = -1;

    // ---- Piece selection and chunk requests: state
    // In creation order.
    std::vector<std::unique_ptr<DownloadPiece>> downloads_;
    uint64_t lastCompletedRange_ = 0;
    uint64_t nextRangeToWrite_ = 0;

    // ---- Chunk receipt and verification: state

    // ---- Serving reads and lazy indexing: state

    // ---- Post-download work: state
};
