#pragma once
// stand-in until the torrent engine exists: the download lookup that the
// inactive-download error makes of the core's torrent controller, and the
// removal by path that file entries ask for (TorrentRegistry).
//
// Threads: installed and asked on the core thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fs/TorrentRegistry.h"

class SyncFileEntry;
class SyncFilesController;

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
    virtual const SyncFilesController* GetFilesController() const { return nullptr; }
    // Removes the torrent, giving the reason.
    virtual void Remove(const char* /*reason*/) {}
};

class TorrentController : public TorrentRegistry {
public:
    virtual ~TorrentController() = default;
    // The torrent downloading entry, or null.
    virtual Torrent* FindTorrentForFile(const SyncFileEntry* entry) const = 0;
    // The loaded torrents, in the controller's order.
    virtual std::vector<Torrent*> GetLoadedTorrents() const { return {}; }

    // What the archive restore queue asks: the number of registered torrents,
    // and whether any is registered under a file's full path.
    virtual size_t GetTorrentCount() const { return 0; }
    virtual bool HasTorrentsWithPath(const std::string& /*fullPath*/) const { return false; }

    // The core's controller; null while none is installed, which means no
    // download runs.
    static TorrentController* Core() { return static_cast<TorrentController*>(Installed()); }
    static void SetCore(TorrentController* controller) { Install(controller); }
};
