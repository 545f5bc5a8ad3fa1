// The core and its torrent registry: registered torrents keep the core
// active, its per-second tick ticks them, and a stop of the transfers
// unloads every torrent.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/base/CoreLock.h"
#include "core/BareCoreFixture.h"
#include "core/state/SettingsFile.h"
#include "support/TestFiles.h"
#include "torrent/TorrentController.h"
#include "torrent/folder/TorrentTestSupport.h"

namespace core_torrents_test {

using torrent_test_support::TestTorrent;

// Drives a bare core by hand: each Tick moves the core clock one second on and runs the per-second
// work under the core lock. The test thus decides when the core notices things: a registered
// torrent makes it active at the next tick, and a stop asks that torrent to unload, with its
// destruction checked after one more tick.
class CoreTorrentsTest : public BareCoreFixture {
protected:
    CoreTorrentsTest() : BareCoreFixture("tb-core-") {}
    void Tick() {
        CoreLockGuard lock;
        CoreNow = CoreNow.load() + 1;
        core_->SecondsTick();
    }
};

TEST_F(CoreTorrentsTest, TorrentsKeepTheCoreActiveUntilAStopUnloadsThem) {
    TorrentController& torrents = core_->GetTorrentController();
    EXPECT_EQ(TorrentController::Core(), &torrents);
    Tick();
    EXPECT_FALSE(core_->IsActive());

    bool destroyed = false;
    auto* t = new TestTorrent(BaseTorrentFile::kTorrentFile);
    t->destroyed = &destroyed;
    t->SetState(BaseTorrentFile::SEED);
    {
        CoreLockGuard lock;
        torrents.AddTorrent(t);
    }
    Tick();
    EXPECT_TRUE(core_->IsActive());
    EXPECT_EQ(core_->GetIdleSeconds(), 0);
    EXPECT_EQ(t->timers, 1);

    core_->Stop(SuspendState::kUserPause, 0);
    EXPECT_EQ(t->removals, std::vector<std::string>{"unload all"});
    // By the end of this tick the torrent has been deleted, so from here on only the local flag
    // may be read, not t.
    Tick();
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(torrents.HasPendingLoads());
    core_->Start(SuspendState::kUserPause);
    Tick();
    EXPECT_FALSE(core_->IsActive());
}

}  // namespace core_torrents_test
