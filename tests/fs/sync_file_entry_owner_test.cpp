// An entry's owner: the peer behind its id, which owners this agent trusts
// (its own, its cluster's, its own renames), the time a local change gets,
// the subtree change times a local change leaves, and which of two versions
// of a file wins.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fs/ConversionTableStorage.h"
#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/tree/TreeFixture.h"
#include "support/TestFolderKey.h"
#include "util/time/CoreClock.h"

namespace entry_owner_test {

using F = SyncFileEntry;
using tree_fixture::Tree;

constexpr uint32_t kRenameField = 7;
constexpr uint32_t kHashField = 3;
constexpr uint32_t kEntryHashField = 24;
constexpr int64_t kNow = 1'700'000'000;
// A clusterType under which being a cluster member no longer makes an owner trusted.
constexpr uint32_t kUntrusting = 2;

PeerID Peer(uint8_t first) { return testsupport::CountingPeer(first); }

std::shared_ptr<FolderKey> Key() { return testsupport::TestFolderKey(5, Peer(0xA0)); }

// Writes the 16-byte record as two little-endian 64-bit numbers, the agent's short key and then
// the owner time. Agent 0x0102030405060708 becomes the bytes 08 07 06 05 04 03 02 01.
void SetRename(F* e, uint64_t agent, uint64_t otime) {
    uint8_t record[16];
    for (int i = 0; i < 8; ++i) {
        record[i] = static_cast<uint8_t>(agent >> (8 * i));
        record[8 + i] = static_cast<uint8_t>(otime >> (8 * i));
    }
    e->SetRenameRecord(record);
}

// A folder whose peer table holds this agent (0), a member of the folder's
// cluster (1) and a foreign agent (2).
struct EntryOwner : ::testing::Test {
    Tree t;
    std::shared_ptr<FolderKey> key = Key();
    const PeerID member = Peer(0x10);
    const PeerID foreign = Peer(0x30);

