// Two agents' copies of one folder merge their trees end to end through
// their transfers: the pulling side opens the merge, the "id" messages are
// exchanged, every merge message becomes a request run to its end, received
// entries go to the files controller under the folder's exclusive merge, and
// the merge ends, closing its connection, when the request failed or there
// is no reply. The other side then hears the end of its stream and ends its
// state sync too.
//
// File contents do not travel: what must agree afterwards is the trees.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>

#include "core/base/CoTask.h"
#include "core/files/db/UpdatePartialMetadataIdentJob.h"
#include "core/files/folder/BaseEntryJob.h"
#include "core/transfer/TwoFolderTransfers.h"
#include "errors/SyncErrors.h"
#include "fs/storage/AppliedJournal.h"
#include "fs/storage/SyncDb.h"
#include "util/memory/ScopeExitCallback.h"

namespace transfer_merge_two_folders_test {

using twofolders::Agent;
namespace fs = std::filesystem;

// Counts the message loop's passes (core thread).
class PassCounter final : public BaseTask {
public:
    explicit PassCounter(std::function<void()> onPass) : onPass_(std::move(onPass)) {
        if (TaskHost* host = Host()) host->AddCoTask(this);
    }
    ~PassCounter() override {
        if (TaskHost* host = Host()) host->RemoveCoTask(this);
    }
    void SecondsTick() override {}
    void InvokeImmediately() override {}
    bool InvokeCoTask() override {
        onPass_();
        return false;
    }

private:
    std::function<void()> onPass_;
};

class TransferMergeTwoFolders : public twofolders::TwoFolderTransfers {
protected:
    // The error each side's record of the other keeps from the last merge.
    std::pair<SYNC_ERROR, SYNC_ERROR> Codes() {
        return Locked([&] { return std::make_pair(a_.peer->GetLastErrorCode(), b_.peer->GetLastErrorCode()); });
    }
    std::vector<std::string> Received(Agent& agent) {
        return Locked([&] { return agent.t->received; });
    }
    // A's journal, not opened yet, opens on a device without room: each
    // record is refused as on a full volume. A's rows are saved at once
    // instead while nothing holds the connection, as a.txt's is here.
    void RefuseAsJournal() {
        const std::string journal = Locked(
            [&] { return AppliedJournal::PathFor(SyncDb::MakeFilesDbPath(a_.fc->Database().Get()->GetMainPath())); });
        ASSERT_FALSE(fs::exists(journal));
        fs::create_symlink("/dev/full", journal);
        WriteIn(a_, "a.txt", "written on a before the merge");
        ASSERT_TRUE(WaitTicking([&] {
            return State(a_, "a.txt") == "created" &&
                   Locked([&] { return a_.Settled() && a_.fc->GetFolderError(false) == 0; });
        }));
    }
    // A database job (holder) holds the connection and A's user writes
    // new.txt: its row waits for a save, and the folder for the row.
    void WaitForTheRowOfANewFile(std::unique_ptr<BaseEntryJob>& holder) {
        OnCore([&] {
            holder = std::make_unique<UpdatePartialMetadataIdentJob>(a_.fc.get(), ByteVector("k"), ByteVector("a"),
                                                                     ByteVector("b"));
            ASSERT_TRUE(a_.fc->Database().TakeTurn(15, holder, a_.fc->GetDatabaseQueueParams()));
        });
        WriteIn(a_, "new.txt", "written on a while the merge waits");
        ASSERT_TRUE(WaitTicking([&] {
            return State(a_, "new.txt") == "created" &&
                   Locked([&] { return a_.fc->GetFolderError(false) == SE_FS_DATABASE_ERROR; });
        }));
        EXPECT_TRUE(lines_.Contains("AppliedJournal: cannot write"));
    }
};

// The greater id pulls: B opens, both sides identify themselves with "id",
// and the state sync ends with equal trees and tree hashes on both sides.
TEST_F(TransferMergeTwoFolders, TheGreaterIdPullsAfterTheIdExchangeAndEndsWithEqualTreeHashes) {
    WriteIn(a_, "from_a/one.txt", "one");
    WriteIn(b_, "from_b/two.txt", "two");
    StartBoth();
    Locked([&] { EXPECT_NE(a_.TreeHash(), b_.TreeHash()); });

    Merge(b_);
    ExpectSameTrees();
    EXPECT_EQ(Codes(), std::make_pair(SYNC_ERROR(0), SYNC_ERROR(0)));
    // A answered B's "id" on the accepted connection, B took A's answer.
    EXPECT_TRUE(lines_.Contains("Got state sync request"));
    EXPECT_TRUE(lines_.Contains("Got id message from peer"));
    EXPECT_EQ(State(a_, "from_b/two.txt"), "created");
    EXPECT_EQ(State(b_, "from_a/one.txt"), "created");
    Locked([&] {
        // Both records end with no sync connection.
        EXPECT_EQ(b_.peer->stateSyncConnection, nullptr);
        EXPECT_EQ(a_.peer->stateSyncConnection, nullptr);
    });
}

// With merge_max_concurrent 5 and five merges running at A, B's request is
// the sixth: it waits in the queue and starts when one of the five ends.
TEST_F(TransferMergeTwoFolders, ASixthMergeRequestWaitsUntilOneOfFiveEnds) {
    WriteIn(b_, "b.txt", "b");
    StartBoth();
    std::vector<std::shared_ptr<PeerMessageConnection>> busy;
    OnCore([&] {
        for (int i = 0; i < 5; ++i) {
            busy.push_back(std::make_shared<PeerMessageConnection>(nullptr, nullptr, "busy"));
            a_.t->GetMergeController().AddActiveRequest(busy.back());
        }
        ASSERT_TRUE(Pull(b_));
    });
    ASSERT_TRUE(WaitTicking([&] { return Locked([&] { return a_.t->GetMergeController().GetWaitingCount() == 1; }); }));
    EXPECT_TRUE(lines_.Contains("ConcurrentMergeController can't start merge - adding merge request"));
    Locked([&] { EXPECT_NE(a_.TreeHash(), b_.TreeHash()); });

    OnCore([&] {
        a_.t->GetMergeController().RemoveRequest(busy.front().get());
        busy.erase(busy.begin());
    });
    ASSERT_TRUE(WaitTicking([&] {
        return Locked([&] { return a_.t->GetMergeController().GetActiveCount() == 4 && b_.Settled(); });
    }));
    EXPECT_TRUE(lines_.Contains("ConcurrentMergeController has started merge request"));
    OnCore([&] {
        for (const auto& connection : busy) a_.t->GetMergeController().RemoveRequest(connection.get());
    });
    ASSERT_TRUE(WaitSettled());
    ExpectSameTrees();
}

// While 1000 received batches wait, the exclusive merge's reply is held; once
// the backlog is 999 the folder's resume sends it and the merge completes.
TEST_F(TransferMergeTwoFolders, AThousandWaitingBatchesHoldTheExclusiveReplyAndNineHundredNinetyNineResumeIt) {
    for (int i = 0; i < 12; ++i) WriteIn(a_, "batch/file" + std::to_string(100 + i), "");
    StartBoth([](TransferSettings& settings) { settings.Set<int>(tsid::merge_max_message_files, 3); });
    Locked([&] { b_.t->forcedBatches = 1000; });
    bool started = false;
    OnCore([&] { started = Pull(b_); });
    ASSERT_TRUE(started);
    ASSERT_TRUE(
        WaitTicking([&] { return Locked([&] { return b_.t->GetMergeController().HasSuspendedMessage(); }); }));
    EXPECT_TRUE(lines_.Contains("suspended exclusive merge"));

    // Not yet below the backlog: the reply stays.
    OnCore([&] { b_.t->ResumeExclusiveMerge(); });
    Locked([&] { EXPECT_TRUE(b_.t->GetMergeController().HasSuspendedMessage()); });

    OnCore([&] {
        b_.t->forcedBatches = 999;
        b_.t->ResumeExclusiveMerge();
        EXPECT_FALSE(b_.t->GetMergeController().HasSuspendedMessage());
        b_.t->forcedBatches.reset();
    });
    EXPECT_TRUE(lines_.Contains("resumed exclusive merge"));
    ASSERT_TRUE(WaitSettled());
    ExpectSameTrees();
}

// A merge long enough for its coroutines to yield: the waiting requests get
// their turns from the message loop's passes, the loop keeps cycling between
// them, and the merge still ends with equal trees.
TEST_F(TransferMergeTwoFolders, ALongMergeYieldsToTheMessageLoopBetweenItsTurns) {
    for (int i = 0; i < 9000; ++i) WriteIn(a_, "many/f" + std::to_string(i), "");
    // 9000 entries: a sanitizer build on a loaded machine needs minutes.
    StartBoth({}, std::chrono::minutes(5));
    int passes = 0;
    int passesWithWaitingMerge = 0;
    size_t mostWaiting = 0;
    std::unique_ptr<PassCounter> counter;
    OnCore([&] {
        counter = std::make_unique<PassCounter>([&] {
            ++passes;
            const size_t waiting = a_.t->GetWaitingMergeCount() + b_.t->GetWaitingMergeCount();
            if (waiting != 0) ++passesWithWaitingMerge;
            mostWaiting = std::max(mostWaiting, waiting);
        });
    });
    Merge(b_, std::chrono::minutes(5));
    OnCore([&] { counter.reset(); });
    ExpectSameTrees();
    // Each side runs one request at a time, and it waited across passes.
    EXPECT_GE(passesWithWaitingMerge, 1);
    EXPECT_LE(mostWaiting, 2u);
    EXPECT_GT(passes, passesWithWaitingMerge);
}

// A request still unfinished after its turn has work left: the loop runs
// its next pass at once instead of sitting out its 500 ms wait for a wake-up
// that nothing else sends. Nothing here wakes the loop while the merge runs.
TEST_F(TransferMergeTwoFolders, AWaitingMergeGetsItsNextTurnWithoutTheLoopWaiting) {
    for (int i = 0; i < 40000; ++i) WriteIn(a_, "many/f" + std::to_string(i), "");
    StartBoth({}, std::chrono::minutes(5));
    using Clock = std::chrono::steady_clock;
    Clock::time_point last{};
    bool waitedAtLast = false;
    int turnsAfterWait = 0;
    int slowTurns = 0;
    std::atomic<bool> merged{false};
    std::unique_ptr<PassCounter> counter;
    OnCore([&] {
        counter = std::make_unique<PassCounter>([&] {
            const Clock::time_point now = Clock::now();
            if (waitedAtLast) {
                ++turnsAfterWait;
                if (now - last >= std::chrono::milliseconds(450)) ++slowTurns;
            }
            waitedAtLast = a_.t->GetWaitingMergeCount() + b_.t->GetWaitingMergeCount() != 0;
            if (b_.fc->GetTree()->GetEntryCount() > 40000) merged = true;
            last = Clock::now();
        });
    });
    Locked([&] {
        a_.t->received.clear();
        b_.t->received.clear();
    });
    bool started = false;
    OnCore([&] { started = Pull(b_); });
    ASSERT_TRUE(started);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return merged.load(); }, std::chrono::minutes(5)));
    OnCore([&] { counter.reset(); });
    // B hashes what it took in on its next ticks.
    ASSERT_TRUE(WaitTicking(
        [&] { return Locked([&] { return a_.Settled() && b_.Settled() && a_.TreeHash() == b_.TreeHash(); }); },
        std::chrono::minutes(5)));
    ExpectSameTrees();
    EXPECT_GE(turnsAfterWait, 4);
    EXPECT_EQ(slowTurns, 0) << "of " << turnsAfterWait << " passes after a waiting merge";
}

