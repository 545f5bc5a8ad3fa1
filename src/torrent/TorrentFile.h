#pragma once
// The torrent that moves one file of a folder piece by piece between agents:
// its storage, its piece bitmaps, the states it drives from loading through
// checking to downloading or seeding, and the peer connections attached to
// it. Its reference count is the use count of its storage, so a disk job
// holding the torrent also keeps its files open.
//
// Threads: core thread, as the base class. The have count is also read by
// the storage on disk workers (preallocation), hence atomic.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "torrent/BaseTorrent.h"
#include "torrent/ChunksReader.h"
#include "torrent/DownloadPiece.h"
#include "torrent/TorrentJobs.h"

struct AlignedBuf;
class CachePiece;
class DiskIOCache;
class DiskBuffer;
class ErrorInfo;
class LocalCopyIndex;
class PartialPiecesStore;
class PeerConnection;
class PeersPolicy;
class RollingPieceIndex;
class SyncFileInfo;
class SyncTorrentCreator;
enum FileStorageFileType : int32_t;

class TorrentFile final : public BaseTorrentFile, public ChunksReader<TorrentFile> {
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
    void Init(SyncFileEntry* liveEntry, const std::shared_ptr<TorrentFolder>& fc,
              TrafficStatListener* trafficListener) override;
    void Load() override;
    bool ApplyMetadata(MetadataRecord& record) override;
    void OnMetadataLoaded() override;
    // Sets the state with what entering it starts.
    void SwitchState(State next);
    void UpdatePercentCompleted();
    uint64_t GetPercentCompleted() const { return percentCompleted_; }

    // ---- What the controller and the folder ask
    void SetError(std::shared_ptr<BaseFileEntryError> error) override;
    void DisconnectPeersWithError(uint64_t syncError) override;
    void Remove(const char* reason) override;
    // The upload into the file in place ends once the handles close, or at
    // once when an unload closed them before.
    void Abandon(const char* reason) override;
    void OnTimer() override;
    void PrintStatus() override;
    bool CanAddPeer() override;
    bool CanUnload() override;
    bool IsActive() const override;
    bool ConnectPeer(const std::shared_ptr<TorrentPeer>& peer) override;
    void KillPeers(const char* reason) override;
    std::vector<std::shared_ptr<TorrentPeer>> GetPeers() const override;
    uint64_t GetBytesToDownload() const override;
    bool UpdateEntry(const std::shared_ptr<TorrentPeer>& peer, SyncFileEntry* newer) override;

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
    // The folder's peer-priority policy: a connection from a remote it does
    // not rank is served but asks it for nothing. Null: every remote is asked.
    void SetPeersPolicy(std::shared_ptr<const PeersPolicy> policy) { peersPolicy_ = std::move(policy); }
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
    bool IsMetadataSourceChosen() const { return (flags_ & kMetadataRequested) != 0; }

    // ---- Metadata from peers
    // Up to max block indexes a connection should request now, into out.
    uint64_t PickMetadataBlocks(uint64_t* out, uint64_t max);
    // A requested block arrived; bytes null: the request failed.
    void OnMetadataBlock(uint64_t index, const uint8_t* bytes, uint64_t length);
    // A request will not be answered; the block may be asked for again.
    void ReturnMetadataBlock(uint64_t index);
    // Chooses the connection the blocks are asked from; reset drops what
    // was received.
    void PickMetadataPeer(bool reset);
    void OnMetadataComplete();
    size_t GetMetadataRequestCount() const { return metadataRequests_.size(); }
    const std::vector<std::shared_ptr<PeerConnection>>& GetConnections() const { return peers_; }

