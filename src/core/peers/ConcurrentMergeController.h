#pragma once
// A folder's admission of tree merges: at most "merge_max_concurrent" run at
// once (both directions), incoming requests that find no place wait and are
// replayed in arrival order as places free up, and one merge at a time holds
// the folder's exclusive merge, the one whose received entries are being
// inserted. While the folder is busy applying entries, that merge's next
// reply may be withheld here and sent later.
//
// The transfer owns one and is its only caller; merges are known only by
// their message connections, compared by identity. A waiting request whose
// connection has closed is dropped, never replayed. An active merge that
// waits longer than its merge controller's reply timeout for the remote (or
// an outgoing one that long for its connection) is ended the way a failed
// connection ends, so that the next merge can start.
//
// Threads: core message thread only; no lock. Replaying a request re-enters
// the transfer, which may change the lists.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "util/bencode/bencoding.h"

class PeerMessageConnection;
class TransferSettings;

class ConcurrentMergeController {
public:
    explicit ConcurrentMergeController(std::shared_ptr<TransferSettings> settings);
    // Clear first.
    ~ConcurrentMergeController();
    ConcurrentMergeController(const ConcurrentMergeController&) = delete;
    ConcurrentMergeController& operator=(const ConcurrentMergeController&) = delete;

    // No exclusive merge and fewer active merges than the setting allows.
    bool CanStartMerge() const;
    void AddActiveRequest(std::shared_ptr<PeerMessageConnection> connection);
    // Parks an incoming request that cannot start yet, with a copy of its
    // first message.
    void EnqueueRequest(const BencodedDict& message, std::shared_ptr<PeerMessageConnection> connection);
    // A merge ended: the connection leaves the exclusive place and both
    // lists, and one waiting request is replayed when a place is free.
    void RemoveRequest(const PeerMessageConnection* connection);
    // Replays the oldest waiting request whose connection is still open to
    // that connection's callback; closed ones before it are dropped.
    void ProcessNextQueuedRequest();
    // Takes the exclusive merge when it is free or already this connection's.
    bool TryStartExclusiveMerge(std::shared_ptr<PeerMessageConnection> connection);
    // Withholds the exclusive merge's reply. Fatal without an exclusive
    // merge or with a reply already withheld.
    void SuspendExclusiveMessage(BencodedDict&& message);
    // Sends the withheld reply on the exclusive connection; false when
    // there is none.
    bool SendSuspendedMessage();
    bool IsIdle() const;
    // Removes every merge whose connection has closed, and ends every
    // active merge overdue now: its connection's callback hears an empty
    // message, as from a failed connection, and it closes.
    void CheckExpiredRequests();
    // Closes every held connection and forgets everything.
    void Clear();
    // "active_size", "queue_size" and "exclusive_merge_connection".
    void WriteStatistics(BencodedDict& out) const;

    size_t GetActiveCount() const { return active_.size(); }
    size_t GetWaitingCount() const { return waiting_.size(); }
    PeerMessageConnection* GetExclusiveConnection() const { return exclusiveConnection_.get(); }
    bool HasSuspendedMessage() const { return suspendedMessage_.has_value(); }

private:
    struct Entry {
        std::shared_ptr<PeerMessageConnection> connection;
        // The request's first message while it waits; empty once active.
        BencodedDict message;
        // Core seconds when it became active.
        int64_t since = 0;
    };
    using EntryList = std::deque<Entry>;

    int MaxConcurrent() const;
    // An active merge that waited for the remote past the reply timeout; a
    // withheld exclusive reply waits for this side, not for the remote.
    bool IsOverdue(const Entry& entry, int64_t now) const;
    static void EraseFirst(EntryList& list, const PeerMessageConnection* connection);

    std::shared_ptr<TransferSettings> settings_;
    EntryList active_;
    EntryList waiting_;
    std::shared_ptr<PeerMessageConnection> exclusiveConnection_;
    std::optional<BencodedDict> suspendedMessage_;
};
