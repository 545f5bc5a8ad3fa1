#pragma once
// One remote agent as seen by one synchronised folder: its identity, role,
// endpoint and version, what it holds (its availability record), the queues
// of entries to download from it and to resolve or announce to it with the
// tasks that fill and drain them, the downloads in progress from it, the
// connections to it that belong to the folder, and its choke state.
//
// Always owned through a shared pointer: the folder's peer list holds one,
// torrents and connections hold others or weak ones, as the TorrentPeer
// they see. Made only by Create and LoadState.
//
// Threads: everything runs on the core message thread, including the
// message-connection callbacks; no lock.

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/ClusterID.h"
#include "core/base/IPrioritized.h"
#include "core/peers/PeerMessageConnection.h"
#include "core/peers/PriorityFilesFinder.h"
#include "core/peers/SyncDiscoveryCallback.h"
#include "errors/SyncErrors.h"
#include "events/PeerID.h"
#include "net/PipeConnection.h"
#include "torrent/DirectTorrentV3Packet.h"
#include "torrent/PeerVersion.h"
#include "torrent/TorrentPeer.h"
#include "util/memory/ByteVector.h"
#include "util/net/SockAddr.h"
#include "util/net/TrafficCounter.h"
#include "util/net/Transport.h"
#include "util/threads/CoTask.h"

class BaseTorrentFile;
class BaseTransfer;
class BencodedDict;
class BencodeWriter;
class CoarseThreadTimer;
class DataPipe;
class DirectTorrent_v3;
class DirectTorrent_v3Socket;
class FilesAvailability;
class PartialFilesAvailability;
class PeerConnection;
class RequestIssuer;
class ScheduledTask;
class SyncFileEntry;
class SyncFilesController;
class TransferSettings;
class TunnelConnection;
template <class Task>
class ScheduledBaseCoTask;

// The role of a peer (SyncPeerType): 0 the leader of this agent's own
// scale-out cluster, 1 a follower of it, 2 and above an ordinary peer.
constexpr SyncPeerType kPeerOwnClusterLeader = SyncPeerType(0);
constexpr SyncPeerType kPeerOwnClusterFollower = kPeerOwnCluster;
// Equal, or both ordinary.
bool AreCompatiblePeerTypes(SyncPeerType a, SyncPeerType b);
// " [L]", " [F]" or "".
const char* PeerTypeSuffix(SyncPeerType type);


// A bounded queue of entries, oldest at the front.
struct PeerEntryQueue {
    explicit PeerEntryQueue(size_t cap) : capacity(cap) {}
    bool IsFull() const { return items.size() >= capacity; }
    bool IsEmpty() const { return items.empty(); }
    size_t Size() const { return items.size(); }
    // Appends at the back; a full queue loses its oldest entry first.
    void PushBackOverwrite(SyncFileEntry* entry);
    SyncFileEntry* PopFront();
    void PushFront(SyncFileEntry* entry);
    void Clear();

    std::deque<SyncFileEntry*> items;
    size_t capacity;
    // What the last spread (SpreadDownloadQueue) left in order: its length,
    // kept by the front's pops, its last entry and the order's keys. The
    // next spread takes it as ordered when it still ends on that entry,
    // instead of placing the whole queue again to find where it ends.
    struct SpreadFront {
        size_t length = 0;
        const SyncFileEntry* last = nullptr;
        uint64_t keys = 0;
    } spread;
};