    // ---- Newer entries from peers
    // The two wire forms; false when the entry does not build or verify.
    bool AcceptEntryFromNet(const std::shared_ptr<TorrentPeer>& peer, const uint8_t* data, uint64_t length);
    bool AcceptEntryFromDict(const std::shared_ptr<TorrentPeer>& peer, const BencodedDict& dict);
    bool AcceptEntryFromPeer(const std::shared_ptr<TorrentPeer>& peer, const SyncFileEntry& newer);
    uint64_t GetRangeSpan() const { return rangeSpan_; }
    bool IsSequentialDecided() const { return sequentialDecided_; }
    // The core clock's second of the last transfer activity.
    void SetLastActivity(int64_t second) { lastActivity_ = second; }

    // ---- Piece selection and chunk requests
    // A cheap reference to the callable that takes each picked request.
    class ChunkSink {
    public:
        template <class F>
        ChunkSink(F& f)  // NOLINT: implicit on purpose
            : object_(&f), call_([](void* o, const ChunkID::Key& key) { (*static_cast<F*>(o))(key); }) {}
        void operator()(const ChunkID::Key& key) const { call_(object_, key); }

    private:
        void* object_;
        void (*call_)(void*, const ChunkID::Key&);
    };
    static constexpr uint64_t kBaseChunkSize = 32768;
    // Pieces in progress beyond which, and pieces had below which, the
    // picker completes started pieces first.
    static constexpr size_t kMaxPiecesInProgress = 20;
    static constexpr uint64_t kFirstPiecesHad = 4;
    // A file of at most this many pieces downloads from one peer at a time.
    static constexpr uint64_t kOnePeerMaxPieces = 7;

    // Picks the next chunks to ask the connection's remote for (state
    // DOWNLOAD only); the number of requests pushed.
    uint64_t PickPieces(const std::shared_ptr<PeerConnection>& connection, const uint8_t* remoteHave, ChunkSink push,
                        int32_t byteBudget, uint64_t requestBudget, uint64_t lastRequestedPiece,
                        uint64_t remoteMaxRequest, uint64_t remoteRate, const std::deque<uint32_t>& recentHaves);
    // The chunk size of new download records: maxChunkSetting is the global
    // "max_chunk_size" (0: the remote's limit alone decides).
    static uint64_t ChooseChunkSize(int64_t maxChunkSetting, uint64_t pieceLength, uint64_t remoteMaxRequest,
                                    uint64_t remoteRate);
    // Pieces in order while every attached remote has the whole file (or
    // the storage must be written in order).
    bool IsSequential();
    // Closes the first connection of the sync peer; false when none.
    bool DropSyncPeer(const std::shared_ptr<TorrentPeer>& peer, const char* reason) override;
    // Every connection's sync peer, when known, runs a version above
    // version, waiting connections included.
    bool AllPeersAbove(uint32_t version) const override;
    size_t GetDownloadCount() const { return downloads_.size(); }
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
    // Completions of the writes GotChunk queued.
    void OnDoneWriteToDisk(uint64_t piece, const ErrorInfo& error, uint64_t chunk);
    void OnDoneWriteRangeToDisk(uint64_t rangeStart, const ErrorInfo& error);
    // The verdict on the digest of a downloaded piece.
    void OnDoneHashing(uint64_t piece, uint64_t size, ByteVector&& digest, const ErrorInfo& error);
    void SetPieceComplete(uint64_t piece, bool checkFinished);
    // All pieces had: the concatenated piece hashes against the entry's hash.
    void VerifyFileHash();
    // Ranges are all or nothing: a range missing a piece gives back the rest.
    void CheckRangeConsistency();
    // The look-up of a local copy of the file (state LOOKUP_LOCAL_COPY).
    void CheckGlobalCache();
    uint64_t GetBadPieceCount() const { return badPieceCount_; }
    uint64_t GetWastedBytes() const { return wastedBytes_; }
    uint64_t GetDownloadedBytes() const { return downloadedBytes_; }
    // Tests: the cache to use instead of the host's, and where the disk and
    // hashing jobs of this side go instead of the pools.
    void SetDiskCacheForTest(DiskIOCache* cache) { diskCache_ = cache; }
    void SetJobSinkForTest(std::function<void(std::unique_ptr<TorrentJob>)> sink) { jobSink_ = std::move(sink); }
    void SetOrderedRangeWritesForTest(bool on) { orderedRangeWrites_ = on; }
    // The test keeps the storage alive.
    void SetGlobalStorageForTest(const std::shared_ptr<LocalCopyIndex>& storage) { globalStorage_ = storage; }
    // The download record of a piece as the picker starts it.
    DownloadPiece* StartPieceForTest(uint64_t index, uint64_t chunkSize, uint64_t rangeStart);

