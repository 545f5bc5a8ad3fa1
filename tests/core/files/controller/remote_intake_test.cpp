// A peer's batches on their way in: names checked at intake, signatures
// verified, batches taken in strictly in arrival order and held while a
// strategy change is pending, parked entries restored from the merge tree,
// and a peer's report of a bad signature on an entry this agent sent.
//
// No core runs here: without its worker pool a batch is verified on the
// test's thread, which holds the core lock throughout.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/transfer/BaseTransfer.h"
#include "core/base/CoreLock.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/NullErrorHandler.h"
#include "core/RunningCoreFixture.h"
#include "core/patterns/StreamWhiteList.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/patterns/SyncIgnoreList.h"
#include "core/peers/SyncPeer.h"
#include "core/files/controller/VerifyFileSignatureMessage.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "crypto/FolderKey.h"
#include "fs/FileEntryExtra.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryRootRecord.h"
#include "fs/WorkerPool.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"

namespace remote_intake_test {

// Lines of the capture that hold the text.
size_t Logged(LineCapture& capture, const std::string& text) {
    size_t n = 0;
    // Adds one for each line that matches, however often the text occurs in it, so a result of 1
    // means one log line and not one occurrence.
    for (const std::string& line : capture.Lines()) n += line.find(text) != std::string::npos;
    return n;
}

class RemotePeer final : public SyncPeer {
public:
    // The bad-signature test finds this identity in the log as the short id [1B1C], so a different
    // number here needs a different text there.
    PeerID GetPeerID() const override { return testsupport::CountingPeer(9); }
    SYNC_ERROR GetLastErrorCode() const override { return 0; }
};

// "bad:<path>", "resumed", "finished".
class RemoteListener final : public FilesControllerListenerStub {
public:
    // Kept in the order of the calls, since tests compare sequences and look at the last element.
    // The listener outlives a controller, so tests that check it row by row clear it between rows.
    std::vector<std::string> heard;
    void OnBadFileSignature(const std::shared_ptr<SyncPeer>&, SyncFileEntry* e) override {
        heard.push_back("bad:" + e->GetPath());
    }
    void OnExclusiveMergeResumed() override { heard.push_back("resumed"); }
    void FinishExclusiveMerge() override { heard.push_back("finished"); }
    // Compares whole strings: "bad:y" does not count a report for "bad:y2".
    size_t Count(const std::string& what) const { return size_t(std::count(heard.begin(), heard.end(), what)); }
};

// Records each hand-over to a file-entry job; the job counts itself alive
// when built, as the real one does.
class RemoteController final : public SyncFilesController {
public:
    using SyncFilesController::initialized;
    using SyncFilesController::SyncFilesController;

    // Nothing here ends the job again. The live count stays up until a test calls FinishJobs or
    // OnFileEntryJobFinished, which lets the test pick the moment at which a waiting batch or the
    // next merge pass goes on.
    void QueueRemoteFileEntryJob(const SyncFileEntry& entry, std::shared_ptr<SyncPeer> peer) override {
        queued.push_back(entry.GetPath());
        fullPaths.push_back(entry.GetFullPath());
        peers.push_back(std::move(peer));
        OnFileEntryJobCreated();
    }
    // Every live job ends.
    void FinishJobs() {
        while (GetLiveFileEntryJobs() > 0) OnFileEntryJobFinished();
    }
    // Can grow during FinishJobs, because the end of the last job may start a pass that queues
    // more. It is never cleared, so it lists everything since the controller was built.
    std::vector<std::string> queued;
    std::vector<std::string> fullPaths;
    std::vector<std::shared_ptr<SyncPeer>> peers;
};

// The defaults give a folder with write access and signing on. A signMode of 0 turns signing off;
// the rows below also use 2, the compact form.
struct FolderOptions {
    bool readWrite = true;
    uint32_t signMode = 1;
};

// There is no SetUp: each test calls Open itself, with its own options, and tests with rows run
// Open and TearDown once per row on the same fixture object.
class RemoteIntake : public ::testing::Test {
protected:
    // Builds a new context, settings and controller each time. Entries made by Remote refer to the
    // current context, so they have to be made after Open.
    void Open(const FolderOptions& options = {}) {
        settings_ = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings_);
        ctx_ = std::make_shared<ShareContext>();
        // Only the folder's own key loses write access. signer_ keeps it, so Remote can still
        // produce validly signed entries for a read-only folder.
        key_ = options.readWrite ? signer_ : signer_->CreateReadOnlyCopy();
        ctx_->SetKeyAndSettings(key_, settings_);
        ctx_->signFilesMode = options.signMode;
        fc_ = std::make_shared<RemoteController>(settings_, ctx_);
        fc_->SetPath(dir_.path());
        fc_->CreateTrees();
        const std::string& root = dir_.path();
        FileEntryExtra(&fc_->GetTree()->Root()).Set(0, root.data(), root.size(), root.size() + 1);
        // The bad-signature test reads the re-signed entry back from this change list.
        fc_->GetTree()->ActivateChangeList();
        fc_->SetListener(&listener_);
        AddTransferParams params;
        // The strategy is created with a raw pointer to the controller, so TearDown takes it out
        // while the controller is still alive.
        fc_->InstallStrategy(FilesControllerStrategy::Create(fc_.get(), params, false, errors_));
        fc_->initialized = true;
    }
    void TearDown() override {
        // fc_ is null if a test never called Open. It is not reset here, so for tests that call
        // TearDown per row the framework's own call comes as a second one on the same controller,
        // and both steps must bear repeating.
        if (!fc_) return;
        fc_->InstallStrategy(nullptr);
        fc_->SetListener(nullptr);
    }

