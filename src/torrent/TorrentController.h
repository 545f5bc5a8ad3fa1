#pragma once
// The agent's one registry of loaded torrents, across all folders: which
// torrent serves a file, whether a folder still has torrents, how many bytes
// are still to be written per device, and the highest torrent priority. Its
// per-second tick times torrents out, removes the ones no longer wanted
// (unloadable, or downloading below the highest priority) and destroys the
// removed ones nothing references any more. Removal is always a request:
// a torrent that jobs or messages still hold survives until they let go.
//
// Threads: core thread under the core lock only; the containers are not
// locked.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "torrent/BaseTorrent.h"
#include "torrent/CoreTorrentRegistry.h"

class TransferSettings;

class TorrentController final : public CoreTorrentRegistry {
public:
    explicit TorrentController(std::shared_ptr<TransferSettings> settings);
    // Destroys every registered torrent nothing references.
    ~TorrentController() override;
    TorrentController(const TorrentController&) = delete;
    TorrentController& operator=(const TorrentController&) = delete;

    // The core's controller; null while none is installed.
    static TorrentController* Core();
    // Makes this the registry the core and the file entries ask.
    void InstallAsCore() { SetCore(this); }
    // The payload bytes every transfer moved since start-up; any thread.
    static void AddPayloadTraffic(uint64_t sent, uint64_t received);
    // (sent, received).
    static std::pair<uint64_t, uint64_t> GetPayloadTraffic();

    // Registration right after the torrent's Load; the controller owns it
    // from here on.
    void AddTorrent(BaseTorrentFile* torrent);
    // Unregisters from the path index and the share counts and recomputes
    // the highest priority; the caller takes it out of the set and destroys it.
    void RemoveTorrent(BaseTorrentFile* torrent);
    // After a Release that may have been the last: a removed, unreferenced,
    // registered torrent is destroyed at once (at the tick while one runs).
    void OnTorrentReleased(BaseTorrentFile* torrent);
    // The first torrent under the entry's full path bound to that very entry
    // object (identity compared, not the validity of the reference).
    BaseTorrentFile* FindTorrentForFile(const SyncFileEntry* entry) const override;
    std::vector<Torrent*> FindTorrentsByPath(const std::string& fullPath) const override;
    bool HasTorrentsWithPath(const std::string& fullPath) const override { return byPath_.count(fullPath) != 0; }
    bool HasTorrentsOfShare(const ByteVector& shareId) const;
    // Bytes still to be written on the device as of the last tick.
    uint64_t GetPendingDownloadSize(uint64_t deviceId) const;
    void SetSharePriority(const ByteVector& shareId, int32_t priority);
    void RemoveTorrentsWithHash(const ByteVector& shareId, const char* reason);
    bool RemoveTorrentsAtPath(const std::string& path, const char* reason);
    void UnloadAll();
    // The per-second tick; also the shutdown loop's turn.
    void CheckTorrents();
    size_t GetTorrentCount() const override { return torrents_.size(); }
    int64_t GetSeedingCount() const { return seedingCount_; }
    int64_t GetArchiveCount() const override { return archiveCount_; }
    int32_t GetMaxPriority() const override { return maxPriority_; }
    // Torrents are registered: the core counts as active and its shutdown
    // waits for them.
    bool HasPendingLoads() const { return !torrents_.empty(); }

    // Builds the torrent of a file of kind (0 and 1 direct transfers, 3 the
    // piece exchange, 4 archive restore; null for the others) through
    // StartTorrent.
    Torrent* CreateTorrent(TorrentFolder& fc, SyncFileEntry& entry, int32_t kind, bool hashExpected) override;
    // hashRequired, Init, share id, Load, AddTorrent. The controller owns the
    // torrent from here on.
    BaseTorrentFile* StartTorrent(std::unique_ptr<BaseTorrentFile> torrent, TorrentFolder& fc,
                                  SyncFileEntry& entry, bool hashRequired);

    // ---- What the core's other readers ask
    bool RemoveTorrentsWithPath(const std::string& fullPath, const char* reason) override {
        return RemoveTorrentsAtPath(fullPath, reason);
    }
    bool AbandonTorrentsWithPath(const std::string& fullPath, const char* reason) override;
    std::vector<Torrent*> GetLoadedTorrents() const override;
    uint32_t GetActiveUploads() const override { return static_cast<uint32_t>(seedingCount_); }
    uint64_t GetUnwrittenBytes(uint64_t deviceId) const override { return GetPendingDownloadSize(deviceId); }

private:
    static std::string ShareKey(const ByteVector& shareId);
    // Every registered torrent; Remove may not change the set, so the copy
    // is for callers that call out while walking.
    std::vector<BaseTorrentFile*> Snapshot() const;
    void Destroy(BaseTorrentFile* torrent);

    std::shared_ptr<TransferSettings> settings_;
    std::map<uint64_t, uint64_t> pendingBytes_;
    int64_t seedingCount_ = 0;
    int64_t archiveCount_ = 0;
    std::unordered_map<std::string, int64_t> shareCounts_;
    std::unordered_set<BaseTorrentFile*> torrents_;
    std::unordered_multimap<std::string, BaseTorrentFile*> byPath_;
    int32_t maxPriority_ = BaseTorrentFile::kNoPriority;
    // A tick walks the set: releases during it leave destruction to the tick.
    bool ticking_ = false;
};