    void SetUp() override {
        ASSERT_TRUE(key);
        // The table starts with this agent at id 0, taken from the key. The two additions below
        // must keep their order, since the tests use 1 and 2 as literal owner ids.
        t.ctx->peerIds = std::make_shared<PeerIDStorage>(key);
        t.ctx->ownShortKey = key->GetPeerID().GetShortKey();
        ASSERT_EQ(t.ctx->peerIds->GetOrAdd(member).first, 1u);
        ASSERT_EQ(t.ctx->peerIds->GetOrAdd(foreign).first, 2u);
        t.ctx->peerIds->SetClusterMembers({member}, "cluster-identity");
        ASSERT_TRUE(t.ctx->peerIds->IsInCluster(1));
        // Sets the shared wall clock before each test, so that expected times can be written
        // relative to kNow.
        CoreWallNow = kNow;
    }
};

TEST_F(EntryOwner, GetAndSetOwner) {
    F* e = t.Add(&t.root(), "a", FT_FILE);
    // The table holds ids 0 to 2, so 3 is the first one past its end. An id with no entry gives a
    // null owner, which callers must expect.
    const struct {
        uint32_t id;
        const PeerID* want;
    } rows[] = {{0, &key->GetPeerID()}, {2, &foreign}, {3, nullptr}, {0xFFFFFFFF, nullptr}};
    for (const auto& r : rows) {
        // The raw setter stores an id without looking it up, which is how ids outside the table
        // get into an entry here.
        e->SetOwnerIDRaw(r.id);
        const PeerID* got = e->GetOwner(*t.ctx);
        if (r.want == nullptr) {
            EXPECT_EQ(got, nullptr) << r.id;
        } else {
            ASSERT_NE(got, nullptr) << r.id;
            EXPECT_EQ(got->bytes, r.want->bytes) << r.id;
        }
    }

    // A new peer takes the next id; a known one keeps its own. Both mark,
    // also when the owner does not change.
    const PeerID stranger = Peer(0x50);
    // The stranger is added as 3, while the member is found again at 1. The repeated pair covers
    // setting an owner the entry already has.
    for (const auto& [peer, id] : {std::pair{&stranger, 3u}, std::pair{&member, 1u}, std::pair{&member, 1u}}) {
        e->SetFlag(F::modified, false);
        e->SetFlag(F::needTreeHash, false);
        e->SetOwner(*peer, *t.ctx);
        EXPECT_EQ(e->GetOwnerID(), id);
        EXPECT_TRUE(e->IsModified());
        EXPECT_TRUE(e->HasFlag(F::needTreeHash));
    }
    // This agent, the member, the foreign agent and the stranger: setting the member twice added
    // no row.
    EXPECT_EQ(t.ctx->peerIds->Size(), 4u);
}

TEST_F(EntryOwner, TrustedOwnersAndTheTimeOfALocalChange) {
    enum Rename { kNone, kOwn, kMember, kForeign, kZero };
    // checkOwner is whether the owner itself is trusted; known also accepts an untrusted owner
    // when a trusted agent wrote the rename record. next depends on known: a known owner gives the
    // current time, an unknown one gives the later of the current time and the entry's time plus
    // one.
    struct Row {
        const char* name;
        uint32_t owner;
        uint32_t clusterType;
        Rename rename;
        int64_t time;
        bool checkOwner;
        bool known;
        int64_t next;
    };
    // A time in the future tells the two cases of next apart: kNow for a known owner, kNow + 101
    // for an unknown one. With a time 100 seconds in the past both would give kNow.
    const int64_t ahead = kNow + 100;
    // In an untrusting cluster a rename by this agent still makes the owner known, but one by a
    // member does not. An all-zero record counts as no rename, and an id past the table counts as
    // a foreign owner. The unknown time -1 leads to kNow, not to a time derived from it.
    const Row rows[] = {
        {"no owner", 0, 0, kNone, ahead, true, true, kNow},
        {"no owner, untrusting cluster", 0, kUntrusting, kNone, ahead, true, true, kNow},
        {"cluster member", 1, 0, kNone, ahead, true, true, kNow},
        {"cluster member, untrusting cluster", 1, kUntrusting, kNone, ahead, false, false, ahead + 1},
        {"foreign, clock ahead", 2, 0, kNone, ahead, false, false, ahead + 1},
        {"foreign, same second", 2, 0, kNone, kNow, false, false, kNow + 1},
        {"foreign, in the past", 2, 0, kNone, kNow - 100, false, false, kNow},
        {"foreign, unknown time", 2, 0, kNone, -1, false, false, kNow},
        {"foreign, renamed here", 2, 0, kOwn, ahead, false, true, kNow},
        {"foreign, renamed here, untrusting", 2, kUntrusting, kOwn, ahead, false, true, kNow},
        {"foreign, renamed by a member", 2, 0, kMember, ahead, false, true, kNow},
        {"foreign, renamed by a member, untrusting", 2, kUntrusting, kMember, ahead, false, false, ahead + 1},
        {"foreign, renamed by a foreigner", 2, 0, kForeign, ahead, false, false, ahead + 1},
        {"foreign, all-zero rename record", 2, 0, kZero, ahead, false, false, ahead + 1},
        {"id beyond the table", 9, 0, kNone, ahead, false, false, ahead + 1},
    };
    for (const Row& r : rows) {
        F* e = t.Add(&t.root(), r.name, FT_FILE);
        e->SetOwnerIDRaw(r.owner);
        e->SetTimeRaw(F::ClampTime(r.time));
        // The context is shared by the rows, so the cluster type is set for each one instead of
        // being left over from the last.
        t.ctx->clusterType = r.clusterType;
        switch (r.rename) {
            case kNone: break;
            case kOwn: SetRename(e, t.ctx->ownShortKey, 7); break;
            case kMember: SetRename(e, member.GetShortKey(), 7); break;
            case kForeign: SetRename(e, foreign.GetShortKey(), 7); break;
            case kZero: SetRename(e, 0, 0); break;
        }
        EXPECT_EQ(e->CheckOwner(*t.ctx), r.checkOwner) << r.name;
        EXPECT_EQ(e->IsOwnerKnown(*t.ctx), r.known) << r.name;
        EXPECT_EQ(e->NextLocalTime(*t.ctx), r.next) << r.name;
    }
}

TEST_F(EntryOwner, RenameInfo) {
    F* e = t.Add(&t.root(), "a", FT_FILE);
    // No record reads as two zeros, the same as a record filled with zeros.
    EXPECT_EQ(e->GetRenameInfo(), (std::pair<uint64_t, uint64_t>{0, 0}));
    // Every byte differs from its neighbours, so a wrong byte order or swapped halves would show.
    SetRename(e, 0x0102030405060708ull, 0x1122334455667788ull);
    EXPECT_EQ(e->GetRenameInfo(), (std::pair<uint64_t, uint64_t>{0x0102030405060708ull, 0x1122334455667788ull}));
}

// A change walks up from the entry and raises the time of each folder until one already holds a
// later time. The walk leaves the root at 0 and gives a file no time, and it does not start at all
// when the owner is untrusted.
TEST_F(EntryOwner, SubtreeChangeTimeStopsAtTheFirstLaterAncestor) {
    F* a = t.Add(&t.root(), "a");
    F* b = t.Add(a, "b");
    F* f = t.Add(b, "f", FT_FILE);
    auto times = [&] {
        return std::vector<uint32_t>{t.root().GetSubtreeChangeTimeRaw(), a->GetSubtreeChangeTimeRaw(),
                                     b->GetSubtreeChangeTimeRaw(), f->GetSubtreeChangeTimeRaw()};
    };
    struct Step {
        const char* name;
        F* from;
        uint32_t owner;
        uint32_t clusterType;
        int64_t t;
        std::vector<uint32_t> after;  // root, a, b, f
    };
    // The steps run in order on one tree, so each expected list includes what earlier steps left.
    // Time 500 changes nothing because b already holds 1000. In the last step a plain cut to 32
    // bits would turn 2^32 + 5 into 5, an old time that stops at b; the expected value is
    // 0xFFFFFFFF instead.
    const Step steps[] = {
        // The root of a tree is no folder; a file keeps no subtree time.
        {"local file change", f, 0, 0, 1000, {0, 1000, 1000, 0}},
        {"older change stops at the parent", f, 0, 0, 500, {0, 1000, 1000, 0}},
        {"a folder writes its own time", b, 0, 0, 2000, {0, 2000, 2000, 0}},
        {"foreign change leaves no mark", f, 2, 0, 3000, {0, 2000, 2000, 0}},
        {"cluster member's change", f, 1, 0, 3000, {0, 3000, 3000, 0}},
        {"member, untrusting cluster", f, 1, kUntrusting, 4000, {0, 3000, 3000, 0}},
        {"past 32 bits reads as unknown", f, 0, 0, (int64_t{1} << 32) + 5, {0, 0xFFFFFFFF, 0xFFFFFFFF, 0}},
    };
    for (const Step& s : steps) {
        s.from->SetOwnerIDRaw(s.owner);
        t.ctx->clusterType = s.clusterType;
        s.from->PropagateSubtreeChangeTime(*t.ctx, s.t);
        EXPECT_EQ(times(), s.after) << s.name;
    }

    // A parent holding a later time keeps the walk from the grandparent.
    b->SetSubtreeChangeTime(5000);
    a->SetSubtreeChangeTime(100);
    t.ctx->clusterType = 0;
    f->SetOwnerIDRaw(0);
    f->PropagateSubtreeChangeTime(*t.ctx, 4000);
    // 4000 is later than 100, yet a is not reached: b holds 5000 and ends the walk. The walk
    // relies on a folder's time being no earlier than those of the folders below it, a state this
    // setup breaks by hand.
    EXPECT_EQ(a->GetSubtreeChangeTimeRaw(), 100u);
}

// One version of a file, as IsNewerThan sees it.
struct Version {
    // The defaults are the same for both sides of a row, so two untouched versions have one owner
    // and equal times. A row then changes just the fields its rule is about.
    uint32_t owner = 1;
    int64_t time = 100;
    // Zero means unset, and a comparison then falls back on time even when owner times are
    // preferred.
    uint64_t otime = 0;
    uint32_t writeTimes = 2;  // 1: the owner's storage cannot set times
    uint64_t size = 10;
    size_t hashLength = 0;    // field 3; its bytes usable
    uint8_t hashByte = 0x5A;  // every byte of the hash
    uint32_t perm = 0644;
    std::vector<uint8_t> treeHash;
    const char* link = nullptr;  // a link to it, of no size

