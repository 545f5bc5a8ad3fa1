#include "torrent/SyncPeerDisconnectThreadMessage.h"

#include <utility>

#include "torrent/BaseTorrent.h"
#include "torrent/TorrentFolder.h"
#include "util/print/LogPrint.h"

SyncPeerDisconnectThreadMessage::SyncPeerDisconnectThreadMessage(BaseTorrentFile* torrent,
                                                                 const std::shared_ptr<SyncPeer>& peer,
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
    torrent_->AddRef();
}

SyncPeerDisconnectThreadMessage::~SyncPeerDisconnectThreadMessage() { torrent_->Release(); }

void SyncPeerDisconnectThreadMessage::Process() {
    const std::shared_ptr<SyncPeer> peer = peer_.lock();
    const std::shared_ptr<TorrentFolder>& fc = torrent_->GetFilesControllerShared();
    if (!peer || !fc) return;
    if (TorrentFolderListener* listener = fc->GetListener())
        listener->OnTorrentConnectionChanged(torrent_, peer.get(), disconnected_, peerError_, reason_, counted_);
}