    // ---- Serving reads and lazy indexing
    using ReadCallback = std::function<void(const ErrorInfo& error, unsigned long piece, const DiskBuffer& buffer)>;
    // A read refused while this many reads are in flight.
    static constexpr uint16_t kMaxPendingReads = 10241;
    // Reads length bytes from offset and delivers them piece by piece, as
    // the chunks reader does: one call per piece the range touches, the view
    // starting at the requested offset in the first piece and at 0 in the
    // others, except that a piece read for indexing comes whole; pieces may
    // come out of order and a 0-byte range is never answered. A read refused
    // for overload calls back at once for every piece, in order, with "too
    // many reads pending" and an empty buffer.
    void ReadChunks(uint64_t offset, uint64_t length, ReadCallback callback);
    // What the chunks reader asks.
    bool IsIndexReadInFlight(uint64_t piece) const;
    bool ClaimIndexRead(uint64_t piece);
    uint64_t GetPieceSize(uint64_t piece) const;
    void Read(ChunkAddr from, ChunkAddr to, uint64_t chunkSize, bool indexed, CallbackPtr handle);
    void DoneReadingPiece(const ErrorInfo& error, bool indexed, uint64_t piece, const DiskBuffer& buffer);
    // Whether reads double as index reads; once the metadata is loaded.
    void DecideLazyIndexing();
    // Takes what partial metadata of an earlier run still holds.
    void InitPartialMetadata();
    // A remote's whole set of pieces (bitfield, have-all, have-none).
    void OnPeerPieces(PeerConnection& connection, const uint8_t* bitmap, uint64_t count);
    // Reads for indexing pieces a remote holds whose hash is unknown here,
    // from first to end, then from 0 to first.
    void MaybeQueueIndexingUnknownPiecesJob(uint64_t first, uint64_t end);
    void CompleteIndexing(std::function<void()> callback);
    void OnIndexingComplete(const SyncFileInfo& info, const ErrorInfo& error, ByteVector&& metadata,
                            ByteVector&& fileHash);
    uint16_t GetPendingReads() const { return pendingReads_; }
    // 0 not indexed, 1 index read in flight, 2 being hashed, 3 hash known.
    uint32_t GetIndexState(uint64_t piece) const { return piece < indexStates_.size() ? indexStates_[piece] : 0; }
    uint64_t GetIndexedCount() const { return indexedCount_; }
    // Index reads in flight for pieces remotes hold.
    uint64_t GetUnknownPieceReads() const;
    bool RechecksWhenMetadataArrives() const { return recheckWhenMetadataArrives_; }
    // The hash of a piece taken from partial metadata; empty when unknown.
    std::span<const uint8_t> GetLocalHash(uint64_t piece) const;

