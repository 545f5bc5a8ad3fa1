// Placeholders of functions whose owners are being built on other branches:
// each block goes when its owner lands. This file is removed once empty.
#include "fs/DiskIOCache.h"
#include "fs/SyncTypes.h"
#include "torrent/PeerConnection.h"
#include "torrent/TorrentFile.h"


// ==== serve: the upload side of requests

bool PeerConnection::DoRequestCmd(uint64_t, uint64_t, uint64_t) { return true; }

void PeerConnection::OnCancelMessage(uint32_t, uint32_t, uint32_t) {}

// ==== end serve

