/*
 * Walks the loaded torrents once, keeps those in an asked-for state whose folder the resolver
 * knows, and sorts them into downloads and uploads with a percentage each. Two maps collect the
 * files while two counters run on past the limit, so the counts stay complete when the lists are
 * cut. Counts and lists are written after the walk, downloads first, because both lists draw on
 * one budget.
 */
#include "jqv/ActiveFiles.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/files/folder/FilesAvailability.h"
#include "core/status/FileErrorStatusText.h"
#include "core/peers/SyncPeer.h"
#include "fs/SyncFileEntry.h"
#include "torrent/BaseTorrent.h"
#include "torrent/TorrentController.h"
#include "torrent/TorrentFile.h"
#include "core/transfer/BaseTransfer.h"
#include "util/bencode/bencoding.h"

namespace {

struct ActiveFile {
    BaseTransfer* transfer = nullptr;
    int64_t progress = 0;
};
// Ordered by the entry, each file once: the first torrent that names it wins.
using ActiveFileMap = std::map<SyncFileEntry*, ActiveFile>;

// Percent received, rounded down: 750 of 1000 bytes give 75. The minimum holds the result at 100
// when more bytes were received than the file is long, and an empty file returns 0 before the
// division.
int64_t DownloadProgress(BaseTorrentFile& torrent, const SyncFileEntry& entry) {
    // Only the piece exchange counts what it received.
    const auto* file = dynamic_cast<const TorrentFile*>(&torrent);
    const uint64_t size = entry.GetSize();
    if (file == nullptr || size == 0) return 0;
    return static_cast<int64_t>(std::min<uint64_t>(file->GetDownloadedBytes(), size) * 100 / size);
}

// The most pieces of entry that one of the transfer's peers, online (and a
// priority peer when the folder has them) and connected to this torrent,
// still lacks from us.
uint64_t MostMissingPieces(const BaseTransfer& transfer, const std::vector<std::shared_ptr<SyncPeer>>& peers,
                           const BaseTorrentFile& torrent, const SyncFileEntry& entry) {
    const std::vector<std::shared_ptr<TorrentPeer>> connected = torrent.GetPeers();
    const bool priorityOnly = transfer.HasPriorityPeers();
    uint64_t most = 0;
    for (const std::shared_ptr<SyncPeer>& peer : peers) {
        if (!peer || !peer->IsOnline()) continue;
        if (priorityOnly && !peer->IsPriorityServer()) continue;
        const PeerID id = peer->GetPeerID();
        const bool onTorrent = std::any_of(connected.begin(), connected.end(), [&](const std::shared_ptr<TorrentPeer>& p) {
            return p && p->GetPeerID() == id;
        });
        if (!onTorrent) continue;
        // A peer without availability data leaves the maximum as it is.
        if (const FilesAvailability* availability = peer->GetAvailability())
            most = std::max<uint64_t>(most, availability->GetPiecesToUpload(entry));
    }
    return most;
}

// One budget over both lists: each listed file uses one unit.
void WriteList(BencodedDict& out, const char* key, const ActiveFileMap& files, bool errors, uint64_t& budget) {
    // An empty list or a spent budget leaves the key out of the answer altogether.
    if (files.empty() || budget == 0) return;
    BencodedList& list = out.InsertList(key);
    for (const auto& [entry, file] : files) {
        if (budget == 0) break;
        --budget;
        BencodedDict& item = list.AppendDict();
        item.InsertStringChecked("path", entry->GetPath());
        item.InsertInt64("size", static_cast<int64_t>(entry->GetSize()));
        item.InsertInt64("status", file.progress);
        if (!errors) continue;
        const std::vector<SyncFileEntry::ErrorStatus> statuses = entry->GetErrorStatusList();
        BencodedList texts;
        for (const SyncFileEntry::ErrorStatus& status : statuses) {
            // Negative codes are dropped before the cast, which would turn them into large
            // unsigned values.
            if (status.code < 0) continue;
            const std::string text = FileErrorStatusText(*entry, static_cast<uint32_t>(status.code));
            if (!text.empty()) texts.AppendString(text.data(), text.size());
        }
        if (texts.GetCount() != 0) item.Emplace("errors", std::move(texts));
    }
}

}  // namespace

// Subtracts the missing share, itself rounded down: 3 missing of 8 pieces is 300 / 8 = 37, so 63.
// The clamp keeps the unsigned subtraction from wrapping when more pieces are reported missing
// than the torrent has: 10 of 8 gives 0.
int64_t UploadProgress(uint64_t missingPieces, uint64_t pieceCount) {
    if (missingPieces == 0 || pieceCount == 0) return 100;
    const uint64_t missing = std::min(missingPieces, pieceCount);
    return static_cast<int64_t>(100 - missing * 100 / pieceCount);
}

void ListActiveFiles(const TorrentController& torrents, BencodedDict& out, int32_t direction, uint64_t limit,
                     bool errors, const ActiveFilesResolver& resolver) {
    const bool downloads = (direction & kActiveDownloads) != 0;
    const bool uploads = (direction & kActiveUploads) != 0;
    uint64_t down = 0;
    uint64_t up = 0;
    ActiveFileMap downFiles;
    ActiveFileMap upFiles;
    for (Torrent* loaded : torrents.GetLoadedTorrents()) {
        // The controller registers nothing but torrent files.
        auto* torrent = static_cast<BaseTorrentFile*>(loaded);
        const int32_t state = torrent->GetState();
        if (!(downloads && state == BaseTorrentFile::DOWNLOAD) && !(uploads && state == BaseTorrentFile::SEED))
            continue;
        // With an empty resolver every torrent is passed over and both counts stay 0.
        BaseTransfer* transfer = resolver ? resolver(torrent->GetShareId()) : nullptr;
        if (transfer == nullptr) continue;
        SyncFileEntry* entry = torrent->GetEntry();
        // ExistedOnDisk picks the list from here on, not the state tested above.
        if (!torrent->ExistedOnDisk()) {
            ++down;
            // Counted first, listed second: with a limit of 2, the third download raises the count
            // to 3 and stops here.
            if (down > limit || entry == nullptr) continue;
            downFiles.emplace(entry, ActiveFile{transfer, DownloadProgress(*torrent, *entry)});
            continue;
        }
        // An upload counts only while its torrent is still bound to its folder.
        if (entry == nullptr || !torrent->GetFilesControllerShared()) continue;
        const std::vector<std::shared_ptr<SyncPeer>> peers = transfer->GetPeers();
        ++up;
        if (down + up > limit) continue;
        // Without peers the progress is 0; handing on zero missing pieces would give 100.
        const int64_t progress =
            peers.empty() ? 0 : UploadProgress(MostMissingPieces(*transfer, peers, *torrent, *entry),
                                               torrent->GetPieceCount());
        upFiles.emplace(entry, ActiveFile{transfer, progress});
    }
    if (downloads) out.InsertInt64("downActiveFilesCount", static_cast<int64_t>(down));
    if (uploads) out.InsertInt64("upActiveFilesCount", static_cast<int64_t>(up));
    // The maps can together hold more than limit files, as uploads met early are stored before
    // later downloads are known. With a limit of 2, two uploads followed by two downloads are all
    // stored; the downloads then use up the budget and no upload is written.
    uint64_t budget = limit;
    WriteList(out, "downActiveFiles", downFiles, errors, budget);
    WriteList(out, "upActiveFiles", upFiles, errors, budget);
}