struct MergeKind {
    const char* name;
    // "merge_full": 0 fast merge, 1 full merge.
    int mergeFull;
    // A message only this kind of merge sends, and one only the other kind
    // sends.
    const char* marker;
    const char* otherMarker;
    // The slave's answer after which the master sends its own entries.
    const char* slaveAnswer;
    friend void PrintTo(const MergeKind& kind, std::ostream* out) { *out << kind.name; }
};

class TransferMergeTwoFoldersKinds : public TransferMergeTwoFolders,
                                     public ::testing::WithParamInterface<MergeKind> {
protected:
    void StartBoth() {
        const int mergeFull = GetParam().mergeFull;
        TransferMergeTwoFolders::StartBoth([mergeFull](TransferSettings& settings) {
            settings.Set<int>(tsid::merge_full, mergeFull);
            // Small batches: each merge runs several rounds.
            settings.Set<int>(tsid::merge_max_message_files, 3);
        });
    }
    // Both sides of the last merge went the parameter's way.
    void ExpectKind() {
        const MergeKind& kind = GetParam();
        const std::vector<std::string> x = Received(a_);
        const std::vector<std::string> y = Received(b_);
        const auto has = [](const std::vector<std::string>& names, const char* name) {
            return std::find(names.begin(), names.end(), name) != names.end();
        };
        EXPECT_TRUE(has(x, kind.marker) || has(y, kind.marker)) << Names(x) << " / " << Names(y);
        EXPECT_FALSE(has(x, kind.otherMarker) || has(y, kind.otherMarker)) << Names(x) << " / " << Names(y);
    }
    void ExpectNoChangeSentWhileItsRowWaits(Agent& puller, const std::string& heldAtA);
};

