// What a shared lock tells the console about itself: joined and chosen
// texts, owners in base32, and its times on the core's clocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "shared-locks/LockEntry.h"
#include "util/bencode/bencoding.h"
#include "util/time/CoreClock.h"

namespace lock_entry_test {

TEST(LockEntry, TextsTheConsoleReads) {
    LockEntry lock;
    lock.SetFileName("a.txt");
    EXPECT_EQ(lock.GetPathAndFileName(), "a.txt");
    lock.SetPath("docs/2024");
    EXPECT_EQ(lock.GetPathAndFileName(), "docs/2024/a.txt");

    // Without a registered user, the SID the lock carries.
    EXPECT_EQ(lock.GetUserName(), "");
    lock.SetUserName("S-1-5-21");
    EXPECT_EQ(lock.GetUserName(), "S-1-5-21");
    lock.SetUser(std::make_shared<SharedLocksUserInfo>(SharedLocksUserInfo{"alice", ""}));
    EXPECT_EQ(lock.GetUserName(), "alice");
    lock.SetUser(std::make_shared<SharedLocksUserInfo>(SharedLocksUserInfo{"alice", "CORP"}));
    EXPECT_EQ(lock.GetUserName(), "CORP\\alice");

    EXPECT_EQ(lock.GetExclusiveOwner(), "");
    EXPECT_EQ(lock.GetLockOwner(), "");
    PeerID id;
    id.bytes.fill(0xFF);
    lock.SetLockOwner(id);
    EXPECT_EQ(lock.GetLockOwner(), std::string(32, '7'));
    EXPECT_EQ(lock.GetExclusiveOwner(), "");
}

TEST(LockEntry, TimesOnTheCoreClocks) {
    const int64_t savedNow = CoreNow.load();
    const int64_t savedWall = CoreWallNow.load();
    CoreNow.store(5000);
    CoreWallNow.store(1700000000);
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
    EXPECT_EQ(d.GetDictMap().size(), 12u);
    EXPECT_EQ(d.GetInt("access"), static_cast<int32_t>(0x80000001u)) << "written signed";
    EXPECT_EQ(d.GetInt64("duration"), 100);
    EXPECT_EQ(d.GetString("fileName"), "c");
    EXPECT_EQ(d.GetString("lockOwner"), "");
    BencodedDict future;
    lock.ToDict(future, 800);
    EXPECT_EQ(future.GetInt64("duration"), 0);
}

}  // namespace lock_entry_test