    F Make() const {
        F e;
        e.SetTypeRaw(link != nullptr ? FT_SYMLINK : FT_FILE);
        e.SetStateRaw(F::kCreated);
        e.SetOwnerIDRaw(owner);
        e.SetTimeRaw(F::ClampTime(time));
        e.SetOwnerTimeRaw(otime);
        e.SetWriteTimesRaw(writeTimes);
        // A link is given size 0 whatever size says, so two links differ by target, mode, owner or
        // times, not by length.
        e.SetSizeRaw(link != nullptr ? 0 : size);
        e.SetPermRaw(perm);
        if (link != nullptr) e.SetLink(link);
        if (hashLength != 0) {
            const std::vector<uint8_t> hash(hashLength, hashByte);
            // Writes the field directly instead of going through SetHash, which would also replace
            // the size and the piece count.
            FileEntryExtra(&e).Set(kHashField, hash.data(), hash.size(), hash.size());
        }
        if (!treeHash.empty()) FileEntryExtra(&e).Set(kEntryHashField, treeHash.data(), treeHash.size(), treeHash.size());
        // Cleared after the setters, since those can raise the marks again. A stale mark would
        // make the comparison compute a fresh tree hash in place of the one stored above.
        e.SetFlag(F::needTreeHash, false);
        e.SetFlag(F::needChildrenTreeHash, false);
        return e;
    }
};

// A version changed from the defaults.
template <class Change>
Version With(Change change) {
    Version v;
    change(v);
    return v;
}

// One owner's versions go by time, then owner time, then tree hash; preferring owner times puts
// them first if both are set. Between owners, a version whose owner can write times beats one
// whose owner cannot, if sizes match and the latter has no usable hash. If both owners write times
// alike and content and mode match, it is a copy and the earlier owner time wins, or the earlier
// time when none is set. Otherwise the later time wins, with hash length, owner time and tree hash
// as tie-breakers.
TEST(EntryVersionOrder, IsNewerThan) {
    // Both directions have an expected result because a tie is possible: equal tree hashes under
    // one owner make neither version newer. A single flag could not tell that from a win for b.
    struct Row {
        const char* name;
        Version a, b;
        bool preferOwnerTime;
        bool aWins, bWins;
    };
    // Tree hashes compare byte by byte, so {2, 0} beats {1, 9} and {1, 0} beats its own prefix
    // {1}. For a copy the owner time outranks the time: with times 99 and 100 but owner times 9
    // and 3, the second version wins although its time is later.
    const Row rows[] = {
        {"same owner, owner time preferred", With([](Version& v) { v.otime = 5; }),
         With([](Version& v) { v.otime = 3, v.time = 200; }), true, true, false},
        {"same owner, time first", With([](Version& v) { v.otime = 5; }),
         With([](Version& v) { v.otime = 3, v.time = 200; }), false, false, true},
        {"same owner, one owner time unset", With([](Version& v) { v.otime = 5; }),
         With([](Version& v) { v.time = 200; }), true, false, true},
        {"same owner, equal times, owner times", With([](Version& v) { v.otime = 5; }),
         With([](Version& v) { v.otime = 3; }), false, true, false},
        {"unknown time is the oldest", With([](Version& v) { v.time = -1; }), With([](Version& v) { v.time = 0; }),
         false, false, true},
        {"same owner, tie to the tree hash", With([](Version& v) { v.treeHash = {2, 0}; }),
         With([](Version& v) { v.treeHash = {1, 9}; }), false, true, false},
        {"a proper prefix is the smaller", With([](Version& v) { v.treeHash = {1}; }),
         With([](Version& v) { v.treeHash = {1, 0}; }), true, false, true},
        {"equal tree hashes", With([](Version& v) { v.treeHash = {1}; }), With([](Version& v) { v.treeHash = {1}; }),
         false, false, false},
        {"the owner that writes times wins", With([](Version& v) { v.owner = 2; }),
         With([](Version& v) { v.writeTimes = 1, v.time = 300; }), false, true, false},
        {"writes times, but a usable hash", With([](Version& v) { v.owner = 2; }),
         With([](Version& v) { v.writeTimes = 1, v.time = 300, v.hashLength = 20; }), false, false, true},
        {"writes times, but sizes differ", With([](Version& v) { v.owner = 2; }),
         With([](Version& v) { v.writeTimes = 1, v.time = 300, v.size = 11; }), false, false, true},
        {"other owners, later time", With([](Version& v) { v.owner = 2, v.time = 101; }), Version(), false, true,
         false},
        {"other owners, longer hash", With([](Version& v) { v.owner = 2, v.hashLength = 32; }),
         With([](Version& v) { v.hashLength = 20; }), false, true, false},
        {"other owners, tie to the tree hash", With([](Version& v) { v.owner = 2, v.treeHash = {3}; }),
         With([](Version& v) { v.treeHash = {4}; }), false, false, true},
        // A copy of the same bytes is no newer version: the earlier one wins.
        {"other owners, the same bytes later", With([](Version& v) { v.owner = 2, v.time = 101, v.hashLength = 20; }),
         With([](Version& v) { v.hashLength = 20; }), false, false, true},
        {"other owners, the same bytes, owner times preferred",
         With([](Version& v) { v.owner = 2, v.time = 101, v.otime = 9, v.hashLength = 20; }),
         With([](Version& v) { v.otime = 3, v.hashLength = 20; }), true, false, true},
        // A copy found anew has the file's time, earlier than a version of a rename.
        {"other owners, the same bytes earlier, indexed later",
         With([](Version& v) { v.owner = 2, v.time = 99, v.otime = 9, v.hashLength = 20; }),
         With([](Version& v) { v.otime = 3, v.hashLength = 20; }), false, false, true},
        {"other owners, the same bytes at the same time, indexed later",
         With([](Version& v) { v.owner = 2, v.otime = 9, v.hashLength = 20, v.hashByte = 0x5A; }),
         With([](Version& v) { v.otime = 3, v.hashLength = 20; }), false, false, true},
        {"other owners, the same bytes at the same time, owner times preferred",
         With([](Version& v) { v.owner = 2, v.otime = 3, v.hashLength = 20; }),
         With([](Version& v) { v.otime = 9, v.hashLength = 20; }), true, true, false},
        {"other owners, other bytes at the same time, indexed later",
         With([](Version& v) { v.owner = 2, v.otime = 9, v.hashLength = 20, v.hashByte = 0x5B; }),
         With([](Version& v) { v.otime = 3, v.hashLength = 20; }), false, true, false},
        {"other owners, empty files", With([](Version& v) { v.owner = 2, v.time = 101, v.size = 0; }),
         With([](Version& v) { v.size = 0; }), false, false, true},
        {"other owners, other bytes of the same size later",
         With([](Version& v) { v.owner = 2, v.time = 101, v.hashLength = 20, v.hashByte = 0x5B; }),
         With([](Version& v) { v.hashLength = 20; }), false, true, false},
        {"other owners, the same bytes with another mode later",
         With([](Version& v) { v.owner = 2, v.time = 101, v.hashLength = 20, v.perm = 0755; }),
         With([](Version& v) { v.hashLength = 20; }), false, true, false},
        {"other owners, the same size, one not hashed, later",
         With([](Version& v) { v.owner = 2, v.time = 101; }), With([](Version& v) { v.hashLength = 20; }), false,
         true, false},
        {"other owners, the same bytes, only one writes times",
         With([](Version& v) { v.owner = 2, v.time = 101, v.writeTimes = 1, v.hashLength = 20; }),
         With([](Version& v) { v.hashLength = 20; }), false, true, false},
        {"same owner, the same bytes later", With([](Version& v) { v.time = 101, v.hashLength = 20; }),
         With([](Version& v) { v.hashLength = 20; }), false, true, false},
        // A placed link keeps the second it was placed in.
        {"other owners, a link to the same target later",
         With([](Version& v) { v.owner = 2, v.time = 101, v.link = "a"; }), With([](Version& v) { v.link = "a"; }),
         false, false, true},
        {"other owners, a link to another target later",
         With([](Version& v) { v.owner = 2, v.time = 101, v.link = "b"; }), With([](Version& v) { v.link = "a"; }),
         false, true, false},
        {"other owners, a link to the same target with another mode later",
         With([](Version& v) { v.owner = 2, v.time = 101, v.link = "a", v.perm = 0755; }),
         With([](Version& v) { v.link = "a"; }), false, true, false},
    };
    // A bare context is enough here, as the entries are marked up to date and the rows decided by
    // tree hash carry one.
    ShareContext ctx;
    for (const Row& r : rows) {
        const F a = r.a.Make();
        const F b = r.b.Make();
        EXPECT_EQ(a.IsNewerThan(b, ctx, r.preferOwnerTime), r.aWins) << r.name;
        EXPECT_EQ(b.IsNewerThan(a, ctx, r.preferOwnerTime), r.bWins) << r.name;
    }
}

// An owner's version found anew after lost records has the file's time,
// earlier than the version of its owner it takes the place of by owner time.
TEST(EntryVersionOrder, AReplacingVersionKeepsTheTimeOfTheOneItReplaces) {
    struct Row {
        const char* name;
        Version replacing, replaced;
        // The time the replacing version must end up with; 100 is the default it starts from.
        int64_t time;
    };
    // The replaced version's time is taken over when the owner is the same, both owner times are
    // set, the replacing one has the later owner time and its own time is earlier. Owner times 9
    // and 3 with times 100 and 200 give 200, while a time of 300 stays. An unknown time stays
    // unknown and is not filled in.
    const Row rows[] = {
        {"same owner, later owner time, earlier time", With([](Version& v) { v.otime = 9; }),
         With([](Version& v) { v.otime = 3, v.time = 200; }), 200},
        {"same owner, later owner time, later time", With([](Version& v) { v.otime = 9, v.time = 300; }),
         With([](Version& v) { v.otime = 3, v.time = 200; }), 300},
        {"same owner, earlier owner time", With([](Version& v) { v.otime = 3; }),
         With([](Version& v) { v.otime = 9, v.time = 200; }), 100},
        {"same owner, owner time unset", Version(), With([](Version& v) { v.otime = 3, v.time = 200; }), 100},
        {"same owner, unknown time", With([](Version& v) { v.otime = 9, v.time = -1; }),
         With([](Version& v) { v.otime = 3, v.time = 200; }), -1},
        {"other owners", With([](Version& v) { v.owner = 2, v.otime = 9; }),
         With([](Version& v) { v.otime = 3, v.time = 200; }), 100},
    };
    for (const Row& r : rows) {
        F replacing = r.replacing.Make();
        // Make clears the two tree hash marks but not this one, and the check below needs to start
        // from an unmarked entry.
        replacing.SetFlag(F::modified, false);
        replacing.KeepTimeOfReplaced(r.replaced.Make());
        EXPECT_EQ(replacing.GetTime(), r.time) << r.name;
        // The entry is marked just when its time moved: going from 100 to 200 marks it, keeping
        // 300 does not.
        EXPECT_EQ(replacing.IsModified(), r.time != r.replacing.time) << r.name;
    }
}

// A stale entry is hashed before the comparison; its stored hash is out of
// date and must not decide.
TEST(EntryVersionOrder, StaleEntriesAreHashedFirst) {
    ShareContext ctx;
    ctx.folderKey = Key();
    ctx.signFilesMode = 0;
    Version va, vb;
    // The stored hashes would let a win, 9 against 1. Owner and times are equal, so the tree hash
    // decides, and the different sizes give the two entries different fresh hashes.
    va.treeHash = {9};
    vb.treeHash = {1};
    vb.size = 11;
    F a = va.Make();
    F b = vb.Make();
    a.SetFlag(F::needTreeHash, true);
    b.SetFlag(F::needTreeHash, true);
    const ByteVector ha = a.CalcEntryHash(ctx);
    const ByteVector hb = b.CalcEntryHash(ctx);
    ASSERT_FALSE(ha.empty());
    ASSERT_NE(ha, hb);
    // True when the hash of b sorts before that of a, which makes a the greater and so the newer
    // one.
    const bool aGreater = std::lexicographical_compare(hb.begin(), hb.end(), ha.begin(), ha.end());
    EXPECT_EQ(a.IsNewerThan(b, ctx, false), aGreater);
    EXPECT_EQ(b.IsNewerThan(a, ctx, false), !aGreater);
    // Nothing is stored by a comparison.
    EXPECT_TRUE(a.HasFlag(F::needTreeHash));
}

// One file edited on two agents with the same time, each agent holding its
// own version as a tree entry it owns (owner 0) and the other's as a copy
// received in the network form. Each folder has its own peer table, so one
// owner has a different index on each side. Both sides must order the two
// versions the same way, or each keeps its own (or takes the other's) and
// the folder never settles.
struct TwoAgentsOneFile : ::testing::Test {
    // Everything one agent holds: local points into the side's own tree and lives as long as it
    // does, while received is a separate entry outside the tree.
    struct Side {
        Tree t;
        std::shared_ptr<FolderKey> key;
        F* local = nullptr;
        F received;
    };
    // Both agents use the same time and owner time, so neither can decide and the comparison has
    // to fall through to content or identity.
    static constexpr uint32_t kTime = 1'800'000'000;
    static constexpr uint64_t kOwnerTime = 77;
    const PeerID idA = Peer(0x20);
    const PeerID idB = Peer(0x60);
    std::unique_ptr<Side> a;
    std::unique_ptr<Side> b;

