// The policy held for a folder and carried out on its entries, and the job
// that applies it to the whole tree in batches: against a files controller
// that records what it is asked and runs jobs turn by turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/files/policy/FilePolicyApplyJob.h"
#include "core/files/policy/FilePolicyCacheController.h"
#include "core/files/policy/FilePolicyFakeController.h"
#include "core/files/policy/FilePolicyTransferSize.h"
#include "fs/LineCapture.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"

namespace file_policy_cache_controller_test {

using F = SyncFileEntry;
using file_policy_fake::PolicyFilesController;

// Takes bare JSON members without braces and adds an absolute limit of 4096, so callers spell out
// just the three lists. The dictionary is returned as a copy and does not depend on the local
// value.
BencodedDict PolicyDict(const std::string& lists) {
    BencEntity value =
        BencJson::FromJson("{" + lists + R"(, "sizeLimit": {"type": "absolute", "value": 4096}})");
    EXPECT_EQ(value.GetType(), BENC_DICT);
    return static_cast<const BencodedDict&>(value);
}

// The conditions are unanchored, so a file gets its treatment by having "keep", "hyd" or "secret"
// anywhere in its path.
const BencodedDict kPolicy = PolicyDict(R"("pinning": ["keep"], "hydration": ["hyd"], "exclusion": ["secret"])");
const BencodedDict kNothing = PolicyDict(R"("pinning": [], "hydration": [], "exclusion": [])");
// The unclosed parenthesis does not compile as an expression, which makes the whole dictionary
// unacceptable.
const BencodedDict kRefused = PolicyDict(R"("pinning": ["(open"], "hydration": [], "exclusion": [])");

struct FilePolicyControllerTest : ::testing::Test {
    tree_fixture::Tree t;
    std::shared_ptr<PolicyFilesController> files = std::make_shared<PolicyFilesController>(t);
    LineCapture lines{2};
    std::unique_ptr<FilePolicyCacheController> controller;

    // Queued jobs are dropped while the tree, the controller fake and the line capture still
    // exist. Left to the members' own order, the capture would be gone before the jobs.
    ~FilePolicyControllerTest() override {
        controller.reset();
        files->jobs.clear();
    }

    // Folders start selected and files unselected, so by default a file can be a hydration
    // candidate and no folder above it needs selecting first.
    SyncFileEntry* Folder(SyncFileEntry* parent, const char* name, bool selected = true) {
        SyncFileEntry* e = t.Add(parent, name);
        e->SetFlag(F::selected, selected);
        return e;
    }
    SyncFileEntry* File(SyncFileEntry* parent, const std::string& name, bool selected = false) {
        SyncFileEntry* e = t.Add(parent, name, FT_FILE);
        e->SetSizeRaw(100);
        e->SetFlag(F::selected, selected);
        return e;
    }
    template <class Fn>
    void ForEachFile(Fn fn) {
        for (SyncFileEntry::d_iterator it(&t.root()); !(it == SyncFileEntry::d_end()); ++it)
            if ((*it)->GetType() == FT_FILE) fn(*it);
    }
    // The "f" in the prefix is the fake's log tag.
    std::vector<std::string> JobLines() { return lines.Matching("FilePolicyApplyJob[f]: "); }
};

TEST_F(FilePolicyControllerTest, SetPolicyTellsUnchangedAcceptedAndRejectedApart) {
    controller = std::make_unique<FilePolicyCacheController>(files, kPolicy);
    ASSERT_TRUE(controller->HasPolicy());
    // Constructing the controller with an acceptable policy is enough to queue an apply job; no
    // separate call is needed.
    ASSERT_EQ(files->jobs.size(), 1u);
    EXPECT_EQ(files->modes, std::vector<uint8_t>{QueueJobParams::kModeDeferred});
    // The deque owns the job, so this pointer is good only until the job's turn; its last use
    // comes before RunOneTurn.
    FilePolicyApplyJob* first = controller->GetCurrentApplyJob();

    EXPECT_EQ(controller->SetPolicy(files, kPolicy), FilePolicySetResult::kUnchanged);
    // A rejected dictionary must not disturb the policy in force: the queued job goes on
    // uncancelled and both the compiled policy and the stored dictionary stay as they were.
    EXPECT_EQ(controller->SetPolicy(files, kRefused), FilePolicySetResult::kRejected);
    EXPECT_EQ(files->jobs.size(), 1u);
    EXPECT_FALSE(first->IsCancelled());
    EXPECT_EQ(controller->GetCorePolicy().GetPinning().size(), 1u);
    EXPECT_TRUE(controller->GetPolicyDict().Equals(kPolicy));

    // A new policy before the first job's turn: that job only says so.
    EXPECT_EQ(controller->SetPolicy(files, kNothing), FilePolicySetResult::kAccepted);
    EXPECT_TRUE(first->IsCancelled());
    ASSERT_EQ(files->jobs.size(), 2u);
    // The deque is first in, first out, so this turn belongs to the cancelled job. It logs its
    // line and ends without a cleanup check; the one check counted below comes from its successor.
    ASSERT_TRUE(files->RunOneTurn());
    EXPECT_EQ(JobLines(), std::vector<std::string>{"FilePolicyApplyJob[f]: cancelled"});
    EXPECT_EQ(files->cleanupChecks, 0);
    ASSERT_TRUE(files->RunAll());
    EXPECT_EQ(files->cleanupChecks, 1);
    EXPECT_EQ(controller->GetCurrentApplyJob(), nullptr);
}

TEST_F(FilePolicyControllerTest, RejectedFirstDictionaryLeavesNoPolicy) {
    SyncFileEntry* file = File(&t.root(), "keep.txt");
    controller = std::make_unique<FilePolicyCacheController>(files, kRefused);
    EXPECT_FALSE(controller->HasPolicy());
    EXPECT_TRUE(files->jobs.empty());
    EXPECT_FALSE(controller->IsPolicyEntry(file));
    // The name would be pinned under kPolicy, so the untouched file shows that no part of the
    // refused dictionary is in effect.
    EXPECT_EQ(controller->ApplyToEntry(file, true, true), FPT_INVALID);
    EXPECT_FALSE(file->IsAlwaysSelectedInherited());
    // With no policy held there is nothing to apply, and no job is queued.
    controller->Reapply();
    EXPECT_TRUE(files->jobs.empty());
    FilePolicyTransferSize sizes(controller.get());
    BencodedDict status;
    sizes.FillStats(status);
    const BencEntity* limit = static_cast<const BencodedDict*>(status.Get("filePolicy"))->Get("cacheSizeLimitBytes");
    ASSERT_NE(limit, nullptr);
    // The default of -1 tells a missing or non-integer value from the real 0 reported when there
    // is no policy.
    EXPECT_EQ(limit->GetInt64(-1), 0);
}

TEST_F(FilePolicyControllerTest, EntryOperations) {
    controller = std::make_unique<FilePolicyCacheController>(files, kPolicy);
    // Drops the job queued by the constructor, so that what is recorded from here on comes from
    // the direct calls alone.
    files->jobs.clear();
    SyncFileEntry* docs = Folder(&t.root(), "docs");

    // A pinned file the policy no longer pins keeps its selection.
    SyncFileEntry* plain = File(docs, "plain.txt", true);
    plain->SetAlwaysSelectedInherited(true);
    EXPECT_EQ(controller->ApplyToEntry(plain, true, false), FPT_SIMPLE);
    EXPECT_FALSE(plain->IsAlwaysSelectedInherited());
    EXPECT_TRUE(plain->IsSelected());

    // Pinning a file already selected with nothing pending: the mark, the
    // postponed dehydration dropped, nothing queued.
    SyncFileEntry* kept = File(docs, "keep.txt", true);
    EXPECT_EQ(controller->ApplyToEntry(kept, false, true), FPT_PINNING);
    EXPECT_TRUE(kept->IsAlwaysSelectedInherited());
    ASSERT_EQ(files->flagCodes.size(), 1u);
    EXPECT_EQ(files->flagCodes[0], std::make_pair(std::string("keep.txt"), 0x80000001u));
    EXPECT_TRUE(files->jobs.empty());
    EXPECT_TRUE(files->states.empty());

    // Excluded: ignored and unpinned.
    SyncFileEntry* secret = File(docs, "secret.txt", true);
    secret->SetAlwaysSelectedInherited(true);
    // Exclusion ignores the file and takes the pin away in the same call, so it cannot end up both
    // ignored and pinned.
    EXPECT_EQ(controller->ApplyToEntry(secret, true, true), FPT_EXCLUSION);
    EXPECT_TRUE(secret->HasFlag(F::ignored));
    EXPECT_FALSE(secret->IsAlwaysSelectedInherited());

    // A folder that was ignored and no longer matches is released; one that
    // was never ignored is not the policy's.
    SyncFileEntry* released = Folder(&t.root(), "released");
    released->SetFlag(F::ignored, true);
    EXPECT_EQ(controller->ApplyToEntry(released, true, false), FPT_SIMPLE);
    EXPECT_FALSE(released->HasFlag(F::ignored));
    // The name matches the exclusion condition, but a folder that is not already ignored is left
    // alone: the policy releases folders and does not start ignoring them here.
    EXPECT_EQ(controller->ApplyToEntry(Folder(&t.root(), "secret-folder"), true, false), FPT_INVALID);
    SyncFileEntry* deleted = File(docs, "keep-deleted.txt");
    // Without this state the name would make the file a pinning match; being deleted outranks the
    // conditions.
    deleted->SetStateRaw(F::kDeleted);
    EXPECT_EQ(controller->ApplyToEntry(deleted, true, false), FPT_INVALID);
}

TEST_F(FilePolicyControllerTest, SelectionWalksTheUnselectedFoldersTopDown) {
    controller = std::make_unique<FilePolicyCacheController>(files, kPolicy);
    files->jobs.clear();
    files->modes.clear();
    // The top folder is already selected while both folders below it are not, so the chain to
    // select is a, b and then the file.
    SyncFileEntry* top = Folder(&t.root(), "top");
    SyncFileEntry* a = Folder(top, "a", false);
    SyncFileEntry* b = Folder(a, "b", false);
    SyncFileEntry* file = File(b, "hyd.bin");

    // Not immediate: one job for the chain, one save.
    controller->SelectFileForDownload(file, false, false, true);
    ASSERT_EQ(files->jobs.size(), 1u);
    EXPECT_STREQ(files->jobs.front()->GetName(), "FilePolicySelectFileForDownload");
    // The job is bound to the topmost unselected folder rather than to the file.
    EXPECT_EQ(files->jobs.front()->GetEntry(), a);
    EXPECT_EQ(files->modes, std::vector<uint8_t>{QueueJobParams::kModeNoNestingDeferral});
    // Nothing is selected before the job's turn.
    EXPECT_TRUE(files->states.empty());
    ASSERT_TRUE(files->RunAll());
    EXPECT_EQ(files->states, (std::vector<std::string>{"a", "b", "hyd.bin"}));
    // Each selected entry also gets its file entry job, in the same order, so a folder comes
    // before what lies in it.
    EXPECT_EQ(files->fileEntryJobs, files->states);
    EXPECT_EQ(files->saves, 1);
    EXPECT_TRUE(a->IsSelected() && b->IsSelected() && file->IsSelected());
    EXPECT_FALSE(file->IsAlwaysSelectedInherited());

    // Immediate with ancestors: selected and pending on the spot.
    SyncFileEntry* c = Folder(top, "c", false);
    SyncFileEntry* other = File(c, "keep.bin");
    files->states.clear();
    controller->SelectFileForDownload(other, true, true, true);
    EXPECT_EQ(files->states, (std::vector<std::string>{"c", "keep.bin"}));
    // The pending mark is set by the fake's QueueFileEntryJob, so it also proves that this call
    // was made for both entries.
    EXPECT_TRUE(c->HasFlag(F::pendingDiskOperation) && other->HasFlag(F::pendingDiskOperation));
    EXPECT_TRUE(other->IsAlwaysSelectedInherited());
    EXPECT_TRUE(files->jobs.empty());

    // Immediate without ancestors: the entry alone.
    SyncFileEntry* d = Folder(top, "d", false);
    SyncFileEntry* alone = File(d, "x");
    files->states.clear();
    controller->SelectFileForDownload(alone, false, true, false);
    EXPECT_EQ(files->states, std::vector<std::string>{"x"});
    // The file is selected while its folder stays unselected: with the last argument false the
    // caller answers for the folders above.
    EXPECT_FALSE(d->IsSelected());
}

TEST_F(FilePolicyControllerTest, RemoteCopyAndExclusionFromOtherThreads) {
    controller = std::make_unique<FilePolicyCacheController>(files, kPolicy);
    SyncFileEntry* file = File(&t.root(), "f.bin");
    file->SetFlag(F::hasRemoteCopy, true);
    controller->OnEntryHasRemoteCopy(file);
    EXPECT_EQ(files->cleanupChecks, 0) << "room left under the limit";
    // Lack of space is what turns a new remote copy into a reason for a cleanup check; the same
    // call just above did nothing.
    files->hasSpace = false;
    controller->OnEntryHasRemoteCopy(file);
    EXPECT_EQ(files->cleanupChecks, 1);
    // Space is still short, so the pin alone explains why the count stays at 1.
    file->SetAlwaysSelectedInherited(true);
    controller->OnEntryHasRemoteCopy(file);
    EXPECT_EQ(files->cleanupChecks, 1) << "a pinned file is never a reason";

    // Four threads may add to it at once, hence the atomic. Failures are counted here and asserted
    // once, after the threads have joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int n = 0; n < 200; ++n) {
                // The path is passed with its length: "a/secret.txt" has 12 characters and
                // "a/open.txt" has 10.
                if (!controller->IsExcluded("a/secret.txt", 12)) ++wrong;
                if (controller->IsExcluded("a/open.txt", 10)) ++wrong;
            }
        });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong, 0);
    // The file carries no ignored flag; its path matching the exclusion list is enough for the
    // answer.
    EXPECT_TRUE(controller->IsFileIgnored(*File(&t.root(), "secret")));
}

