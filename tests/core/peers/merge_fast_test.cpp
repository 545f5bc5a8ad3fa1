#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/peers/MergeEntryGenerators.h"
#include "core/MergeFixture.h"
#include "core/peers/SyncFolderMergeController.h"
#include "core/peers/SyncPeer.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ConversionTableStorage.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/tree/TreeFixture.h"
#include "logging/LogTestLines.h"

namespace merge_fast_test {

using merge_fixture::Folder;
using merge_fixture::MergeFixture;
using merge_fixture::OverTheWire;
using F = SyncFileEntry;
using Step = MergeEntryGenerator::Step;

// ---- The send-files walk over a bare tree

// A file of the owner at the owner time, at the newest end of the change list.
F* Listed(tree_fixture::Tree& t, const std::string& name, uint32_t owner, uint64_t otime) {
    F* e = t.Add(&t.root(), name, FT_FILE);
    e->SetOwnerIDRaw(owner);
    e->SetOwnerTimeRaw(otime);
    t.tree->MoveToChangeListTail(e);
    return e;
}

struct Walk {
    std::vector<F*> yielded;
    int suspends = 0;
    int restarts = 0;
};

// Runs a generator to its end (or for `limit` entries), counting the turns it
// gives back.
struct Runner {
    explicit Runner(tree_fixture::Tree& t, std::vector<uint64_t> remote) {
        generator = MakeSendFilesGenerator(t.tree.get(), std::move(remote), [this] { ++walk.restarts; });
    }
    // False once finished.
    bool Take(size_t limit = SIZE_MAX) {
        for (size_t n = 0; n < limit;) {
            F* e = nullptr;
            switch (generator->Next(&e)) {
                case Step::kEntry:
                    walk.yielded.push_back(e);
                    ++n;
                    break;
                case Step::kSuspend:
                    ++walk.suspends;
                    break;
                case Step::kFinished:
                    return false;
            }
        }
        return true;
    }
    std::unique_ptr<MergeEntryGenerator> generator;
    Walk walk;
};

TEST(SendFilesGenerator, YieldsTheEntriesTheRemoteHasNotSeenOldestFirst) {
    tree_fixture::Tree t;
    t.tree->ActivateChangeList();
    F* a = Listed(t, "a", 0, 1);
    F* b = Listed(t, "b", 1, 1);
    F* c = Listed(t, "c", 0, 2);
    F* d = Listed(t, "d", 1, 2);
    F* e = Listed(t, "e", 2, 5);
    // A stub keeps its place in the list with the dead owner id; it owns
    // nothing and is never sent.
    F* gone = Listed(t, "gone", 1, 3);
    t.tree->ConvertToStub(gone);
    ASSERT_NE(SyncFileEntryTree::ChangeListNext(gone), nullptr);
    ASSERT_EQ(t.tree->GetLatestOwnerTimes(), (std::vector<uint64_t>{2, 3, 5}));

    const struct {
        const char* name;
        std::vector<uint64_t> remote;
        std::vector<F*> expected;
    } rows[] = {
        {"remote has seen everything", {2, 3, 5}, {}},
        {"remote lacks owner 1's second change", {2, 1, 5}, {d}},
        {"remote knows nothing of owner 2", {2, 3}, {e}},
        {"remote knows nothing", {}, {a, b, c, d, e}},
        {"remote has seen nothing of owner 0", {0, 3, 5}, {a, c}},
        {"remote ahead of us", {9, 9, 9, 9}, {}},
    };
    for (const auto& r : rows) {
        Runner run(t, r.remote);
        EXPECT_FALSE(run.Take()) << r.name;
        EXPECT_EQ(run.walk.yielded, r.expected) << r.name;
        EXPECT_EQ(run.walk.restarts, 0) << r.name;
        // A finished walk stays finished.
        F* none = nullptr;
        EXPECT_EQ(run.generator->Next(&none), Step::kFinished) << r.name;
    }

    tree_fixture::Tree idle;
    Listed(idle, "x", 0, 1);  // the list is not active: nothing is listed
    Runner run(idle, {});
    EXPECT_FALSE(run.Take());
    EXPECT_TRUE(run.walk.yielded.empty());
}

// The backward walk stops where the remote has seen every owner's changes;
// an owner the remote does not know sends it through the whole list, giving
// the thread back every 8192 entries.
TEST(SendFilesGenerator, StartsWhereTheRemoteCaughtUpUnlessAnOwnerIsUnknown) {
    constexpr uint64_t kCount = 3 * 8192;
    tree_fixture::Tree t;
    t.tree->ActivateChangeList();
    std::vector<F*> entries;
    for (uint64_t i = 1; i <= kCount; ++i) entries.push_back(Listed(t, "f" + std::to_string(i), 1, i));
    F* last = Listed(t, "z", 2, 1);
    ASSERT_EQ(t.tree->GetLatestOwnerTimes(), (std::vector<uint64_t>{0, kCount, 1}));

    Runner caughtUp(t, {0, kCount - 1, 1});
    EXPECT_FALSE(caughtUp.Take());
    EXPECT_EQ(caughtUp.walk.yielded, (std::vector<F*>{entries.back()}));
    EXPECT_EQ(caughtUp.walk.suspends, 0);

    Runner unknownOwner(t, {0, kCount - 1});
    EXPECT_FALSE(unknownOwner.Take());
    EXPECT_EQ(unknownOwner.walk.yielded, (std::vector<F*>{entries.back(), last}));
    EXPECT_EQ(unknownOwner.walk.suspends, 3);
}

// Across a pause the walk holds the last entry it visited; when that one
// changed or left the tree it cannot follow its links and starts again from
// the oldest entry, yielding again whatever reaches the highest owner time
// already yielded for its owner.
TEST(SendFilesGenerator, StartsAgainFromTheOldestWhenItsPlaceChanged) {
    tree_fixture::Tree t;
    t.tree->ActivateChangeList();
    F* a = Listed(t, "a", 1, 1);
    F* x = Listed(t, "x", 2, 7);
    F* b = Listed(t, "b", 1, 2);
    F* c = Listed(t, "c", 1, 3);

    {
        Runner run(t, {});
        ASSERT_TRUE(run.Take(3));
        ASSERT_EQ(run.walk.yielded, (std::vector<F*>{a, x, b}));
        // Changed after it was sent: it moves to the newest end.
        b->SetOwnerTimeRaw(4);
        t.tree->MoveToChangeListTail(b);
        EXPECT_FALSE(run.Take());
        EXPECT_EQ(run.walk.restarts, 1);
        EXPECT_EQ(run.walk.yielded, (std::vector<F*>{a, x, b, x, c, b}));
    }
    {
        Runner run(t, {});
        ASSERT_TRUE(run.Take(1));
        ASSERT_EQ(run.walk.yielded, (std::vector<F*>{a}));
        t.tree->RemoveEntry(a);
        EXPECT_FALSE(run.Take());
        EXPECT_EQ(run.walk.restarts, 1);
        EXPECT_EQ(run.walk.yielded, (std::vector<F*>{a, x, c, b}));
    }
}

TEST(SendFilesGenerator, StartsAgainWhenItsPlaceChangedWhileSuspended) {
    constexpr uint64_t kCount = 8192 + 10;
    tree_fixture::Tree t;
    t.tree->ActivateChangeList();
    std::vector<F*> entries;
    for (uint64_t i = 1; i <= kCount; ++i) entries.push_back(Listed(t, "f" + std::to_string(i), 1, i));
    F* unknown = Listed(t, "z", 2, 1);

    // The remote has seen all of owner 1 and nothing of owner 2: the whole
    // list is walked and the first pause comes at the 8191st entry.
    int restarts = 0;
    auto generator = MakeSendFilesGenerator(t.tree.get(), {0, kCount}, [&restarts] { ++restarts; });
    F* e = nullptr;
    ASSERT_EQ(generator->Next(&e), Step::kSuspend);
    F* place = entries[8190];
    place->SetOwnerTimeRaw(kCount + 1);
    t.tree->MoveToChangeListTail(place);

    std::vector<F*> yielded;
    for (Step s; (s = generator->Next(&e)) != Step::kFinished;)
        if (s == Step::kEntry) yielded.push_back(e);
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(yielded, (std::vector<F*>{unknown, place}));
}

// ---- Owner times

TEST(FastMergeOwnerTimes, NewerMeansSomeElementAboveTheOther) {
    using V = std::vector<uint64_t>;
    const struct {
        V a, b;
        bool newer;
    } rows[] = {
        {{}, {}, false},       {{}, {5}, false},        {{0, 0}, {}, false},    {{1}, {}, true},
        {{3, 4}, {3, 4}, false}, {{3, 5}, {3, 4}, true}, {{3, 4}, {3, 5}, false}, {{3, 4, 1}, {3, 4}, true},
        {{2, 9}, {3, 1}, true},
    };
    for (const auto& r : rows)
        EXPECT_EQ(SyncFolderMergeController::HasNewerOwnerTimes(r.a, r.b), r.newer)
            << ::testing::PrintToString(r.a) << " vs " << ::testing::PrintToString(r.b);
}

class FastMergeTest : public MergeFixture {
protected:
    using Access = MergeControllerTestAccess;

