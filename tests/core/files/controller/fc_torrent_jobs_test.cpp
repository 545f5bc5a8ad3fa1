// A torrent's work run in its files controller's job order: the job without a
// disk step completes while the controller asks for its next state, and the
// finishing job gives its torrent reference back exactly once, however it ends.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/MessageThreadFixture.h"
#include "core/files/controller/TorrentFolderJobs.h"
#include "torrent/TorrentController.h"
#include "torrent/folder/TorrentTestSupport.h"

namespace fc_torrent_jobs_test {

using torrent_test_support::TestTorrent;
using torrent_test_support::TorrentFolder;
using Job = FCFinishWithTorrentJob;

// Runs jobs against a real TorrentController installed as the core's, and steps them by hand
// instead of through a queue.
class FcTorrentJobsTest : public MessageThreadFixture {
protected:
    void TearDown() override {
        // Unloading comes first and CheckTorrents then clears up what it released, while the
        // message thread fixture is still standing.
        controller.UnloadAll();
        controller.CheckTorrents();
        MessageThreadFixture::TearDown();
    }

    TorrentFolder folder;
    TorrentController controller{nullptr};
    // The comma expression installs the controller during construction. It has to be declared
    // below controller, since members are initialised in that order.
    const bool installed_ = (controller.InstallAsCore(), true);
};

TEST_F(FcTorrentJobsTest, FinishingJobReleasesItsTorrentOnce) {
    enum class Path { Skip, Complete, Dropped };
    struct Case {
        const char* name;
        Path path;
        bool withPerform;
        EntryJobState firstState;
        int runs;
    } cases[] = {
        {"skipped", Path::Skip, false, EntryJobState::Skip, 1},
        {"completed", Path::Complete, true, EntryJobState::PerformDisk, 1},
        {"dropped unqueued", Path::Dropped, true, EntryJobState::PerformDisk, 0},
    };
    SyncFileEntry* e = folder.AddFile("job.bin", 3000, 1, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool destroyed = false;
        TestTorrent* t = static_cast<TestTorrent*>(
            controller.StartTorrent(std::make_unique<TestTorrent>(), *folder.f.fc, *e, true));
        // The flag lives in the loop body, so it can still be read after the torrent is gone; t
        // itself must not be touched from then on.
        t->destroyed = &destroyed;
        int runs = 0;
        int performed = 0;
        std::function<void()> perform;
        // Left empty for the skipped case: a job with nothing to do on disk answers Skip rather
        // than PerformDisk.
        if (c.withPerform) perform = [&performed] { ++performed; };
        auto job = std::make_unique<Job>(t, perform, [&runs] { ++runs; });
        EXPECT_STREQ(job->GetName(), "TorrentJob");
        EXPECT_EQ(job->GetTargetPath().GetPath(), e->GetPathVector().GetPath());
        EXPECT_EQ(t->GetRefCount(), 1);
        // Removed meanwhile: the job keeps it registered.
        t->Remove("transfer stop");
        // This pass would destroy a removed torrent that nobody refers to; the job's single
        // reference prevents it.
        controller.CheckTorrents();
        ASSERT_FALSE(destroyed);

        if (c.path != Path::Dropped) {
            // When the answer is Skip, the finish callback has already run inside this call, so
            // runs is 1 without a Complete.
            EXPECT_EQ(job->GetNextState(folder.f.fc.get()), c.firstState);
        }
        if (c.path == Path::Complete) {
            EXPECT_TRUE(job->Perform(folder.f.fc.get()));
            EXPECT_EQ(performed, 1);
            EXPECT_TRUE(job->Complete(folder.f.fc.get()));
            // Released in Complete: the controller destroyed it there.
            EXPECT_TRUE(destroyed);
        }
        // Checked before the job is destroyed, so the count shows that the callback came from a
        // step and not from the destructor. A dropped job gives 0.
        EXPECT_EQ(runs, c.runs);
        job.reset();
        EXPECT_TRUE(destroyed);
        EXPECT_EQ(controller.GetTorrentCount(), 0u);
    }
}

TEST_F(FcTorrentJobsTest, UnsafeJobHoldsNoReference) {
    SyncFileEntry* e = folder.AddFile("unsafe.bin", 3000, 1, false);
    TestTorrent* t = static_cast<TestTorrent*>(
        controller.StartTorrent(std::make_unique<TestTorrent>(), *folder.f.fc, *e, true));
    int runs = 0;
    {
        // The null perform makes it skip its disk step. The count stays 0, so the caller has to
        // keep the torrent alive itself.
        FCUnsafeJob job(t, nullptr, [&runs] { ++runs; });
        EXPECT_EQ(t->GetRefCount(), 0);
        EXPECT_EQ(job.GetNextState(folder.f.fc.get()), EntryJobState::Skip);
    }
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(t->GetRefCount(), 0);
}

}  // namespace fc_torrent_jobs_test
