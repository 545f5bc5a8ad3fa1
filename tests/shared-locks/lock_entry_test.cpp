// What a shared lock tells the console about itself: joined and chosen
// texts, owners in base32, and its times on the core's clocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared-locks/LockEntry.h"
#include "shared-locks/LockEntrySort.h"
#include "util/bencode/bencoding.h"
#include "util/time/CoreClock.h"

namespace lock_entry_test {

// One lock is filled step by step and each expectation depends on the setters before it, so the
// order of the statements is part of the test.
TEST(LockEntry, TextsTheConsoleReads) {
    LockEntry lock;
    lock.SetFileName("a.txt");
    EXPECT_EQ(lock.GetPathAndFileName(), "a.txt");
    lock.SetPath("docs/2024");
    // The slash appears only once a path is set. The bare "a.txt" above shows that an empty path
    // adds no leading slash.
    EXPECT_EQ(lock.GetPathAndFileName(), "docs/2024/a.txt");

    // Without a registered user, the SID the lock carries.
    EXPECT_EQ(lock.GetUserName(), "");
    lock.SetUserName("S-1-5-21");
    EXPECT_EQ(lock.GetUserName(), "S-1-5-21");
    // From here the user record outranks the SID stored above, which is still in the lock. An
    // empty domain yields the bare name, without a backslash.
    lock.SetUser(std::make_shared<SharedLocksUserInfo>(SharedLocksUserInfo{"alice", ""}));
    EXPECT_EQ(lock.GetUserName(), "alice");
    lock.SetUser(std::make_shared<SharedLocksUserInfo>(SharedLocksUserInfo{"alice", "CORP"}));
    EXPECT_EQ(lock.GetUserName(), "CORP\\alice");

    EXPECT_EQ(lock.GetExclusiveOwner(), "");
    EXPECT_EQ(lock.GetLockOwner(), "");
    PeerID id;
    // With every bit set, each base32 digit is 31, written '7'. The 32 digits of 5 bits make 160
    // bits, so an id of 20 bytes fills them with no remainder.
    id.bytes.fill(0xFF);
    lock.SetLockOwner(id);
    EXPECT_EQ(lock.GetLockOwner(), std::string(32, '7'));
    // The two owners are separate fields: setting the lock owner must not make the lock look
    // exclusively owned.
    EXPECT_EQ(lock.GetExclusiveOwner(), "");
}

TEST(LockEntry, TimesOnTheCoreClocks) {
    // Both clocks are global to the process, so their values are saved here and put back at the
    // end. The checks between are all EXPECT, which lets a failing case still reach the restore.
    const int64_t savedNow = CoreNow.load();
    const int64_t savedWall = CoreWallNow.load();
    CoreNow.store(5000);
    CoreWallNow.store(1700000000);
    // The wall time is the wall clock less the lock's age: for 4000 that is 1700000000 - (5000 -
    // 4000) = 1699999000. Zero and -1 pass through unconverted, yet the duration still subtracts
    // them, giving 6000 and 6000 + 1 = 6001. For 7000 the difference is -1000 and is raised to 0.
    const struct {
        int64_t taken;  // CoreNow second
        int64_t unixTime;
        int64_t heldAt6000;
    } cases[] = {
        {4000, 1699999000, 2000},
        {5000, 1700000000, 1000},
        {0, 0, 6000},     // unknown stays unknown
        {-1, -1, 6001},
        {7000, 1700002000, 0},  // taken after the snapshot: held for no time
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.taken);
        LockEntry lock;
        lock.SetAquiryTime(c.taken);
        EXPECT_EQ(lock.GetLockAquiryTime(), c.unixTime);
        EXPECT_EQ(lock.GetDuration(6000), c.heldAt6000);
    }
    CoreNow.store(savedNow);
    CoreWallNow.store(savedWall);
}

}  // namespace lock_entry_test

namespace lock_entry_test {

TEST(LockEntry, DictionaryForm) {
    LockEntry lock;
    lock.SetFileName("c");
    lock.SetPath("a/b");
    lock.SetAccess(0x80000001u);
    lock.SetShareAccess(7);
    lock.SetAquiryTime(900);
    BencodedDict d;
    lock.ToDict(d, 1000);
    // Only five values were set, so the twelve keys show that unset fields are written too.
    EXPECT_EQ(d.GetDictMap().size(), 12u);
    // The mask has its top bit set and reads back as -2147483647; a reader has to cast it to
    // unsigned to regain the mask.
    EXPECT_EQ(d.GetInt("access"), static_cast<int32_t>(0x80000001u)) << "written signed";
    EXPECT_EQ(d.GetInt64("duration"), 100);
    EXPECT_EQ(d.GetString("fileName"), "c");
    EXPECT_EQ(d.GetString("lockOwner"), "");
    BencodedDict future;
    // 800 - 900 would be -100; the written duration stops at 0.
    lock.ToDict(future, 800);
    EXPECT_EQ(future.GetInt64("duration"), 0);
}

}  // namespace lock_entry_test