    void SetMergeFull(int mode) {
        M().settings->Set<int>(tsid::merge_full, mode);
        S().settings->Set<int>(tsid::merge_full, mode);
    }
    // A start_full_merge as the slave would send it.
    static BencodedDict StartFullMerge(const ByteVector& hash, const std::vector<int64_t>* ownerTimes) {
        BencodedDict m;
        m.InsertCString("m", "start_full_merge");
        if (!hash.empty()) m.InsertByteVector("hash", hash);
        if (ownerTimes != nullptr) {
            BencodedList& list = m.InsertList("owner_times");
            for (int64_t t : *ownerTimes) list.AppendInt64(t);
        }
        return OverTheWire(m);
    }
    static bool Logged(const std::vector<std::string>& lines, const std::string& text) {
        for (const std::string& line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    static std::vector<int64_t> Signed(const std::vector<uint64_t>& v) { return {v.begin(), v.end()}; }
    static std::vector<int64_t> ListOf(const BencodedDict& message, const char* key) {
        std::vector<int64_t> out;
        const BencEntity* e = message.Get(key);
        if (e == nullptr || e->GetType() != BENC_LIST) return out;
        const auto& list = static_cast<const BencodedList&>(*e);
        for (size_t i = 0; i < list.GetCount(); ++i) out.push_back(list.GetInt64(i, -1));
        return out;
    }
};

TEST_F(FastMergeTest, MergeKindFollowsTheSettingAndConsumesAPendingFullMerge) {
    const struct {
        int mode;
        bool pending;
        bool forced;
        bool fast;
        bool pendingAfter;
        bool activeAfter;
    } rows[] = {
        {0, false, false, true, false, false}, {0, true, false, false, false, true},
        {1, false, false, false, false, false}, {1, true, false, false, true, false},
        {2, false, false, true, false, false},  {2, true, false, true, true, false},
        // A forced full merge (asked for by either side) is a full one
        // unless the setting forbids full merges.
        {0, false, true, false, false, true},  {0, true, true, false, false, true},
        {1, false, true, false, false, false},  {2, false, true, true, false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.mode << " " << r.pending << " " << r.forced);
        SetMergeFull(r.mode);
        MakeControllers();
        SyncPeer& peer = *M().remote;
        peer.fullMergePending = r.pending;
        peer.fullMergeActive = false;
        MC().SetForceFullMerge(r.forced);
        EXPECT_EQ(MC().IsFastMergeAllowed(), r.fast);
        EXPECT_EQ(peer.fullMergePending, r.pendingAfter);
        EXPECT_EQ(peer.fullMergeActive, r.activeAfter);
    }
}

TEST_F(FastMergeTest, AMergeWhoseHeldBackEntriesWereFlushedIsFollowedByAFullOne) {
    // Entries that waited for folders the fast merge never brought: the next
    // merge compares whole trees, once, unless the setting forbids it.
    const struct {
        int mode;
        bool fast;
        bool flushedAfter;
        bool activeAfter;
    } rows[] = {{0, false, false, true}, {1, false, true, false}, {2, true, true, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.mode);
        SetMergeFull(r.mode);
        MakeControllers();
        SyncPeer& peer = *M().remote;
        peer.mergeTreeFlushed = true;
        peer.fullMergeActive = false;
        EXPECT_EQ(MC().IsFastMergeAllowed(), r.fast);
        EXPECT_EQ(peer.mergeTreeFlushed, r.flushedAfter);
        EXPECT_EQ(peer.fullMergeActive, r.activeAfter);
        if (r.mode == 0) {
            EXPECT_TRUE(MC().IsFastMergeAllowed()) << "the mark is used once";
        }
    }
}

TEST_F(FastMergeTest, ReceivedOwnerTimesMapThroughTheConversionTableUpToTheFirstUnknownPeer) {
    MakeControllers();
    ConversionTableStorage& table = *M().ctx->conversionTables;
    const uint32_t slot = Access::RemotePeerIndex(MC());
    // The remote's peers 0, 1 and 2 are our 3, 0 and 1; its peer 3 is unknown.
    ASSERT_TRUE(table.Set(ConversionTableStorage::kOwnerIds, slot, 3, 0));
    ASSERT_TRUE(table.Set(ConversionTableStorage::kOwnerIds, slot, 0, 1));
    ASSERT_TRUE(table.Set(ConversionTableStorage::kOwnerIds, slot, 1, 2));

    const std::vector<int64_t> times{50, 60, 70, 80, 90};
    BencodedDict listed = StartFullMerge(ByteVector("h", 1), &times);
    EXPECT_EQ(MC().ParseOwnerTimes(listed), (std::vector<uint64_t>{60, 70, 0, 50}));

    BencodedDict notAList;
    notAList.InsertInt64("owner_times", 5);
    EXPECT_TRUE(MC().ParseOwnerTimes(notAList).empty());
    EXPECT_TRUE(MC().ParseOwnerTimes(BencodedDict()).empty());
}

// "start_full_merge" (or a "root" that needed no tables) at the master:
// which way the merge goes, from the owner times, the hashes and the setting.
TEST_F(FastMergeTest, StartOfTheMergeProperAtTheMaster) {
    const PeerID self = M().own;
    M().AddFile("a", self, 4);
    const ByteVector localHash = M().TreeHash();
    ByteVector otherHash = localHash;
    otherHash[0] ^= 0xFF;
    const ByteVector nullHash = SyncFileEntryTree::GetStaleMarker(localHash.size());
    const std::vector<int64_t> sameTimes{4};
    const std::vector<int64_t> noTimes{};

    const struct {
        const char* name;
        int mode;
        bool pending;
        bool active;
        ByteVector hash;
        const std::vector<int64_t>* ownerTimes;
        bool result;
        std::string reply;
        const char* log;
        bool fellBack;
    } rows[] = {
        {"equal times, equal hashes", 0, false, false, localHash, &sameTimes, true, "",
         "tree hashes are equal or not yet calculated", false},
        {"equal times, remote hash not calculated", 0, false, false, nullHash, &sameTimes, true, "",
         "tree hashes are equal or not yet calculated", false},
        {"equal times, hashes differ", 0, false, false, otherHash, &sameTimes, true, "get_nodes",
         "falling back to full merge", true},
        {"hashes differ, full merge disabled", 2, false, false, otherHash, &sameTimes, true, "",
         "full merge is disabled", false},
        {"hashes differ, full merge already running", 0, false, true, otherHash, &sameTimes, true, "", nullptr,
         false},
        {"local newer", 0, false, false, otherHash, &noTimes, true, "files", "sending 1 files", false},
        {"no owner times offered", 0, false, false, localHash, nullptr, true, "get_nodes", "requesting nodes for root",
         false},
        {"always full", 1, false, false, localHash, &sameTimes, true, "get_nodes", "requesting nodes for root", false},
        {"full merge pending", 0, true, false, localHash, &sameTimes, true, "get_nodes", "requesting nodes for root",
         false},
        {"no hash", 0, false, false, ByteVector(), &sameTimes, false, "", "bad 'start_full_merge' message", false},
    };
    for (const auto& r : rows) {
        SetMergeFull(r.mode);
        MakeControllers();
        // Our own owner id maps from the remote's id 1.
        ConversionTableStorage& table = *M().ctx->conversionTables;
        const uint32_t slot = Access::RemotePeerIndex(MC());
        table.GetOrCreateRecord(ConversionTableStorage::kOwnerIds, slot)->ids.clear();
        ASSERT_TRUE(table.Set(ConversionTableStorage::kOwnerIds, slot, slot, 0));
        ASSERT_TRUE(table.Set(ConversionTableStorage::kOwnerIds, slot, 0, 1));
        std::vector<int64_t> wire;
        if (r.ownerTimes != nullptr && !r.ownerTimes->empty()) wire = {0, (*r.ownerTimes)[0]};
        SyncPeer& peer = *M().remote;
        peer.fullMergePending = r.pending;
        peer.fullMergeActive = r.active;
        peer.fellBackToFullMerge = !r.fellBack;
        TakeNewLogTexts();

        const auto request = Run(MC(), StartFullMerge(r.hash, r.ownerTimes != nullptr ? &wire : nullptr));
        const std::vector<std::string> lines = TakeNewLogTexts();
        EXPECT_EQ(request->result, r.result) << r.name;
        EXPECT_EQ(request->reply.GetStringCopy("m"), r.reply) << r.name;
        if (r.log != nullptr) {
            EXPECT_TRUE(Logged(lines, r.log)) << r.name;
        }
        if (r.result) {
            EXPECT_EQ(peer.fellBackToFullMerge, r.fellBack) << r.name;
        } else {
            EXPECT_EQ(MC().GetErrorCode(), SE_MC_INVALID_MESSAGE) << r.name;
        }
        if (r.pending) {
            EXPECT_TRUE(!peer.fullMergePending && peer.fullMergeActive) << r.name;
        }
        if (r.reply == "files") {
            EXPECT_EQ(request->reply.GetInt("more", 0), 0) << r.name;
            EXPECT_TRUE(Access::RemoteOwnerTimes(MC()).empty()) << r.name;
        }
    }
}

// Owner times on the wire: each side sends its own vector unmapped, and
// the side with newer changes sends them first. A slave change that loses
// to the master's copy goes back to the slave first, and the master's own
// changes still follow in the same merge.
TEST_F(FastMergeTest, TheSideWithNewerChangesSendsThemFirst) {
    const struct {
        const char* name;
        bool masterNewer;
        bool slaveNewer;
        bool conflict;
        std::string names;
        bool endedOnMaster;
    } rows[] = {
        {"slave newer", false, true, false,
         "M:get_root S:root M:conv_table S:start_full_merge M:get_files2 S:files", true},
        {"master newer", true, false, false, "M:get_root S:root M:conv_table S:start_full_merge M:files", false},
        {"both newer", true, true, false,
         "M:get_root S:root M:conv_table S:start_full_merge M:get_files2 S:files M:files", false},
        {"both newer, the master's copy of one file wins", true, true, true,
         "M:get_root S:root M:conv_table S:start_full_merge M:get_files2 S:files M:files S:get_files_next M:files",
         false},
    };
    for (const auto& r : rows) {
        MakeFolders(1);
        // Both hold the same older change of the master's.
        M().AddFile("common", M().own, 1);
        S().AddFile("common", M().own, 1);
        if (r.conflict) {
            // Other bytes: a later copy of the same bytes is no newer version.
            M().AddFile("c", M().own, 2, 3)->SetTimeRaw(2000);
            S().AddFile("c", S().own, 2);
        }
        if (r.masterNewer) M().AddFile("a", M().own, 4);
        if (r.slaveNewer) S().AddFile("b", S().own, 3);
        const std::vector<uint64_t> masterTimes = M().OwnerTimes();
        const std::vector<uint64_t> slaveTimes = S().OwnerTimes();

        const Conversation c = Converse();
        EXPECT_EQ(c.Names(), r.names) << r.name;
        EXPECT_FALSE(c.failed) << r.name;
        EXPECT_EQ(c.endedOnMaster, r.endedOnMaster) << r.name;
        for (const auto& turn : c.turns) {
            if (turn.name == "root") {
                EXPECT_EQ(ListOf(turn.message, "owner_times"), Signed(slaveTimes)) << r.name;
            }
            if (turn.name == "get_files2") {
                EXPECT_EQ(ListOf(turn.message, "owner_times"), Signed(masterTimes)) << r.name;
            }
        }
        EXPECT_EQ(M().Find("b") != nullptr, r.slaveNewer) << r.name;
        EXPECT_EQ(S().Find("a") != nullptr, r.masterNewer) << r.name;
        EXPECT_EQ(M().TreeHash(), S().TreeHash()) << r.name;
    }
}

TEST_F(FastMergeTest, MergeFullSettingOverConversations) {
    const struct {
        const char* name;
        int mode;
        bool offered;
        std::string firstAfterHandshake;
        const char* log;
    } rows[] = {
        // Same owner times, different contents: nothing newer either way.
        {"always full: no owner times, straight to the node walk", 1, false, "get_nodes", nullptr},
        {"never full: the merge ends", 2, true, "", "full merge is disabled"},
        {"default: falls back to the node walk", 0, true, "get_nodes", "falling back to full merge"},
    };
    for (const auto& r : rows) {
        MakeFolders(1);
        SetMergeFull(r.mode);
        M().AddFile("a", M().own, 5, 1);
        S().AddFile("a", M().own, 5, 2);
        ASSERT_NE(M().TreeHash(), S().TreeHash());
        TakeNewLogTexts();

        const Conversation c = Converse();
        const std::vector<std::string> lines = TakeNewLogTexts();
        ASSERT_GE(c.turns.size(), 4u) << r.name;
        EXPECT_EQ(c.turns[1].name, "root") << r.name;
        EXPECT_EQ(c.turns[1].message.Get("owner_times") != nullptr, r.offered) << r.name;
        EXPECT_EQ(c.turns[3].name, "start_full_merge") << r.name;
        EXPECT_EQ(c.turns.size() > 4 ? c.turns[4].name : std::string(), r.firstAfterHandshake) << r.name;
        EXPECT_EQ(c.Count("get_files2"), 0u) << r.name;
        EXPECT_FALSE(c.failed) << r.name;
        if (r.log != nullptr) {
            EXPECT_TRUE(Logged(lines, r.log)) << r.name;
        }
        EXPECT_EQ(M().remote->fellBackToFullMerge, r.mode == 0) << r.name;
    }
}

// Batches of one: the entry just sent changes before the slave asks for the
// next batch, so the walk starts again from the oldest change and the slave
// still ends up with every change, the new one included.
TEST_F(FastMergeTest, AnEntryChangedBetweenBatchesRestartsTheWalk) {
    M().settings->Set<int>(tsid::merge_max_message_files, 1);
    SyncFileEntry* a = M().AddFile("a", M().own, 4);
    M().AddFile("b", M().own, 5);
    MakeControllers();
    TakeNewLogTexts();

    BencodedDict message = OpeningRequest();
    std::vector<std::string> names{"get_root"};
    bool toSlave = true;
    bool changed = false;
    for (int turn = 0; turn < 20; ++turn) {
        SyncFolderMergeController& receiver = toSlave ? SC() : MC();
        const auto request = Run(receiver, message);
        (toSlave ? S() : M()).ApplyReceived(receiver);
        if (!request->result || request->reply.Get("m") == nullptr) break;
        names.push_back(request->reply.GetStringCopy("m"));
        if (!toSlave && names.back() == "files" && !changed) {
            ASSERT_EQ(request->reply.GetInt("more", 0), 1);
            a->TouchOTime();
            M().tree->MoveToChangeListTail(a);
            changed = true;
        }
        message = OverTheWire(request->reply);
        toSlave = !toSlave;
    }
    const std::vector<std::string> lines = TakeNewLogTexts();
    EXPECT_TRUE(Logged(lines, "]: SendFilesGenerator: iterator invalidated, restarting"));
    // a, b, a again, and the empty batch of a finished walk.
    EXPECT_EQ(std::count(names.begin(), names.end(), "files"), 4) << ::testing::PrintToString(names);
    ASSERT_NE(S().Find("a"), nullptr);
    EXPECT_EQ(S().Find("a")->GetOwnerTime(), a->GetOwnerTime());
    EXPECT_NE(S().Find("b"), nullptr);
    EXPECT_EQ(M().TreeHash(), S().TreeHash());
}

// A walk long enough to give the thread back: when the folder stops
// meanwhile, the batch fails and the merge ends with the failure, on either
// side, instead of going on as if there had been nothing to send.
TEST_F(FastMergeTest, AFolderStoppedWhileTheWalkWaitsEndsTheMergeWithACode) {
    constexpr int kFiles = 8200;
    const std::vector<int64_t> nothing;
    const struct {
        const char* name;
        bool master;
    } rows[] = {{"master sending first", true}, {"slave answering get_files2", false}};
    for (const auto& r : rows) {
        MakeFolders(1);
        Folder& sender = r.master ? M() : S();
        sender.settings->Set<int>(tsid::merge_max_message_files, 2 * kFiles);
        for (int i = 0; i < kFiles; ++i) sender.AddFile("f" + std::to_string(i), sender.own, uint64_t(i) + 1);
        MakeControllers();
        BencodedDict message;
        if (r.master) {
            ByteVector other = M().TreeHash();
            other[0] ^= 0xFF;
            message = StartFullMerge(other, &nothing);
        } else {
            message.InsertCString("m", "get_files2");
            message.InsertList("owner_times");
            message = OverTheWire(message);
        }
        SyncFolderMergeController& controller = r.master ? MC() : SC();
        auto request = std::make_shared<Request>();
        request->message = message;
        CoTask::EagerTask task = controller.ProcessMessage(request);
        ASSERT_FALSE(task.Finished()) << r.name;
        sender.files->MarkStopped();
        while (!task.Finished()) task.ResumeInnermost();
        EXPECT_FALSE(request->result) << r.name;
        EXPECT_EQ(request->reply.Get("m"), nullptr) << r.name;
        EXPECT_EQ(controller.GetErrorCode(), SE_MC_HASH_CHANGED_DURING_MERGE) << r.name;
        EXPECT_FALSE(M().remote->fellBackToFullMerge) << r.name;
    }
}

TEST_F(FastMergeTest, SlaveAnswersGetFiles2EvenWithNothingNewer) {
    MakeControllers();
    S().AddFile("b", S().own, 3);
    const struct {
        const char* name;
        std::vector<int64_t> times;
        size_t files;
    } rows[] = {
        {"master has seen it", {3}, 0},
        {"master has not", {2}, 1},
    };
    // The master's peer 0 (itself) is our slot's peer; its peer 1 is us.
    ConversionTableStorage& table = *S().ctx->conversionTables;
    const uint32_t slot = Access::RemotePeerIndex(SC());
    ASSERT_TRUE(table.Set(ConversionTableStorage::kOwnerIds, slot, slot, 0));
    ASSERT_TRUE(table.Set(ConversionTableStorage::kOwnerIds, slot, 0, 1));
    for (const auto& r : rows) {
        MakeControllers();
        BencodedDict m;
        m.InsertCString("m", "get_files2");
        BencodedList& list = m.InsertList("owner_times");
        list.AppendInt64(0);
        for (int64_t t : r.times) list.AppendInt64(t);
        const auto request = Run(SC(), OverTheWire(m));
        EXPECT_TRUE(request->result) << r.name;
        EXPECT_EQ(request->reply.GetStringCopy("m"), "files") << r.name;
        const BencEntity* files = request->reply.Get("files");
        ASSERT_NE(files, nullptr) << r.name;
        EXPECT_EQ(static_cast<const BencodedList*>(files)->GetCount(), r.files) << r.name;
    }
}

}  // namespace merge_fast_test
