#pragma once
// Puts the process's one message thread into a known state for each test:
// installed as the task host and, through the core's torrent host, as the
// torrents' core thread, nothing queued, hooks at their defaults, and the
// per-second step driven by a clock the test sets.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "core/base/CoTask.h"
#include "core/base/CoreHooks.h"
#include "core/base/CoreLock.h"
#include "core/agent/CoreTorrentHost.h"
#include "core/base/SyncMessageThread.h"
#include "events/EventIdGenerator.h"
#include "logging/DebugOptions.h"
#include "logging/LogTestLines.h"
#include "support/TestFiles.h"
#include "util/time/CoreClock.h"

// Runs fn as the core thread and returns once it ran: without a running
// loop it is posted and run by a pass on the calling thread, inside which
// work fn hands to the core thread runs at once. With the loop running the
// caller waits for it, so it must not hold the core lock.
template <class F>
void RunAsCoreThread(F fn) {
    SyncMessageThread& mt = SyncMessageThread::Get();
    if (mt.GetLoopThread() != 0) {
        std::future<void> done = mt.RunAsync<void>(std::function<void()>(std::move(fn)));
        ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        done.get();
        return;
    }
    // A loop an earlier test stopped takes posts again.
    mt.ClearStop();
    ASSERT_TRUE(mt.PostTask(std::function<void()>(std::move(fn))));
    mt.ProcessPending();
}

inline std::atomic<int64_t> g_testSteadySeconds{1000};
inline int64_t TestSteadySeconds() { return g_testSteadySeconds.load(); }

class MessageThreadFixture : public ::testing::Test {
protected:
    void SetUp() override {
        CreateDebugOptions();
        GetDebugOptions()->logMask.store(0xFFFFFFFF);
        SetTaskHost(&mt);
        CoreTorrentHost::Install();
        mt.ClearStop();
        mt.DiscardQueuedTasks();
        mt.ProcessRemovals();
        CoreHooks::ResetAll();
        SetSecond(1000);
        // Start-up sets the wall clock too; until the first step moves it,
        // nothing stamped with it (errors, warnings) would be valid.
        CoreWallNow = static_cast<int64_t>(std::time(nullptr));
        // Ids as a first start draws them, at the clock: ids an earlier test
        // left ahead (a peer's clock followed, a start's margin) would make
        // this test's own versions newer than the times it gives its peers'.
        CoreEventIds().SetState(0);
        SyncMessageThread::SetSteadyClockForTesting(&TestSteadySeconds);
        // The first cycle's step would otherwise follow the real clock.
        TakeNewLogTexts();
    }
    void TearDown() override {
        mt.DiscardQueuedTasks();
        CoreTorrentHost::Remove();
        CoreHooks::ResetAll();
        SyncMessageThread::SetSteadyClockForTesting(nullptr);
    }

    // Both the core clock and the test clock at `second`: no step pending.
    static void SetSecond(int64_t second) {
        g_testSteadySeconds = second;
        CoreNow = second;
    }
    // One cycle on the test thread without the wait for a signal.
    void Cycle() {
        mt.Wake();
        mt.RunCycle();
    }
    template <class F>
    static void OnCore(F fn) {
        RunAsCoreThread(std::move(fn));
    }
    // Runs cycles on the test thread until pred holds; false after the limit.
    template <class Pred>
    bool CycleUntil(Pred pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
        return testsupport::WaitUntil(
            [&] {
                Cycle();
                return pred();
            },
            limit);
    }
    // Waits while the core clock moves on a second a step (the running
    // message thread's per-second work comes due at each).
    template <class Pred>
    static bool WaitTicking(Pred pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
        return testsupport::WaitUntil(
            [&] {
                if (pred()) return true;
                g_testSteadySeconds.fetch_add(1);
                SyncMessageThread::Get().Wake();
                return false;
            },
            limit);
    }
    static std::vector<std::string> LinesStartingWith(const std::string& prefix) {
        std::vector<std::string> out;
        for (std::string& line : TakeNewLogTexts())
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        return out;
    }

    SyncMessageThread& mt = SyncMessageThread::Get();
};
