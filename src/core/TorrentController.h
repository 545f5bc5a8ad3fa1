#pragma once
// stand-in until the torrent engine exists: the download lookup that the
// inactive-download error makes of the core's torrent controller.
//
// Threads: installed and asked on the core thread.

#include <cstdint>

class SyncFileEntry;

// A running download of one file.
class Torrent {
public:
    virtual ~Torrent() = default;
    // 0: no active state.
    virtual int32_t GetState() const = 0;
    // True while the torrent is not inactive.
    virtual bool IsActive() const = 0;
};

class TorrentController {
public:
    virtual ~TorrentController() = default;
    // The torrent downloading entry, or null.
    virtual Torrent* FindTorrentForFile(const SyncFileEntry* entry) const = 0;

    // The core's controller; null while none is installed, which means no
    // download runs.
    static TorrentController* Core() { return core_; }
    static void SetCore(TorrentController* controller) { core_ = controller; }

private:
    static inline TorrentController* core_ = nullptr;
};
