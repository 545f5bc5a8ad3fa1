// Broken invariants of a torrent's lifetime stop the process: a release below
// zero, destruction while referenced, a seeding torrent sent back to
// post-download work, a report message without a torrent, and a registry
// asked to unregister a torrent above its highest priority.

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>

#include "logging/Log.h"
#include "torrent/SyncPeerDisconnectThreadMessage.h"
#include "torrent/TorrentController.h"
#include "torrent/TestTorrent.h"

namespace torrent_invariants_death_test {

using torrent_test_support::TestTorrent;

struct Case {
    const char* name;
    std::function<void()> breach;
    const char* source;
};

class TorrentInvariantsDeathTest : public ::testing::TestWithParam<Case> {};

TEST_P(TorrentInvariantsDeathTest, StopsTheProcess) {
    EXPECT_EXIT(
        {
            StartLogToStderr();
            GetParam().breach();
        },
        testing::KilledBySignal(SIGINT), GetParam().source);
}

INSTANTIATE_TEST_SUITE_P(
    Breaches, TorrentInvariantsDeathTest,
    ::testing::Values(
        Case{"ReleaseBelowZero", [] { TestTorrent().Release(); }, "sync/torrent/BaseTorrent"},
        Case{"DestroyedWhileReferenced",
             [] {
                 auto t = std::make_unique<TestTorrent>();
                 t->AddRef();
             },
             "sync/torrent/BaseTorrent"},
        Case{"SeedBackToPostDownloadWork",
             [] {
                 TestTorrent t;
                 t.SetState(BaseTorrentFile::SEED);
                 t.SetState(BaseTorrentFile::POST_DOWNLOAD_WORK);
             },
             "sync/torrent/BaseTorrent"},
        Case{"MessageWithoutTorrent",
             [] { SyncPeerDisconnectThreadMessage message(nullptr, nullptr, true, 0, "", 0); },
             "sync/torrent/SyncPeerDisconnectThreadMessage"},
        Case{"UnregisteringAboveTheTop",
             [] {
                 TorrentController controller(nullptr);
                 auto* t = new TestTorrent();
                 controller.AddTorrent(t);
                 t->SetPriority(5);
                 controller.RemoveTorrent(t);
             },
             "sync/torrent/TorrentController"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace torrent_invariants_death_test