// ---- The apply job

struct FilePolicyApplyJobTest : FilePolicyControllerTest {
    // These four are set by MakeTree, so a test has to call it before using them.
    SyncFileEntry* keep;
    SyncFileEntry* hyd;
    SyncFileEntry* secret;
    SyncFileEntry* plain;

    // One file for each outcome: to be pinned, hydrated, excluded, and released from an earlier
    // pin.
    void MakeTree() {
        SyncFileEntry* docs = Folder(&t.root(), "docs");
        keep = File(docs, "keep.txt");
        hyd = File(docs, "hyd.txt");
        secret = File(docs, "secret.txt", true);
        plain = File(docs, "plain.txt", true);
        plain->SetAlwaysSelectedInherited(true);
    }
    // Many unselected files, pinned when asked.
    void MakeFiles(size_t count, bool pinned) {
        // Paths such as "many/f0" match none of kPolicy's conditions, so under that policy these
        // files count as simple.
        SyncFileEntry* many = Folder(&t.root(), "many");
        for (size_t i = 0; i < count; ++i) {
            SyncFileEntry* e = File(many, "f" + std::to_string(i), pinned);
            if (pinned) e->SetAlwaysSelectedInherited(true);
        }
    }
};

TEST_F(FilePolicyApplyJobTest, AppliesThePolicyOnTheWorkers) {
    // The pool has to exist before the job's first turn for its batches to go to workers. The
    // tests that skip this call run the same job without a pool.
    files->MakePool(2);
    MakeTree();
    controller = std::make_unique<FilePolicyCacheController>(files, kPolicy);
    // Each turn first drains the pool's completions, which is how classified batches return to the
    // job on this thread.
    ASSERT_TRUE(files->RunAll());
    EXPECT_TRUE(keep->IsSelected() && keep->IsAlwaysSelectedInherited());
    EXPECT_TRUE(hyd->IsSelected() && !hyd->IsAlwaysSelectedInherited());
    EXPECT_TRUE(secret->HasFlag(F::ignored));
    // Losing the pin does not deselect the file; the content it already has is kept.
    EXPECT_TRUE(plain->IsSelected() && !plain->IsAlwaysSelectedInherited());
    // One line is logged for each outcome that occurred, and outcomes with a count of zero are
    // left out.
    EXPECT_EQ(JobLines(), (std::vector<std::string>{
                              "FilePolicyApplyJob[f]: Simple: 1", "FilePolicyApplyJob[f]: Exclusion: 1",
                              "FilePolicyApplyJob[f]: Pinning: 1", "FilePolicyApplyJob[f]: Hydration: 1"}));
    // Several entries changed, yet a single forced task is asked for, and a single scan for the
    // change in ignored files.
    EXPECT_EQ(files->tasks, std::vector<std::string>{"FilePolicy updated entries state"});
    EXPECT_EQ(files->scans, std::vector<std::string>{"FilePolicy updated ignore state"});
    EXPECT_EQ(files->cleanupChecks, 1);

    // Again, with nothing to change: counts, no forced task or scan.
    lines.Clear();
    files->tasks.clear();
    files->scans.clear();
    // Reapply queues a new job for the same policy, where SetPolicy with an equal dictionary would
    // answer kUnchanged. Simple goes from 1 to 2 because hyd.txt now joins plain.txt there.
    controller->Reapply();
    ASSERT_TRUE(files->RunAll());
    // The hydrated file is selected now: no longer a candidate.
    EXPECT_EQ(JobLines(), (std::vector<std::string>{"FilePolicyApplyJob[f]: Simple: 2",
                                                    "FilePolicyApplyJob[f]: Exclusion: 1",
                                                    "FilePolicyApplyJob[f]: Pinning: 1"}));
    EXPECT_TRUE(files->tasks.empty());
    EXPECT_TRUE(files->scans.empty());
    // A finished job asks for a cleanup check even when it changed nothing, which brings the total
    // to two.
    EXPECT_EQ(files->cleanupChecks, 2);
}