// Each copy starts with entries of its own; a merge gives both the union.
// Then each side adds, deletes and renames, and both change one file; the
// next merge, opened from the other side, leaves the trees equal again, in
// their entries, their deletion states and their hashes.
TEST_P(TransferMergeTwoFoldersKinds, ChangesOnBothSidesEndInEqualTrees) {
    WriteIn(a_, "docs/report.txt", "report from a");
    WriteIn(a_, "docs/draft.txt", "draft");
    WriteIn(a_, "docs/empty.txt", "");
    WriteIn(a_, "shared.txt", "first version");
    WriteIn(b_, "photos/one.jpg", "a picture");
    WriteIn(b_, "photos/old/two.jpg", "another picture");
    WriteIn(b_, "todo.txt", "");
    StartBoth();
    Locked([&] { EXPECT_NE(a_.TreeHash(), b_.TreeHash()); });

    Merge(a_);
    EXPECT_EQ(Codes(), std::make_pair(SYNC_ERROR(0), SYNC_ERROR(0))) << Names(Received(a_));
    ExpectKind();
    ExpectSameTrees();
    for (const char* path : {"docs/report.txt", "docs/empty.txt", "shared.txt", "photos/old/two.jpg", "todo.txt"}) {
        EXPECT_EQ(State(a_, path), "created") << path;
        EXPECT_EQ(State(b_, path), "created") << path;
    }
    // What needs no download is on both disks.
    EXPECT_TRUE(fs::is_regular_file(b_.folder + "/docs/empty.txt"));
    EXPECT_TRUE(fs::is_directory(b_.folder + "/docs"));
    EXPECT_TRUE(fs::is_directory(a_.folder + "/photos/old"));
    EXPECT_TRUE(fs::is_regular_file(a_.folder + "/todo.txt"));

    // A adds, deletes and renames; B adds, deletes and renames a folder;
    // both write shared.txt.
    WriteIn(a_, "docs/new.txt", "new on a");
    fs::remove(a_.folder + "/docs/draft.txt");
    fs::rename(a_.folder + "/docs/report.txt", a_.folder + "/docs/report-final.txt");
    WriteIn(a_, "shared.txt", "changed on a");
    WriteIn(b_, "photos/three.jpg", "new on b");
    fs::remove(b_.folder + "/todo.txt");
    fs::rename(b_.folder + "/photos/old", b_.folder + "/photos/archive");
    WriteIn(b_, "shared.txt", "changed on b, longer");
    ASSERT_TRUE(WaitTicking([&] {
        return State(a_, "docs/draft.txt") == "deleted" && State(a_, "docs/report-final.txt") == "created" &&
               State(b_, "todo.txt") == "deleted" && State(b_, "photos/archive/two.jpg") == "created" &&
               Locked([&] { return a_.Settled() && b_.Settled(); });
    }));

    Merge(b_);
    EXPECT_EQ(Codes(), std::make_pair(SYNC_ERROR(0), SYNC_ERROR(0))) << Names(Received(b_));
    ExpectKind();
    ExpectSameTrees();
    for (const char* path : {"docs/draft.txt", "docs/report.txt", "todo.txt", "photos/old/two.jpg"}) {
        EXPECT_EQ(State(a_, path), "deleted") << path;
        EXPECT_EQ(State(b_, path), "deleted") << path;
    }
    for (const char* path : {"docs/new.txt", "docs/report-final.txt", "photos/three.jpg", "photos/archive/two.jpg",
                             "shared.txt"}) {
        EXPECT_EQ(State(a_, path), "created") << path;
        EXPECT_EQ(State(b_, path), "created") << path;
    }
    EXPECT_FALSE(fs::exists(a_.folder + "/todo.txt"));
    EXPECT_TRUE(fs::is_directory(a_.folder + "/photos/archive"));

    // Equal trees: the next merge ends after the opening exchange.
    Merge(a_);
    EXPECT_EQ(Names(Received(a_)), "root");
    EXPECT_EQ(Names(Received(b_)), "get_root");
}

