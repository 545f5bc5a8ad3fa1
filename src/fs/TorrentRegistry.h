#pragma once
// The core's torrent controller as file entries see it: the torrents of
// files are registered under the files' full paths. The torrent engine sits
// above the entries, so the entries reach it only through this interface.
//
// Threads: installed and asked on the core thread.

#include <string>

class TorrentRegistry {
public:
    virtual ~TorrentRegistry() = default;
    // Asks every torrent registered under fullPath to remove itself, giving
    // reason; true when at least one was found.
    virtual bool RemoveTorrentsWithPath(const std::string& fullPath, const char* reason) = 0;
    // The same for a file whose entry changed or went: what the torrents
    // kept for a resume can never be used, and they end it.
    virtual bool AbandonTorrentsWithPath(const std::string& fullPath, const char* reason) {
        return RemoveTorrentsWithPath(fullPath, reason);
    }

    // The core's controller; null while none is installed, which means no
    // torrent exists.
    static TorrentRegistry* Installed() { return installed_; }

protected:
    // Only the core's controller installs itself.
    static void Install(TorrentRegistry* registry) { installed_ = registry; }

private:
    static inline TorrentRegistry* installed_ = nullptr;
};
