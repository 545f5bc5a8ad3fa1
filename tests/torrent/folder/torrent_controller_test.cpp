// The registry of loaded torrents: the highest priority as torrents come and
// go, the tick that removes and destroys them, lookups by entry identity, and
// removed torrents that jobs still hold.

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "core/MessageThreadFixture.h"
#include "core/files/controller/TorrentFolderJobs.h"
#include "fs/LineCapture.h"
#include "torrent/TorrentController.h"
#include "torrent/folder/TorrentTestSupport.h"

namespace torrent_controller_test {

using torrent_test_support::TestTorrent;
using torrent_test_support::TorrentFolder;

// Torrents are registered as raw pointers and the controller destroys them, so tests watch the
// destroyed flag and do not touch a torrent after the tick that may delete it.
class TorrentControllerTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        // The capture is reached through a reference from ForTest and is not owned by the fixture,
        // so lines from before this test are dropped here.
        lines.Clear();
    }
    void TearDown() override {
        // The torrents have to go here and not in the destructors: a derived fixture's folder is
        // destroyed before this class's controller, and torrents may still refer to its entries.
        controller.UnloadAll();
        controller.CheckTorrents();
        MessageThreadFixture::TearDown();
    }
    // A registered torrent without a folder, in state and at priority.
    TestTorrent* Add(int32_t priority, BaseTorrentFile::State state = BaseTorrentFile::DOWNLOAD,
                     bool* destroyed = nullptr) {
        auto* t = new TestTorrent();
        // Priority and state are set before registration, because AddTorrent compares the priority
        // with the current highest one.
        t->SetPriority(priority);
        t->SetState(state);
        // The flag is written when the torrent goes, so the bool behind it must outlive the
        // torrent. Null means that nobody watches.
        t->destroyed = destroyed;
        controller.AddTorrent(t);
        return t;
    }
    // Cuts off what precedes "TC: " in each line and then empties the capture, so a call returns
    // only what was logged since the previous call.
    std::vector<std::string> ControllerLines() {
        std::vector<std::string> out;
        for (const std::string& line : lines.Lines())
            if (line.find("TC: ") != std::string::npos) out.push_back(line.substr(line.find("TC: ")));
        lines.Clear();
        return out;
    }

    LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
    TorrentController controller{nullptr};
    // Members are initialised in the order of declaration, so this must stay below controller. The
    // comma expression runs InstallAsCore for its effect and yields true.
    const bool installed_ = (controller.InstallAsCore(), true);
};

TEST_F(TorrentControllerTest, HighestPriorityFollowsRegistrationsAndRemovals) {
    bool firstGone = false;
    bool secondGone = false;
    // All three torrents seed, because the tick removes downloads below the top: the one at 3
    // would otherwise be gone before it could become the highest.
    TestTorrent* first = Add(5, BaseTorrentFile::SEED, &firstGone);
    // -2147483648 is INT32_MIN, the highest priority of an empty registry, so any greater priority
    // raises it.
    EXPECT_EQ(ControllerLines(), std::vector<std::string>{"TC: change prio from -2147483648 to 5 (tf load)"});
    // Equal or lower: no line.
    TestTorrent* second = Add(5, BaseTorrentFile::SEED, &secondGone);
    Add(3, BaseTorrentFile::SEED);
    EXPECT_TRUE(ControllerLines().empty());
    EXPECT_EQ(controller.GetMaxPriority(), 5);

    // One of two at the top goes: the top stays.
    first->Remove("test");
    controller.CheckTorrents();
    EXPECT_TRUE(firstGone);
    EXPECT_EQ(controller.GetMaxPriority(), 5);
    EXPECT_TRUE(ControllerLines().empty());

    second->Remove("test");
    controller.CheckTorrents();
    EXPECT_TRUE(secondGone);
    // The highest priority is found again among the torrents that are left: with both at 5 gone,
    // the one at 3 leads.
    EXPECT_EQ(controller.GetMaxPriority(), 3);
    EXPECT_EQ(ControllerLines(), std::vector<std::string>{"TC: change prio from 5 to 3 (tf unload)"});

    controller.UnloadAll();
    controller.CheckTorrents();
    EXPECT_EQ(controller.GetTorrentCount(), 0u);
    EXPECT_EQ(controller.GetMaxPriority(), INT32_MIN);
    EXPECT_EQ(ControllerLines(), std::vector<std::string>{"TC: change prio from 3 to -2147483648 (tf unload)"});
    EXPECT_FALSE(controller.HasPendingLoads());
}

