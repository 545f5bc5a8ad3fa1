/*
 * Checks the time, owner and rename fields of one file record in a small tree: what a setter
 * stores, what the getter makes of it, and which setters mark the record as changed. Times are
 * kept in 32 bits with the top value meaning none, so several tests go to the edges of that range.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/TreeFixture.h"

namespace entry_times_test {

using F = SyncFileEntry;
using tree_fixture::Tree;

// Numbers of optional fields, used to ask whether a value is stored at all, which a getter with a
// fallback hides.
constexpr uint32_t kEtagField = 6;
constexpr uint32_t kLastSeenField = 16;
constexpr uint32_t kDiskMTimeField = 26;

struct EntryTimes : ::testing::Test {
    Tree t;
    F* e = t.Add(&t.root(), "a.txt", FT_FILE);

    void ClearMarks() {
        e->SetFlag(F::modified, false);
        e->SetFlag(F::needTreeHash, false);
    }
};

TEST_F(EntryTimes, SettersClampAndGettersWiden) {
    struct Case {
        int64_t in;
        int64_t out;
    };
    // Whatever does not fit becomes -1: 2^32 + 5 must not be cut down to 5, and 0xFFFFFFFE is the
    // last usable time, since 0xFFFFFFFF means unset.
    const Case cases[] = {
        {0, 0}, {1700000000, 1700000000}, {0xFFFFFFFE, 0xFFFFFFFE}, {-1, -1}, {(int64_t{1} << 32) + 5, -1},
    };
    for (const Case& c : cases) {
        e->SetTime(c.in);
        e->SetMTime(c.in);
        e->SetCTime(c.in);
        EXPECT_EQ(e->GetTime(), c.out) << c.in;
        EXPECT_EQ(e->GetMTime(), c.out) << c.in;
        EXPECT_EQ(e->GetCTime(), c.out) << c.in;
    }
    EXPECT_EQ(e->GetTimeRaw(), F::kUnsetTime);
}

TEST_F(EntryTimes, ChangeMarks) {
    e->SetTime(100);
    ClearMarks();
    e->SetTime(100);
    EXPECT_FALSE(e->IsModified());
    EXPECT_FALSE(e->HasFlag(F::needTreeHash));

    // The file times mark even when unchanged.
    e->SetMTime(e->GetMTime());
    EXPECT_TRUE(e->IsModified());
    EXPECT_TRUE(e->HasFlag(F::needTreeHash));

    ClearMarks();
    e->SetOwnerId(0);
    EXPECT_FALSE(e->IsModified());
    e->SetOwnerId(4);
    EXPECT_TRUE(e->IsModified());
    EXPECT_FALSE(e->HasNoOwner());

    ClearMarks();
    e->SetOTime(41);
    e->IncrementOTime();
    EXPECT_EQ(e->GetOwnerTime(), 42u);
    EXPECT_TRUE(e->IsModified());
    EXPECT_TRUE(e->HasFlag(F::needTreeHash));
}

TEST_F(EntryTimes, StorageTimes) {
    e->SetMTime(500);
    // Setting -1 with nothing stored adds no field. Once a time is stored, the second -1 keeps the
    // field but reads as unset, and the getter falls back to 500.
    e->SetRMTime(-1);
    EXPECT_FALSE(FileEntryExtra(e).Has(kDiskMTimeField));
    EXPECT_EQ(e->GetRMTime(), -1);
    EXPECT_EQ(e->GetRMTimeOrMTime(), 500);

    e->SetRMTime(600);
    EXPECT_EQ(e->GetRMTime(), 600);
    EXPECT_EQ(e->GetRMTimeOrMTime(), 600);

    e->SetRMTime(-1);
    EXPECT_TRUE(FileEntryExtra(e).Has(kDiskMTimeField));
    EXPECT_EQ(e->GetRMTimeOrMTime(), 500);

    e->SetCTime(7);
    e->SetRCTime(8);
    EXPECT_EQ(e->GetRCTimeOrCTime(), 8);
}

TEST_F(EntryTimes, LastSeenAndSubtreeTime) {
    EXPECT_EQ(e->GetLastSeen(7), 7);
    e->SetLastSeen(1000);
    EXPECT_EQ(e->GetLastSeen(7), 1000);
    // Too large for 32 bits, so the field stays but reads as unset and the caller's 7 comes back;
    // -1 instead removes the field.
    e->SetLastSeen(int64_t{1} << 40);
    EXPECT_TRUE(FileEntryExtra(e).Has(kLastSeenField));
    EXPECT_EQ(e->GetLastSeen(7), 7);
    e->SetLastSeen(-1);
    EXPECT_FALSE(FileEntryExtra(e).Has(kLastSeenField));

    EXPECT_EQ(e->GetSubtreeChangeTime(), 0);
    e->SetSubtreeChangeTime(0x80000000u);
    EXPECT_EQ(e->GetSubtreeChangeTimeRaw(), 0x80000000u);
    // With the top bit set, the value must widen to 2147483648 and not turn negative.
    EXPECT_EQ(e->GetSubtreeChangeTime(), int64_t{0x80000000u});
}

TEST_F(EntryTimes, OwnerWritesTimes) {
    struct Case {
        uint32_t mode;
        bool etag;
        bool writes;
    };
    const Case cases[] = {
        {0, false, true}, {0, true, false}, {1, false, false}, {2, true, true},
    };
    for (const Case& c : cases) {
        // A fresh copy per row keeps one row's tag from reaching the next. Mode 0 goes by the tag,
        // while mode 2 writes even with one.
        F copy(*e);
        copy.SetWriteTimesRaw(c.mode);
        if (c.etag) FileEntryExtra(&copy).Set(kEtagField, "x", 2, 2);
        EXPECT_EQ(copy.OwnerWritesTimes(), c.writes) << c.mode << c.etag;
    }
}

TEST_F(EntryTimes, RenamedLocally) {
    t.ctx->ownShortKey = 0x0102030405060708ull;
    // The first eight bytes hold the key, lowest first: 8, 7 and so on down to 1 read as
    // 0x0102030405060708.
    const uint8_t mine[16] = {8, 7, 6, 5, 4, 3, 2, 1, 9};
    const uint8_t other[16] = {1, 0, 0, 0, 0, 0, 0, 0, 9};
    const uint8_t zero[16] = {};
    e->SetOwnerId(3);
    EXPECT_FALSE(e->IsRenamedLocally(*t.ctx));
    EXPECT_FALSE(e->IsLocalOrRenamedLocally(*t.ctx));
    e->SetRenameRecord(other);
    EXPECT_FALSE(e->IsRenamedLocally(*t.ctx));
    e->SetRenameRecord(mine);
    EXPECT_TRUE(e->IsRenamedLocally(*t.ctx));
    EXPECT_TRUE(e->IsLocalOrRenamedLocally(*t.ctx));
    // A zero key must not match an agent whose key is zero too.
    t.ctx->ownShortKey = 0;
    e->SetRenameRecord(zero);
    EXPECT_FALSE(e->IsRenamedLocally(*t.ctx));
    e->SetOwnerId(0);
    EXPECT_TRUE(e->IsLocalOrRenamedLocally(*t.ctx));
}

}  // namespace entry_times_test
