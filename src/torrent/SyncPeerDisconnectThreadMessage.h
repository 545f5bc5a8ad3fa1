#pragma once
// A torrent connection's report of a peer's state for one file, deferred to a
// fresh turn of the core message thread: the peer's connection for the file
// is gone (or the peer lost interest), with the peer error and the reason.
// The folder hears it through its files controller's listener. The message
// keeps the torrent alive with one reference until it is deleted.
//
// Threads: made on the core thread (from connection callbacks) and posted
// through the torrent host; processed and deleted on the core message thread.

#include <cstdint>
#include <memory>
#include <string>

class BaseTorrentFile;
class TorrentPeer;

class SyncPeerDisconnectThreadMessage final {
public:
    // A null torrent is fatal.
    SyncPeerDisconnectThreadMessage(BaseTorrentFile* torrent, const std::shared_ptr<TorrentPeer>& peer,
                                    bool disconnected, uint64_t peerError, std::string reason, int32_t counted);
    // Gives the torrent reference back (without the controller's release
    // check: a removed torrent left unreferenced goes at the next tick).
    ~SyncPeerDisconnectThreadMessage();
    SyncPeerDisconnectThreadMessage(const SyncPeerDisconnectThreadMessage&) = delete;
    SyncPeerDisconnectThreadMessage& operator=(const SyncPeerDisconnectThreadMessage&) = delete;

    // Makes the message and posts it; false when the stopping loop refused
    // it (the reference is given back then).
    static bool Post(BaseTorrentFile* torrent, const std::shared_ptr<TorrentPeer>& peer, bool disconnected,
                     uint64_t peerError, std::string reason, int32_t counted);

    void Process();

private:
    BaseTorrentFile* torrent_;
    std::weak_ptr<TorrentPeer> peer_;
    bool disconnected_;
    uint64_t peerError_;
    std::string reason_;
    int32_t counted_;
};
