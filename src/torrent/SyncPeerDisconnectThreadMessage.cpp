/*
 * Carries one peer-state report from a connection callback to a later turn of the core thread's
 * loop. Post builds the message and hands it to the loop inside a task; Process then takes the
 * peer, the folder and its listener as they are at that moment and passes the stored values on.
 * The raw torrent pointer stays usable in between because the constructor and destructor bracket
 * it with AddRef and Release.
 */
#include "torrent/SyncPeerDisconnectThreadMessage.h"

#include <utility>

#include "torrent/BaseTorrent.h"
#include "torrent/TorrentFolder.h"
#include "torrent/TorrentHost.h"
#include "util/print/LogPrint.h"

SyncPeerDisconnectThreadMessage::SyncPeerDisconnectThreadMessage(BaseTorrentFile* torrent,
                                                                 const std::shared_ptr<TorrentPeer>& peer,
                                                                 bool disconnected, uint64_t peerError,
                                                                 std::string reason, int32_t counted)
    : torrent_(torrent),
      peer_(peer),
      disconnected_(disconnected),
      peerError_(peerError),
      reason_(std::move(reason)),
      counted_(counted) {
    if (torrent_ == nullptr)
        AssertFailed(QS_ASSERT_SOURCE("torrent/SyncPeerDisconnectThreadMessage"), __LINE__, kAssertCode);
    // Taken before the message can reach the loop, so the torrent cannot lose its last reference
    // between Post and Process.
    torrent_->AddRef();
}

SyncPeerDisconnectThreadMessage::~SyncPeerDisconnectThreadMessage() { torrent_->Release(); }

bool SyncPeerDisconnectThreadMessage::Post(BaseTorrentFile* torrent, const std::shared_ptr<TorrentPeer>& peer,
                                           bool disconnected, uint64_t peerError, std::string reason,
                                           int32_t counted) {
    auto message = std::make_shared<SyncPeerDisconnectThreadMessage>(torrent, peer, disconnected, peerError,
                                                                     std::move(reason), counted);
    // The task holds the only reference: the message goes right after it
    // ran, or with the task here when the post is refused.
    return Torrents::PostToCoreThread([message = std::move(message)] { message->Process(); });
}

void SyncPeerDisconnectThreadMessage::Process() {
    // The peer is held weakly, so a queued report does not prolong its life; a peer gone by now
    // means the report is dropped.
    const std::shared_ptr<TorrentPeer> peer = peer_.lock();
    const std::shared_ptr<TorrentFolder>& fc = torrent_->GetFilesControllerShared();
    if (!peer || !fc) return;
    if (TorrentFolderListener* listener = fc->GetListener())
        listener->OnTorrentConnectionChanged(torrent_, peer.get(), disconnected_, peerError_, reason_, counted_);
}
