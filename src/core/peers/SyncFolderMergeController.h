#pragma once
// One tree merge between the local copy of a folder and one remote agent,
// carried over one message connection. The side that opened the connection
// is the master and always speaks first; every message is answered by at
// most one. The controller turns each incoming message into a reply, decides
// the course of the merge (trees equal, fast merge by owner times, full merge
// by node walk, availability exchange) and collects the remote entries the
// transfer then hands to the folder.
//
// The handlers are coroutines: a long walk counts its steps in the request
// and suspends every 8192 of them; the owner resumes the task returned by
// ProcessMessage (ResumeInnermost) from a later turn of the core thread until
// it has finished, and only then looks at the request.
//
// Threads: core message thread only, under the core lock; one request at a
// time per controller.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/SyncErrors.h"
#include "events/PeerID.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"
#include "util/threads/CoTask.h"

class ActivityScope;
class FileEntryWeakPtr;
class MergeEntryGenerator;
class ShareContext;
class SyncFileEntry;
class SyncFileEntryTree;
class SyncFilesController;
class SyncPeer;
class TransferSettings;

// One incoming message and the reply built for it.
struct SyncMergeRequest {
    // True when the merge goes on after this message.
    bool result = false;
    uint64_t steps = 0;
    uint64_t yieldMask = 8191;
    BencodedDict message;
    // Sent only when it holds "m".
    BencodedDict reply;

    // co_await Step() after each counted step of a long loop: suspends
    // when (steps + 1) & yieldMask is 0.
    CoUtil::Scheduler::YieldAwaiter Step() noexcept {
        ++steps;
        return CoUtil::Scheduler::YieldAwaiter{((steps + 1) & yieldMask) != 0};
    }
};

class SyncFolderMergeController {
public:
    using Request = SyncMergeRequest;

    // A node of the full-merge walk, filled chunk by chunk.
    struct PendingNode {
        BencodedDict node;
        int32_t more = 0;
        int32_t received = 0;
        int64_t depth = 0;
        bool IsComplete() const { return more == 0; }
    };

    static constexpr uint32_t kLogMask = 0x40;
    // Core seconds a merge waits for the remote's next message before it is
    // ended: a message the remote never answers (its restart replaced the
    // connection, or it dropped the request) would hold the peer's merge for
    // good, and the next merge that repairs the trees would never start.
    static constexpr int64_t kReplyTimeoutSeconds = 15;
    // The job-activity kind of a merge.
    static constexpr int kActivityKind = 3;
    // "get_files" paths towards agents older than 2.7.0.
    static constexpr size_t kOldAgentMaxPaths = 100000;

    // settings: the folder's layers, null reads the registered defaults.
    // prevHavePiecesHash: the remote's have-pieces hash the peer record kept.
    SyncFolderMergeController(std::shared_ptr<TransferSettings> settings,
                              std::weak_ptr<SyncFilesController> filesController, SyncFileEntryTree* tree,
                              bool isMaster, std::shared_ptr<ShareContext> shareContext, std::string description,
                              bool requestAvailability, ByteVector prevHavePiecesHash, std::shared_ptr<SyncPeer> peer);
    ~SyncFolderMergeController();
    SyncFolderMergeController(const SyncFolderMergeController&) = delete;
    SyncFolderMergeController& operator=(const SyncFolderMergeController&) = delete;

    // ---- The merge controller: opening, dispatch, handshake, availability
    // Master: "get_root" into reply.
    void GenerateInitialRequest(BencodedDict& reply);
    // Handles one message; the task completes when the request is handled.
    CoTask::EagerTask ProcessMessage(std::shared_ptr<Request> request);
    CoTask::EagerTask OnGetRoot(Request& request);
    CoTask::EagerTask OnRoot(Request& request);
    CoTask::EagerTask OnConvTable(Request& request);
    CoTask::EagerTask OnGetHavePieces(Request& request);
    CoTask::EagerTask OnHavePieces(Request& request);
    // True when the clocks agree well enough (or the check is off).
    bool CheckTimeDiff();
    // True when the remote's settings fingerprint agrees with ours.
    bool CheckSettings(const BencodedDict& message);
    // Writes "sett".
    void AddSettings(BencodedDict& reply);
    void AddConvTableState(BencodedDict& reply);
    // True when the remote already knows both local tables whole.
    bool ProcessConvTableState(Request& request);
    void SendConvTables(BencodedDict& reply);
    // False (and request.result false) on a malformed or unverified table.
    bool ReceiveConvTables(Request& request);
    void BadMessage(Request& request);
    // Writes the local peer table from id a ("first_peer_id", ...); nothing
    // when the table has no entry from a on.
    void AddPeerTableEntries(BencodedDict& reply, uint32_t from);
    void AddAclTableEntries(BencodedDict& reply, uint32_t from);