TEST_F(TorrentControllerTest, TickRemovesDownloadsBelowTheTopAndUnloadables) {
    struct Case {
        const char* name;
        int32_t priority;
        BaseTorrentFile::State state;
        bool unloadable;
        const char* reason;  // null: stays
    } cases[] = {
        {"download below the top", 1, BaseTorrentFile::DOWNLOAD, false, "priority"},
        {"seed below the top", 1, BaseTorrentFile::SEED, false, nullptr},
        {"recheck below the top", 1, BaseTorrentFile::RECHECK, false, nullptr},
        {"download at the top", 9, BaseTorrentFile::DOWNLOAD, false, nullptr},
        {"unloadable at the top", 9, BaseTorrentFile::SEED, true, "unloadable"},
        {"unloadable below the top", 1, BaseTorrentFile::DOWNLOAD, true, "unloadable"},
    };
    // This seed at 9 stays for the whole loop. It makes priority 1 count as below the top and is
    // the one torrent left after each case.
    Add(9, BaseTorrentFile::SEED);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool destroyed = false;
        TestTorrent* t = Add(c.priority, c.state, &destroyed);
        t->unloadable = c.unloadable;
        // Held, so that the tick only removes it.
        t->AddRef();
        controller.CheckTorrents();
        ASSERT_FALSE(destroyed);
        // A torrent that the tick keeps has to be removed by hand, or it would still be registered
        // in the next case and upset the count of 1.
        if (c.reason == nullptr) {
            EXPECT_TRUE(t->removals.empty());
            t->Remove("next case");
        } else {
            // Exactly one reason is expected. The last case is both unloadable and a download
            // below the top, and "unloadable" wins.
            EXPECT_EQ(t->removals, std::vector<std::string>{c.reason});
        }
        // Giving back the last reference does not destroy the torrent by itself; the tick that
        // follows does.
        t->Release();
        controller.CheckTorrents();
        EXPECT_TRUE(destroyed);
        EXPECT_EQ(controller.GetTorrentCount(), 1u);
    }
    bool found = false;
    // The capture also holds the line for the rise to 9, so the loop looks for one match and does
    // not compare the whole list.
    for (const std::string& line : ControllerLines())
        found = found || line == "TC: Force unloading unprioritized torrent ";
    EXPECT_TRUE(found);
}

TEST_F(TorrentControllerTest, SharePriorityChangeRaisesAndForcesTheTop) {
    // Being a download at 1, a falls below the top once b joins at 2. It survives only because no
    // tick runs before its priority is raised to 7.
    TestTorrent* a = Add(1);
    a->SetShareId(ByteVector(std::string("\x01\x02", 2)));
    bool bGone = false;
    TestTorrent* b = Add(2, BaseTorrentFile::DOWNLOAD, &bGone);
    b->SetShareId(ByteVector(std::string("\x03", 1)));
    // Called only to throw away the lines of the two registrations.
    ControllerLines();
    controller.SetSharePriority(ByteVector(std::string("\x01\x02", 2)), 7);
    EXPECT_EQ(a->GetPriority(), 7);
    EXPECT_EQ(b->GetPriority(), 2);
    EXPECT_EQ(controller.GetMaxPriority(), 7);
    EXPECT_EQ(ControllerLines(), (std::vector<std::string>{"TC: change prio for share 0102 to 7",
                                                           "TC: change prio from 2 to 7 (force change)"}));
    // b is now below the top and downloading: removed and, unreferenced, gone.
    controller.CheckTorrents();
    EXPECT_TRUE(bGone);
    EXPECT_EQ(controller.GetTorrentCount(), 1u);
}

