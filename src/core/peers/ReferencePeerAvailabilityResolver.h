#pragma once
// What one reference peer holds of a folder, learned whole before a
// distribution job cleans up. The job keeps one resolver per reference
// cluster and, while a resolver is not resolved, lets it ask a connected
// peer of that cluster for its full availability over a message
// connection. The answer is applied only when both trees have the same
// hash: records carry no names and follow the tree's order.
//
// Every failed attempt closes its connection and leaves the resolver
// unresolved for the job's next try, possibly through another peer.
//
// The answering side is BuildFullAvailabilityAnswer, which the job of the
// receiving agent calls with its folder tree.
//
// Threads: core message thread only; no lock.

#include <cstdint>
#include <memory>

#include "core/peers/PeerMessageConnection.h"

class BencodedDict;
class FullFilesAvailability;
class ReferencePeerAvailabilityResolver;
class ShareContext;
class SyncFileEntryTree;
class SyncPeer;

// What a resolver needs of the job that owns it.
class ReferenceAvailabilityJob {
public:
    // The folder's context: its log name and hash function. Fixed for the
    // job's life.
    virtual std::shared_ptr<ShareContext> GetShareContext() const = 0;
    // The folder tree of the job's files controller; null while the job has
    // no files controller.
    virtual SyncFileEntryTree* GetTree() const = 0;
    // The resolver has just been resolved; the job starts its clean-up once
    // every resolver it keeps is. The resolver is not touched after this.
    virtual void OnReferencePeerResolved(ReferencePeerAvailabilityResolver& resolver) = 0;

protected:
    ~ReferenceAvailabilityJob() = default;
};

class ReferencePeerAvailabilityResolver final : public PeerMessageConnectionCallback {
public:
    enum State : int {
        // A new attempt may start.
        kNotResolved = 0,
        kRequesting = 1,
        // Final: later messages change nothing.
        kResolved = 2,
    };

    explicit ReferencePeerAvailabilityResolver(ReferenceAvailabilityJob& job);
    // Closes a request still under way.
    ~ReferencePeerAvailabilityResolver();
    ReferencePeerAvailabilityResolver(const ReferencePeerAvailabilityResolver&) = delete;
    ReferencePeerAvailabilityResolver& operator=(const ReferencePeerAvailabilityResolver&) = delete;

    // Opens a request connection to a connected peer of the reference
    // cluster; false (not resolved) when the local tree hash is not
    // calculated or no connection opened.
    bool Connect(const std::shared_ptr<SyncPeer>& peer);

    // Sends the request.
    void OnPeerConnected(PeerMessageConnection* connection) override;
    // The answer, or an empty message for a failed connection.
    bool OnPeerMessage(PeerMessageConnection* connection, const BencodedDict& message) override;

    State GetState() const { return state_; }
    const FullFilesAvailability& GetAvailability() const { return *availability_; }
    // Hands the table over (to the clean-up that reads it); an empty one
    // stays.
    std::unique_ptr<FullFilesAvailability> TakeAvailability();

private:
    void Log(const char* format, ...) const;
    // Ends the request; the connection forgets this resolver.
    void CloseConnection(PeerMessageConnection* connection);

    std::shared_ptr<ShareContext> ctx_;
    ReferenceAvailabilityJob& job_;
    std::unique_ptr<FullFilesAvailability> availability_;
    State state_ = kNotResolved;
    // The request under way; it calls back into this resolver.
    std::weak_ptr<PeerMessageConnection> connection_;
};

// The answer to "get_full_availability" from a peer: "m" "full_availability",
// the local "tree_hash", and either "full_availability", the tree's full
// availability stream in the format of the peer's version, or "error"
// "Different tree hash" when the request names another tree.
BencodedDict BuildFullAvailabilityAnswer(SyncFileEntryTree& tree, const BencodedDict& request, const PeerID& peer,
                                         uint32_t peerVersion);