// A merge that A, the puller, cuts by ending its state sync halfway through
// B's entries leaves both trees whole, with part of the entries taken in;
// the next merge brings the rest.
TEST_P(TransferMergeTwoFoldersKinds, AMergeCutByEndingItsStateSyncLeavesWholeTreesAndTheNextOneCompletes) {
    for (int i = 0; i < 24; ++i) WriteIn(b_, "batch/file" + std::to_string(100 + i), "");
    StartBoth();
    Locked([&] { a_.t->cutAfterBatches = 2; });

    Merge(a_);
    EXPECT_EQ(Codes(), std::make_pair(SYNC_ERROR(0), SYNC_ERROR(0))) << Names(Received(a_));
    const std::vector<std::string> cut = Received(a_);
    EXPECT_NE(std::find(cut.begin(), cut.end(), "files"), cut.end()) << Names(cut);
    Locked([&] {
        EXPECT_EQ(a_.TreeFault(), "");
        EXPECT_EQ(b_.TreeFault(), "");
        EXPECT_NE(a_.TreeHash(), b_.TreeHash());
        const size_t taken = a_.Entries().size();
        EXPECT_GT(taken, 0u) << "some entries were taken in before the cut";
        EXPECT_LT(taken, b_.Entries().size());
        a_.t->cutAfterBatches = 0;
    });

    Merge(a_);
    EXPECT_EQ(Codes(), std::make_pair(SYNC_ERROR(0), SYNC_ERROR(0))) << Names(Received(a_));
    ExpectSameTrees();
    EXPECT_TRUE(fs::is_regular_file(a_.folder + "/batch/file123"));
}

