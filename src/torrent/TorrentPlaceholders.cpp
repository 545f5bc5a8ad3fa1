// Placeholders of functions whose owners are being built on other branches:
// each block goes when its owner lands. This file is removed once empty.
#include "fs/DiskIOCache.h"
#include "fs/SyncTypes.h"
#include "torrent/PeerConnection.h"
#include "torrent/TorrentFile.h"

// ==== recv: chunk receipt, writes, hashing and verification

void TorrentFile::GotChunk(DownloadPiece*, const ChunkID::Key&, AlignedBuf&&, const std::shared_ptr<PeerConnection>&) {}

void TorrentFile::QueueHashJob(uint64_t, uint64_t, std::shared_ptr<DiskBuffer>, FileStorageFileType, HashDone) {}

std::shared_ptr<CachePiece> TorrentFile::GetCachedPiece(uint64_t) { return nullptr; }

void TorrentFile::OnBadPieceFromPeer(const std::shared_ptr<PeerConnection>&, uint64_t) {}

void PeerConnection::OnBadPieceMessage(uint32_t) {}

void PeerConnection::MarkPieceServed(uint32_t) {}

// ==== end recv

// ==== serve: the upload side of requests

bool PeerConnection::DoRequestCmd(uint64_t, uint64_t, uint64_t) { return true; }

void PeerConnection::OnCancelMessage(uint32_t, uint32_t, uint32_t) {}

// ==== end serve

// ==== post: post-download work

void TorrentFile::SetupPostDownloadWork(bool) {}

// ==== end post