TEST_F(FilePolicyApplyJobTest, EmptyFolderSendsOneEmptyBatch) {
    files->MakePool(1);
    controller = std::make_unique<FilePolicyCacheController>(files, kPolicy);
    // With no files there is nothing to count or log, but the job must still reach its end and
    // make its cleanup check.
    ASSERT_TRUE(files->RunAll());
    EXPECT_TRUE(JobLines().empty());
    EXPECT_EQ(files->cleanupChecks, 1);
    EXPECT_TRUE(files->tasks.empty());
}

TEST_F(FilePolicyApplyJobTest, NewPolicyCancelsTheRunningJob) {
    // Enough files that three turns cannot finish the job, so the new policy arrives while it is
    // under way.
    MakeFiles(20000, false);
    controller = std::make_unique<FilePolicyCacheController>(files, kNothing);
    // Two turns: the first batch is classified and partly applied.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(files->RunOneTurn());
    // Paths are relative to the folder and have no leading separator, so the anchor fits
    // "many/f0".
    const BencodedDict pinAll = PolicyDict(R"("pinning": ["^many/"], "hydration": [], "exclusion": [])");
    EXPECT_EQ(controller->SetPolicy(files, pinAll), FilePolicySetResult::kAccepted);
    ASSERT_TRUE(files->RunAll());
    const std::vector<std::string> job = JobLines();
    ASSERT_FALSE(job.empty());
    EXPECT_EQ(std::count(job.begin(), job.end(), "FilePolicyApplyJob[f]: cancelled"), 1);
    // The new job starts over and covers all 20000 files, including those its predecessor had
    // already handled.
    EXPECT_EQ(job.back(), "FilePolicyApplyJob[f]: Pinning: 20000");
    // Each of the two jobs makes a check: a job cancelled after it has started still asks for one,
    // unlike a job cancelled before its first turn.
    EXPECT_EQ(files->cleanupChecks, 2);
    size_t pinned = 0;
    ForEachFile([&pinned](SyncFileEntry* e) { pinned += e->IsAlwaysSelectedInherited() ? 1 : 0; });
    EXPECT_EQ(pinned, 20000u);
}