    // ---- The file exchange
    // One "files" batch from the current generator into the reply; waits
    // for a later turn where the generator asks to give the thread back.
    CoTask::EagerTask SendFiles(Request& request);
    CoTask::EagerTask OnFiles(Request& request);
    CoTask::EagerTask OnGetFiles(Request& request);
    CoTask::EagerTask OnGetFilesNext(Request& request);
    // Master: the next step of the merge; nothing on the slave.
    CoTask::EagerTask ContinueMerge(Request& request);
    void SendGetFiles(Request& request);
    bool HasPendingWork() const;
    // Destroys the current generator and installs this one.
    void InstallGenerator(std::unique_ptr<MergeEntryGenerator> generator);

    // ---- The full-merge node walk
    void StartFullMerge(Request& request);
    void SendGetNodes(Request& request);
    CoTask::EagerTask OnGetNodes(Request& request);
    CoTask::EagerTask OnNodes(Request& request);
    static void MergeNodeChunk(PendingNode& pending, const BencodedDict& chunk);
    // "/" + name below the root, else parent + "/" + name.
    static std::string JoinPath(const std::string& parent, const std::string& name);
    // JoinPath with the recursive marker of the remote's version.
    std::string JoinRecursivePath(const std::string& parent, const std::string& name) const;

    // ---- The fast merge by owner times
    // The merge-kind choice (may consume the peer's full-merge-pending); a
    // forced full merge is never a fast one.
    bool IsFastMergeAllowed();
    // The message's "owner_times" mapped to local owner ids.
    std::vector<uint64_t> ParseOwnerTimes(const BencodedDict& message);
    static bool HasNewerOwnerTimes(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b);
    CoTask::EagerTask OnStartFullMerge(Request& request);
    void SendGetFiles2(Request& request);
    CoTask::EagerTask OnGetFiles2(Request& request);
    // Master: whether a fruitless fast merge turns into a full merge.
    bool FallbackToFullMerge(Request& request);

    // ---- What the transfer reads when a request is done or the merge ends
    bool IsFilesControllerAlive() const;
    SyncFileEntryTree* GetTree() const { return tree_; }
    bool IsMaster() const { return isMaster_; }
    const ByteVector& GetStartHash() const { return startHash_; }
    const ByteVector& GetRemoteHash() const { return remoteHash_; }
    bool AreTreesEqual() const { return treesEqual_; }
    int32_t GetReceivedCount() const { return receivedCount_; }
    const ByteVector& GetRemoteHavePieces() const { return remoteHavePieces_; }
    bool IsHavePiecesReceived() const { return havePiecesReceived_; }
    uint32_t GetRemoteVersion() const { return remoteVersion_; }
    SYNC_ERROR GetErrorCode() const { return errorCode_; }
    const std::string& GetErrorMessage() const { return errorMessage_; }
    const std::shared_ptr<SyncPeer>& GetPeer() const { return peer_; }
    // Entries received with the last message; the transfer takes them.
    std::vector<SyncFileEntry>& GetReceivedEntries() { return receivedEntries_; }
    // The transfer asks for a full merge before the opening request.
    void SetForceFullMerge(bool value) { forceFullMerge_ = forceFullMerge_ || value; }
    int64_t GetTimeDiff() const { return timeDiff_; }
    // The exchange ran to its natural end: a request that went on needed no
    // reply. The transfer marks it; an ended merge without it is retried.
    bool IsSyncCompleted() const { return syncCompleted_; }
    void MarkSyncCompleted() { syncCompleted_ = true; }
    // The merge has waited for the remote longer than kReplyTimeoutSeconds
    // at now (core seconds): since it was made or since it last finished
    // handling a message, and it is not handling one.
    bool IsRemoteOverdue(int64_t now) const { return now - waitingSince_ > kReplyTimeoutSeconds; }
    // A reply held back here went out at now: the remote's turn starts again.
    void RestartReplyWait(int64_t now) { waitingSince_ = now; }

private:
    friend class MergeControllerTestAccess;

    // "MC[%R] [%04X]: " and the text, under mask 0x40; LogAlways also
    // writes it under normal logging.
    void Log(const char* format, ...) const;
    void LogAlways(const char* format, ...) const;
    template <class T>
    T Setting(uint64_t id) const;
    // The local tree hash, zero-filled when empty.
    ByteVector CurrentTreeHash() const;
    // The hash under key, or 20/32 zero bytes for an empty one.
    void InsertHash(BencodedDict& dict, const char* key, const ByteVector& hash) const;
    // The local owner times as a bencoded list under "owner_times".
    void AddOwnerTimes(BencodedDict& reply) const;
    // Appends one entry to a "files" list in the remote's form.
    void AppendEntry(BencodedList& files, const SyncFileEntry& entry) const;
    // Ends the request with an error code and its user text.
    void Fail(Request& request, SYNC_ERROR code, std::string message);

