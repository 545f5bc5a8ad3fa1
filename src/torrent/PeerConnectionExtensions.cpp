// Side traffic of a connection: the metadata exchange, the peers list, the
// file entry and the remote's error report.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "events/PeerID.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "torrent/TorrentHost.h"
#include "util/bencode/BencTree.h"
#include "torrent/PeerConnData.h"
#include "torrent/PeerConnection.h"
#include "torrent/PeerConnectionSocket.h"
#include "torrent/PeerVersion.h"
#include "torrent/PeerWireMessages.h"
#include "torrent/TorrentFile.h"
#include "torrent/TorrentFolder.h"
#include "torrent/TorrentPeer.h"
#include "util/time/CoreClock.h"

namespace {

// Bounds the peers list both ways: SendPeersList trims what it names to this many, and OnPeersList
// cuts what it received before the ids are looked up.
constexpr size_t kPexMaxPeers = 10;
// Bounds metadataRequests_ and also sizes the array RequestMetadata has the torrent fill, so the
// number asked of the picker must never exceed it.
constexpr uint64_t kMetadataMaxOutstanding = 2;

// The peers a remote named, handed to the folder on the core thread.
class PeersListMessage final {
public:
    PeersListMessage(std::weak_ptr<TorrentPeer> peer, std::weak_ptr<TorrentFolder> fc, FileEntryWeakPtr entry,
                     std::vector<PeerID> ids)
        : peer_(std::move(peer)), fc_(std::move(fc)), entry_(std::move(entry)), ids_(std::move(ids)) {}
    // Runs after the packet handler has returned, so the peer and the folder are held weakly and
    // locked here; if either is gone, or the folder has no listener, the list is dropped silently.
    void Process() {
        const std::shared_ptr<TorrentPeer> peer = peer_.lock();
        const std::shared_ptr<TorrentFolder> fc = fc_.lock();
        if (!peer || !fc) return;
        TorrentFolderListener* listener = fc->GetListener();
        if (listener == nullptr) return;
        // Only peers the folder already knows: a remote must not make us
        // reach addresses of its choosing.
        TorrentFolderListener::PeerList known;
        for (const PeerID& id : ids_)
            if (const TorrentFolderListener::PeerRef& found = listener->FindPeer(id)) known.push_back(found);
        if (known.empty()) return;
        listener->OnPexRequest(entry_, peer.get(), known);
    }

private:
    std::weak_ptr<TorrentPeer> peer_;
    std::weak_ptr<TorrentFolder> fc_;
    FileEntryWeakPtr entry_;
    std::vector<PeerID> ids_;
};

// Shuffles in place from a seeded minimal-standard generator, as the piece
// picker does: only the first positions are kept.
void PexShuffle(std::vector<PeerID>& ids) {
    // The remainder falls in 0 to 2147483646. Zero is no usable state for a purely multiplicative
    // generator, so it is replaced by 1 below.
    const uint64_t seed = uint64_t(std::rand()) % 2147483647u;
    std::minstd_rand random(seed != 0 ? uint_fast32_t(seed) : 1u);
    // Each step swaps position i with a random one from i to the end: with 4 ids the offsets are
    // drawn from 0..3, 0..2 and 0..1, and the last id stays where it lands. Writing the bound as i
    // + 1 keeps an empty list from wrapping below zero.
    for (size_t i = 0; i + 1 < ids.size(); ++i) {
        std::uniform_int_distribution<size_t> pickOne(0, ids.size() - 1 - i);
        std::swap(ids[i], ids[i + pickOne(random)]);
    }
}

}  // namespace

// ---- metadata exchange

void PeerConnection::SendUtMetadata(uint8_t type, uint64_t piece, uint64_t totalSize, const uint8_t* data,
                                    uint64_t length) {
    // The message id is the one the remote chose, not ours. Requests and rejects carry no block,
    // so their callers pass null data with length 0.
    const ByteVector payload = PeerWireMessages::EncodeUtMetadata(remoteUtMetadata_, type, piece, totalSize, data, length);
    SendPacket(PeerConnData::QS_EXTENSION, payload.data(), payload.size());
}

// Gives the torrent back the blocks still asked of this remote. The time of the last request is
// left alone, so MetadataTimeout still expires with an empty list and can then take the source
// role from this connection.
void PeerConnection::ReturnMetadataRequests() {
    if (torrent_ != nullptr)
        for (uint64_t piece : metadataRequests_) torrent_->ReturnMetadataBlock(piece);
    metadataRequests_.clear();
}

