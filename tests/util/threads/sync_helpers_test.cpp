/*
 * Tests a spinning read-write lock with its upgrade guard, a scope-exit callback, and two pieces
 * of process-wide state: the exit status and the folders path reader. Lock scenarios that could
 * hang run through FinishesInTime on a detached thread, record what they saw in a shared State,
 * and leave the judging to the test thread once the scenario has ended. WaitFor waits for
 * something that must happen, while LetOthersRun gives time to something that must not. The tests
 * of process-wide state put back the starting values, because later tests in the same process see
 * whatever they leave.
 */
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/Deadline.h"
#include "util/process/ProcessState.h"
#include "util/memory/ScopeExitCallback.h"
#include "util/threads/SpinRWLock.h"

namespace {

// Runs a scenario on a thread of its own and reports whether it ended in
// time. A scenario that hangs is left running detached, so it must keep all
// its state in shared ownership.
bool FinishesInTime(std::function<void()> scenario) {
    // Held in shared ownership because a late scenario still locks this mutex after the caller has
    // given up and returned.
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    std::thread([done, scenario = std::move(scenario)] {
        scenario();
        // The flag is set under the mutex that the caller waits on, so plain fields written by the
        // scenario are visible to the test once this function has returned true.
        std::lock_guard<std::mutex> lock(done->mutex);
        done->done = true;
        done->cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(done->mutex);
    // The predicate covers a scenario that finished before the wait began, as well as spurious
    // wake-ups. The result is the flag's value when the wait ends, so false means the deadline
    // passed.
    return done->cv.wait_for(lock, kDeadline, [&] { return done->done; });
}

// Polls until the flag is set or the deadline passes.
bool WaitFor(const std::atomic<bool>& flag) {
    // The steady clock keeps the deadline unaffected by changes to the wall clock.
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// Gives a thread that should stay blocked plenty of chances to run; it
// checks a blocked state, so it cannot fail spuriously.
void LetOthersRun() {
    for (int i = 0; i < 2000; ++i) sched_yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The expected values are in the order of the pushes: the first guard owns the upgrade (true), did
// not wait (false), and the second guard owns nothing after its Release (false).
TEST(SpinRWLock, UpgradeOfOnlyReaderReturnsAtOnce) {
    auto lock = std::make_shared<SpinRWLock>();
    auto results = std::make_shared<std::vector<bool>>();
    ASSERT_TRUE(FinishesInTime([lock, results] {
        lock->ReadLock();
        {
            SpinRWLock::UpgradeGuard guard(lock.get());
            results->push_back(guard.Owns());
            results->push_back(guard.Waited());
        }
        // Released by the guard: a second upgrade goes through as well.
        SpinRWLock::UpgradeGuard again(lock.get());
        again.Release();
        results->push_back(again.Owns());
        // The guards give back only the upgrade. The read hold taken at the start outlives both of
        // them and needs its own unlock.
        lock->ReadUnlock();
    }));
    EXPECT_EQ(*results, (std::vector<bool>{true, false, false}));
}

// Release on an empty guard has to be harmless, and Owns has to stay false before and after it.
TEST(SpinRWLock, NullGuardDoesNothing) {
    SpinRWLock::UpgradeGuard guard(nullptr);
    EXPECT_FALSE(guard.Owns());
    guard.Release();
    EXPECT_FALSE(guard.Owns());
}

// Two threads hold the lock for reading and one of them upgrades. The upgrade has to wait for the
// other read hold to go, and then has to keep new readers out until it is released.
TEST(SpinRWLock, UpgradeWaitsForOtherReadHold) {
    struct State {
        SpinRWLock lock;
        std::atomic<bool> starting{false};
        std::atomic<bool> upgraded{false};
        std::atomic<bool> readerGotIn{false};
        std::atomic<bool> releaseUpgrade{false};
        // Each plain flag starts at the value that fails its expectation, so a step that never
        // stored its result cannot pass.
        bool upgradedTooEarly = true;
        bool readerGotInTooEarly = true;
        bool upgradeSeen = false;
        bool readerSeen = false;
    };
    auto s = std::make_shared<State>();
    ASSERT_TRUE(FinishesInTime([s] {
        s->lock.ReadLock();
        std::thread upgrader([s] {
            s->lock.ReadLock();
            // Set after the read hold is taken and before the upgrade is tried. Once the scenario
            // sees it, two read holds exist and the guard on the next line has to wait for the
            // other one.
            s->starting = true;
            SpinRWLock::UpgradeGuard guard(&s->lock);
            s->upgraded = true;
            WaitFor(s->releaseUpgrade);
            // The upgrade goes first and the read hold second, which is the reverse of the order
            // in which they were taken.
            guard.Release();
            s->lock.ReadUnlock();
        });
        WaitFor(s->starting);
        LetOthersRun();
        // Sampled while this thread still has its read hold, so the upgrade must not have gone
        // through yet.
        s->upgradedTooEarly = s->upgraded.load();
        // This was the only other read hold, so the pending upgrade can now complete.
        s->lock.ReadUnlock();
        s->upgradeSeen = WaitFor(s->upgraded);

        // A new reader stays out while the upgrade is held.
        std::thread reader([s] {
            s->lock.ReadLock();
            s->readerGotIn = true;
            s->lock.ReadUnlock();
        });
        LetOthersRun();
        s->readerGotInTooEarly = s->readerGotIn.load();
        // Only after the early sample is stored may the upgrader let go. From here on the reader
        // is expected to get in.
        s->releaseUpgrade = true;
        s->readerSeen = WaitFor(s->readerGotIn);
        upgrader.join();
        reader.join();
    }));
    EXPECT_FALSE(s->upgradedTooEarly);
    EXPECT_TRUE(s->upgradeSeen);
    EXPECT_FALSE(s->readerGotInTooEarly);
    EXPECT_TRUE(s->readerSeen);
}

// Both threads want the upgrade while both hold the lock for reading, a case where each could wait
// for the other forever. The lock has to let one after the other through, and FinishesInTime turns
// a deadlock into a failure.
TEST(SpinRWLock, TwoReadersUpgradingTogetherBothFinish) {
    constexpr int kRounds = 300;
    struct State {
        SpinRWLock lock;
        std::barrier<> sync{2};
        std::atomic<int> inside{0};
        std::atomic<int> overlaps{0};
        std::atomic<int> waited{0};
        int updates = 0;  // written only under the upgrade
    };
    auto s = std::make_shared<State>();
    ASSERT_TRUE(FinishesInTime([s] {
        auto body = [s] {
            for (int round = 0; round < kRounds; ++round) {
                // Both threads are past the previous round's ReadUnlock here, so no read hold is
                // carried over into a new round.
                s->sync.arrive_and_wait();
                s->lock.ReadLock();
                // Both hold a read hold before either upgrades.
                s->sync.arrive_and_wait();
                {
                    SpinRWLock::UpgradeGuard guard(&s->lock);
                    if (guard.Waited()) s->waited++;
                    // fetch_add returns the count before the addition, so anything but 0 means the
                    // other thread was inside its upgrade at the same moment.
                    if (s->inside.fetch_add(1) != 0) s->overlaps++;
                    ++s->updates;
                    s->inside.fetch_sub(1);
                }
                s->lock.ReadUnlock();
            }
        };
        std::thread a(body), b(body);
        a.join();
        b.join();
    }));
    EXPECT_EQ(s->overlaps.load(), 0);
    // Two threads with 300 rounds each give 600. The counter is a plain int, so the sum also
    // depends on the upgrades excluding each other.
    EXPECT_EQ(s->updates, 2 * kRounds);
    // The first upgrader cannot finish while the second still holds its read
    // hold, so in every round exactly one of them finds the other's upgrade.
    EXPECT_EQ(s->waited.load(), kRounds);
}

// Writers change two plain counters under the upgrade and readers compare them under a read hold.
// Seeing the counters differ means a reader got in between the two increments.
TEST(SpinRWLock, ReadersNeverSeeHalfAnUpdate) {
    constexpr int kUpgraders = 2;
    constexpr int kReaders = 2;
    constexpr int kIterations = 5000;
    struct State {
        SpinRWLock lock;
        int64_t first = 0;  // both written only under the upgrade
        int64_t second = 0;
        std::atomic<int> torn{0};
        std::atomic<int> upgradersLeft{kUpgraders};
    };
    auto s = std::make_shared<State>();
    ASSERT_TRUE(FinishesInTime([s] {
        std::vector<std::thread> threads;
        for (int i = 0; i < kUpgraders; ++i) {
            threads.emplace_back([s] {
                for (int n = 0; n < kIterations; ++n) {
                    s->lock.ReadLock();
                    {
                        SpinRWLock::UpgradeGuard guard(&s->lock);
                        ++s->first;
                        // Yielding between the two increments invites a reader to run while first
                        // is already one ahead of second.
                        sched_yield();
                        ++s->second;
                    }
                    s->lock.ReadUnlock();
                }
                // Counted down only after the writer's last unlock, so the readers keep going
                // until both writers are done.
                s->upgradersLeft--;
            });
        }
        for (int i = 0; i < kReaders; ++i) {
            threads.emplace_back([s] {
                while (s->upgradersLeft.load() > 0) {
                    s->lock.ReadLock();
                    if (s->first != s->second) s->torn++;
                    s->lock.ReadUnlock();
                }
            });
        }
        for (auto& t : threads) t.join();
    }));
    EXPECT_EQ(s->torn.load(), 0);
    // 2 upgraders with 5000 iterations each make 10000. A lost increment would show up here even
    // if no reader had noticed it.
    EXPECT_EQ(s->first, int64_t(kUpgraders) * kIterations);
    EXPECT_EQ(s->second, s->first);
}

// Follows the upgrade of lock two from source to target to moved, checking at each step who owns
// it. The read holds on both locks stay with the scenario thread throughout.
TEST(SpinRWLock, MovedGuardsReleaseTheRightLock) {
    struct State {
        SpinRWLock one, two;
        std::atomic<bool> readerGotIn{false};
        bool targetOwnsTwo = false;
        bool sourceEmpty = false;
        bool oneFree = false;
        bool twoHeldAfterMove = false;
        bool readerSeen = false;
        bool constructedOwns = false;
        bool movedFromEmpty = false;
    };
    auto s = std::make_shared<State>();
    ASSERT_TRUE(FinishesInTime([s] {
        s->one.ReadLock();
        s->two.ReadLock();
        SpinRWLock::UpgradeGuard target(&s->one);
        SpinRWLock::UpgradeGuard source(&s->two);
        // Assigning over a guard that owns an upgrade must first release that one. Target gives up
        // lock one here and takes over lock two, leaving source empty.
        target = std::move(source);
        s->targetOwnsTwo = target.Owns();
        s->sourceEmpty = !source.Owns();
        {
            // Lock one was released by the assignment: upgrading it again
            // neither waits nor deadlocks.
            SpinRWLock::UpgradeGuard again(&s->one);
            s->oneFree = again.Owns() && !again.Waited();
        }
        std::thread reader([s] {
            // Blocks as long as the upgrade of lock two is held, which shows that the move passed
            // the upgrade on and did not release it.
            s->two.ReadLock();
            s->readerGotIn = true;
            s->two.ReadUnlock();
        });
        LetOthersRun();
        s->twoHeldAfterMove = !s->readerGotIn.load();
        {
            // The block limits the life of this guard. Its destructor releases lock two, and that
            // is what lets the reader in.
            SpinRWLock::UpgradeGuard moved(std::move(target));
            s->constructedOwns = moved.Owns();
            s->movedFromEmpty = !target.Owns();
        }
        s->readerSeen = WaitFor(s->readerGotIn);
        reader.join();
        // The outer guards are destroyed after these unlocks, which works because both are empty
        // by now and have nothing left to release.
        s->one.ReadUnlock();
        s->two.ReadUnlock();
    }));
    EXPECT_TRUE(s->targetOwnsTwo);
    EXPECT_TRUE(s->sourceEmpty);
    EXPECT_TRUE(s->oneFree);
    EXPECT_TRUE(s->twoHeldAfterMove);
    EXPECT_TRUE(s->constructedOwns);
    EXPECT_TRUE(s->movedFromEmpty);
    EXPECT_TRUE(s->readerSeen);
}

TEST(ScopeExitCallback, RunsOnceWhenScopeEnds) {
    int calls = 0;
    {
        ScopeExitCallback guard;
        guard.Set([&calls] { ++calls; });
        EXPECT_EQ(calls, 0);
    }
    EXPECT_EQ(calls, 1);
}

// The weak pointer watches the token without keeping it alive. Expiry after the block shows that
// the guard destroyed the callback with its captures, and seen being 7 shows that this happened
// only after the call.
TEST(ScopeExitCallback, CapturedStateLivesUntilTheCallEnds) {
    auto token = std::make_shared<int>(7);
    std::weak_ptr<int> watch = token;
    int seen = 0;
    {
        ScopeExitCallback guard;
        guard.Set([owned = std::move(token), &seen] { seen = *owned; });
    }
    EXPECT_EQ(seen, 7);
    EXPECT_TRUE(watch.expired());
}

TEST(ScopeExitCallbackDeathTest, SettingTwiceIsFatal) {
    // The threadsafe style runs the death test in a freshly started process, so threads that other
    // tests left behind in this one cannot disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ScopeExitCallback guard;
            guard.Set([] {});
            guard.Set([] {});
        },
        "");
}

TEST(ExitStatus, StoresCodeMessageAndForced) {
    EXPECT_EQ(GetExitCode(), 0);
    EXPECT_EQ(GetExitMessage(), "");
    EXPECT_FALSE(IsExitForced());

    std::string message = "stopping for relaunch";
    SetExitStatus(kExitCodeRelaunch, message, true);
    // Changing the caller's string must not alter the stored message, so the status has to keep a
    // copy of its own.
    message.assign("changed afterwards");
    EXPECT_EQ(GetExitCode(), 4);
    EXPECT_EQ(GetExitMessage(), "stopping for relaunch");
    EXPECT_TRUE(IsExitForced());

    SetExitStatus(kExitCodeShowConfigChooser, "", false);
    EXPECT_EQ(GetExitCode(), 3);
    EXPECT_EQ(GetExitMessage(), "");
    EXPECT_FALSE(IsExitForced());

    // The status belongs to the process and this test begins by expecting the defaults, so they
    // are put back for whatever runs next.
    SetExitStatus(0, "", false);
}

// The reader is an ordinary function with no captured state, so the value it reports has to live
// in a global.
std::string g_foldersSetting;
std::string ReadFoldersSetting() { return g_foldersSetting; }

TEST(FoldersStoragePath, EmptyUntilSetAndReadAtEveryUse) {
    EXPECT_EQ(GetFoldersStoragePath(), "");
    SetFoldersStoragePathReader(&ReadFoldersSetting);
    EXPECT_EQ(GetFoldersStoragePath(), "");
    g_foldersSetting = "/srv/shares";
    EXPECT_EQ(GetFoldersStoragePath(), "/srv/shares");
    // Only the setting changes here and the reader is not registered again, so the new path can
    // appear only if the getter asks the reader on each call.
    g_foldersSetting = "/home/me/Sync";
    EXPECT_EQ(GetFoldersStoragePath(), "/home/me/Sync");
    // A null reader brings back the unset state and keeps this test's function from being called
    // by later tests.
    SetFoldersStoragePathReader(nullptr);
    EXPECT_EQ(GetFoldersStoragePath(), "");
}

}  // namespace