    // ---- Data check, partial pieces and full rescan
    // The check of what is on disk before anything is downloaded: a stored
    // result is taken again, else the check job runs.
    void StartRecheck();
    // Decides the next state on the check's result.
    void OnRecheckCompleted(InitialRecheckJob::Result&& result);
    // The pieces inside the parts a cloud upload kept count as had; the
    // download goes on with the rest.
    void TakeKeptUploadRanges(const std::vector<std::pair<uint64_t, uint64_t>>& ranges);
    // At destruction: the written chunks of the pieces in progress.
    void StorePartialPieces(PartialPiecesStore& store);
    // At unload: the piece hashes known so far, for this entry's version.
    void SavePartialMetadata(const SyncFileEntry& live);
    const SyncFileEntry* FindSameVersionEntry() const;
    // Takes over the chunks an earlier torrent of the entry stored as
    // download records, and forgets them in the store.
    void LoadPartialPieces(PartialPiecesStore& store);
    // With a torrent (this one), drops the record of its entry when that
    // entry version is gone; without one, every record of an entry version
    // gone or older than "partial_piece_ttl". Logged as this torrent's.
    void PruneOutdatedPartialPieces(PartialPiecesStore& store, const TorrentFile* torrent);
    // Hashes the chosen file block by block and takes the pieces found in
    // it; the check state says which file and what follows.
    void StartFullRescan();
    void CheckNextPiece();
    void OnDoneChecking(uint64_t offset, const ByteVector& digest, const ErrorInfo& error,
                        const std::shared_ptr<DiskBuffer>& buffer);
    void OnRescanFinished(State next);
    // Hashing jobs, searches and copies of the scan in flight.
    int32_t GetPendingCheckJobs() const { return checkState_.pendingJobs; }
    bool IsRollingCheck() const { return checkState_.rollingEnabled; }
    int32_t GetCheckJobLimit() const { return checkState_.jobLimit; }

    // ---- Post-download work
    // Every piece is had: flushes (and, where asked, verifies) the partial
    // file, then hands the file to the folder's post-download job.
    void SetupPostDownloadWork(bool verified);
    // Closes the storage's handles on a disk worker, also once deleted;
    // an abandoned download's upload ends first, the whole job then on a
    // pool worker (QueueUploadEnd).
    void MakeCloseHandlesJob();
    // A pool worker: aborts the upload the partial-file handle holds open (a
    // storage reached through handles). Closed, the handle would leave it
    // in the storage and in the state file for a later download to take up.
    void EndWrittenUpload();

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
    struct PickContext;
    uint64_t RequestPieceChunks(PickContext& pick, DownloadPiece& record, uint64_t requestLimit);
    // False when the remote's pieces in progress ran out before the budget.
    bool ContinueDownloads(PickContext& pick);
    void SkipDuplicatesOf(uint64_t index);
    // The pieces whose expected hash equals the piece's, itself included,
    // as a range of the index ordered by hash.
    std::pair<const uint64_t*, const uint64_t*> PiecesWithHashOf(uint64_t index);
    std::pair<const uint64_t*, const uint64_t*> PiecesWithHash(const ByteVector& hash);
    // Destroys the record: the piece is missing and not started again.
    void DropDownload(DownloadPiece* record);
    void UpdatePeersInterest();
    // The core's disk cache; null when no core runs.
    DiskIOCache* RangeCache() const;