TEST_F(TorrentControllerTest, SharesAndDevicesAfterTheirTorrentsWent) {
    const ByteVector share(std::string("\x0A\x0B", 2));
    TestTorrent* a = Add(0);
    a->SetShareId(share);
    // The share counts were taken at registration: registered again under it.
    controller.RemoveTorrent(a);
    // RemoveTorrent takes the torrent out of the registry without destroying it, so the same
    // pointer can be added again.
    controller.AddTorrent(a);
    a->bytesToDownload = 500;
    controller.CheckTorrents();
    EXPECT_TRUE(controller.HasTorrentsOfShare(share));
    EXPECT_EQ(controller.GetPendingDownloadSize(a->GetDeviceId()), 500u);
    // A device without torrents yields 0 and not an error.
    EXPECT_EQ(controller.GetPendingDownloadSize(12345), 0u);

    controller.RemoveTorrentsWithHash(share, "transfer stop");
    EXPECT_EQ(a->removals, std::vector<std::string>{"transfer stop"});
    controller.CheckTorrents();
    EXPECT_EQ(controller.GetTorrentCount(), 0u);
    EXPECT_FALSE(controller.HasTorrentsOfShare(share));
    // a has been destroyed by now, so its device id can no longer be read from it and a literal is
    // used.
    EXPECT_EQ(controller.GetPendingDownloadSize(0), 0u);
}

class TorrentControllerFolderTest : public TorrentControllerTest {
protected:
    TestTorrent* Register(SyncFileEntry* entry, int32_t type = BaseTorrentFile::kTorrentFile) {
        // The cast down is valid because the object passed in is made here as a TestTorrent.
        // Ownership goes to StartTorrent with the unique_ptr, and the caller keeps a plain
        // pointer.
        return static_cast<TestTorrent*>(
            controller.StartTorrent(std::make_unique<TestTorrent>(type, folder.f.settings), *folder.f.fc, *entry,
                                    true));
    }

    TorrentFolder folder;
};