    // An entry as a peer sends it, signed with the folder key unless told not.
    SyncFileEntry Remote(const std::string& path, FileType type = FT_EMPTY_FILE, bool sign = true) {
        // The path is split at each slash, so "d/a" becomes the components "d" and "a". Names that
        // must not be split go through RawPath.
        SyncFileEntry e(*ctx_, PathVectorT<std::string>(path, '/'), type);
        e.SetMTimeRaw(1700000000);
        e.SetOwnerTimeRaw(uint64_t{1} << 40);
        // With signing off the entry stays unsigned even when sign is true.
        if (sign && ctx_->signFilesMode != 0) {
            // Signing comes last, after both times are set: a covered field changed later no
            // longer matches the signature, which is what Tampered relies on.
            EXPECT_TRUE(signer_->SignEntry(e, *ctx_, false));
        }
        return e;
    }
    // Signed, then changed in a covered field.
    SyncFileEntry Tampered(const std::string& path) {
        SyncFileEntry e = Remote(path);
        // The signature was made over 1700000000 and is left as it was, so it no longer fits the
        // entry.
        e.SetMTimeRaw(1700000099);
        return e;
    }
    // A signed entry whose path components are taken as they come.
    SyncFileEntry RawPath(const std::vector<std::string>& components, const std::string& name) {
        SyncFileEntry e = Remote("placeholder");
        PathVectorT<std::string> path('/');
        for (const std::string& c : components) path.push_back(c);
        // Replaces the path directly, past the splitting at slashes: {"a/b"} stays one component
        // that contains a separator.
        e.GetRootRecord()->relativePath = std::move(path);
        // The name is set apart from the path, so that a row can make the two disagree, as with
        // path "a" and name "../a".
        e.SetName(name);
        return e;
    }
    // Takes the batch by value, so a refused batch is lost to the caller. A test that needs to see
    // what is left after a refusal calls OnFilesFromRemote itself.
    bool Take(std::vector<SyncFileEntry> entries) {
        const bool taken = fc_->OnFilesFromRemote(std::move(entries), peer_);
        return taken;
    }
    // Puts the batch straight into the pending queue, past OnFilesFromRemote, and starts no
    // verification. The test then runs VerifyFileSignatureMessage by hand and so decides which
    // batch is verified first.
    std::shared_ptr<SyncFilesController::VerifyFilesInfo> Batch(std::vector<SyncFileEntry> entries) {
        auto batch = std::make_shared<SyncFilesController::VerifyFilesInfo>();
        batch->peer = peer_;
        for (const SyncFileEntry& e : entries) batch->files.Append(e);
        fc_->Intake().GetPendingBatches().push_back(batch);
        return batch;
    }
    // Parks an entry as a file-entry job does when its folder is missing.
    void Park(const std::string& path, FileType type = FT_EMPTY_FILE) {
        // A failed ASSERT leaves only this helper, not the test that called it. The copy is
        // unsigned, as the merge tree is filled here without any verification.
        ASSERT_NE(fc_->GetMergeTree()->LoadFromCopy(Remote(path, type, false)), nullptr) << path;
    }
    // One entry of the count is the tree's root. Parents that were never parked themselves are not
    // counted: after "gone/x" and "gone/y" the result is 2, without "gone".
    int32_t Parked() const { return static_cast<int32_t>(fc_->GetMergeTree()->GetEntryCount()) - 1; }
    // Inserts into the controller's own tree, not the merge tree, standing in for the job that
    // would have created the entry.
    void MakeLocal(const std::string& path, FileType type) {
        ASSERT_NE(fc_->InsertEntry(Remote(path, type)), nullptr) << path;
    }

