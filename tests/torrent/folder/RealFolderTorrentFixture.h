#pragma once
// A real folder on the running core whose torrents the test loads and holds.

#include <functional>
#include <future>
#include <initializer_list>

#include "core/RealFolderFixture.h"
#include "torrent/TorrentController.h"
#include "torrent/TorrentFile.h"

namespace real_folder_torrent {

class RealFolderTorrentFixture : public realfolder::RealFolderFixture<> {
protected:
    // Runs fn on the core thread and waits for it.
    void OnCore(std::function<void()> fn) {
        std::promise<void> done;
        ASSERT_TRUE(mt.PostTask([&] {
            fn();
            done.set_value();
        }));
        done.get_future().wait();
    }
    // Gives back the references the test holds (null ones are skipped) and
    // unloads every torrent, waiting until they are gone.
    void UnloadTorrents(std::initializer_list<TorrentFile*> held) {
        Locked([&] {
            for (TorrentFile* torrent : held)
                if (torrent != nullptr) torrent->ReleaseAndNotify();
            Core().GetTorrentController().UnloadAll();
        });
        WaitTicking([&] { return Locked([&] { return Core().GetTorrentController().GetTorrentCount() == 0; }); });
    }
};

}  // namespace real_folder_torrent