void PeerConnection::OnUtMetadata(const PeerWireMessages::ExtensionMessage& message) {
    PeerWireMessages::UtMetadataMessage ut;
    // A malformed message does not end the handling here; the result matters only for a requested
    // data block, which is then passed on as a failed one.
    const bool wellFormed = PeerWireMessages::ReadUtMetadata(message, ut);
    if (remoteUtMetadata_ == 0) {
        Log("received metadata message from peer that didn't advertise support");
        return;
    }
    Log("Reading msg %d piece %d", int(ut.type), int(ut.piece));
    // Comes before the type is looked at, so a reject or a request counts as activity too.
    torrent_->SetLastActivity(CoreNow.load());
    const bool holds = torrent_->IsMetadataLoaded();
    const uint64_t size = holds ? torrent_->GetMetadataInfo().size() : torrent_->GetInfoEnd();
    // Signed, because the piece number from the wire is signed and is compared with it below.
    const int64_t count = int64_t(PeerWireMessages::MetadataPieceCount(size));
    const auto listed = std::find(metadataRequests_.begin(), metadataRequests_.end(), uint64_t(ut.piece));
    const bool requested = ut.piece >= 0 && listed != metadataRequests_.end();
    switch (ut.type) {
        case PeerWireMessages::kUtReject:
            if (requested) {
                metadataRequests_.erase(listed);
                Log("Got reject for metadata %d %d/%Ld", int((flags_ & kRemoteHasMetadata) != 0), int(ut.piece), count);
                // With the bit cleared RequestMetadata asks this remote for nothing more, until a
                // data block or a file entry sets it again.
                flags_ &= ~uint32_t(kRemoteHasMetadata);
                torrent_->ReturnMetadataBlock(uint64_t(ut.piece));
            } else {
                Log("Got reject for unrequested metadata %d %d %d/%Ld", int(!torrent_->WantsMetadata()),
                    int((flags_ & kRemoteHasMetadata) != 0), int(ut.piece), count);
            }
            break;
        case PeerWireMessages::kUtData: {
            if (ut.totalSize == 0) {
                Log("Got zero metadata size. %d/%Ld", int(ut.piece), count);
                ReturnMetadataRequests();
                return;
            }
            // A negative size skips the check and the block is still considered; a positive one
            // the torrent refuses costs this remote all its outstanding requests.
            if (ut.totalSize > 0 && !torrent_->SetMetadataSize(uint64_t(ut.totalSize))) {
                ReturnMetadataRequests();
                return;
            }
            if (!requested) {
                Log("Got unrequested or cancelled metadata! %d %d %d/%Ld", int(!torrent_->WantsMetadata()),
                    int((flags_ & kRemoteHasMetadata) != 0), int(ut.piece), count);
                ReturnMetadataRequests();
                return;
            }
            Log("Got metadata %d/%Ld", int(ut.piece), count);
            metadataRequests_.erase(listed);
            // An answer restarts the timeout for the request still open; with none left, 0
            // switches the timeout off.
            lastMetadataRequest_ = metadataRequests_.empty() ? 0 : CoreNow.load();
            flags_ |= kRemoteHasMetadata;
            // A block of the wrong length is a failed request: asked again.
            if (wellFormed) torrent_->OnMetadataBlock(uint64_t(ut.piece), message.rest, message.restLength);
            else torrent_->OnMetadataBlock(uint64_t(ut.piece), nullptr, 0);
            break;
        }
        case PeerWireMessages::kUtRequest: {
            // Peers exchange the "info" part only: the receiver frames it again.
            const std::span<const uint8_t> info = holds ? torrent_->GetMetadataInfo() : std::span<const uint8_t>();
            const uint64_t total = info.size();
            if (holds && ut.piece >= 0 && ut.piece < count) {
                Log("Got request for metadata which I have %d/%Ld", int(ut.piece), count);
                // Blocks before this one are full size, so piece 2 starts two block sizes into the
                // info. The length is worked out separately because the last block may be shorter.
                // The range check above keeps begin inside the info.
                const uint64_t begin = uint64_t(ut.piece) * PeerWireMessages::kMetadataPieceSize;
                SendUtMetadata(PeerWireMessages::kUtData, uint64_t(ut.piece), total, info.data() + begin,
                               PeerWireMessages::MetadataPieceLength(total, uint64_t(ut.piece)));
            } else {
                Log("Got request for metadata which I do not have %d %d/%Ld", int(holds), int(ut.piece), count);
                // The parameter is unsigned, so a negative piece number is answered as 0 instead
                // of turning into a huge one. The total is 0 when the metadata is not held here.
                SendUtMetadata(PeerWireMessages::kUtReject, uint64_t(std::max<int64_t>(ut.piece, 0)), total, nullptr, 0);
            }
            break;
        }
        default:
            break;
    }
}