    // Declared first and so destroyed last: the controller, the listener and the other members all
    // go while the lock is still held.
    CoreLockGuard lock_;
    testsupport::TempDir dir_{"qremote"};
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<ShareContext> ctx_ = std::make_shared<ShareContext>();
    // The folder's key as peers with write access hold it.
    std::shared_ptr<FolderKey> signer_ = testsupport::TestFolderKey(7, testsupport::CountingPeer(1));
    std::shared_ptr<FolderKey> key_;
    std::shared_ptr<RemoteController> fc_;
    std::shared_ptr<NullErrorHandler> errors_ = std::make_shared<NullErrorHandler>();
    std::shared_ptr<RemotePeer> peer_ = std::make_shared<RemotePeer>();
    // Declared after fc_ and so destroyed before it. The controller is given a plain pointer to
    // it, which TearDown has to clear first.
    RemoteListener listener_;
};

// ---- intake and verification

TEST_F(RemoteIntake, UnsafeNamesAreRefusedAtIntakeAndTheRestOfTheBatchGoesOn) {
    struct Row {
        const char* what;
        std::vector<std::string> components;
        std::string name;
    };
    // The explicit length in the "nul" row keeps all three characters; without it the string would
    // end after "a" and be an ordinary name. In the last row the path is harmless and only the
    // name leads out of the folder.
    const Row rows[] = {
        {"parent", {".."}, ".."},
        {"parent inside", {"a", "..", "x"}, "x"},
        {"current", {"."}, "."},
        {"separator in a name", {"a/b"}, "a/b"},
        {"empty name", {""}, ""},
        {"empty component", {"", "x"}, "x"},
        {"nul", {std::string("a\0b", 3)}, std::string("a\0b", 3)},
        {"absolute", {"/", "etc", "passwd"}, "passwd"},
        {"absolute name", {"/etc"}, "/etc"},
        {"no path", {}, "x"},
        {"name differs from path", {"a"}, "../a"},
    };
    for (const uint32_t mode : {1u, 0u}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.what) + (mode != 0 ? ", signing on" : ", signing off"));
            Open({.signMode = mode});
            std::vector<SyncFileEntry> batch;
            batch.push_back(Remote("good1"));
            batch.push_back(RawPath(row.components, row.name));
            batch.push_back(Remote("good2"));
            // The batch counts as accepted even though one of its three entries is dropped.
            ASSERT_TRUE(Take(std::move(batch)));
            // With signing on, one entry that fails verification would keep the whole batch out.
            // Both neighbours being queued shows that the bad name is dropped before signatures
            // decide about the batch.
            EXPECT_EQ(fc_->queued, (std::vector<std::string>{"good1", "good2"}));
            EXPECT_EQ(listener_.Count("bad:good1") + listener_.Count("bad:good2"), 0u);
            fc_->FinishJobs();
            TearDown();
            listener_.heard.clear();
        }
    }
}

