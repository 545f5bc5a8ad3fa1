// The unused-file clean-up chain: batches of at most 999 entries per job, a
// last job that calls the callback with null, and candidates removed or
// changed after the scan skipped without being touched.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/files/folder/BaseEntryJob.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/scan/UnusedFilesCleanupJob.h"
#include "core/files/scan/UnusedFilesCleanupScanContext.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"

namespace unused_files_cleanup_job_test {

// Keeps queued jobs so that the test runs them one at a time.
class ChainController final : public SyncFilesController {
public:
    using SyncFilesController::SyncFilesController;
    // A job is built with a raw pointer to its controller, so jobs still queued are destroyed
    // while this object is whole.
    ~ChainController() override { queued.clear(); }

    // Nothing runs here. The job waits in `queued` for the test, and `drives` keeps growing when
    // the test empties the queue, so it ends up with the drive of each job in the chain.
    void QueueJob(int32_t /*activity*/, std::unique_ptr<BaseEntryJob> job, const QueueJobParams& params) override {
        drives.push_back(params.driveId);
        queued.push_back(std::move(job));
    }

    std::vector<std::unique_ptr<BaseEntryJob>> queued;
    std::vector<int64_t> drives;
};

// Members are destroyed from the last to the first: the candidates go before the controller whose
// entries they refer to, and the directory goes last.
struct CleanupFolder {
    testsupport::TempDir dir{"qcleanup"};
    std::shared_ptr<TransferSettings> settings = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<ShareContext> ctx = std::make_shared<ShareContext>();
    std::shared_ptr<ChainController> fc;
    std::shared_ptr<UnusedFilesCleanupScanContext> scan = std::make_shared<UnusedFilesCleanupScanContext>(0);

    // The steps build on each other: the settings are registered before the context takes them,
    // the controller needs both, and the root entry and change list can be reached only after
    // CreateTrees().
    CleanupFolder() {
        RegisterTransferSettings(*settings);
        ctx->SetKeyAndSettings(testsupport::TestFolderKey(7, testsupport::CountingPeer(1)), settings);
        fc = std::make_shared<ChainController>(settings, ctx);
        fc->SetPath(dir.path());
        fc->CreateTrees();
        const std::string& root = dir.path();
        FileEntryExtra(&fc->GetTree()->Root()).Set(0, root.data(), root.size(), root.size() + 1);
        fc->GetTree()->ActivateChangeList();
    }

    // A file in the tree and in the candidate set, accessed at `time`.
    SyncFileEntry* AddCandidate(const std::string& name, int64_t time) {
        SyncFileEntry built(*ctx, PathVectorT<std::string>(name, '/'), ByteVector(std::string(20, 'h')), 1, 5,
                            FT_FILE);
        built.SetExists(true, 0, *ctx);
        // The entry in the tree is the one to use from here on, not the local `built`. The
        // candidate refers to it weakly, so the entry can leave the tree while the candidate stays
        // in the set.
        SyncFileEntry* e = fc->InsertEntry(built);
        scan->GetCandidates().emplace(time, UnusedFilesCleanupScanContext::Candidate{FileEntryWeakPtr(e), 5,
                                                                                    e->GetPathVector()});
        return e;
    }

