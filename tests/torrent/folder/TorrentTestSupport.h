#pragma once
// For the torrent tests over a folder: a transfer that is also the folder's
// listener and records the torrents' reports, a peer, and a folder on a
// temporary directory with the transfer installed as its listener.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/files/folder/FilesControllerListener.h"
#include "core/NullTransfer.h"
#include "core/peers/SyncPeer.h"
#include "core/files/strategy/StrategyFolder.h"
#include "torrent/BaseTorrent.h"
#include "torrent/TestTorrent.h"

namespace torrent_test_support {

// A sync peer made the folder's way whose id ends in the given byte;
// settings: the folder's, or the registered defaults.
inline std::shared_ptr<SyncPeer> MakeTestPeer(uint8_t last = 0, std::shared_ptr<TransferSettings> settings = nullptr) {
    PeerID id;
    id.bytes[19] = last;
    return SyncPeer::Create(std::move(settings), id, nullptr, kPeerPlain, nullptr);
}

// The transfer a peer asks for its streams: the stream of each kind goes
// through the one tunnel set, or none opens without it.
class StreamTransfer final : public NullTransfer {
public:
    bool OpenTunnelledConnection(SyncPeer*, std::function<DataPipe*(TunnelConnection*)> factory, uint8_t kind) override {
        kinds.push_back(kind);
        if (tunnel == nullptr) return false;
        made = factory(tunnel);
        return made != nullptr;
    }
    TunnelConnection* tunnel = nullptr;
    DataPipe* made = nullptr;
    std::vector<int> kinds;
};

// The folder's transfer as the torrents reach it: the operations they ask of
// it and, as the folder's listener, the connection reports and unload
// errors they give it.
class TestTransfer final : public NullTransfer {
public:
    struct Report {
        BaseTorrentFile* torrent;
        SyncPeer* peer;
        bool disconnected;
        uint64_t peerError;
        std::string reason;
        int32_t counted;
    };

    void OnTorrentConnectionChanged(BaseTorrentFile* torrent, TorrentPeer* peer, bool disconnected, uint64_t peerError,
                                    const std::string& reason, int32_t counted) override {
        reports.push_back({torrent, SyncPeer::FromTorrent(peer), disconnected, peerError, reason, counted});
        if (counted != 0) ++countedEvents;
    }
    int32_t GetFolderPriority() override { return priority; }
    void OnFileDownloadError(SyncFileEntry* entry, const std::shared_ptr<ErrorInfo>& error, int32_t value,
                             int32_t /*kind*/) override {
        downloadErrors.push_back({entry, error, value});
    }

    void OnPexRequest(const FileEntryWeakPtr&, TorrentPeer* peer, const PeerList& peers) override {
        pexRequests.push_back({SyncPeer::FromTorrent(peer), peers});
    }
    const PeerRef& FindPeer(const PeerID& id) override {
        static const PeerRef kNone;
        for (const PeerRef& p : knownPeers)
            if (p->GetPeerID() == id) return p;
        return kNone;
    }

    struct PexRequest {
        SyncPeer* peer;
        PeerList peers;
    };
    std::vector<PexRequest> pexRequests;
    // What the folder's discovery knows.
    PeerList knownPeers;

    struct DownloadError {
        SyncFileEntry* entry;
        std::shared_ptr<ErrorInfo> error;
        int32_t value;
    };
    std::vector<Report> reports;
    std::vector<DownloadError> downloadErrors;
    int countedEvents = 0;
    int32_t priority = 0;
};

// A folder on a temporary directory whose listener is the transfer.
struct TorrentFolder {
    strategy_test::StrategyFolder f;
    TestTransfer transfer;

    TorrentFolder() { f.fc->SetListener(&transfer); }
    // A file of the tree; present on disk or still to download.
    SyncFileEntry* AddFile(const std::string& path, uint64_t size, uint32_t pieces, bool onDisk) {
        auto built = std::make_shared<SyncFileEntry>(*f.ctx, PathVectorT<std::string>(path, '/'),
                                                     ByteVector(std::string(20, 'h')), pieces, size, FT_FILE);
        built->SetMTime(1000);
        built->SetSelected(true);
        built->SetExists(true, 0, *f.ctx);
        SyncFileEntry* e = f.fc->InsertEntry(*built);
        if (!onDisk) e->SetExists(false, 0, *f.ctx);
        return e;
    }
    // A torrent bound to the entry (not registered).
    std::unique_ptr<TestTorrent> Bound(SyncFileEntry* entry, int32_t type = BaseTorrentFile::kTorrentFile) {
        auto t = std::make_unique<TestTorrent>(type, f.settings);
        t->Init(entry, f.fc, nullptr);
        return t;
    }
};

}  // namespace torrent_test_support
