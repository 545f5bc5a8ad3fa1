#pragma once
// The files being downloaded and uploaded right now, with their progress,
// read off the torrents of the core's torrent controller: what the
// console's "getFilesQueue" and the web interface's active-files list show.
//
// Threads: the core thread, or the core lock held (torrents, peers and
// transfers are read as they stand).

#include <cstdint>
#include <functional>
#include <limits>

class BaseTransfer;
class BencodedDict;
class ByteVector;
class TorrentController;

enum ActiveFilesDirection : int32_t {
    kActiveDownloads = 1,
    kActiveUploads = 2,
    kActiveBoth = 3,
};

constexpr uint64_t kActiveFilesNoLimit = std::numeric_limits<uint64_t>::max();

// The transfer whose torrents are listed, by the folder id the torrents
// carry; null: the torrent is left out entirely.
using ActiveFilesResolver = std::function<BaseTransfer*(const ByteVector& folderId)>;

// Writes "downActiveFilesCount" / "upActiveFilesCount" for the directions
// asked, and "downActiveFiles" then "upActiveFiles" within one budget of
// limit files; per file "path", "size", "status" (percent) and, with
// errors, "errors" (the texts of its error statuses) when it has some. The
// counts include the torrents beyond the limit.
void ListActiveFiles(const TorrentController& torrents, BencodedDict& out, int32_t direction, uint64_t limit,
                     bool errors, const ActiveFilesResolver& resolver);

// An upload's progress from the most pieces any of its peers still lacks
// (m) out of the torrent's pieces: 100 when no peer lacks any.
int64_t UploadProgress(uint64_t missingPieces, uint64_t pieceCount);
