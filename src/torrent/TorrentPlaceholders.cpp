// Placeholders of functions whose owners are being built on other branches:
// each block goes when its owner lands. This file is removed once empty.
#include "fs/DiskIOCache.h"
#include "fs/SyncTypes.h"
#include "torrent/PeerConnection.h"
#include "torrent/TorrentFile.h"

// ==== pick: piece selection and the download side of requests

DownloadPiece* TorrentFile::GetDownload(uint64_t) { return nullptr; }

DownloadPiece* TorrentFile::StartPiece(uint64_t, uint64_t) { return nullptr; }

void TorrentFile::ReturnChunkRequest(const ChunkID::Key&, bool) {}

void TorrentFile::SetWanted(uint64_t) {}

void TorrentFile::ClearWanted(uint64_t) {}

void PeerConnection::RequestChunks() {}

void PeerConnection::OnChunkWritten(const PeerRequest&) {}

bool PeerConnection::OnPieceMessage(uint32_t, uint32_t, AlignedBuf&&) { return true; }

bool PeerConnection::OnRejectMessage(uint32_t, uint32_t, uint32_t) { return true; }

// ==== end pick

// ==== recv: chunk receipt, writes, hashing and verification

void TorrentFile::GotChunk(DownloadPiece*, const ChunkID::Key&, AlignedBuf&&, const std::shared_ptr<PeerConnection>&) {}

void TorrentFile::QueueHashJob(uint64_t, uint64_t, std::shared_ptr<DiskBuffer>, FileStorageFileType, HashDone) {}

std::shared_ptr<CachePiece> TorrentFile::GetCachedPiece(uint64_t) { return nullptr; }

void TorrentFile::OnBadPieceFromPeer(const std::shared_ptr<PeerConnection>&, uint64_t) {}

void PeerConnection::OnBadPieceMessage(uint32_t) {}

void PeerConnection::MarkPieceServed(uint32_t) {}

// ==== end recv

// ==== reads: serving reads and lazy indexing

void TorrentFile::ReadChunks(uint64_t, uint64_t, ReadCallback) {}

// ==== end reads

// ==== post: post-download work

void TorrentFile::SetupPostDownloadWork(bool) {}

// ==== end post