    // ---- Chunk receipt, disk writes, hashing and verification
    using PeerIdBytes = std::array<uint8_t, 20>;
    DownloadPiece* DownloadOf(uint64_t piece) const {
        return piece < pieceStates_.size() ? pieceStates_[piece].download : nullptr;
    }
    // The core's cache when it can hold a piece; null otherwise.
    DiskIOCache* DiskCache() const;
    // Drops every cached piece of this torrent, whatever the cache's size.
    void DropCachedPieces();
    // A verified piece leaves the cache: it is on disk.
    void ReleaseVerifiedPiece(uint64_t piece);
    // Marks the cache's sub-blocks under the chunk filled once every chunk
    // overlapping them arrived; true when the entry is now complete.
    bool FillCachedChunk(CachePiece& entry, const DownloadPiece& record, const ChunkID::Key& key, const uint8_t* bytes);
    void AnnounceExcept(uint64_t piece, const PeerConnection* sender);
    void QueueDiskJob(std::unique_ptr<TorrentJob> job);
    void QueueHashing(std::unique_ptr<TorrentJob> job);
    // The end of an upload waits for the store's answer, which may be long
    // in coming: on the worker pool it holds none of the folder's disk work
    // (writes, scans' disk steps, database saves), and it is not counted as
    // the folder's torrent work, for which scans wait. Completion on the
    // core thread. On the disk pool while no worker pool is left.
    void QueueUploadEnd(std::function<void()> perform, std::function<void()> completion);
    bool RangeReceived(uint64_t first) const;
    void WriteRange(uint64_t rangeStart);
    // The partial file is gone: the entry's count of had pieces goes to 0.
    void ResetEntryPieceCount();
    void DropRequest(ChunkRecord& chunk, const ChunkID::Key& key);
    void RemoveDownload(uint64_t piece);
    void RestartDownload(DownloadPiece* record);
    void RestartPieceOrRange(DownloadPiece* record);
    void TakeBackPiece(uint64_t piece);
    void CheckDuplicatePieces(uint64_t piece);
    void ReportPieceObtained(uint64_t piece);
    void SendBadPieceToContributors(uint64_t piece);
    // The have count (one short for a complete file) and bitmap into the
    // entry, then the listener told when it changed; the second regardless
    // of the state.
    void StoreHaveAfterChange(uint32_t previous);
    void WriteHaveToEntry(SyncFileEntry* live, uint32_t previous);
    struct LookupReference;
    struct LocalCopyReader;
    // Without a usable local copy: the data check or the network.
    void ContinueWithoutLocalCopy();
    bool OnLocalCopyPiece(LookupReference& reference, const std::weak_ptr<LocalCopyIndex>& storage,
                          const ByteVector& hash, uint64_t offset, const std::shared_ptr<DiskBuffer>& data,
                          const ErrorInfo& error, const ByteVector& digest);
    void ReadLocalCopyPiece(const std::shared_ptr<LocalCopyReader>& reader);

    // ---- Serving reads and lazy indexing
    struct UnknownPieces {
        ByteVector bits;
        uint64_t inFlight = 0;
    };
    size_t HashLength() const;
    void OnPieceHashed(uint64_t piece);
    void MarkIndexed(uint64_t piece);

    // ---- Post-download work
    // Disk worker steps, then their core-thread completions.
    void FlushSuffixFile();
    void OnSuffixFlushed();
    // The verdict of the verification rescan.
    void OnVerificationFinished();
    void MeasureFinalFile();
    void HandOverFinishedFile();
    // The live entry, re-captured when a job of the folder changed it.
    SyncFileEntry* FindFinishedEntry();

    // ---- Data check, partial pieces and full rescan
    struct CheckState {
        // 1: the file at its final path; 0: the partial file.
        int32_t scanOriginal = 0;
        uint64_t scanEnd = 0;
        // All ones ends the scan.
        uint64_t scanPos = 0;
        uint64_t falsePositives = 0;
        int32_t pendingJobs = 0;
        // The block read before the current one and its rolling value.
        std::shared_ptr<DiskBuffer> previousBlock;
        uint32_t previousValue = 0;
        std::function<void(State)> onFinished;
        int32_t jobLimit = 1;
        bool rollingEnabled = true;
        // The pass over a finished download: it runs whatever the folder
        // prefers and reads the whole file.
        bool verifying = false;
    };
    CheckState FreshCheckState() const;
    // Every piece missing again, the entry untouched.
    void ForgetPieces();
    // The rolling sums exist for the pieces (piece 0 carries one).
    bool PieceTableHasRollingSums() const;
    const std::shared_ptr<const RollingPieceIndex>& RollingIndex();
    // Aligned matches of a block of the original file, then the search of
    // the windows between it and the block before, off the core thread.
    void SearchOriginalBlock(uint64_t offset, const ByteVector& digest, const std::shared_ptr<DiskBuffer>& buffer);
    void CopyFound(uint64_t piece, const std::shared_ptr<DiskBuffer>& buffer, uint64_t offset);
    // Writes a piece found on disk into the partial file; had once written.
    void WriteFoundPiece(uint64_t piece, std::shared_ptr<DiskBuffer> buffer);
    // The entry's have count after a rescan, told to the listener.
    void StoreRescanHave();
    // The files controller looks at the live entry's path again (for a
    // stream, the file holding it).
    void RescanLiveEntry(const char* reason);

