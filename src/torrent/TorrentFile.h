#pragma once
// stand-in until the torrent file exists: what its peer connections ask of
// the piece-exchange torrent of a file. The torrent file implements it.
//
// Threads: core thread, as the base class.

#include <cstdint>
#include <memory>

#include "torrent/BaseTorrent.h"

class PeerConnection;

class TorrentFile : public BaseTorrentFile {
public:
    using BaseTorrentFile::BaseTorrentFile;
    int32_t GetType() const override { return kTorrentFile; }

    // ---- Connections
    // Takes a connection that logged in (or connected); calls its
    // OnTorrentLoaded at once or when the torrent leaves loading or checking.
    virtual void AddIncomingConnection(const std::shared_ptr<PeerConnection>& connection) = 0;
    // Keeps an attached connection in the torrent's list.
    virtual void AddPeerConnection(const std::weak_ptr<PeerConnection>& connection) = 0;
    // Drops it from the list; the reference the list held.
    virtual std::shared_ptr<PeerConnection> RemovePeerConnection(PeerConnection* connection) = 0;

    // ---- Pieces (bitmaps of GetPieceCount bits, unused high bits clear)
    virtual const uint8_t* GetHaveBitmap() const = 0;
    virtual uint64_t GetHaveCount() const = 0;
    virtual const uint8_t* GetWantedBitmap() const = 0;
    virtual bool WantsPiece(uint32_t index) const = 0;
    // A remote announced one piece.
    virtual void OnHave(uint32_t index) = 0;
    // A remote's whole set of pieces.
    virtual void OnPeerPieces(const uint8_t* bitmap, uint64_t count) = 0;
    // Adds delta (+1 or -1) to the holder count of each piece set in bitmap,
    // read by the current piece count; a count never wraps below 0.
    virtual void AddBitfieldAvailability(const uint8_t* bitmap, int32_t delta) = 0;

    // ---- Flags
    virtual bool IsMetadataLoaded() const = 0;
    virtual bool IsLazyIndexing() const = 0;
};