TEST_F(TorrentControllerFolderTest, CreationLoadsThenRegistersUnderTheFullPath) {
    struct Case {
        int32_t type;
        bool onDisk;
        bool hashRequired;
        int64_t seeding;
        int64_t archives;
    } cases[] = {
        {BaseTorrentFile::kTorrentFile, false, true, 0, 0},
        {BaseTorrentFile::kTorrentFile, true, true, 1, 0},
        {BaseTorrentFile::kArchiveTorrent, false, false, 0, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // The counter gives each case its own path, c0.bin to c2.bin, so no case meets the torrent
        // of another.
        SyncFileEntry* e = folder.AddFile("c" + std::to_string(n++) + ".bin", 3000, 1, c.onDisk);
        TestTorrent* t = Register(e, c.type);
        EXPECT_EQ(t->loads, 1);
        EXPECT_EQ(t->keyAtLoad, "");
        EXPECT_EQ(t->GetControllerKey(), e->GetFullPath());
        EXPECT_EQ(t->IsHashRequired(), c.hashRequired);
        // Of the two plain torrents only the one whose file is on disk counts as seeding. The
        // archive torrent goes into its own count.
        EXPECT_EQ(controller.GetSeedingCount(), c.seeding);
        EXPECT_EQ(controller.GetArchiveCount(), c.archives);
        EXPECT_TRUE(controller.HasTorrentsWithPath(e->GetFullPath()));
        t->Remove("next");
        controller.CheckTorrents();
        // Both counts must fall again with the torrent, otherwise the expected values of the next
        // case would be off by one.
        EXPECT_EQ(controller.GetSeedingCount(), 0);
        EXPECT_EQ(controller.GetArchiveCount(), 0);
    }
}

TEST_F(TorrentControllerFolderTest, FindTorrentForFileComparesTheEntryObject) {
    SyncFileEntry* e = folder.AddFile("a.bin", 3000, 1, false);
    TestTorrent* t = Register(e);
    EXPECT_EQ(controller.FindTorrentForFile(e), t);

    // Another entry object under the same full path is not this torrent's.
    SyncFileEntry copy(*e);
    // Equal paths are the precondition: only then does the null result below show that the
    // object's address decides and not its path.
    ASSERT_EQ(copy.GetFullPath(), e->GetFullPath());
    EXPECT_EQ(controller.FindTorrentsByPath(e->GetFullPath()).size(), 1u);
    EXPECT_EQ(controller.FindTorrentForFile(&copy), nullptr);

    // A changed entry no longer resolves through the torrent's reference,
    // yet it is still the same object.
    e->SetTimeRaw(e->GetTimeRaw() + 1);
    // The lookup below cannot go through GetEntry, which is null after the time moved by one. It
    // has to compare with the entry the torrent was made for.
    ASSERT_EQ(t->GetEntry(), nullptr);
    EXPECT_EQ(controller.FindTorrentForFile(e), t);
}

TEST_F(TorrentControllerFolderTest, RemovedTorrentStaysWhileAJobHoldsIt) {
    SyncFileEntry* e = folder.AddFile("held.bin", 3000, 1, false);
    bool destroyed = false;
    TestTorrent* t = Register(e);
    t->destroyed = &destroyed;
    t->bytesToDownload = 3000;

    // The job holds a reference to the torrent for as long as it exists, which keeps the removed
    // torrent from being destroyed by the tick.
    auto job = std::make_unique<FCFinishWithTorrentJob>(t, nullptr, [] {});
    t->Remove("transfer stop");
    controller.CheckTorrents();
    EXPECT_FALSE(destroyed);
    // While held, a removed torrent can still be found by its entry, and its 3000 bytes still
    // count as pending.
    EXPECT_EQ(controller.FindTorrentForFile(e), t);
    EXPECT_EQ(controller.GetPendingDownloadSize(t->GetDeviceId()), 3000u);

    // The job's release destroys it at once.
    job.reset();
    // No tick runs between the reset and this check, unlike in the next test, where a plain
    // Release leaves the work to CheckTorrents.
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(controller.GetTorrentCount(), 0u);
    EXPECT_EQ(controller.FindTorrentForFile(e), nullptr);
}

TEST_F(TorrentControllerFolderTest, TorrentHeldByADiskJobGoesAtTheNextTick) {
    SyncFileEntry* e = folder.AddFile("disk.bin", 3000, 1, false);
    bool destroyed = false;
    TestTorrent* t = Register(e);
    t->destroyed = &destroyed;
    // Takes a bare reference without a job object, so that giving it back skips the job's own
    // check with the controller.
    t->AddRef();
    t->Remove("relocate");
    controller.CheckTorrents();
    EXPECT_FALSE(destroyed);
    // A disk job gives its reference back without the controller's check.
    t->Release();
    EXPECT_FALSE(destroyed);
    controller.CheckTorrents();
    EXPECT_TRUE(destroyed);
}

// A torrent whose own timer removes it and lets its last job go: the tick
// walking the set destroys it, not the release in the middle of the walk.
struct SelfReleasing final : TestTorrent {
    // The torrent owns the job that holds a reference to it, so this reference ends only when the
    // torrent resets the job itself.
    std::unique_ptr<FCFinishWithTorrentJob> job;
    void OnTimer() override {
        // Removal comes first, so that the release on the next line meets a torrent that is
        // already removed and has no other holder. Outside a tick that would destroy it at once;
        // here it would delete the object whose method is still running.
        Remove("done");
        job.reset();
    }
};

TEST_F(TorrentControllerFolderTest, ReleaseDuringItsOwnTimerLeavesDestructionToTheTick) {
    SyncFileEntry* e = folder.AddFile("tick.bin", 3000, 1, false);
    bool destroyed = false;
    auto* t = new SelfReleasing();
    // Init ties the torrent to its entry and folder by hand, since Register can only make a plain
    // TestTorrent.
    t->Init(e, folder.f.fc, nullptr);
    t->destroyed = &destroyed;
    t->job = std::make_unique<FCFinishWithTorrentJob>(t, nullptr, [] {});
    controller.AddTorrent(t);
    // A second torrent has to come through the walk in which the first is destroyed. As a seed it
    // is kept whatever the highest priority is, which leaves the count of 1 below.
    Add(0, BaseTorrentFile::SEED);
    controller.CheckTorrents();
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(controller.GetTorrentCount(), 1u);
}

}  // namespace torrent_controller_test