TEST_F(FilePolicyApplyJobTest, ReleasingPinsHoldsBackWhileDownloadsQueue) {
    MakeFiles(30, true);
    // A counter exactly at the limit already counts as full.
    files->queueCounters[FilePolicyCacheController::GetQueueIndex(1)] = FilePolicyApplyJob::kPostDownloadQueueLimit;
    controller = std::make_unique<FilePolicyCacheController>(files, kNothing);
    ASSERT_TRUE(files->RunAll());
    const size_t heldTurns = files->turns;
    // After the first release every further entry waits one turn.
    EXPECT_GE(heldTurns, 30u);

    files->turns = 0;
    // The first pass took the pins away, so they are set again; otherwise the second pass would
    // have nothing to release and the comparison would prove nothing.
    ForEachFile([](SyncFileEntry* e) { e->SetAlwaysSelectedInherited(true); });
    // The fake answers 0 for an index it does not hold, so the download queue now looks empty and
    // the same 30 releases fit into fewer than 10 turns.
    files->queueCounters.clear();
    controller->Reapply();
    ASSERT_TRUE(files->RunAll());
    EXPECT_LT(files->turns, 10u);
}

TEST_F(FilePolicyApplyJobTest, EntriesChangedOrRemovedBetweenTurnsAreSkipped) {
    MakeFiles(9000, false);
    SyncFileEntry* tail = Folder(&t.root(), "tail");
    for (int i = 0; i < 10; ++i) File(tail, "keep" + std::to_string(i));
    controller = std::make_unique<FilePolicyCacheController>(files, kPolicy);
    // A single dot matches any path with at least one character, so every file is to be pinned.
    const BencodedDict pinAll = PolicyDict(R"("pinning": ["."], "hydration": [], "exclusion": [])");
    ASSERT_EQ(controller->SetPolicy(files, pinAll), FilePolicySetResult::kAccepted);
    // Removes the first job, cancelled by the new policy, so that the next turn belongs to the job
    // that pins everything.
    files->jobs.pop_front();
    // The walk stops inside "many"; the first batch is classified.
    ASSERT_TRUE(files->RunOneTurn());
    ASSERT_FALSE(files->jobs.empty());
    // Changed: its record no longer matches what the item captured.
    SyncFileEntry* changed = t.root().FindByPath("many/f1");
    ASSERT_NE(changed, nullptr);
    // The item was captured before this change, so the job finds a mismatch and leaves the file
    // alone rather than act on an outdated classification.
    changed->SetTimeRaw(12345);
    // The rest of the walk goes away.
    t.tree->RemoveEntry(tail);
    // The job has to go on from a place in the walk whose remaining folder no longer exists.
    ASSERT_TRUE(files->RunAll());
    EXPECT_FALSE(changed->IsAlwaysSelectedInherited());
    EXPECT_TRUE(t.root().FindByPath("many/f0")->IsAlwaysSelectedInherited());
    // Of the 9000 files in "many" the changed one is skipped, which leaves 8999; the ten in the
    // removed folder are not counted.
    EXPECT_EQ(JobLines().back(), "FilePolicyApplyJob[f]: Pinning: 8999");
}

TEST_F(FilePolicyApplyJobTest, ShutdownWithBatchesOnTheWorkersEnds) {
    files->MakePool(2);
    // Enough files for the first turn to hand batches to both workers and leave work outstanding.
    MakeFiles(40000, false);
    controller = std::make_unique<FilePolicyCacheController>(files, kPolicy);
    ASSERT_TRUE(files->RunOneTurn());
    // Batches are out; the pool stops and the folder drops its jobs.
    files->pool->Stop();
    files->jobs.clear();
    // The job never completed, so it is its destruction that makes the controller forget it; a
    // stale pointer would break the next Reapply.
    EXPECT_EQ(controller->GetCurrentApplyJob(), nullptr);

    // A pool stopped before the job's first batch: the batches come back
    // empty and the job ends having applied nothing.
    lines.Clear();
    // The stopped pool is still set on the fake, so the new job sends its batches there as usual.
    // RunAll must still end instead of waiting for results that never come.
    controller->Reapply();
    ASSERT_TRUE(files->RunAll());
    EXPECT_TRUE(JobLines().empty());
    EXPECT_FALSE(t.root().FindByPath("many/f0")->IsSelected());
}

}  // namespace file_policy_cache_controller_test