void PeerConnection::RequestMetadata() {
    if (torrent_ == nullptr || (flags_ & kRemoteHasMetadata) == 0 || !torrent_->WantsMetadata() ||
        remoteUtMetadata_ == 0)
        return;
    // Once the torrent has chosen a source, only the connection carrying the source bit may ask;
    // before that, each connection that passed the checks above may.
    if ((flags_ & kMetadataSource) == 0 && torrent_->IsMetadataSourceChosen()) return;
    // Tops the list up to the limit: with one request open, at most one more is picked. The loop
    // ends when the list is full or the torrent has no block to give.
    while (metadataRequests_.size() < kMetadataMaxOutstanding) {
        uint64_t picked[kMetadataMaxOutstanding];
        const uint64_t n = torrent_->PickMetadataBlocks(picked, kMetadataMaxOutstanding - metadataRequests_.size());
        if (n == 0) break;
        const uint64_t count = PeerWireMessages::MetadataPieceCount(torrent_->GetInfoEnd());
        for (uint64_t i = 0; i < n; ++i) {
            metadataRequests_.push_back(picked[i]);
            lastMetadataRequest_ = CoreNow.load();
            Log("Requesting metadata %z/%Lu", picked[i], count);
            SendUtMetadata(PeerWireMessages::kUtRequest, picked[i], 0, nullptr, 0);
        }
    }
}

void PeerConnection::MetadataTimeout() {
    if (torrent_ == nullptr || lastMetadataRequest_ == 0) return;
    const int64_t now = CoreNow.load();
    const int64_t limit = settings_ ? int64_t(settings_->Get<int>(tsid::peer_data_timeout)) : 300;
    // The unsigned difference makes a clock that was set back look expired: now 100 and last 105
    // give 4294967291, which passes this test and reaches the one below, where the wait starts
    // again from now. A negative setting counts as 0.
    if (uint32_t(now - lastMetadataRequest_) <= uint64_t(std::max<int64_t>(limit, 0))) return;
    if (now < lastMetadataRequest_) {
        lastMetadataRequest_ = now;
        return;
    }
    // Requests are appended as they are sent, so the front is the oldest. One expiry gives back
    // one block, and the other gets a full new period: with a limit of 300 and two requests sent
    // at 0, the first goes back at 301 and the second at 602 at the earliest.
    if (!metadataRequests_.empty()) {
        const uint64_t oldest = metadataRequests_.front();
        metadataRequests_.erase(metadataRequests_.begin());
        torrent_->ReturnMetadataBlock(oldest);
    }
    if (!metadataRequests_.empty()) {
        lastMetadataRequest_ = now;
        return;
    }
    lastMetadataRequest_ = 0;
    if ((flags_ & kMetadataSource) != 0) {
        // The bit is cleared before the torrent picks again, so this connection no longer counts
        // as the source while the choice is made.
        flags_ &= ~uint32_t(kMetadataSource);
        torrent_->PickMetadataPeer(false);
    }
}

void PeerConnection::OnMetadataExchangeOver() {
    // Unlike ReturnMetadataRequests this gives nothing back to the torrent, which needs no more
    // blocks. An answer that still arrives is treated as unrequested.
    metadataRequests_.clear();
    lastMetadataRequest_ = 0;
}

void PeerConnection::OnMetadataAvailable() {
    if (torrent_ == nullptr) return;
    // A changed piece count takes the path that handles it; otherwise a fresh extension handshake
    // carries the news, and only after login.
    if (pieceCount_ != torrent_->GetPieceCount()) OnPieceCountChanged(torrent_->GetPieceCount());
    else if (socket_ && socket_->IsLoggedIn()) SendExtensionHandshake();
}

// ---- peers list