    // ---- Handshake and availability
    // The remote speaks the peer and ACL table exchange (3.0.0 and later).
    bool UsesConvTables() const;
    // The message keys and log names of the peer or the ACL table.
    struct ConvTable;
    static const ConvTable kPeerConvTable;
    static const ConvTable kAclConvTable;
    // The peer and the ACL group of ReceiveConvTables; false ends the request.
    bool ReceivePeerTable(Request& request);
    bool ReceiveAclTable(Request& request);
    // What both groups share: true when the message has none of the table.
    // Else the whole group is checked (check(list)) before any element joins
    // the folder's table (intern(list, i) gives its local id); then the
    // remote's record is verified (mappingHash) and saved. False ends the
    // request.
    template <class Check, class Intern, class Hash>
    bool ReceiveTable(Request& request, const ConvTable& table, bool hasStorage, Check&& check, Intern&& intern,
                      Hash&& mappingHash);
    // Sends the entries the remote lacks by its max id and hash; false
    // when it does not know the table whole.
    bool OfferTable(BencodedDict& reply, const ConvTable& table, int64_t remoteMax, const ByteVector& remoteHash,
                    int64_t localMax, const ByteVector& localHash);
    // False, with the request failed, when the tree changed since the merge
    // began (the availability exchange relies on it).
    bool CheckTreeUnchanged(Request& request);
    // "hash" and, when it differs from what the remote has and there is
    // one, "bitlist" of the local have-pieces list.
    void AddHavePieces(BencodedDict& reply, std::string_view remoteHas);

    // ---- File exchange and node walk
    // Two hashes of an entry or subtree agree: the same bytes (an empty local
    // one matching zeros), and the remote one neither empty nor the null hash.
    bool MergeHashEquals(std::string_view remote, std::string_view local) const;
    // Before a message and after each suspension: false, with the request
    // failed and its reply dropped, when the folder's files controller went
    // away or is stopping.
    bool StillAttached(Request& request);
    // Ends the request with SE_MC_INVALID_MESSAGE and no reply: what it
    // would send does not fit in one message of the connection.
    void FailOversizedMessage(Request& request, const char* what, uint64_t bytes);
    // The most bytes one message may take, whatever version the remote
    // claims: the message connection's frame cap (0) or a smaller limit.
    uint64_t MessageByteLimit() const;
    // The bencoded size of a byte string of that length.
    static uint64_t EncodedStringBytes(uint64_t length);
    // A PathsGenerator over the tree in the remote's path forms that logs
    // the paths selecting nothing.
    std::unique_ptr<MergeEntryGenerator> MakeRequestedPathsGenerator(std::vector<std::string>&& paths);
    // A SendFilesGenerator over the tree that logs its restarts.
    std::unique_ptr<MergeEntryGenerator> MakeFastMergeGenerator(std::vector<uint64_t>&& remoteOwnerTimes);

    std::shared_ptr<TransferSettings> settings_;
    bool isMaster_;
    SyncFileEntryTree* tree_;
    std::weak_ptr<SyncFilesController> filesController_;
    std::shared_ptr<SyncPeer> peer_;
    ByteVector startHash_;
    ByteVector remoteHash_;
    std::vector<std::string> filesToRequest_;
    std::vector<std::string> filesToSend_;
    std::vector<SyncFileEntry> receivedEntries_;
    int32_t receivedCount_ = 0;
    // Weak: an entry that left the tree meanwhile is skipped.
    std::vector<FileEntryWeakPtr> entriesToSendBack_;
    std::unique_ptr<MergeEntryGenerator> generator_;
    bool sendBackPending_ = false;
    std::string description_;
    int64_t timeDiff_ = -1;
    ByteVector prevHavePiecesHash_;
    bool requestAvailability_;
    ByteVector remoteHavePieces_;
    std::string errorMessage_;
    SYNC_ERROR errorCode_ = 0;
    std::shared_ptr<ShareContext> shareContext_;
    bool treesEqual_ = false;
    bool forceFullMerge_ = false;
    bool syncCompleted_ = false;
    uint32_t remoteVersion_ = 0;
    PeerID remotePeerID_;
    uint32_t remotePeerIndex_ = 0;
    int32_t remotePeersKnownMaxId_ = -1;
    int32_t remoteAclsKnownMaxId_ = -1;
    // Of tree, entry and have-pieces hashes alike.
    uint32_t hashLength_ = 20;
    bool havePiecesReceived_ = false;
    std::map<std::string, PendingNode> pendingNodes_;
    std::vector<uint64_t> remoteOwnerTimes_;
    std::unique_ptr<ActivityScope> activity_;
    // Core seconds since which the merge waits for the remote; the largest
    // value while a message is being handled here.
    int64_t waitingSince_;

    // 0: the message connection's frame cap.
    uint64_t maxMessageBytes_ = 0;
};