// A merge A had going when its user wrote a new file whose record the
// journal found no room for while a database job held the connection: the
// folder then waits for the save of that row, declining merges, and the merge
// already in flight must not hand B the file either. Killed before the save,
// A would come back without a version B holds as A's. puller opens the merge;
// A's answer to the message named is what would carry the file.
void TransferMergeTwoFoldersKinds::ExpectNoChangeSentWhileItsRowWaits(Agent& puller, const std::string& heldAtA) {
    StartBoth();
    ASSERT_NO_FATAL_FAILURE(RefuseAsJournal());

    // B's message is kept from A: the merge is under way, A's answer not
    // built yet.
    struct Held {
        std::shared_ptr<PeerMessageConnection> connection;
        BencodedDict message;
    };
    const auto held = std::make_shared<Held>();
    OnCore([&] {
        a_.t->hold = [held, heldAtA](PeerMessageConnection* connection, const BencodedDict& message) {
            if (message.GetStringCopy("m") != heldAtA) return false;
            held->connection = connection->weak_from_this().lock();
            held->message = message;
            return true;
        };
        ASSERT_TRUE(Pull(puller));
    });
    ASSERT_TRUE(WaitTicking([&] { return Locked([&] { return held->connection != nullptr; }); }))
        << Names(Received(a_));

    // A database job holds the connection: the new file's row waits for a
    // save. The turn goes back before the folders stop, whatever the outcome.
    std::unique_ptr<BaseEntryJob> holderJob;
    const auto passTurn = [&] {
        OnCore([&] {
            if (holderJob) a_.fc->Database().PassTurn(holderJob.get());
            holderJob.reset();
            held->connection.reset();
        });
    };
    ScopeExitCallback turnBack;
    turnBack.Set(passTurn);
    ASSERT_NO_FATAL_FAILURE(WaitForTheRowOfANewFile(holderJob));

    OnCore([&] {
        a_.t->hold = nullptr;
        a_.t->OnPeerMessage(held->connection.get(), held->message);
    });
    ASSERT_TRUE(WaitTicking([&] {
        return Locked([&] {
            return puller.peer->stateSyncConnection == nullptr && a_.t->GetMergeController().IsIdle() &&
                   a_.t->GetWaitingMergeCount() == 0 && b_.Settled();
        });
    }));
    EXPECT_EQ(State(b_, "new.txt"), "missing") << "B holds a version no save of A stored";
    EXPECT_TRUE(lines_.Contains("stop merge due to an error on FC"));
    Locked([&] { EXPECT_EQ(a_.fc->GetFolderError(false), SE_FS_DATABASE_ERROR); });

    // The job done, the save stores the row, the folder works again and the
    // next merge brings the file.
    passTurn();
    ASSERT_TRUE(WaitTicking([&] { return Locked([&] { return a_.fc->GetFolderError(false) == 0; }); }));
    Merge(puller);
    EXPECT_EQ(State(b_, "new.txt"), "created");
    ExpectSameTrees();
}