    // Runs the chain from a first job; each run's callback calls ("-" for null).
    std::vector<std::vector<std::string>> RunChain() {
        std::vector<std::vector<std::string>> runs;
        // The callback captures this pointer by reference, so setting it anew sends the calls of
        // later jobs to their own run. It is set after each emplace_back(), which may move the
        // earlier elements.
        std::vector<std::string>* current = nullptr;
        auto callback = [&current](SyncFileEntry* e) { current->push_back(e != nullptr ? e->GetPath() : "-"); };
        std::unique_ptr<BaseEntryJob> job = std::make_unique<UnusedFilesCleanupJob>(fc.get(), scan, callback);
        while (job) {
            runs.emplace_back();
            current = &runs.back();
            EXPECT_EQ(job->GetNextState(fc.get()), EntryJobState::Skip);
            // The finished job is destroyed before the next one runs, so a successor can't lean on
            // anything its predecessor owned.
            job.reset();
            if (!fc->queued.empty()) {
                EXPECT_EQ(fc->queued.size(), 1u);
                job = std::move(fc->queued.front());
                fc->queued.clear();
            }
            // A chain that kept queueing jobs would stop here after 11 runs and fail the caller's
            // count instead of hanging.
            if (runs.size() > 10) break;
        }
        return runs;
    }
};

TEST(UnusedFilesCleanupJob, HandsOverAtMost999EntriesPerRunAndEndsWithNull) {
    // perRun counts callback calls, the null one included. With 1000 candidates the runs make 999,
    // 1 and 1 calls; with exactly 999 no empty batch comes before the null.
    struct Row {
        size_t candidates;
        std::vector<size_t> perRun;
    } rows[] = {
        {0, {1}},
        {1, {1, 1}},
        {999, {999, 1}},
        {1000, {999, 1, 1}},
    };
    for (const Row& r : rows) {
        CleanupFolder f;
        for (size_t i = 0; i < r.candidates; ++i) f.AddCandidate("f" + std::to_string(i), static_cast<int64_t>(i));
        const std::vector<std::vector<std::string>> runs = f.RunChain();
        ASSERT_EQ(runs.size(), r.perRun.size()) << r.candidates;
        for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].size(), r.perRun[i]) << r.candidates << " run " << i;
        // Only the last run calls with null, and only that.
        EXPECT_EQ(runs.back(), std::vector<std::string>{"-"}) << r.candidates;
        for (size_t i = 0; i + 1 < runs.size(); ++i)
            for (const std::string& path : runs[i]) EXPECT_NE(path, "-") << r.candidates;
        for (int64_t drive : f.fc->drives) EXPECT_EQ(drive, -1);
        EXPECT_TRUE(f.scan->GetCandidates().empty());
    }
}

TEST(UnusedFilesCleanupJob, OldestAccessFirstAndEntriesGoneMeanwhileSkipped) {
    CleanupFolder f;
    f.AddCandidate("recent", 30);
    SyncFileEntry* removed = f.AddCandidate("removed", 10);
    SyncFileEntry* changed = f.AddCandidate("changed", 20);
    f.AddCandidate("oldest", 5);
    // While the chain waits: one entry leaves the tree, another gets a new
    // version.
    f.fc->RemoveEntryFromTree(removed);
    changed->SetOTime(changed->GetOwnerTime() + 1);
    const std::vector<std::vector<std::string>> runs = f.RunChain();
    ASSERT_EQ(runs.size(), 2u);
    // The candidates were added in the order 30, 10, 20, 5, so the result shows the sorting by
    // access time. The skipped ones cause no call at all, not even one with null.
    EXPECT_EQ(runs[0], (std::vector<std::string>{"oldest", "recent"}));
    EXPECT_EQ(runs[1], std::vector<std::string>{"-"});
}

TEST(UnusedFilesCleanupJob, ACandidateFreedByTheCallbackIsOutOfTheSetAlready) {
    CleanupFolder f;
    f.AddCandidate("a", 1);
    f.AddCandidate("b", 2);
    std::vector<std::string> seen;
    auto callback = [&](SyncFileEntry* e) {
        if (e == nullptr) return;
        // The path is copied before the entry is removed below, as the entry mustn't be used after
        // that.
        seen.push_back(e->GetPath());
        // The set no longer holds the entry it was called with.
        for (const auto& [time, candidate] : f.scan->GetCandidates()) EXPECT_FALSE(candidate.entry == e);
        f.fc->RemoveEntryFromTree(e);
    };
    // Only the first job of the chain runs. Its successor stays in the controller's queue and is
    // destroyed with it.
    UnusedFilesCleanupJob job(f.fc.get(), f.scan, callback);
    EXPECT_EQ(job.GetNextState(f.fc.get()), EntryJobState::Skip);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

}  // namespace unused_files_cleanup_job_test
