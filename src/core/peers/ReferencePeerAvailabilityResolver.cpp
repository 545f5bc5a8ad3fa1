/*
 * Asks one peer for its full piece availability of a folder and turns the answer into a table, and
 * builds that answer on the other side. Connect opens the connection, OnPeerConnected sends the
 * local tree hash, and OnPeerMessage checks the reply and walks it in step with the local tree.
 * The state goes from kNotResolved to kRequesting and, after a complete parse, to kResolved; a
 * rejected reply sets it back and closes the connection. The table counts as complete only in the
 * last state, when the job is told.
 */
#include "core/peers/ReferencePeerAvailabilityResolver.h"

#include <cstdarg>
#include <string>
#include <utility>

#include "core/files/folder/FilesAvailability.h"
#include "core/peers/SyncPeer.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/tree/AvailabilityInfo.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

namespace {

constexpr uint32_t kAvrLogMask = LOG_NET;
constexpr const char* kAvrRequest = "get_full_availability";
constexpr const char* kAvrAnswer = "full_availability";
constexpr const char* kAvrDifferentTree = "Different tree hash";

unsigned AvrShortIdOf(const PeerMessageConnection* connection) {
    // The conditional makes a temporary shared_ptr whose life the reference extends, so the peer
    // is held until the function returns. Without a connection or a peer the id is 0.
    const std::shared_ptr<SyncPeer>& peer = connection != nullptr ? connection->GetPeer() : nullptr;
    return peer ? peer->GetPeerID().ShortId() : 0;
}

const char* AvrFormatName(int format) {
    switch (format) {
        case 1: return "AvailabilityInfo_v1";
        case 2: return "AvailabilityInfo_v2";
        case 3: return "AvailabilityInfo_v3";
        default: return "AvailabilityInfo_v4";
    }
}

}  // namespace

ReferencePeerAvailabilityResolver::ReferencePeerAvailabilityResolver(ReferenceAvailabilityJob& job)
    : ctx_(job.GetShareContext()), job_(job), availability_(std::make_unique<FullFilesAvailability>(ctx_)) {}

ReferencePeerAvailabilityResolver::~ReferencePeerAvailabilityResolver() {
    if (std::shared_ptr<PeerMessageConnection> open = connection_.lock()) CloseConnection(open.get());
}

std::unique_ptr<FullFilesAvailability> ReferencePeerAvailabilityResolver::TakeAvailability() {
    // A new empty table takes the place of the old one, so availability_ is never null and
    // GetAvailability can always dereference it.
    return std::exchange(availability_, std::make_unique<FullFilesAvailability>(ctx_));
}

void ReferencePeerAvailabilityResolver::Log(const char* format, ...) const {
    va_list ap;
    va_start(ap, format);
    const std::string text = StrFormatV(format, ap);
    va_end(ap);
    const ByteVector name(ctx_ ? ctx_->GetLogName() : std::string());
    LogPrintMasked(kAvrLogMask, "AVR[%R]: %s", &name, text.c_str());
}

void ReferencePeerAvailabilityResolver::CloseConnection(PeerMessageConnection* connection) {
    if (connection == nullptr) return;
    // Only the current request is forgotten; closing an older connection leaves a newer one
    // recorded. The reference goes before Close runs, so anything Close calls back no longer finds
    // this request under way.
    if (connection_.lock().get() == connection) connection_.reset();
    // A connection that has moved on to another callback is not ours to end.
    if (connection->GetCallback() == this) connection->Close();
}

bool ReferencePeerAvailabilityResolver::Connect(const std::shared_ptr<SyncPeer>& peer) {
    state_ = kNotResolved;
    // One request at a time: a new one replaces any still under way.
    if (std::shared_ptr<PeerMessageConnection> previous = connection_.lock()) CloseConnection(previous.get());
    SyncFileEntryTree* tree = job_.GetTree();
    // The answer is matched by tree hash, so without a calculated one the request could not
    // succeed. The old request is already closed at this point, even though none replaces it.
    if (tree != nullptr && tree->IsStaleMarker(tree->GetTreeHash(false))) {
        Log("ReferencePeerAvailabilityResolver::Connect - tree hash is not calculated");
        return false;
    }
    auto connection = std::make_shared<PeerMessageConnection>(peer, this, kAvrRequest);
    if (!connection->Connect(nullptr)) {
        Log("ReferencePeerAvailabilityResolver::Connect - can't create outgoing req to [%04X]",
            peer->GetPeerID().ShortId());
        return false;
    }
    peer->AddMessageConnection(connection);
    // Only a weak reference is kept, so this member does not prolong the connection's life; the
    // destructor and the next Connect lock it to see whether it still exists.
    connection_ = connection;
    state_ = kRequesting;
    return true;
}