// B pulls: A answers B's request for its files.
TEST_P(TransferMergeTwoFoldersKinds, AMergeInFlightAnswersWithNoChangeItsFolderWaitsToStore) {
    ExpectNoChangeSentWhileItsRowWaits(b_, GetParam().marker);
}

// A pulls: A sends its files after B's answer.
TEST_P(TransferMergeTwoFoldersKinds, AMergeInFlightOpenedHereSendsNoChangeItsFolderWaitsToStore) {
    ExpectNoChangeSentWhileItsRowWaits(a_, GetParam().slaveAnswer);
}

INSTANTIATE_TEST_SUITE_P(Merges, TransferMergeTwoFoldersKinds,
                         ::testing::Values(MergeKind{"fast", 0, "get_files2", "get_nodes", "start_full_merge"},
                                           MergeKind{"full", 1, "get_nodes", "get_files2", "nodes"}),
                         [](const ::testing::TestParamInfo<MergeKind>& info) { return std::string(info.param.name); });

// What A opened to B before its folder began to wait for a row and that
// connects only once it waits: a state notice, or a merge A pulls with. Its
// first message would carry A's tree hash, which takes in the file no save
// stored: B would be told of a state it cannot pull, or a kill would cost A.
// The message is the one it would send.
struct OpenedBeforeTheWait {
    const char* name;
    const char* message;
};

