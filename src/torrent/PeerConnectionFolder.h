#pragma once
// What an accepted peer connection asks of the folder it came in for before
// it binds to a torrent: whether the folder loads torrents now, its files
// controller, its online priority servers (they decide uploads) and the
// peer-priority policy a new torrent gets. The folder's transfer
// implements it.
//
// Threads: core thread.

#include <cstdint>
#include <memory>
#include <vector>

class BaseTorrentFile;
class TorrentFolder;
class TorrentPeer;

class PeerConnectionFolder {
public:
    virtual ~PeerConnectionFolder() = default;
    // False while the folder may not load new torrents of kind.
    virtual bool CanLoadTorrents(int32_t kind) = 0;
    // Null while the folder has no files controller.
    virtual std::shared_ptr<TorrentFolder> GetTorrentFolder() const = 0;
    // The online peers marked priority servers, which a connection asks
    // before it serves a file with a known owner.
    virtual std::vector<std::shared_ptr<TorrentPeer>> GetOnlinePriorityServers() const = 0;
    // Gives a new piece-exchange torrent the folder's peer-priority policy.
    virtual void SetTorrentPriorityPolicy(BaseTorrentFile* torrent) = 0;
};