void ReferencePeerAvailabilityResolver::OnPeerConnected(PeerMessageConnection* connection) {
    Log("sending full availability request to peer [%04X]", AvrShortIdOf(connection));
    SyncFileEntryTree* tree = job_.GetTree();
    BencodedDict request;
    request.InsertCString("m", kAvrRequest);
    request.InsertByteVector("tree_hash", tree != nullptr ? tree->GetTreeHash(false) : ByteVector());
    connection->SendMessage(request);
}

bool ReferencePeerAvailabilityResolver::OnPeerMessage(PeerMessageConnection* connection, const BencodedDict& message) {
    if (state_ != kResolved) state_ = kNotResolved;
    const unsigned shortId = AvrShortIdOf(connection);
    SyncFileEntryTree* tree = job_.GetTree();
    if (tree == nullptr) {
        CloseConnection(connection);
        return true;
    }
    // Every way out below that leaves the resolver unresolved closes the
    // connection first, so that no attempt outlives its retry.
    if (message.Get(kAvrAnswer) == nullptr) {
        // Both the empty message of a failed connection and a refusal with "error" end up here,
        // since neither carries the data key.
        if (state_ != kResolved)
            Log("will retry to resolve availability with [%04X] - no full_availability in response: %s", shortId,
                BencToJson(message).c_str());
        CloseConnection(connection);
        return true;
    }
    const ByteVector remoteHash = message.GetBytes("tree_hash");
    const ByteVector localHash = tree->GetTreeHash(false);
    const ByteVector data = message.GetBytes(kAvrAnswer);
    // This comes before the comparison because two uncalculated hashes could be equal.
    if (tree->IsStaleMarker(remoteHash)) {
        Log("will retry to resolve availability with [%04X] - remote tree hash is not calculated", shortId);
        CloseConnection(connection);
        return true;
    }
    // The local hash is read afresh above, so a tree that changed between request and answer is
    // caught here too.
    if (remoteHash != localHash) {
        Log("will retry to resolve availability with [%04X] - remote tree hash %O is different from local %O",
            shortId, &remoteHash, &localHash);
        CloseConnection(connection);
        return true;
    }
    if (data.empty()) {
        Log("will retry to resolve availability with [%04X] - empty full_availability in response", shortId);
        CloseConnection(connection);
        return true;
    }

    const std::shared_ptr<SyncPeer>& peer = connection != nullptr ? connection->GetPeer() : nullptr;
    const int format = GetAvailabilityInfoVersion(peer ? peer->GetVersion() : 0);
    std::unique_ptr<AvailabilityInfo> reader =
        CreateAvailabilityInfoReader(format, localHash, data, FolderHashes(*ctx_));
    Log("parsing availability info %S from peer [%04X]", AvrFormatName(format), shortId);
    for (SyncFileEntry::d_iterator it(&tree->Root()); it != SyncFileEntry::d_end(); ++it) {
        SyncFileEntry* entry = *it;
        // One record is read for each entry, before any entry is skipped. For a folder followed by
        // files a and b the records are 1, 2 and 3; skipping the folder without reading would give
        // a record 1 and shift all that follow.
        const AvailabilityRecord record = reader->Next();
        if (!record.valid) {
            const std::unique_ptr<StringSerializable> path = entry->GetPathFmt();
            Log("invalid have_pieces info for entry %O fro peer [%04X]", path.get(), shortId);
            CloseConnection(connection);
            return true;
        }
        if (!entry->IsFileWithContent() || !entry->IsCreated(true)) continue;
        if (record.notSelected) {
            availability_->SetNotHeld(*entry, true);
        } else {
            // For a file of 8 pieces a complete record gives 8; otherwise the record's own count
            // is taken, such as 3.
            const uint32_t count = record.complete ? entry->GetTotalPieces() : record.havePieces;
            availability_->SetAvailability(*entry, count, {}, record.piecesHash);
        }
    }
    // The state is set before the job is told, so that its check of all resolvers counts this one.
    state_ = kResolved;
    CloseConnection(connection);
    job_.OnReferencePeerResolved(*this);
    return true;
}

BencodedDict BuildFullAvailabilityAnswer(SyncFileEntryTree& tree, const BencodedDict& request, const PeerID& peer,
                                         uint32_t peerVersion) {
    const ByteVector localHash = tree.GetTreeHash(false);
    BencodedDict answer;
    answer.InsertCString("m", kAvrAnswer);
    answer.InsertByteVector("tree_hash", localHash);
    const ByteVector remoteHash = request.GetBytes("tree_hash");
    if (remoteHash != localHash) {
        const ByteVector name(tree.GetShareContext().GetLogName());
        LogPrintMasked(kAvrLogMask,
                       "TRANSFER[%R]: ignore get_full_availability request from [%04X], remote hash %O is different "
                       "from local %O",
                       &name, peer.ShortId(), &remoteHash, &localHash);
        // The refusal carries the local hash and an error but no data key, which the asking side
        // takes as a failed try.
        answer.InsertCString("error", kAvrDifferentTree);
        return answer;
    }
    answer.InsertByteVector(kAvrAnswer, tree.GetAvailabilityData(peerVersion));
    return answer;
}
