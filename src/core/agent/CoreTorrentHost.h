#pragma once
// The core's side of what torrents ask of it: the core object's worker pool,
// disk cache and global file index, its shutdown flag, the core lock, and its
// message thread for work on core objects.
//
// Threads: the core object installs the host once its pools and cache exist
// (core thread, before any torrent is made) and removes it after its pools
// have stopped; the cache it hands out lives until the core object is gone,
// after its torrents.

namespace CoreTorrentHost {

void Install();
void Remove();

}  // namespace CoreTorrentHost