    void ResetPieceState();
    void StoreHaveInEntry();
    bool StoresHaveInEntry() const;
    void AttachPendingPeers();
    // Attaches the connection, or refuses an accepting one whose sync peer
    // is already connected.
    void AttachOrCancel(const std::shared_ptr<PeerConnection>& connection, const char* duplicateLine);
    bool HasConnectionOf(const PeerConnection& connection) const;

    std::unique_ptr<FileStorage> storage_;
    SyncFileEntry holderEntry_;
    std::atomic<uint64_t> haveCount_{0};
    uint64_t metadataBlocksReceived_ = 0;
    struct MetadataRequest {
        uint64_t index;
        bool received;
    };
    // Sorted by index.
    std::vector<MetadataRequest> metadataRequests_;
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
    std::shared_ptr<const PeersPolicy> peersPolicy_;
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
    // Scratch of the picker, kept between calls: candidate keys, recent
    // announcements as a bitmap, records to continue.
    std::vector<uint64_t> pickCandidates_;
    ByteVector pickRecent_;
    std::vector<DownloadPiece*> pickContinue_;
    // The other agents fetching the file here (keys of their ids), whose
    // shares of the runs a holder of the whole file is not asked for while
    // pieces keep coming: since when (monotonic ms) this agent has had no
    // run of its own to ask for and no piece arrived, with the count then.
    std::vector<uint64_t> pickOthers_;
    uint64_t shareWaitSince_ = 0;
    uint64_t shareWaitHave_ = 0;
    // Piece indexes ordered by expected hash, built on the first lookup of
    // twins (the piece table is fixed once the metadata is loaded).
    std::vector<uint64_t> piecesByHash_;

    // ---- Chunk receipt and verification: state
    // Per piece in progress, the remotes that delivered its chunks.
    std::map<uint64_t, std::vector<PeerIdBytes>> contributors_;
    uint64_t badPieceCount_ = 0;
    uint64_t wastedBytes_ = 0;
    // Pieces whose bad-piece report is being checked (one check each).
    std::vector<uint64_t> badPieceChecks_;
    // The host's cache and file index when the torrent was made: the cache
    // outlives every torrent, the index is let go at shutdown.
    DiskIOCache* diskCache_ = nullptr;
    std::weak_ptr<LocalCopyIndex> globalStorage_;
    std::function<void(std::unique_ptr<TorrentJob>)> jobSink_;

    // ---- Serving reads and lazy indexing: state
    uint16_t pendingReads_ = 0;
    bool recheckWhenMetadataArrives_ = false;
    bool peerWithoutMetadataSeen_ = false;
    // Per piece, sized at the first claim or partial-metadata load.
    std::vector<uint8_t> indexStates_;
    uint64_t indexedCount_ = 0;
    // Piece hashes of partial metadata, one hash length each, zero when unknown.
    ByteVector localHashes_;
    std::shared_ptr<SyncTorrentCreator> fileIndexer_;
    std::unique_ptr<UnknownPieces> unknownPieces_;

    // ---- Data check, partial pieces and full rescan: state
    std::shared_ptr<PartialPiecesStore> partialPieces_;
    CheckState checkState_;
    // Built on the first search, then only read (also by searches).
    std::shared_ptr<const RollingPieceIndex> rollingIndex_;

    // ---- Post-download work: state
    // Written by the disk steps, read by their completions.
    int32_t flushErrno_ = 0;
    bool flushFailed_ = false;
    uint64_t finalSize_ = 0;
    bool finalSizeKnown_ = false;
    // The partial file would not open for the hand-over (its system error).
    int32_t finalOpenErrno_ = 0;
    // Core thread: the work is queued, from the flush or measure until the
    // verification's end or the hand-over.
    bool postDownloadQueued_ = false;
    // Set on the core thread, read by the close of the handles.
    std::atomic<bool> abandoned_{false};
};