void PeerConnection::SendPeersList() {
    if (torrent_ == nullptr || g_coreSettings.pex == 0 || !peer_version::Above2_1_65535(RemoteVersion())) return;
    std::vector<PeerID> ids;
    for (const std::shared_ptr<PeerConnection>& other : torrent_->GetConnections())
        if (other.get() != this && other->GetSyncPeer()) ids.push_back(other->GetSyncPeer()->GetPeerID());
    if (ids.empty()) return;
    // Up to ten peers are all named, in connection order. With 25 the shuffle comes first, so the
    // ten kept are a random choice and not the first ten connections.
    if (ids.size() > kPexMaxPeers) {
        PexShuffle(ids);
        ids.resize(kPexMaxPeers);
    }
    const ByteVector payload = PeerWireMessages::EncodePeersList(ids);
    SendPacket(PeerConnData::QS_PEERS_LIST, payload.data(), payload.size());
}

bool PeerConnection::OnPeersList(const uint8_t* data, uint64_t length) {
    if (g_coreSettings.pex == 0) {
        Log("got PEX message while it's disabled locally");
        return false;
    }
    std::vector<PeerID> ids;
    if (!PeerWireMessages::DecodePeersList(data, length, ids)) return false;
    Log("Got PEX message with %z peers", uint64_t(ids.size()));
    // A remote names at most as many peers as it may send.
    if (ids.size() > kPexMaxPeers) ids.resize(kPexMaxPeers);
    auto message = std::make_shared<PeersListMessage>(syncPeer_, torrent_->GetFilesControllerShared(),
                                                      torrent_->GetEntryRef(), std::move(ids));
    Torrents::PostToCoreThread([message = std::move(message)] { message->Process(); });
    return true;
}

// ---- file entry

void PeerConnection::SendFileEntry() {
    if (torrent_ == nullptr) return;
    const SyncFileEntry& entry = torrent_->GetEntryCopy();
    const uint64_t metadataSize = torrent_->IsMetadataLoaded() ? torrent_->GetMetadataInfo().size() : 0;
    ByteVector payload;
    // OnFileEntry chooses its decoder by the same version test, so the two must change together.
    // The older form needs the share's context to write the entry; without one nothing is sent.
    if (peer_version::Above2_255_65535(RemoteVersion())) {
        ByteVector net;
        entry.WriteNet(net);
        payload = PeerWireMessages::EncodeFileEntryBinary(net, metadataSize);
    } else {
        const ShareContext* ctx = torrent_->GetShareRecord().get();
        if (ctx == nullptr) return;
        BencodedDict dict;
        entry.WriteBencoded(dict, *ctx);
        payload = PeerWireMessages::EncodeFileEntryBencoded(dict, metadataSize);
    }
    SendPacket(PeerConnData::QS_FILE_ENTRY, payload.data(), payload.size());
}

bool PeerConnection::OnFileEntry(const uint8_t* data, uint64_t length) {
    uint64_t metadataSize = 0;
    bool accepted = false;
    if (peer_version::Above2_255_65535(RemoteVersion())) {
        const uint8_t* entry = nullptr;
        uint64_t entryLength = 0;
        if (!PeerWireMessages::DecodeFileEntryBinary(data, length, entry, entryLength, metadataSize)) return false;
        accepted = torrent_->AcceptEntryFromNet(syncPeer_, entry, entryLength);
    } else {
        BencodedDict dict;
        if (!PeerWireMessages::DecodeFileEntryBencoded(data, length, dict, metadataSize)) return false;
        accepted = torrent_->AcceptEntryFromDict(syncPeer_, dict);
    }
    flags_ |= kRemoteHasMetadata;
    // The size is offered even when the entry was refused, and both must be accepted for the
    // message to count as valid. A torrent pointer that is null by now counts as a refusal.
    const bool sizeAccepted = torrent_ != nullptr && torrent_->SetMetadataSize(metadataSize);
    return accepted && sizeAccepted;
}

// ---- remote error

bool PeerConnection::OnRemoteError(const uint8_t* data, uint64_t length) {
    std::string name;
    SYNC_ERROR code = SE_NO_ERROR;
    if (!PeerWireMessages::DecodeError(data, length, name, code)) return false;
    const std::string reason = "got error from remote " + name;
    // The text lives only until this function returns. The result is true although the connection
    // ends here, since false is kept for a report that cannot be decoded.
    Disconnect(reason.c_str(), code);
    return true;
}
