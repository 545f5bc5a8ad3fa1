#pragma once
// What the core reads of the agent's torrent registry and of a loaded torrent:
// the inactive-download error's lookup, the removal by path that file entries
// ask for (TorrentRegistry), and what the files controller's load and
// admission rules read. The torrent controller (torrent/TorrentController.h)
// implements it; tests install doubles.
//
// Threads: installed and asked on the core thread.

#include <cstddef>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "fs/TorrentRegistry.h"

class ShareContext;
class SyncFileEntry;
class TorrentFolder;

// A running download of one file.
class Torrent {
public:
    virtual ~Torrent() = default;
    // 0: no active state.
    virtual int32_t GetState() const = 0;
    // True while the torrent is not inactive.
    virtual bool IsActive() const = 0;
    // ---- What the resources monitor needs to unload a torrent
    // A seeding torrent writes nothing more: it keeps its place.
    static constexpr int32_t kSeedState = 9;
    virtual std::string GetName() const { return std::string(); }
    // The files controller of the torrent's folder; null when none.
    virtual const TorrentFolder* GetFilesController() const { return nullptr; }
    // Removes the torrent, giving the reason.
    virtual void Remove(const char* /*reason*/) {}
    // Removes it for good: its file's entry changed or went, and what it
    // kept for a resume ends with it.
    virtual void Abandon(const char* reason) { Remove(reason); }

    // ---- What the files controller's admission rules read
    // Kinds 0 to 2 are direct transfers, 3 piece exchange, 4 archive.
    static constexpr int32_t kPieceExchangeKind = 3;
    static constexpr int32_t kArchiveKind = 4;
    static constexpr int32_t kPostDownloadWorkState = 8;
    // A torrent of a file on disk reads its metadata in these states before
    // it seeds.
    static constexpr int32_t kLoadState = 1;
    static constexpr int32_t kLoadedState = 2;
    virtual int32_t GetKind() const { return kPieceExchangeKind; }
    virtual bool IsDeleted() const { return false; }
    // An error object or an error code is set.
    virtual bool HasError() const { return false; }
    // The error object's code; 0 when only the code field is set.
    virtual int32_t GetErrorObjectCode() const { return 0; }
    // The torrent's own entry reference, resolved; null once it went away.
    virtual SyncFileEntry* GetEntry() const { return nullptr; }
    // Every connected peer with a peer object reports a version above this.
    // The piece exchange answers for its connections; the files controller
    // asks no other kind.
    virtual bool AllPeersAbove(uint32_t /*version*/) const { return true; }
    // The torrent indexes its file once its work is done.
    virtual void SetIndexWhenDone() {}
};

class CoreTorrentRegistry : public TorrentRegistry {
public:
    virtual ~CoreTorrentRegistry() = default;
    // The torrent downloading entry, or null.
    virtual Torrent* FindTorrentForFile(const SyncFileEntry* entry) const = 0;
    // The loaded torrents, in the controller's order.
    virtual std::vector<Torrent*> GetLoadedTorrents() const { return {}; }

    // What the archive restore queue asks: the number of registered torrents,
    // and whether any is registered under a file's full path.
    virtual size_t GetTorrentCount() const { return 0; }
    virtual bool HasTorrentsWithPath(const std::string& /*fullPath*/) const { return false; }

    // What the files controller's load and admission rules ask.
    // The torrents registered under a full path, in the controller's order.
    virtual std::vector<Torrent*> FindTorrentsByPath(const std::string& /*fullPath*/) const { return {}; }
    // Torrents that serve a local copy.
    virtual uint32_t GetActiveUploads() const { return 0; }
    // Bytes not yet written on a device; 0 when the device has no count.
    virtual uint64_t GetUnwrittenBytes(uint64_t /*deviceId*/) const { return 0; }
    // The highest priority of a loaded torrent; a folder below it loads no
    // new torrents. The lowest value while none is loaded.
    virtual int32_t GetMaxPriority() const { return INT32_MIN; }
    // Loaded archive-restore torrents.
    virtual int64_t GetArchiveCount() const { return 0; }
    // Builds the object of kind for the entry (with the folder's share id and
    // settings), starts and registers it; null when it could not be built.
    // hashExpected is not given to an archive torrent.
    virtual Torrent* CreateTorrent(TorrentFolder& /*fc*/, SyncFileEntry& /*entry*/, int32_t /*kind*/,
                                   bool /*hashExpected*/) {
        return nullptr;
    }

    // The core's controller; null while none is installed, which means no
    // download runs.
    static CoreTorrentRegistry* Core() { return static_cast<CoreTorrentRegistry*>(Installed()); }
    static void SetCore(CoreTorrentRegistry* controller) { Install(controller); }
};