class TransferMergeTwoFoldersOpenedBeforeTheWait : public TransferMergeTwoFolders,
                                                   public ::testing::WithParamInterface<OpenedBeforeTheWait> {};

// Nothing reaches B while A waits; B is held for the folder's return, when
// the state sync with it goes again, and the next merge brings the file.
TEST_P(TransferMergeTwoFoldersOpenedBeforeTheWait, TellsThePeerNothingAndHoldsItForTheFoldersReturn) {
    const OpenedBeforeTheWait& opened = GetParam();
    StartBoth();
    ASSERT_NO_FATAL_FAILURE(RefuseAsJournal());
    std::unique_ptr<BaseEntryJob> holderJob;
    const auto passTurn = [&] {
        OnCore([&] {
            if (holderJob) a_.fc->Database().PassTurn(holderJob.get());
            holderJob.reset();
        });
    };
    ScopeExitCallback turnBack;
    turnBack.Set(passTurn);
    ASSERT_NO_FATAL_FAILURE(WaitForTheRowOfANewFile(holderJob));

    // As the state task opens them, its check of the folder passed before
    // the wait: the connection is made now, while A waits.
    const auto told = std::make_shared<std::vector<ByteVector>>();
    OnCore([&] {
        a_.t->received.clear();
        b_.t->received.clear();
        b_.t->hold = [told](PeerMessageConnection*, const BencodedDict& message) {
            if (message.GetStringCopy("m") == "state_notify") told->push_back(message.GetBytes("tree_hash"));
            if (message.GetStringCopy("m") == "get_root") told->push_back(message.GetBytes("hash"));
            return false;
        };
        if (std::string(opened.message) == "get_root") {
            ASSERT_TRUE(Pull(a_));
            return;
        }
        auto notice = std::make_shared<PeerMessageConnection>(a_.peer, a_.t, "state notify");
        ASSERT_TRUE(notice->Connect({}));
        a_.peer->stateNotifyConnection = std::move(notice);
    });
    ASSERT_TRUE(WaitTicking([&] {
        return Locked([&] {
            return a_.peer->stateNotifyConnection == nullptr && a_.peer->stateSyncConnection == nullptr &&
                   b_.peer->stateSyncConnection == nullptr && a_.t->GetMergeController().IsIdle() &&
                   b_.t->GetMergeController().IsIdle();
        });
    }));
    // What A sent before its end arrives within milliseconds on the pipe.
    WaitTicking([&] { return Locked([&] { return !told->empty(); }); }, std::chrono::seconds(3));
    Locked([&] {
        b_.t->hold = nullptr;
        std::string seen;
        for (const ByteVector& hash : *told)
            seen += a_.fc->GetTree()->IsStaleMarker(hash) ? " (a hash not calculated yet)"
                    : hash == a_.TreeHash()               ? " (the tree with new.txt)"
                                                          : " (another tree)";
        EXPECT_TRUE(told->empty()) << "B got " << opened.message << seen << "; B received: " << Names(b_.t->received)
                                  << "; A received: " << Names(a_.t->received);
        EXPECT_EQ(a_.t->stateSyncsHeldByBlock.count(b_.own), 1u);
        EXPECT_EQ(a_.fc->GetFolderError(false), SE_FS_DATABASE_ERROR);
    });
    EXPECT_EQ(State(b_, "new.txt"), "missing");

    passTurn();
    ASSERT_TRUE(WaitTicking([&] { return Locked([&] { return a_.fc->GetFolderError(false) == 0; }); }));
    Merge(b_);
    EXPECT_EQ(State(b_, "new.txt"), "created");
    ExpectSameTrees();
}

INSTANTIATE_TEST_SUITE_P(Opened, TransferMergeTwoFoldersOpenedBeforeTheWait,
                         ::testing::Values(OpenedBeforeTheWait{"notice", "state_notify"},
                                           OpenedBeforeTheWait{"merge", "get_root"}),
                         [](const ::testing::TestParamInfo<OpenedBeforeTheWait>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace transfer_merge_two_folders_test