class SyncPeer : public TorrentPeer,
                 public IPrioritized,
                 public PeerMessageConnectionCallback,
                 public PriorityFilesFinderListener,
                 public PipeConnection<DirectTorrent_v3Packet>::ConnectionListener,
                 public std::enable_shared_from_this<SyncPeer> {
public:
    using PeerVersion = peer_version::PeerVersion;
    // A shared direct-transfer socket to the agent and, per wire path, the
    // downloads whose requests on it still wait for a response, oldest
    // first; a null entry is a cancelled download.
    struct DirectTorrentSocketRecord {
        std::shared_ptr<DirectTorrent_v3Socket> socket;
        std::unordered_map<std::string, std::deque<DirectTorrent_v3*>> waiting;
    };
    struct FailedDownload {
        uint32_t failures = 0;
        int64_t lastFailure = 0;  // core clock seconds
    };
    // A file the peer could not load a torrent for at that moment (its files
    // controller busy with a merge, its uploads at their limit). What the peer
    // said it holds stands; the file only waits until it is due.
    struct RefusedLoad {
        int64_t due = 0;  // core clock seconds; 0 once asked again
        int64_t lastRefusal = 0;
        uint32_t refusals = 0;
    };
    // Refusals in a row asked again after 1, 2, 4, 4, ... s; past the retries
    // the file waits for the availability timeout. A peer that served a file
    // since the last refusal is busy, not refusing: the count starts over.
    static constexpr uint32_t kRefusedLoadRetries = 8;
    static constexpr int64_t kRefusedLoadMaxBackoff = 4;
    // Priority of a peer on the local network.
    static constexpr int32_t kLanPriority = 64;
    // Seconds a peer stays unchoked at least.
    static constexpr int64_t kMinUnchokedSeconds = 60;
    static constexpr uint32_t kLogMask = 1;

    // ---- Creation and saved state
    // Every peer a torrent holds is one of these: what a torrent hands back.
    static SyncPeer* FromTorrent(TorrentPeer* peer) { return static_cast<SyncPeer*>(peer); }
    static std::shared_ptr<SyncPeer> FromTorrent(const std::shared_ptr<TorrentPeer>& peer) {
        return std::static_pointer_cast<SyncPeer>(peer);
    }
    // Picks the class by the transfer's cluster kind and the type.
    static std::shared_ptr<SyncPeer> Create(std::shared_ptr<TransferSettings> settings, const PeerID& id,
                                            BaseTransfer* transfer, SyncPeerType type,
                                            const Scaleout::RemoteClusterID* clusterId);
    // Null when the record names no valid peer.
    static std::shared_ptr<SyncPeer> LoadState(std::shared_ptr<TransferSettings> settings, const BencodedDict& record,
                                               BaseTransfer* transfer);
    // Nothing for the own cluster's peers.
    void SaveState(BencodeWriter& writer) const;

    // settings: the folder's layer chain, null reads the registered defaults.
    SyncPeer(std::shared_ptr<TransferSettings> settings, const PeerID& id, BaseTransfer* transfer,
             SyncPeerType type, const Scaleout::RemoteClusterID* clusterId);
    ~SyncPeer() override;
    SyncPeer(const SyncPeer&) = delete;
    SyncPeer& operator=(const SyncPeer&) = delete;

    // ---- Virtual operations
    void SetPriority(int32_t value) override { priority = value; }
    bool OnPeerMessage(PeerMessageConnection* connection, const BencodedDict& message) override;
    void OnPeerConnected(PeerMessageConnection* /*connection*/) override {}
    void OnFileFoundOnPriorityPeer(SyncFileEntry* entry, const PeerID& priorityPeer) override;
    void OnFileMissingOnPriorityPeers(SyncFileEntry* entry,
                                      const std::vector<std::shared_ptr<SyncPeer>>& priorityPeers) override;
    void OnFilesQueueProcessed() override;
    void OnFileDownloadingOnPriorityPeer(SyncFileEntry* /*entry*/, const PeerID& /*peer*/) override {}
    // Only the cluster peers convert; on a plain peer both are fatal.
    virtual std::shared_ptr<SyncPeer> DowngradeToFollower();
    virtual std::shared_ptr<SyncPeer> UpgradeToLeader();
    virtual void OnFileWantsDownload(SyncFileEntry* entry, bool processNow);

    // ---- Identity, endpoint, role
    PeerID GetPeerID() const override { return peerId_; }
    SyncPeerType GetType() const { return type_; }
    // The previous type; an incompatible change is fatal.
    SyncPeerType SetType(SyncPeerType type);
    bool IsCompatibleType(SyncPeerType type) const { return AreCompatiblePeerTypes(type_, type); }
    const Scaleout::RemoteClusterID& GetClusterId() const { return clusterId_; }
    void UpdateEndpoint(const SockAddr& address, TRANSPORT transport, PeerVersion version, const ByteVector& userId,
                        SyncPeerType type);
    void OnDisconnected();
    void SetVersion(PeerVersion version);
    uint32_t GetVersion() const override { return version_; }
    // The stored name; empty when the peer has none.
    virtual std::string GetName() const { return name_; }
    void SetName(std::string name) { name_ = std::move(name); }
    // The name, or the current endpoint without one.
    std::string GetAddressString() const override;
    virtual SockAddr GetEndpoint() const { return address_; }
    const SockAddr& GetLastAddress() const { return lastAddress_; }
    virtual int GetTransport() const { return int(transport_); }
    const ByteVector& GetUserId() const { return userId_; }
    std::string GetUserIdText() const;
    // Connected: the current endpoint has a port.
    bool IsOnline() const override;
    bool IsPriorityServer() const override { return isPriorityServer_; }
    void SetPriorityServer(bool value) { isPriorityServer_ = value; }
    bool IsSharedLocksServer() const { return isSharedLocksServer_; }
    void SetSharedLocksServer(bool value) { isSharedLocksServer_ = value; }
    BaseTransfer* GetTransfer() const { return transfer_; }

    // ---- Timestamps and traffic
    void UpdateLastSeen();
    int64_t GetLastSeen() const { return lastSeen_; }
    int64_t GetLastSyncCompleted() const { return lastSyncCompleted_; }
    void SetLastSyncCompleted(int64_t value) { lastSyncCompleted_ = value; }
    int64_t GetLastDataSent() const { return lastDataSent_; }
    int64_t GetLastDataReceived() const { return lastDataReceived_; }
    void OnDataSent(uint64_t bytes) override;
    void OnDataReceived(uint64_t bytes);
    // What a peer connection's chunk requests report.
    void AddDownloadedBytes(uint64_t bytes) override { OnDataReceived(bytes); }
    // Bytes per second received from the peer, over the counter's window.
    uint64_t GetDownloadSpeed() const override;
    virtual uint64_t GetUploadSpeed() const;
    TrafficCounter& GetTraffic() { return traffic_; }

    // ---- Choke
    bool IsChoked() const override { return choked_; }
    // False while the peer was unchoked 60 s ago or less.
    bool Choke();
    void Unchoke();
    // The download rate (bytes per second) the transfer's active-peer
    // limit measured last; it chokes the slowest peer first.
    uint64_t recordedDownloadRate = 0;

    // ---- Pacing of what this agent serves to the peer
    std::shared_ptr<RequestIssuer> GetRequestIssuer() override;
    void OnRequestLimitReached() override;

    // ---- Availability
    // By the availability record the peer holds every piece of the entry
    // (the owner guessed when unknown).
    bool HoldsWholeFile(const SyncFileEntry& entry) const override;
    void CreateAvailability(SyncFilesController& filesController);
    void DestroyAvailability();
    void ResetAvailability();
    FilesAvailability* GetAvailability() const { return availability_.get(); }
    PartialFilesAvailability* GetPartialAvailability() const { return partialAvailability_; }

    // ---- Download tasks
    void StartDownloadTasks();
    // Online: the tasks start now, or once the folder's controller can
    // process files (the transfer holds them for its start).
    void StartDownloadTasksIfReady();
    void StopDownloadTasks();
    void OnTransferStateChanged();
    void OnAvailabilityUpdated();
    bool HasDownloadTasks() const { return processDownloadQueueTask_ != nullptr; }
    // Entries waiting in the download queue.
    size_t GetDownloadQueueSize() const { return downloadQueue_.Size(); }
    // The files being downloaded from the peer now (the download set).
    size_t GetActiveDownloadCount() const { return activeDownloads_.size(); }

    // ---- Download queue
    bool AddToDownloadQueue(SyncFileEntry* entry, bool processNow);
    bool ProcessDownloadQueue();
    CoTask::LazyTask FindFilesToDownload(CoUtil::Scheduler& scheduler);
    bool ExpireFailedDownloads();
    void RecordFailedDownload(SyncFileEntry* entry, const std::string& reason);
    // The peer refused to load the file's torrent for now: the file is held
    // back from this peer and offered again within seconds.
    void RetryRefusedLoadSoon(SyncFileEntry* entry);
    bool RetryRefusedLoads();
    bool IsRefusedLoadWaiting(SyncFileEntry* entry) const;
    // Null when the entry never failed with this peer.
    const uint32_t* GetFailureCount(SyncFileEntry* entry) const;
    bool IsDownloadBlocked(SyncFileEntry* entry) const;
    void UpdateQueueLimit(uint64_t speed);
    // What arrived since the queue walk stopped at the byte limit brings the
    // bytes in flight under it: the walk runs again in the next cycle.
    void ResumeWalkBelowByteLimit();
    bool CanDownload() const;
    bool CanStartDownload() const;
    void AddActiveDownload(SyncFileEntry* entry, BaseTorrentFile* torrent);
    bool IsDownloading(SyncFileEntry* entry) const;
    BaseTorrentFile* GetActiveDownload(SyncFileEntry* entry) const;
    void RemoveActiveDownload(SyncFileEntry* entry);
    bool StopDownloading(SyncFileEntry* entry, std::shared_ptr<SyncPeer> peer, const std::string& reason);
    void OfferFolderChildren(SyncFileEntry* folder, bool processNow);
    void OfferEntry(SyncFileEntry* entry);
    // A torrent of the folder left: a queue walk waiting for its retry (the
    // folder's download limit, a path another torrent held) runs in the next
    // cycle instead of at the next second, once the limit leaves room.
    void OnFolderTorrentGone();
    // Made on first use from the folder's settings, this peer its listener.
    PriorityFilesFinder& GetPriorityFilesFinder();

    // ---- Availability merge scheduling
    bool SendAvailabilityMergeRequest();
    void NotifyAvailabilityChange(SyncFileEntry* entry);
    void ScheduleAvailabilityMerge(bool copyReason);
    void ForceResolveAvailability(SyncFileEntry* entry);
    bool ExpireAvailability();
    void ExpireExtendedAvailability();
    CoTask::LazyTask FindFilesToNotify(CoUtil::Scheduler& scheduler);
    CoTask::LazyTask FindFilesToResolve(CoUtil::Scheduler& scheduler);
    void ResumeFindTasks();
    // The partial availability forgets its outstanding request.
    void ForgetAvailabilityRequest();

    // ---- Connections
    // Asks the transfer for a tunnel stream of kind to the agent; false when
    // none opened.
    bool OpenStream(const StreamFactory& factory, int kind) override;
    void AddPeerConnection(PeerConnection* connection) override;
    void RemovePeerConnection(PeerConnection* connection) override;
    // An accepting connection being set up; kept alive until its handshake
    // completes or it ends.
    void AddPendingPeerConnection(std::shared_ptr<PeerConnection> connection) override;
    void RemovePendingPeerConnection(PeerConnection* connection) override;
    // Drops the encrypted piece connections for a better tunnel.
    void OnBetterTunnel();
    void AddMessageConnection(std::shared_ptr<PeerMessageConnection> connection);
    virtual void OnMessageConnectionClosed(PeerMessageConnection* connection);
    // The folder lets go of the peer: no transfer, connections closed.
    void Detach();
    // ---- Shared direct-transfer sockets
    // The socket for a version 3 download (the first one held, opened when
    // none is), the download queued under its wire path; null when none
    // can be opened.
    std::shared_ptr<DirectTorrent_v3Socket> GetDirectTorrentSocket(DirectTorrent_v3* transfer) override;
    // A socket the agent opened to this folder.
    void OnDirectTorrentSocketAccepted(std::shared_ptr<DirectTorrent_v3Socket> socket);
    // The socket's events: state changes reach every download waiting on
    // it (from state 3 on the socket is forgotten first); logins go to the
    // transfer, payloads to the download waiting for their "f".
    void OnStateChanged(DataPipe* pipe, DataPipe::State state, const DataPipeError& error) override;
    void OnData(DataPipe* pipe, DirectTorrent_v3Packet&& packet) override;
    void HandleDirectTorrentResponse(DataPipe* socket, Memory::ArenaSpan&& response);
    // The download's response on that socket will be skipped.
    void CancelDirectTorrentRequest(const DataPipe* socket, DirectTorrent_v3* transfer) override;
    const std::vector<DirectTorrentSocketRecord>& GetDirectTorrentSockets() const { return directTorrentSockets_; }

    const std::vector<PeerConnection*>& GetPeerConnections() const { return peerConnections_; }
    size_t GetPendingPeerConnectionCount() const { return pendingPeerConnections_.size(); }
    const std::list<std::shared_ptr<PeerMessageConnection>>& GetMessageConnections() const {
        return messageConnections_;
    }

    // ---- Torrent events
    void OnTorrentConnectionChanged(BaseTorrentFile* torrent, bool disconnected, uint64_t error,
                                    const std::string& reason);

    // ---- Kept by the transfer on the peer (its statistics and messages)
    // The code and text the peer's connection last reported.
    virtual SYNC_ERROR GetLastErrorCode() const { return syncErrorCode; }
    virtual std::string GetLastErrorText() const { return syncErrorText; }
    // What the folder's last statistics pass counted with the peer: what
    // this agent can send to it and receive from it, and what it holds.
    struct SyncStats {
        uint64_t upBytes = 0;
        // Of upBytes: files of this agent's own without a remote copy.
        uint64_t ownUpBytes = 0;
        uint64_t downBytes = 0;
        uint64_t upFiles = 0;
        uint64_t downFiles = 0;
        uint64_t syncedFiles = 0;
        uint64_t syncedBytes = 0;
    };
    const SyncStats& GetSyncStats() const { return syncStats_; }
    void SetSyncStats(const SyncStats& stats) { syncStats_ = stats; }
    // What is still to move each way with the peer.
    virtual uint64_t GetBytesToDownload() const { return syncStats_.downBytes; }
    virtual uint64_t GetBytesToUpload() const { return syncStats_.upBytes; }
    // A statistics pass found something to move with the peer; the next
    // pass that finds nothing reports the peer synced.
    bool outOfSync = false;
    // Reached directly rather than through a relay: online over a
    // transport of its own.
    virtual bool HasDirectConnection() const;
    ByteVector syncedRemoteState;
    ByteVector syncedLocalHash;
    std::shared_ptr<PeerMessageConnection> stateSyncConnection;
    std::shared_ptr<PeerMessageConnection> otherMessageConnection;
    // ---- The transfer's state sync with the peer
    // "SyncState" (this side pulls) or "StateNotify"; null when none.
    std::shared_ptr<ScheduledTask> stateTask;
    // The pending state-notify request (the pending merge request is
    // stateSyncConnection).
    std::shared_ptr<PeerMessageConnection> stateNotifyConnection;
    // The requests opened to the peer that have not finished.
    std::vector<std::shared_ptr<PeerMessageConnection>> activeRequests;
    // Core seconds of the last merge start.
    int64_t lastMergeStart = 0;
    // The last merge this side pulled ended before the sync completed (the
    // peer declined it while indexing, say): the peer's next notice is
    // answered at once, not after the state interval.
    bool lastPullUnfinished = false;
    // A notice came while a pull was on its way: should that pull end
    // unfinished (declined, its close late behind the notice), the notice is
    // answered then, not after the state interval.
    bool noticeDuringPull = false;
    // ---- The transfer's finished requests and refusals of the peer
    // A request to the peer ended: it leaves the active requests and the
    // pending merge or state-notify slot it held.
    void OnRequestFinished(const PeerMessageConnection* request);
    // ---- The transfer's messages and merges with the peer
    // Tree-merge marks: the folder dropped entries of this peer it still
    // held back (the next merge brings them again), and the last merge fell
    // back from fast to full.
    bool mergeTreeFlushed = false;
    bool fellBackToFullMerge = false;
    // The next merge with the peer is to be a full one (a fast merge met an
    // older remote entry), and the current merge is a full one.
    bool fullMergePending = false;
    bool fullMergeActive = false;
    // ---- The ends of the transfer's state syncs with the peer
    // Core seconds of the last availability the peer sent with a merge, and
    // of the end of the last state sync.
    int64_t lastAvailabilityRequest = 0;
    int64_t lastStateSyncFinish = 0;
    // The peer's error: of the last merge (SE_NO_ERROR after a clean one),
    // or of a refused tunnel.
    SYNC_ERROR syncErrorCode = SE_NO_ERROR;
    std::string syncErrorText;
    // The pieces hash of the peer's last parsed availability, and the local
    // tree hash it was parsed against.
    ByteVector lastPiecesHash;
    ByteVector lastPiecesTreeHash;

protected:
    // An ordinary peer without folder or settings, for test doubles.
    SyncPeer();
    // The log prefix "SP[%R] [%04X]%s: " followed by the text.
    void Log(const char* format, ...) const;
    // A setting of the folder, or the registered default without settings.
    template <class T>
    T Setting(uint64_t id) const;
    int64_t CoreNow() const;
    // A new peer of the same agent and folder with the given type (the class
    // Create picks for it), carrying this one's endpoint, version, user id,
    // priority and priority-server mark; its tasks start when it is ready.
    // Queues, downloads and connections stay behind.
    std::shared_ptr<SyncPeer> MakeConvertedCopy(SyncPeerType type) const;
    // Priority peers exist: the finder takes the entry (or a priority peer
    // downloads it already).
    bool PriorityPeersTake(SyncFileEntry* entry);
    // The record of that socket; null when it is not held.
    DirectTorrentSocketRecord* FindDirectTorrentSocket(const DataPipe* socket);
    // The peer listens to the socket and what waited for a listener follows.
    void StartDirectTorrentSocket(DirectTorrent_v3Socket& socket);

    std::shared_ptr<TransferSettings> settings_;
    uint64_t resolveRequestItems_ = 0;
    bool resolveRequestPending_ = false;
    PeerEntryQueue resolveQueue_;
    PeerEntryQueue downloadQueue_;
    std::shared_ptr<ScheduledTask> processDownloadQueueTask_;
    std::unique_ptr<ScheduledBaseCoTask<CoTask::LazyTask>> findFilesToDownloadTask_;
    std::unique_ptr<ScheduledBaseCoTask<CoTask::LazyTask>> findFilesToResolveTask_;
    uint64_t notifyRequestItems_ = 0;
    bool notifyRequestPending_ = false;
    PeerEntryQueue notifyQueue_;
    std::unique_ptr<ScheduledBaseCoTask<CoTask::LazyTask>> findFilesToNotifyTask_;
    std::unordered_map<SyncFileEntry*, FailedDownload> failedDownloads_;
    std::shared_ptr<ScheduledTask> expireFailedDownloadsTask_;
    std::unordered_map<SyncFileEntry*, RefusedLoad> refusedLoads_;
    // Core clock second of the last download from the peer that ended
    // without an error.
    int64_t lastServed_ = 0;
    std::shared_ptr<ScheduledTask> retryRefusedLoadsTask_;
    std::unique_ptr<FilesAvailability> availability_;
    PartialFilesAvailability* partialAvailability_ = nullptr;
    std::shared_ptr<CoarseThreadTimer> expireExtendedTimer_;
    std::shared_ptr<ScheduledTask> expireAvailabilityTask_;
    std::shared_ptr<ScheduledTask> mergeAvailabilityTask_;
    std::shared_ptr<PeerMessageConnection> pendingAvailabilityRequest_;
    // The last availability request closed before its answer came.
    bool availabilityRequestUnanswered_ = false;
    BaseTransfer* transfer_;
    std::map<PeerConnection*, std::shared_ptr<PeerConnection>> pendingPeerConnections_;
    std::shared_ptr<RequestIssuer> requestIssuer_;
    // Received bytes; its rate is the peer's speed.
    TrafficCounter traffic_;
    TrafficCounter sentTraffic_;
    Scaleout::RemoteClusterID clusterId_;
    SockAddr address_;
    TRANSPORT transport_;
    SockAddr lastAddress_;
    PeerID peerId_;
    std::string name_;
    std::list<std::shared_ptr<PeerMessageConnection>> messageConnections_;
    std::vector<PeerConnection*> peerConnections_;
    std::vector<DirectTorrentSocketRecord> directTorrentSockets_;
    SyncStats syncStats_;
    int64_t lastSyncCompleted_ = 0;
    int64_t lastSeen_ = 0;
    int64_t unchokeTime_ = 0;
    SyncPeerType type_;
    bool choked_ = false;
    bool isPriorityServer_ = false;
    bool isSharedLocksServer_ = false;
    bool queueNeedsSorting_ = true;
    // Orders the download queue under no sorting (SpreadDownloadQueue): its
    // own for every agent, never 0; 0 keeps the order files were offered in.
    uint64_t queueOrderSeed_ = 0;
    PeerVersion version_ = 0;
    int64_t lastDataSent_ = 0;
    int64_t lastDataReceived_ = 0;
    ByteVector userId_;
    std::unique_ptr<PriorityFilesFinder> priorityFilesFinder_;
    uint64_t maxQueuedBytes_ = 0;
    uint64_t queuedBytes_ = 0;
    // A queue walk stopped at the byte limit: the bytes in flight and the
    // received total then. The walk runs again once enough has arrived to
    // bring the bytes in flight under the limit.
    struct ByteLimitWait {
        uint64_t queued = 0;
        uint64_t received = 0;
        bool armed = false;
        // The data asked for a run that no walk has made yet.
        bool runAsked = false;
    } byteLimitWait_;
    std::unordered_map<SyncFileEntry*, BaseTorrentFile*> activeDownloads_;
};