    static void Join(Side& s, const PeerID& own, const std::vector<PeerID>& others) {
        // One folder secret, a peer id of each agent's own.
        s.key = testsupport::TestFolderKey(5, own);
        // A fatal assertion returns from the function it stands in, not from the test. Callers
        // therefore wrap these helpers in ASSERT_NO_FATAL_FAILURE, or they would carry on with a
        // half-built side.
        ASSERT_TRUE(s.key);
        ShareContext& ctx = *s.t.ctx;
        ctx.folderKey = s.key;
        ctx.signFilesMode = 0;
        ctx.fileHashLength = tree_fixture::kHashLength;
        ctx.peerIds = std::make_shared<PeerIDStorage>(s.key);
        ctx.ownShortKey = s.key->GetPeerID().GetShortKey();
        auto peers = ctx.peerIds;
        // The callback holds its own shared pointer to the peer table and asks for the size when
        // called, so it also counts peers added after this point.
        ctx.conversionTables = std::make_shared<ConversionTableStorage>(
            ByteVector(), [peers] { return static_cast<uint32_t>(peers->Size()); });
        // Ids are handed out in list order starting from 1, because 0 is the side's own agent.
        for (const PeerID& p : others) ctx.peerIds->GetOrAdd(p);
    }
    // The side's own version: hashed when hash is not empty, else not yet
    // (no hash at all, or the zeros a new record gets).
    static void Edit(Side& s, const std::string& name, const std::vector<uint8_t>& hash, bool zeros) {
        F* e = s.t.Add(&s.t.root(), name, FT_FILE);
        // Owner 0 means this agent on either side, so the same number stands for a different peer
        // in each tree.
        e->SetOwnerIDRaw(0);
        e->SetTimeRaw(kTime);
        e->SetOwnerTimeRaw(kOwnerTime);
        e->SetWriteTimesRaw(2);
        e->SetSizeRaw(10);
        e->SetTotalPiecesRaw(1);
        e->SetMTimeRaw(kTime - 60);
        const std::vector<uint8_t> none(tree_fixture::kHashLength, 0);
        // Three states come out of this: a real hash, a field full of zeros, or no field. The last
        // two both stand for a file not hashed yet and must be treated alike.
        if (!hash.empty() || zeros) {
            ASSERT_TRUE(FileEntryExtra(e).Set(kHashField, hash.empty() ? none.data() : hash.data(),
                                              tree_fixture::kHashLength, tree_fixture::kHashLength));
        }
        s.local = e;
    }
    // Sends the version through its network form, so that the receiver compares what it would
    // really hold. The owner is 0 at the sender and has to become the sender's id in the
    // receiver's own table.
    static void Receive(Side& to, const Side& from, const PeerID& sender) {
        ByteVector form;
        from.local->WriteNet(form);
        ASSERT_TRUE(to.received.ConstructFromNet(*to.t.ctx, form.data(), form.size(), sender, nullptr));
    }
    void SetUpBoth(const std::string& name, const std::vector<uint8_t>& hashA, const std::vector<uint8_t>& hashB,
                   bool zeros) {
        // New sides for each call, so that no peer id, entry or table carries over from one row or
        // name to the next.
        a = std::make_unique<Side>();
        b = std::make_unique<Side>();
        // A also knows a third agent, so B's index on A is not A's on B.
        ASSERT_NO_FATAL_FAILURE(Join(*a, idA, {Peer(0x40), idB}));
        ASSERT_NO_FATAL_FAILURE(Join(*b, idB, {idA}));
        ASSERT_NO_FATAL_FAILURE(Edit(*a, name, hashA, zeros));
        ASSERT_NO_FATAL_FAILURE(Edit(*b, name, hashB, zeros));
        ASSERT_NO_FATAL_FAILURE(Receive(*a, *b, idB));
        ASSERT_NO_FATAL_FAILURE(Receive(*b, *a, idA));
        // B is 2 on A and A is 1 on B, while each is 0 at home. If the greater index won, A would
        // pick B's version and B would pick A's, so a tie has to be settled by the peer ids
        // themselves.
        ASSERT_EQ(a->received.GetOwnerID(), 2u);
        ASSERT_EQ(b->received.GetOwnerID(), 1u);
    }
};

TEST_F(TwoAgentsOneFile, BothAgentsPickTheSameVersion) {
    const std::vector<uint8_t> low(tree_fixture::kHashLength, 0x11);
    const std::vector<uint8_t> high(tree_fixture::kHashLength, 0x22);
    // True when B's id sorts before A's. It is computed from the bytes, so the expected rows do
    // not depend on which of the two test ids is greater.
    const bool greaterIdIsA = std::lexicographical_compare(idB.bytes.begin(), idB.bytes.end(), idA.bytes.begin(),
                                                           idA.bytes.end());
    struct Row {
        const char* name;
        std::vector<uint8_t> hashA, hashB;
        bool zeros;  // an entry not yet hashed holds zeros, not no hash
        bool aWins;
    };
    // A hashed version beats one not hashed yet, and of two different contents the greater hash
    // wins, whichever agent holds it. When neither is hashed or both contents match, the greater
    // peer id decides. The zeros flag affects a side without a hash: in the row where only B is
    // hashed, A holds a field of zeros.
    const Row rows[] = {
        {"neither hashed yet, no hash", {}, {}, false, greaterIdIsA},
        {"neither hashed yet, zeros", {}, {}, true, greaterIdIsA},
        {"only A hashed", high, {}, false, true},
        {"only B hashed", {}, low, true, false},
        {"different contents", low, high, false, false},
        {"different contents, other way", high, low, false, true},
        {"the same content", low, low, false, greaterIdIsA},
    };
    // A rule that looked at anything an agent holds its own way would give
    // some of these names a different order on each side.
    const char* const names[] = {"shared.txt", "a", "b.bin", "notes.md", "Ünïcødé", "x y", "0", "report.pdf"};
    for (const Row& r : rows) {
        for (const char* name : names) {
            // Puts the row and the file name into each failure message, including those raised
            // inside the helpers.
            SCOPED_TRACE(std::string(r.name) + ", " + name);
            ASSERT_NO_FATAL_FAILURE(SetUpBoth(name, r.hashA, r.hashB, r.zeros));
            // Owner times are equal on both sides, so preferring them must not change the winner.
            for (const bool preferOwnerTime : {false, true}) {
                // A's version against B's, on A and on B, both ways round.
                EXPECT_EQ(a->local->IsNewerThan(a->received, *a->t.ctx, preferOwnerTime), r.aWins);
                // Unlike versions of one owner, two owners' versions may not tie here: exactly one
                // direction is newer.
                EXPECT_EQ(a->received.IsNewerThan(*a->local, *a->t.ctx, preferOwnerTime), !r.aWins);
                // On B the roles are swapped, A's version being the received one, but the expected
                // winner stays the same.
                EXPECT_EQ(b->received.IsNewerThan(*b->local, *b->t.ctx, preferOwnerTime), r.aWins);
                EXPECT_EQ(b->local->IsNewerThan(b->received, *b->t.ctx, preferOwnerTime), !r.aWins);
            }
        }
    }
}

}  // namespace entry_owner_test