TEST_F(RemoteIntake, OneBadSignatureKeepsItsWholeBatchOutAndEachBadEntryIsReported) {
    struct Row {
        const char* what;
        uint32_t mode;
        std::vector<std::string> bad;  // "t:" tampered, "u:" unsigned
        std::vector<std::string> queued;
    };
    const Row rows[] = {
        {"all signed", 1, {}, {"a", "b", "c"}},
        {"compact form, all signed", 2, {}, {"a", "b", "c"}},
        {"signing off, none signed", 0, {"u:b"}, {"a", "b", "c"}},
        {"one tampered", 1, {"t:b"}, {}},
        {"one unsigned", 2, {"u:c"}, {}},
        {"two bad", 1, {"t:a", "u:c"}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Open({.signMode = row.mode});
        std::vector<SyncFileEntry> batch;
        std::vector<std::string> reported;
        for (const char* path : {"a", "b", "c"}) {
            // Skips the two-character prefix, so "t:b" matches path "b"; the first character then
            // tells how the entry is spoiled.
            const auto bad = std::find_if(row.bad.begin(), row.bad.end(),
                                          [&](const std::string& b) { return b.substr(2) == path; });
            if (bad == row.bad.end()) {
                batch.push_back(Remote(path));
            } else if ((*bad)[0] == 't') {
                batch.push_back(Tampered(path));
                reported.push_back(std::string("bad:") + path);
            } else {
                batch.push_back(Remote(path, FT_EMPTY_FILE, false));
                // A missing signature is an error only while signing is on. With mode 0 the
                // unsigned "b" is queued like the others and nothing is reported.
                if (row.mode != 0) reported.push_back(std::string("bad:") + path);
            }
        }
        ASSERT_TRUE(Take(std::move(batch)));
        EXPECT_EQ(fc_->queued, row.queued);
        // The listener also hears "resumed" and "finished", so only the reports are picked out.
        // The comparison that follows checks their order too: for "t:a" and "u:c" it expects a
        // before c.
        std::vector<std::string> heard;
        for (const std::string& h : listener_.heard)
            if (h.rfind("bad:", 0) == 0) heard.push_back(h);
        EXPECT_EQ(heard, reported);
        // A refused batch leaves the queue as well; if it stayed at the front, it would block the
        // batches behind it.
        EXPECT_TRUE(fc_->Intake().GetPendingBatches().empty());
        for (const std::shared_ptr<SyncPeer>& p : fc_->peers) EXPECT_EQ(p, peer_);
        fc_->FinishJobs();
        TearDown();
        listener_.heard.clear();
    }
}

TEST_F(RemoteIntake, ABatchVerifiedFirstWaitsForTheOneThatArrivedBeforeIt) {
    Open();
    std::vector<SyncFileEntry> first, second;
    first.push_back(Remote("a1"));
    first.push_back(Remote("a2"));
    second.push_back(Remote("b1"));
    auto a = Batch(std::move(first));
    auto b = Batch(std::move(second));
    VerifyFileSignatureMessage jobA(*fc_, a), jobB(*fc_, b);

    // Perform checks the signatures and Complete hands the result on. Here b goes through both
    // while a, which is ahead of it in the queue, has not been looked at.
    ASSERT_TRUE(jobB.Perform());
    ASSERT_TRUE(jobB.Complete());
    EXPECT_TRUE(b->done);
    EXPECT_TRUE(b->allValid);
    EXPECT_TRUE(b->validBits.empty()) << "all valid: no bit per entry";
    EXPECT_TRUE(fc_->queued.empty()) << "b waits for a";
    // Entries are counted, not batches: two in a and one in b, although b is already verified.
    EXPECT_EQ(fc_->GetPendingRemoteFilesCount(), 3u);

    ASSERT_TRUE(jobA.Perform());
    ASSERT_TRUE(jobA.Complete());
    // Completing a lets the drain run on into b, which was only waiting for its turn, so one call
    // queues all three entries.
    EXPECT_EQ(fc_->queued, (std::vector<std::string>{"a1", "a2", "b1"}));
    // The same number from another source: no batch is pending any more, but each live job still
    // counts as a pending file.
    EXPECT_EQ(fc_->GetPendingRemoteFilesCount(), 3u) << "three jobs alive";
    // Told once for the whole drain, not once per batch.
    EXPECT_EQ(listener_.Count("resumed"), 1u);
    fc_->FinishJobs();
    EXPECT_EQ(fc_->GetPendingRemoteFilesCount(), 0u);
    EXPECT_EQ(listener_.heard.back(), "finished");
}

TEST_F(RemoteIntake, ACancelledVerificationVerifiesItsBatchAgain) {
    struct Row {
        const char* what;
        bool tampered;
        std::vector<std::string> queued;
        size_t reports;
    };
    const Row rows[] = {
        {"all good: taken in", false, {"x", "y"}, 0},
        {"one bad: still found and reported", true, {}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Open();
        std::vector<SyncFileEntry> entries;
        entries.push_back(Remote("x"));
        entries.push_back(row.tampered ? Tampered("y") : Remote("y"));
        auto batch = Batch(std::move(entries));
        VerifyFileSignatureMessage job(*fc_, batch);
        // Perform is never called. Cancel followed by Complete must still reach a verdict for the
        // batch, since an unverified batch at the front of the queue would hold up all later ones.
        ASSERT_TRUE(job.Cancel());
        ASSERT_TRUE(job.Complete());
        EXPECT_EQ(fc_->queued, row.queued);
        EXPECT_EQ(listener_.Count("bad:y"), row.reports);
        EXPECT_TRUE(fc_->Intake().GetPendingBatches().empty()) << "never dropped, never stuck";
        fc_->FinishJobs();
        TearDown();
        listener_.heard.clear();
    }
}

TEST_F(RemoteIntake, BatchesWaitWhileAStrategyChangeIsPending) {
    Open();
    // Two changes, because they are counted: the end of the first must not release the batches
    // while the second is still open.
    fc_->StrategyChanges().OnMessageCreated();
    fc_->StrategyChanges().OnMessageCreated();
    std::vector<SyncFileEntry> entries;
    entries.push_back(Remote("p"));
    entries.push_back(Remote("q"));
    ASSERT_TRUE(Take(std::move(entries)));
    EXPECT_TRUE(fc_->queued.empty());
    // The batch was accepted and its two entries count as pending, even though no job exists for
    // them yet.
    EXPECT_EQ(fc_->GetPendingRemoteFilesCount(), 2u);

    fc_->StrategyChanges().OnMessageDestroyed();
    EXPECT_TRUE(fc_->queued.empty()) << "one change still pending";
    fc_->StrategyChanges().OnMessageDestroyed();
    EXPECT_EQ(fc_->queued, (std::vector<std::string>{"p", "q"}));
    fc_->FinishJobs();
}

TEST_F(RemoteIntake, PendingBatchesAreBoundedAndTheSenderIsToldWhenThereIsRoomAgain) {
    Open({.signMode = 0});
    // The open strategy change stops the drain, so each accepted batch stays in the queue until
    // the limit is reached.
    fc_->StrategyChanges().OnMessageCreated();
    for (size_t i = 0; i < SyncFilesController::kMaxPendingRemoteBatches; ++i) {
        std::vector<SyncFileEntry> one;
        one.push_back(Remote("f" + std::to_string(i)));
        ASSERT_TRUE(Take(std::move(one))) << i;
    }
    EXPECT_FALSE(fc_->Intake().CanAcceptRemoteBatch());
    std::vector<SyncFileEntry> refused;
    refused.push_back(Remote("late"));
    // The argument is moved from only when the batch is accepted. After a refusal the vector still
    // holds its entry, and the same vector is handed over again below.
    EXPECT_FALSE(fc_->OnFilesFromRemote(std::move(refused), peer_));
    ASSERT_EQ(refused.size(), 1u) << "left with the sender";
    EXPECT_EQ(refused[0].GetPath(), "late");
    EXPECT_EQ(fc_->Intake().GetPendingBatches().size(), SyncFilesController::kMaxPendingRemoteBatches);

    fc_->StrategyChanges().OnMessageDestroyed();
    // One drain empties the full queue, and the sender hears "resumed" a single time.
    EXPECT_EQ(fc_->queued.size(), SyncFilesController::kMaxPendingRemoteBatches);
    EXPECT_EQ(listener_.Count("resumed"), 1u);
    EXPECT_TRUE(fc_->Intake().CanAcceptRemoteBatch());
    EXPECT_TRUE(fc_->OnFilesFromRemote(std::move(refused), peer_));
    EXPECT_EQ(fc_->queued.back(), "late");
    fc_->FinishJobs();
}

TEST_F(RemoteIntake, TheDrainStopsAtTheLiveJobLimitAndGoesOnAsJobsEnd) {
    Open();
    // Starts at 1, which leaves the count one below the limit, so there is room for exactly one
    // more job.
    for (int32_t i = 1; i < SyncFilesController::kMaxLiveFileEntryJobs; ++i) fc_->OnFileEntryJobCreated();
    for (const char* path : {"m", "n"}) {
        std::vector<SyncFileEntry> one;
        one.push_back(Remote(path));
        one.push_back(Remote(std::string(path) + "2"));
        ASSERT_TRUE(Take(std::move(one)));
    }
    // The limit is checked between batches, not between entries. With one slot free, batch m still
    // goes in whole and brings the count to the limit plus one; batch n has to wait.
    EXPECT_EQ(fc_->queued, (std::vector<std::string>{"m", "m2"}));
    EXPECT_EQ(fc_->Intake().GetPendingBatches().size(), 1u);
    // Brings the count from one above the limit down to the limit itself, which is still too many.
    // The next end brings it below, and n is taken in whole, like m.
    fc_->OnFileEntryJobFinished();
    EXPECT_EQ(fc_->queued.size(), 2u) << "still at the limit";
    fc_->OnFileEntryJobFinished();
    EXPECT_EQ(fc_->queued, (std::vector<std::string>{"m", "m2", "n", "n2"}));
    fc_->FinishJobs();
}

// ---- merge tree

TEST_F(RemoteIntake, AFolderAndItsChildrenComeBackInTwoPasses) {
    Open();
    Park("d", FT_DIRECTORY);
    Park("d/a");
    Park("d/b");
    ASSERT_EQ(Parked(), 3);

    // The pass is not forced, but it runs because no job is alive. Only "d" has its parent in
    // place, so the children stay parked.
    fc_->Intake().CheckRemainingMergeFiles(false);
    EXPECT_EQ(fc_->queued, (std::vector<std::string>{"d"}));
    EXPECT_EQ(Parked(), 2) << "the children wait for their folder";

    // The folder's job created it; its end starts the next pass.
    MakeLocal("d", FT_DIRECTORY);
    // The end of the last live job starts the next pass. By then "d" is in the controller's tree,
    // so both children can be restored.
    fc_->FinishJobs();
    EXPECT_EQ(fc_->queued, (std::vector<std::string>{"d", "d/a", "d/b"}));
    EXPECT_EQ(fc_->fullPaths.back(), dir_.path() + "/d/b") << "copies out of the merge tree lie in the folder";
    EXPECT_EQ(Parked(), 0);
    EXPECT_TRUE(fc_->GetMergeTree()->Root().GetChildrenArray() == nullptr ||
                fc_->GetMergeTree()->Root().GetChildrenArray()->IsEmpty());
    fc_->FinishJobs();
    EXPECT_EQ(listener_.heard.back(), "finished");
}

TEST_F(RemoteIntake, ACompletedMergeFlushesWhatStillWaits) {
    for (const bool fellBack : {false, true}) {
        SCOPED_TRACE(fellBack ? "fell back to a full merge" : "fast merge");
        LineCapture capture;
        Open();
        // peer_ is shared by both rounds, so the flag set by the first flush has to be cleared
        // again.
        peer_->mergeTreeFlushed = false;
        peer_->fellBackToFullMerge = fellBack;
        std::vector<SyncFileEntry> one;
        one.push_back(Remote("here"));
        ASSERT_TRUE(Take(std::move(one)));
        // No folder "gone" exists locally and none is parked, so no pass can restore these two;
        // only the flush at the end of the merge removes them.
        Park("gone/x");
        Park("gone/y");
        fc_->FinishJobs();
        // The end of the last job does not flush by itself. While the merge runs, the missing
        // folder could still arrive in a later batch.
        EXPECT_EQ(Parked(), 2) << "the merge still runs";
        EXPECT_EQ(fc_->Intake().GetMergeSource(), peer_);

        fc_->OnMergeCompleted();
        EXPECT_EQ(Parked(), 0);
        EXPECT_TRUE(peer_->mergeTreeFlushed);
        EXPECT_EQ(Logged(capture, "flushing merge tree with 2 remaining files"), 1u);
        EXPECT_EQ(Logged(capture, "need to recalc fast merge list"), fellBack ? 1u : 0u);
        EXPECT_EQ(fc_->Intake().GetMergeSource(), nullptr) << "released once all is taken in";
        TearDown();
    }
}

TEST_F(RemoteIntake, AMergeEndingWhileItsLastBatchIsRefusedStillFlushes) {
    LineCapture capture;
    Open();
    std::vector<SyncFileEntry> entries;
    entries.push_back(Tampered("bad"));
    auto batch = Batch(std::move(entries));
    Park("gone/x");
    // The merge is over, but the flush has to wait: a pending batch could still bring the folder
    // that "gone/x" needs.
    fc_->OnMergeCompleted();
    EXPECT_EQ(Parked(), 1) << "the batch is still pending";

    VerifyFileSignatureMessage job(*fc_, batch);
    ASSERT_TRUE(job.Perform());
    // The refused batch creates no job, so no job's end will come to trigger the flush. Completing
    // the verification has to do it, or the parked entry would stay for good.
    ASSERT_TRUE(job.Complete());
    EXPECT_TRUE(fc_->queued.empty());
    EXPECT_EQ(listener_.Count("bad:bad"), 1u);
    EXPECT_EQ(Parked(), 0);
    EXPECT_EQ(Logged(capture, "flushing merge tree with 1 remaining files"), 1u);
    EXPECT_EQ(listener_.heard.back(), "finished");
}

TEST_F(RemoteIntake, AForcedPassQueuesTenThousandAndTheRestWaitsForJobsToEnd) {
    LineCapture capture;
    Open();
    // All names lie directly in the root, so no entry waits for a folder and only the size of a
    // pass limits how many come back.
    for (int i = 0; i < 12000; ++i) Park("f" + std::to_string(i));
    fc_->Intake().CheckRemainingMergeFiles(true);
    EXPECT_EQ(fc_->queued.size(), 10000u);
    EXPECT_EQ(Parked(), 2000);
    EXPECT_EQ(Logged(capture, "restored 10000 items from merge tree, 2000 remaining"), 1u);

    fc_->Intake().CheckRemainingMergeFiles(false);
    EXPECT_EQ(fc_->queued.size(), 10000u) << "jobs alive: no pass without force";
    // When the 10000 live jobs have ended, an ordinary pass follows and restores the remaining
    // 2000.
    fc_->FinishJobs();
    EXPECT_EQ(fc_->queued.size(), 12000u);
    EXPECT_EQ(Parked(), 0);
    fc_->FinishJobs();
}

TEST_F(RemoteIntake, StreamsAndPathsFollowTheIgnoreAndStreamLists) {
    Open();
    fc_->Lists().Create(nullptr);
    fc_->Lists().GetIgnoreList()->AddPattern("skipped");
    fc_->Lists().GetStreamList()->AddPattern("tags");
    fc_->Lists().GetStreamList()->AddPattern("!secret");
    struct Row {
        const char* path;
        FileType type;
        bool ignored;
    };
    // A stream passes only if its own name is listed and the path before it is not ignored.
    // "kept/file/tags" passes, "skipped/file/tags" fails on its path although "tags" is listed,
    // and "unlisted" fails on its name.
    const Row rows[] = {
        {"kept/file", FT_EMPTY_FILE, false},
        {"skipped/file", FT_EMPTY_FILE, true},
        {"kept/file/tags", FT_STREAM, false},
        {"skipped/file/tags", FT_STREAM, true},
        {"kept/file/secret", FT_STREAM, true},
        {"kept/file/unlisted", FT_STREAM, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(fc_->IsRemoteEntryIgnored(nullptr, Remote(row.path, row.type)), row.ignored);
    }
    MakeLocal("local", FT_EMPTY_FILE);
    SyncFileEntry* local = fc_->FindEntryByName("local");
    ASSERT_NE(local, nullptr);
    EXPECT_FALSE(fc_->IsRemoteEntryIgnored(local, Remote("local")));
    // No pattern matches "local", so the flag on the existing entry alone turns the answer round.
    local->SetFlag(SyncFileEntry::ignored, true);
    EXPECT_TRUE(fc_->IsRemoteEntryIgnored(local, Remote("local")));
}

// ---- a peer's report of a bad signature

TEST_F(RemoteIntake, ABadSignatureReportRemovesOrReSignsTheEntry) {
    struct Row {
        const char* what;
        FolderOptions options;
        const char* reported;
        bool tamper;
        const char* logged;
        bool kept;
    };
    // A report alone changes nothing: the entry is touched only if signing is on, the path is
    // found and the signature fails here too. Only then does write access decide between
    // re-signing and removal. The empty path must count as not found.
    const Row rows[] = {
        {"signing off", {.signMode = 0}, "doc", true, "ignore, file signing is turned off", true},
        {"unknown path", {}, "other", true, "ignore, path not found", true},
        {"empty path", {}, "", true, "ignore, path not found", true},
        {"valid signature", {}, "doc", false, "ignore, signature is valid", true},
        {"read-only folder", {.readWrite = false}, "doc", true, "will remove entry from files tree", false},
        {"read-write folder", {}, "doc", true, "will fix signature and update owner time", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        LineCapture capture;
        Open(row.options);
        SyncFileEntry local = Remote("doc");
        // Changed after signing, from 1700000000 to 1700000042, so the stored entry really carries
        // a signature that does not fit.
        if (row.tamper) local.SetMTimeRaw(1700000042);
        ASSERT_NE(fc_->InsertEntry(local), nullptr);
        // The value is copied now and the entry looked up again afterwards, because the report may
        // remove it from the tree.
        const uint64_t before = fc_->FindEntryByName("doc")->GetOwnerTime();

        fc_->OnBadSignature(peer_, row.reported);
        EXPECT_EQ(Logged(capture, row.logged), 1u);
        EXPECT_EQ(Logged(capture, "[1B1C] got bad signature"), 1u) << "the peer by its short id";
        SyncFileEntry* after = fc_->FindEntryByName("doc");
        EXPECT_EQ(after != nullptr, row.kept);
        if (std::string(row.what) == "read-write folder") {
            ASSERT_NE(after, nullptr);
            // A new owner time alone would not do: the entry must also verify with the folder's
            // key, so it has to be signed again after the change.
            EXPECT_NE(after->GetOwnerTime(), before);
            EXPECT_TRUE(key_->VerifyEntrySignature(*after, *ctx_));
            EXPECT_EQ(SyncFileEntryTree::ChangeListPrev(&fc_->GetTree()->Root()), after) << "peers get it again";
        }
        TearDown();
    }
}

}  // namespace remote_intake_test

namespace remote_intake_test {

// On the real core: batches verified on its worker pool, several at once,
// still taken in by arrival order.
class RemoteOnCore : public RunningCoreFixture<RemoteController> {
protected:
    void SetUp() override {
        // Goes through the start-up steps one by one, so that the worker pool is in place before
        // the core starts.
        MessageThreadFixture::SetUp();
        workers_ = std::make_shared<WorkerPool>("workers", 4, false);
        StartCore();
        // The core is running from here on, so the controller is built and registered under the
        // lock.
        CoreLockGuard lock;
        settings_ = NewSettings();
        ctx_->SetKeyAndSettings(key_, settings_);
        ctx_->signFilesMode = 2;
        fc_ = std::make_shared<RemoteController>(settings_, ctx_);
        controllers_.push_back(fc_);
        fc_->SetPath(dir_.path());
        fc_->CreateTrees();
        fc_->initialized = true;
    }
    void TearDown() override {
        {
            CoreLockGuard lock;
            // Ends the recorded jobs, which nothing else would do. The block closes before
            // StopCore, so the lock is not held while the core shuts down.
            fc_->FinishJobs();
            fc_.reset();
        }
        StopCore();
        MessageThreadFixture::TearDown();
    }
    // As in the other fixture, the signature comes after the last change to the entry.
    SyncFileEntry Signed(const std::string& path) {
        SyncFileEntry e(*ctx_, PathVectorT<std::string>(path, '/'), FT_EMPTY_FILE);
        e.SetOwnerTimeRaw(uint64_t{1} << 40);
        EXPECT_TRUE(key_->SignEntry(e, *ctx_, false));
        return e;
    }
    // Takes the lock for one look only, so the core can take in batches between two polls.
    size_t Queued() {
        CoreLockGuard lock;
        return fc_->queued.size();
    }

    testsupport::TempDir dir_{"qremote_core"};
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<ShareContext> ctx_ = std::make_shared<ShareContext>();
    std::shared_ptr<FolderKey> key_ = testsupport::TestFolderKey(3, testsupport::CountingPeer(1));
    std::shared_ptr<RemoteController> fc_;
};

TEST_F(RemoteOnCore, BatchesVerifiedOnTheWorkerPoolAreTakenInByArrivalOrder) {
    // The first batch is the longest to verify, so later ones finish first.
    const size_t sizes[] = {300, 1, 2, 1, 40, 1, 3};
    std::vector<std::string> expected;
    {
        // Held until all seven batches are handed over, so that none is taken in while the test is
        // still sending.
        CoreLockGuard lock;
        auto peer = std::make_shared<RemotePeer>();
        for (size_t b = 0; b < std::size(sizes); ++b) {
            std::vector<SyncFileEntry> batch;
            for (size_t i = 0; i < sizes[b]; ++i) {
                const std::string path = "b" + std::to_string(b) + "/e" + std::to_string(i);
                batch.push_back(Signed(path));
                // Written in sending order, 348 paths in all, and compared as a sequence at the
                // end. A batch that overtakes another fails the test, and so does a swap inside a
                // batch.
                expected.push_back(path);
            }
            ASSERT_TRUE(fc_->OnFilesFromRemote(std::move(batch), peer));
        }
        EXPECT_TRUE(fc_->queued.empty()) << "verified off the core thread";
    }
    // Waits without the lock. Holding it here would keep the verified batches from being taken in,
    // and the count would never be reached.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Queued() == expected.size(); }));
    CoreLockGuard lock;
    EXPECT_EQ(fc_->queued, expected);
    EXPECT_TRUE(fc_->Intake().GetPendingBatches().empty());
}

}  // namespace remote_intake_test