namespace lock_entry_test {

// Rows built without an access mask all get 1, so they tie on that column.
LockEntry Row(const std::string& path, const std::string& name, int64_t taken, uint32_t access = 1) {
    LockEntry row;
    row.SetPath(path);
    row.SetFileName(name);
    row.SetAquiryTime(taken);
    row.SetAccess(access);
    return row;
}

std::vector<std::string> Names(const std::vector<LockEntry>& rows) {
    std::vector<std::string> out;
    for (const LockEntry& row : rows) out.push_back(row.GetPathAndFileName());
    return out;
}

// Columns rank in the order given, the first being the most significant. An unknown name would put
// a null sorter into the list, so callers pass known columns.
SortList Sorting(std::initializer_list<std::pair<const char*, bool>> columns) {
    SortList list;
    for (const auto& [column, descending] : columns) list.push_back({sorters::FindSorter(column), descending});
    return list;
}

TEST(LockEntrySort, EveryConsoleColumnHasAStageAndNoOtherName) {
    for (const char* column : {"path", "fileName", "userName", "lockAquiryTime", "duration", "access", "shareAccess",
                               "exclusiveOwner", "exclusiveOwnerName", "processName", "lockOwner", "lockOwnerName"})
        EXPECT_NE(sorters::FindSorter(column), nullptr) << column;
    // The query's joined column is no sort column; names are case-sensitive.
    for (const char* column : {"pathAndFileName", "Path", "", "filename"})
        EXPECT_EQ(sorters::FindSorter(column), nullptr) << column;
    // The lists are built separately and still compare equal, so equality rests on column,
    // direction and length, not on which list object it is.
    EXPECT_EQ(Sorting({{"path", false}}), Sorting({{"path", false}}));
    EXPECT_NE(Sorting({{"path", false}}), Sorting({{"path", true}}));
    EXPECT_NE(Sorting({{"path", false}}), Sorting({{"path", false}, {"fileName", false}}));
}

TEST(LockEntrySort, ByteOrderWithoutLocale) {
    const struct {
        std::string a, b;
        int expected;
    } cases[] = {
        {"B", "a", -1}, {"ab", "abc", -1}, {"abc", "ab", 1}, {"", "a", -1}, {"x", "x", 0}, {"\xC3\xA9", "z", 1},
    };
    const auto stage = sorters::FindSorter("fileName");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        const int32_t result = stage->Compare(Row("", c.a, 0), Row("", c.b, 0));
        // Only the sign of Compare counts, so it is reduced to -1, 0 or 1. The bytes must compare
        // unsigned: 0xC3 sorts after 'z' (0x7A) but would be negative as a signed char.
        EXPECT_EQ((result > 0) - (result < 0), c.expected);
    }
}

TEST(LockEntrySort, OrdersOfTheListing) {
    // Taken at 300 (newest), 100 (oldest), 200.
    const std::vector<LockEntry> rows = {Row("d", "new", 300, 2), Row("d", "old", 100, 7), Row("c", "mid", 200, 2)};
    // Ascending duration puts the shortest held first, the reverse of ascending acquiry time. With
    // path then descending fileName, "c" leads and the two "d" rows fall to "old" before "new".
    // Descending access puts 7 first, and the path then separates the two rows that tie on 2.
    const struct {
        SortList list;
        std::vector<std::string> expected;
    } cases[] = {
        {Sorting({{"duration", false}}), {"d/new", "c/mid", "d/old"}},  // most recent first
        {Sorting({{"lockAquiryTime", false}}), {"d/old", "c/mid", "d/new"}},  // most recent last
        {Sorting({{"lockAquiryTime", true}}), {"d/new", "c/mid", "d/old"}},
        {Sorting({{"path", false}, {"fileName", true}}), {"c/mid", "d/old", "d/new"}},
        {Sorting({{"access", true}, {"path", false}}), {"d/old", "c/mid", "d/new"}},
        {Sorting({{"access", false}, {"lockAquiryTime", true}}), {"d/new", "c/mid", "d/old"}},
    };
    for (const auto& c : cases) {
        std::vector<LockEntry> sorted = rows;
        // std::sort needs a strict weak ordering from LockListOrder. A copy is sorted so that each
        // case starts from the same rows.
        std::sort(sorted.begin(), sorted.end(),
                  [&](const LockEntry& a, const LockEntry& b) { return LockListOrder(c.list, a, b); });
        EXPECT_EQ(Names(sorted), c.expected);
    }
    // Access compares unsigned: a mask with the top bit set sorts last.
    const auto access = sorters::FindSorter("access");
    // Read as signed, 0x80000000 would be negative and sort before 7.
    EXPECT_GT(access->Compare(Row("", "a", 0, 0x80000000u), Row("", "b", 0, 7)), 0);
    // An empty list tells no rows apart.
    EXPECT_FALSE(LockListOrder({}, rows[0], rows[1]));
    // False in both directions is how a less-than order states that two rows are equivalent.
    EXPECT_FALSE(LockListOrder({}, rows[1], rows[0]));
}

}  // namespace lock_entry_test
