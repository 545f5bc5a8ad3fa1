// The folder scanner with a fake notifier and the core clock set by the
// test: path registration and the notifier's subscriptions, merging and
// delaying of notifications, renames, lost events, and the lock order under
// a notifier thread that posts while folders come and go.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/scan/SyncFolderScanner.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ShareContext.h"
#include "fs/posix/FSBridgeImpl.h"
#include "logging/DebugOptions.h"
#include "logging/LogTestLines.h"
#include "support/TestFiles.h"
#include "util/time/CoreClock.h"

namespace {

// Records the subscriptions it is given. Its own lock is held while it
// changes them and while its thread reports, as a real watcher's would: a
// scanner that called it under its tree lock would invert the lock order.
class ScannerFakeNotify final : public SyncFolderNotify {
public:
    explicit ScannerFakeNotify(SyncFolderNotifyCallback* callback) : SyncFolderNotify(callback) {}

    void AddPath(const std::string& path, bool recursive) override {
        std::lock_guard<std::mutex> lock(mutex);
        // The entry is a sign, the path and " r" for a recursive subscription. The tests compare
        // whole lists of these strings, so both the order of calls and the recursive flag are
        // checked.
        ops.push_back("+" + path + (recursive ? " r" : ""));
    }
    void RemovePath(const std::string& path) override {
        std::lock_guard<std::mutex> lock(mutex);
        ops.push_back("-" + path);
    }
    // Answers only from what Watch() was given. A path subscribed with AddPath() stays unwatched
    // until the test says otherwise, which lets a test hold a folder in the state of waiting for
    // its watch.
    bool IsWatching(const std::string& path) override {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(watching.begin(), watching.end(), path) != watching.end();
    }
    int32_t SetConvert83Names(bool) override { return 0; }
    void Update() override { updates.fetch_add(1); }
    void Watch(const std::string& root) {
        std::lock_guard<std::mutex> lock(mutex);
        watching.push_back(root);
    }

    // What its thread does for one rename.
    void ReportRename(const std::string& from, const std::string& to) {
        // Held across the whole batch, so the scanner's callbacks run inside this lock. The change
        // reported last names the path that the rename has just given a record, so one batch
        // touches the same record twice.
        std::lock_guard<std::mutex> lock(mutex);
        callback_->OnNotifyBatchBegin();
        callback_->OnNotifyFileRename(from, to);
        callback_->OnNotifyFileChange(to);
        callback_->OnNotifyBatchEnd();
    }
    // Empties the list as it returns it, so each expectation covers only the calls made since the
    // previous one.
    std::vector<std::string> TakeOps() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(ops, {});
    }

    std::mutex mutex;
    std::vector<std::string> ops;
    std::vector<std::string> watching;
    std::atomic<int> updates{0};
};

// The notifier made last by any bridge, not owned. It serves the test whose bridge is created
// inside a factory and can't be reached through `made`; it dangles once the scanner that owns the
// notifier is gone.
ScannerFakeNotify* g_scannerLastNotify = nullptr;

class ScannerFakeBridge final : public FSBridgeImpl {
public:
    ScannerFakeBridge() : FSBridgeImpl(std::string(), FSBridgeParams{}) {}
    // Ownership goes to the caller. The two raw pointers kept here are good only for as long as
    // the caller keeps the notifier.
    std::unique_ptr<SyncFolderNotify> CreateFolderNotify(SyncFolderNotifyCallback* callback, bool) const override {
        auto notify = std::make_unique<ScannerFakeNotify>(callback);
        made = notify.get();
        g_scannerLastNotify = made;
        return notify;
    }
    // Mutable because CreateFolderNotify() is const and still has to note what it made.
    mutable ScannerFakeNotify* made = nullptr;
};

// One recorded OnPathEvent() call with the core clock's second at that moment. OnPathEvent() fills
// it by position, so the order of the fields has to follow the order of the values there.
struct ScannerDispatch {
    std::string path;
    int64_t tick;
    bool live;
    bool lost;
    bool lossAnnounced = true;
};

// A folder whose dispatched paths are recorded; answers with `result`.
class ScannerRecordingController final : public SyncFilesController {
public:
    using SyncFilesController::SyncFilesController;
    using SyncFilesController::SetPath;

    // The answer decides what becomes of the record: with 0 the path counts as not processed and
    // the record is done at once, with 1 it stays in processing until OnFSEventProcessed() is
    // called for it.
    int32_t OnPathEvent(const std::string& fullPath, bool fromFsEvent, bool eventsLost, bool announceLoss) override {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back({fullPath, CoreNow.load(), fromFsEvent, eventsLost, announceLoss});
        return result;
    }
    // Returns a copy taken under the lock, so a caller can walk it while further dispatches are
    // recorded.
    std::vector<ScannerDispatch> Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    void OnFolderWatchStarted() override { watchStartedCalls.fetch_add(1); }
    // The ticks are in dispatch order, so back() is the latest dispatch of the path.
    std::vector<int64_t> TicksOf(const std::string& path) {
        std::vector<int64_t> ticks;
        for (const ScannerDispatch& d : Calls())
            if (d.path == path) ticks.push_back(d.tick);
        return ticks;
    }

    std::atomic<int32_t> result{0};
    std::atomic<int> watchStartedCalls{0};

private:
    std::mutex mutex_;
    std::vector<ScannerDispatch> calls_;
};

class FolderScannerTest : public ::testing::Test {
protected:
    // Start of the core clock in seconds. The tests write their times as offsets from it, so
    // kStart + 4 reads as four seconds into the test.
    static constexpr int64_t kStart = 5000;

    void SetUp() override {
        CreateDebugOptions();
        // Several tests look for log lines, so all 32 mask bits are set.
        GetDebugOptions()->logMask.store(0xFFFFFFFF);
        RegisterTransferSettings(*root_);
        settings_ = TransferSettings::CreateChild(*root_);
        CoreNow = kStart;
        // Drops lines left by earlier tests, which LogHas() could otherwise find.
        TakeNewLogTexts();
    }
    void TearDown() override {
        CoreLockGuard lock;
        // The scanner goes first, while the folders registered with it still exist. From here on
        // notify_ points to nothing valid.
        scanner_.reset();
        controllers_.clear();
    }

    // Builds the scanner at the first call, so a test can still change root_ before it. After
    // scanner_.reset() the next call builds a new one with a new notifier and points notify_ at
    // it. The lazy creation takes no lock, so a test with a second thread has to call this once
    // before starting that thread.
    SyncFolderScanner& Scanner() {
        if (!scanner_) {
            scanner_ = std::make_unique<SyncFolderScanner>(settings_, 0, bridge_);
            notify_ = bridge_->made;
        }
        return *scanner_;
    }
    // Only creates the folder; the test registers it with AddController(). controllers_ keeps it
    // alive until TearDown(), even after the scanner has let it go.
    std::shared_ptr<ScannerRecordingController> Folder(const std::string& path) {
        CoreLockGuard lock;
        auto c = std::make_shared<ScannerRecordingController>(TransferSettings::CreateChild(*root_),
                                                              std::make_shared<ShareContext>());
        c->SetPath(path);
        controllers_.push_back(c);
        return c;
    }
    // Sets the clock and ticks once. Seconds between the old and the new time get no tick, so a
    // test that needs the exact second of a dispatch has to use TickThrough().
    void TickAt(int64_t second) {
        CoreNow = second;
        CoreLockGuard lock;
        Scanner().Tick();
    }
    // Ticks every second from the current one + 1 through `last`.
    void TickThrough(int64_t last) {
        // When `last` isn't later than the clock, nothing is ticked and the clock stays as it is.
        for (int64_t s = CoreNow.load() + 1; s <= last; ++s) TickAt(s);
    }
    // Takes the new lines out of the log, including those after a match. Two texts written by the
    // same step can't be checked with two calls, as the first call uses up the lines of both.
    static bool LogHas(const std::string& text) {
        for (const std::string& line : TakeNewLogTexts())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    std::shared_ptr<TransferSettings> root_ = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<ScannerFakeBridge> bridge_ = std::make_shared<ScannerFakeBridge>();
    std::unique_ptr<SyncFolderScanner> scanner_;
    ScannerFakeNotify* notify_ = nullptr;
    std::vector<std::shared_ptr<ScannerRecordingController>> controllers_;
};

TEST_F(FolderScannerTest, RepeatedNotificationsAreDispatchedAtTheNextTickThenAfterGrowingDelays) {
    auto fc = Folder("/data/share");
    Scanner().AddController("/data/share", fc, false);
    const std::string file = "/data/share/doc.txt";
    // Each arrives after the previous dispatch was handled (not processed:
    // the record is done at once).
    const int64_t arrivals[] = {0, 2, 5};
    // The offsets fit between the dispatches: 0 comes before any tick, 2 follows the dispatch at
    // 1, and 5 follows the dispatch at 4. For 0 the call to TickThrough() runs no tick at all.
    for (const int64_t at : arrivals) {
        // After that second's tick.
        TickThrough(kStart + at);
        Scanner().OnNotifyFileChange(file);
    }
    // Runs well past the last expected dispatch at 9, so a surplus fourth one would show in the
    // count.
    TickThrough(kStart + 15);
    const std::vector<int64_t> ticks = fc->TicksOf(file);
    ASSERT_EQ(ticks.size(), 3u);
    // The next tick; the first tick 2 s after the arrival (time since the
    // first notification); 4 s after it (the doubled delay).
    EXPECT_EQ(ticks[0], kStart + 1);
    EXPECT_EQ(ticks[1], kStart + 2 + 2);
    EXPECT_EQ(ticks[2], kStart + 5 + 4);
    for (const ScannerDispatch& d : fc->Calls()) EXPECT_TRUE(d.live && !d.lost);
    // Done records go 10 s after their dispatch.
    EXPECT_TRUE(Scanner().FindEvent(file).has_value());
    // The last dispatch was at 9, so the record is still there at 15 and gone at 19. The time
    // counts from the last dispatch, not from the first notification.
    TickThrough(kStart + 9 + 10);
    EXPECT_FALSE(Scanner().FindEvent(file).has_value());
}

TEST_F(FolderScannerTest, PostponementNeverExceedsTenSeconds) {
    auto fc = Folder("/data/share");
    Scanner().AddController("/data/share", fc, false);
    const std::string file = "/data/share/busy.log";
    Scanner().OnNotifyFileChange(file);
    TickAt(kStart + 1);
    // Keeps changing after each dispatch: 1 (time since first), 2, 4, 8, 10, 10.
    const int64_t expectedDelays[] = {1, 2, 4, 8, 10, 10};
    for (const int64_t d : expectedDelays) {
        const int64_t arrival = CoreNow.load();
        const PendingFSEvent record = Scanner().AddEvent(file, true, false);
        EXPECT_EQ(record.delay, d);
        // Ticks second by second until a new dispatch shows up, so the clock stops exactly on its
        // second and the next round's arrival falls there.
        int64_t last = fc->TicksOf(file).back();
        while (fc->TicksOf(file).back() == last) TickAt(CoreNow.load() + 1);
        EXPECT_EQ(fc->TicksOf(file).back(), arrival + std::max<int64_t>(d, 1));
    }
}

TEST_F(FolderScannerTest, CustomDelayIsAnnouncedAtTheNextTickAndProcessedWhenItEnds) {
    // Has to come before the first Scanner() call, which builds the scanner from settings_, a
    // child of root_.
    root_->SetFromString(tsid::file_delay, R"({"*.slow": 30})");
    auto fc = Folder("/data/share");
    Scanner().AddController("/data/share", fc, false);
    const std::string slow = "/data/share/big.slow";
    const std::string quick = "/data/share/small.txt";
    Scanner().OnNotifyFileChange(slow);
    Scanner().OnNotifyFileChange(quick);
    TickAt(kStart + 1);
    // After one tick the slow file has been announced as waiting but not dispatched, while the
    // quick one posted in the same second has already gone out.
    const std::optional<PendingFSEvent> record = Scanner().FindEvent(slow);
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(record->Has(PendingFSEvent::kCustomDelay));
    EXPECT_TRUE(record->Has(PendingFSEvent::kWaitAnnounced));
    EXPECT_EQ(record->delay, 30);
    EXPECT_EQ(fc->TicksOf(quick), std::vector<int64_t>{kStart + 1});
    EXPECT_TRUE(fc->TicksOf(slow).empty());
    // Ten seconds more than the delay, to show that the path is dispatched once at 30 and not
    // again.
    TickThrough(kStart + 40);
    EXPECT_EQ(fc->TicksOf(slow), std::vector<int64_t>{kStart + 30});
}

TEST_F(FolderScannerTest, EventForAPathBeingProcessedIsLoggedAndNotRearmed) {
    auto fc = Folder("/data/share");
    // The folder claims the path as being processed, so the record stays open after the dispatch
    // instead of being done at once.
    fc->result = 1;
    Scanner().AddController("/data/share", fc, false);
    const std::string file = "/data/share/a.bin";
    Scanner().OnNotifyFileChange(file);
    TickAt(kStart + 1);
    // Leaves only the lines of the second notification for LogHas().
    TakeNewLogTexts();
    CoreNow = kStart + 3;
    Scanner().OnNotifyFileChange(file);
    EXPECT_TRUE(LogHas("got event for file already pending processing \"/data/share/a.bin\""));
    const std::optional<PendingFSEvent> running = Scanner().FindEvent(file);
    ASSERT_TRUE(running.has_value());
    // The second notification came at 3, yet the dispatch time is still 1 and the record isn't
    // done: the running work isn't disturbed and no new dispatch is planned.
    EXPECT_EQ(running->dispatched, kStart + 1);
    EXPECT_FALSE(running->Has(PendingFSEvent::kDone));
    // Goes far beyond the 10 s after which a done record would go. A record in processing neither
    // expires nor is dispatched again, however long the work takes.
    TickThrough(kStart + 30);
    EXPECT_EQ(fc->TicksOf(file).size(), 1u);
    // Its end makes it done, and it expires.
    EXPECT_EQ(Scanner().OnFSEventProcessed(file, true), "");
    EXPECT_TRUE(Scanner().FindEvent(file)->Has(PendingFSEvent::kDone));
    // One tick is enough: the age counts from the dispatch at 1, not from the end of processing,
    // so at 31 the record is 30 s old and past its 10 s.
    TickAt(kStart + 31);
    EXPECT_FALSE(Scanner().FindEvent(file).has_value());
}

TEST_F(FolderScannerTest, NonLiveChangeOfAWaitingRecordChangesNothing) {
    auto fc = Folder("/data/share");
    Scanner().AddController("/data/share", fc, false);
    const std::string file = "/data/share/a";
    Scanner().PostPathEvent(file, false);
    const PendingFSEvent first = *Scanner().FindEvent(file);
    EXPECT_FALSE(first.Has(PendingFSEvent::kLive));
    // The clock moves without a tick, so the record is still waiting, and a due time worked out
    // afresh would differ from the first one.
    CoreNow = kStart + 1;
    Scanner().PostPathEvent(file, false);
    const PendingFSEvent second = *Scanner().FindEvent(file);
    EXPECT_EQ(second.due, first.due);
    EXPECT_EQ(second.flags, first.flags);
    // A live one marks it live.
    Scanner().OnNotifyFileChange(file);
    EXPECT_TRUE(Scanner().FindEvent(file)->Has(PendingFSEvent::kLive));
}

TEST_F(FolderScannerTest, NestedFoldersShareTheOutermostSubscriptionAndAllGetTheirEvents) {
    auto outer = Folder("/data/share");
    auto inner = Folder("/data/share/sub");
    auto other = Folder("/data/other");
    Scanner().AddController("/data/share/sub", inner, false);
    Scanner().AddController("/data/other", other, true);
    EXPECT_EQ(notify_->TakeOps(), (std::vector<std::string>{"+/data/share/sub", "+/data/other r"}));

    // The outer folder takes over the inner one's subscription.
    Scanner().AddController("/data/share", outer, false);
    // The inner subscription is dropped before the outer one is added, so the list never holds
    // both at once.
    EXPECT_EQ(notify_->TakeOps(), (std::vector<std::string>{"-/data/share/sub", "+/data/share"}));
    EXPECT_TRUE(LogHas("SyncFolderScanner: Removing notifier \"/data/share/sub\""));

    // A folder inside a watched one subscribes to nothing.
    auto deeper = Folder("/data/share/sub/deep");
    Scanner().AddController("/data/share/sub/deep", deeper, false);
    EXPECT_TRUE(notify_->TakeOps().empty());
    // The log names the nearest registered parent, although the subscription that covers the path
    // belongs to "/data/share" further up.
    EXPECT_TRUE(LogHas("SyncFolderScanner: Not adding notifier for \"/data/share/sub/deep\", found parent path \"/data/share/sub\""));

    // Events go to every folder that contains the path.
    Scanner().OnNotifyFileChange("/data/share/sub/deep/f");
    Scanner().OnNotifyFileChange("/data/share/top");
    // A single tick dispatches both paths. Each folder gets a path once, however many registered
    // folders lie between it and the path.
    TickAt(kStart + 1);
    EXPECT_EQ(outer->TicksOf("/data/share/sub/deep/f").size(), 1u);
    EXPECT_EQ(inner->TicksOf("/data/share/sub/deep/f").size(), 1u);
    EXPECT_EQ(deeper->TicksOf("/data/share/sub/deep/f").size(), 1u);
    EXPECT_EQ(outer->TicksOf("/data/share/top").size(), 1u);
    EXPECT_TRUE(inner->TicksOf("/data/share/top").empty());
    EXPECT_TRUE(other->Calls().empty());

    struct Case {
        const char* path;
        bool watched;
    };
    // A path counts as watched when it lies in a registered folder and also when it is above one,
    // as "/data" is. "/data/sharex" shows that whole path components are compared: it begins with
    // "/data/share" as text but isn't inside it.
    const Case cases[] = {{"", false},           {"/data", true},         {"/data/share/x/y", true},
                          {"/elsewhere", false}, {"/data/sharex", false}, {"/data/other", true}};
    for (const Case& c : cases) EXPECT_EQ(Scanner().IsPathWatched(c.path), c.watched) << c.path;

    // Removing the outer folder gives the inner one its subscription back.
    Scanner().RemoveController(outer);
    // The order is the reverse of the takeover: the inner path is subscribed first and the outer
    // one dropped after it. It comes back as recursive, although this folder was registered
    // without that flag. The deeper folder gets no subscription, as "/data/share/sub" covers it.
    EXPECT_EQ(notify_->TakeOps(), (std::vector<std::string>{"+/data/share/sub r", "-/data/share"}));
    Scanner().RemoveController(deeper);
    // The removal is passed on for the folder's own path, although the notifier was never asked to
    // add it.
    EXPECT_EQ(notify_->TakeOps(), (std::vector<std::string>{"-/data/share/sub/deep"}));
    Scanner().RemoveController(inner);
    Scanner().RemoveController(other);
    EXPECT_EQ(notify_->TakeOps(), (std::vector<std::string>{"-/data/share/sub", "-/data/other"}));
    EXPECT_FALSE(Scanner().IsPathWatched("/data/share/sub/x"));

    // With no folder left, a path's record is done and expires.
    CoreNow = kStart + 2;
    // The notification still makes a record, as the folders are looked up only at the dispatch.
    // That finds none at 3, so the record is done and goes 10 s later, at 13.
    Scanner().OnNotifyFileChange("/data/share/late");
    TickAt(kStart + 3);
    EXPECT_TRUE(Scanner().FindEvent("/data/share/late")->Has(PendingFSEvent::kDone));
    TickThrough(kStart + 13);
    EXPECT_FALSE(Scanner().FindEvent("/data/share/late").has_value());
}

TEST_F(FolderScannerTest, RenameHandsTheOldPathOnWhenTheNewOneIsNotProcessed) {
    struct Case {
        const char* name;
        int32_t result;
        bool viaCallback;
    };
    // Not processed at dispatch; processed, then reported as not processed by
    // its job; processed and reported processed.
    const Case cases[] = {{"dispatch", 0, false}, {"callback", 1, true}, {"processed", 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new scanner and the clock goes back to the start, so no record or
        // dispatch time of the case before can play a part.
        scanner_.reset();
        CoreNow = kStart;
        auto fc = Folder("/data/share");
        fc->result = c.result;
        Scanner().AddController("/data/share", fc, false);
        Scanner().OnNotifyFileRename("/data/share/old", "/data/share/new");
        // The new path's record carries the old path as its complement, and the old path has no
        // record of its own until the new one turns out not to be processed.
        ASSERT_EQ(Scanner().FindEvent("/data/share/new")->complement.value_or(""), "/data/share/old");
        EXPECT_FALSE(Scanner().FindEvent("/data/share/old").has_value());
        TickAt(kStart + 1);
        if (c.result == 0) {
            EXPECT_TRUE(LogHas("wasn't processed, posting event for complement \"/data/share/old\""));
        } else if (c.viaCallback) {
            // Reported as not processed, the scanner posts the old path itself and returns an
            // empty string, so the caller has nothing left to do.
            EXPECT_EQ(Scanner().OnFSEventProcessed("/data/share/new", false), "");
            EXPECT_TRUE(LogHas("posting event for complement \"/data/share/old\" (cb)"));
        } else {
            // Reported as processed, the old path is returned to the caller instead and no event
            // is posted for it.
            EXPECT_EQ(Scanner().OnFSEventProcessed("/data/share/new", true), "/data/share/old");
        }
        TickAt(kStart + 2);
        // The folder is new in each case, so its list holds only this case's dispatches. An old
        // path posted around second 1 goes out at second 2.
        EXPECT_EQ(fc->TicksOf("/data/share/old").size(), c.name == std::string("processed") ? 0u : 1u);
        Scanner().RemoveController(fc);
    }
}

TEST_F(FolderScannerTest, TwoRenamesOntoOnePathKeepBothOldPathsChecked) {
    // a -> x, then x swapped with y through t: x is renamed onto twice.
    CoreNow = kStart;
    auto fc = Folder("/data/share");
    Scanner().AddController("/data/share", fc, false);
    Scanner().OnNotifyFileRename("/data/share/a", "/data/share/x");
    // A record holds one complement. The second rename onto x puts y in the place of a, so a gets
    // an event of its own; otherwise nobody would look at it again. Its single dispatch below is
    // the proof.
    Scanner().OnNotifyFileRename("/data/share/y", "/data/share/x");
    Scanner().OnNotifyFileRename("/data/share/t", "/data/share/y");
    EXPECT_EQ(Scanner().FindEvent("/data/share/x")->complement.value_or(""), "/data/share/y");
    EXPECT_EQ(Scanner().FindEvent("/data/share/y")->complement.value_or(""), "/data/share/t");
    TickThrough(kStart + 3);
    EXPECT_EQ(fc->TicksOf("/data/share/a").size(), 1u);
    // A rename seen twice hands its old path on once.
    Scanner().OnNotifyFileRename("/data/share/b", "/data/share/z");
    // The old path is the same as the one held already, so nothing is displaced and b still has no
    // record.
    Scanner().OnNotifyFileRename("/data/share/b", "/data/share/z");
    EXPECT_FALSE(Scanner().FindEvent("/data/share/b").has_value());
    Scanner().RemoveController(fc);
}

TEST_F(FolderScannerTest, IgnoredPathsAndRenames) {
    auto fc = Folder("/data/share");
    Scanner().AddController("/data/share", fc, false);
    struct Case {
        const char* from;
        const char* to;
        const char* expected;  // the path with a record, "" for none
    };
    // With both names ignored nothing is recorded. With only the old name ignored the new path is
    // recorded without a complement. With only the new name ignored the old path is recorded by
    // itself, since the file has left that name.
    const Case cases[] = {
        {"/data/share/.DS_Store", "/data/share/Thumbs.db", ""},
        {"/data/share/.DS_Store", "/data/share/kept", "/data/share/kept"},
        {"/data/share/was", "/data/share/desktop.ini", "/data/share/was"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        Scanner().OnNotifyFileRename(c.from, c.to);
        EXPECT_EQ(Scanner().GetPendingCount(), c.expected[0] == '\0' ? 0u : 1u);
        if (c.expected[0] != '\0') {
            EXPECT_TRUE(Scanner().FindEvent(c.expected).has_value());
            EXPECT_FALSE(Scanner().FindEvent(c.expected)->complement.has_value());
        }
        // Gives the next case, and the checks after the loop, a scanner with no pending records,
        // so each count starts from zero.
        scanner_.reset();
        Scanner().AddController("/data/share", fc, false);
    }
    Scanner().OnNotifyFileChange("/data/share/sub/.DS_Store");
    Scanner().OnNotifyAttrChange("/data/share/sub/Thumbs.db");
    EXPECT_EQ(Scanner().GetPendingCount(), 0u);
    // The always-reported names come through.
    Scanner().OnNotifyFileChange("/data/share/.sync/IgnoreList");
    EXPECT_EQ(Scanner().GetPendingCount(), 1u);
}

TEST_F(FolderScannerTest, ARestartOfTheWatchLosesEventsWithoutAnnouncingTheLoss) {
    auto fc = Folder("/data/share");
    Scanner().AddController("/data/share", fc, false);
    Scanner().OnNotifyWatchRestarted("/data/share");
    Scanner().OnNotifyWatchRestarted("/data/share/sub");
    // A real loss merged into a restart's record is announced after all.
    Scanner().OnNotifyEventsLost("/data/share/sub");
    TickAt(kStart + 1);
    std::map<std::string, ScannerDispatch> byPath;
    // emplace() keeps the first call of a path, and the size of 2 shows that the three
    // notifications concerned two paths.
    for (const ScannerDispatch& d : fc->Calls()) byPath.emplace(d.path, d);
    ASSERT_EQ(byPath.size(), 2u);
    EXPECT_TRUE(byPath.at("/data/share").lost);
    EXPECT_FALSE(byPath.at("/data/share").lossAnnounced);
    EXPECT_TRUE(byPath.at("/data/share/sub").lost);
    EXPECT_TRUE(byPath.at("/data/share/sub").lossAnnounced);
}

TEST_F(FolderScannerTest, LostEventsAreNeverDelayedAndExpireSooner) {
    auto fc = Folder("/data/share");
    Scanner().AddController("/data/share", fc, false);
    // Ignored names still report their lost events.
    Scanner().OnNotifyEventsLost("/data/share/.DS_Store");
    Scanner().OnNotifyEventsLost("/data/share");
    TickAt(kStart + 1);
    ASSERT_EQ(fc->Calls().size(), 2u);
    for (const ScannerDispatch& d : fc->Calls()) EXPECT_TRUE(d.lost);
    // Changes right after the dispatch come through at once.
    CoreNow = kStart + 2;
    // The record's first notification was at 0, so an ordinary change arriving at 2 would wait 2 s
    // and go out at 4, as in the first test. On a record with lost events it goes at the next
    // tick, 3.
    Scanner().OnNotifyFileChange("/data/share");
    TickAt(kStart + 3);
    EXPECT_EQ(fc->TicksOf("/data/share"), (std::vector<int64_t>{kStart + 1, kStart + 3}));
    // Counted from the dispatch at 3: still there after 4 s and gone after 5 s, where an ordinary
    // done record stays for 10 s.
    TickAt(kStart + 7);
    EXPECT_TRUE(Scanner().FindEvent("/data/share").has_value());
    TickAt(kStart + 8);
    EXPECT_FALSE(Scanner().FindEvent("/data/share").has_value());
    EXPECT_FALSE(Scanner().FindEvent("/data/share/.DS_Store").has_value());
}

TEST_F(FolderScannerTest, HolderMakesOneScannerPerKindAndTicksItsNotifier) {
    SyncFolderScannerHolder holder(settings_, [](int32_t) -> std::shared_ptr<FSBridgeImplBase> {
        return std::make_shared<ScannerFakeBridge>();
    });
    // Kinds run from 0 to kKinds - 1. The values just outside get null and no scanner.
    EXPECT_EQ(holder.GetScanner(-1), nullptr);
    EXPECT_EQ(holder.GetScanner(SyncFolderScannerHolder::kKinds), nullptr);
    const std::shared_ptr<SyncFolderScanner> first = holder.GetScanner(0);
    ASSERT_NE(first, nullptr);
    // The scanner keeps the notifier, not the bridge.
    ScannerFakeNotify* notify = g_scannerLastNotify;
    EXPECT_EQ(holder.GetScanner(0), first);
    EXPECT_NE(holder.GetScanner(5), first);
    holder.Tick();
    holder.Tick();
    // One Update() for each Tick() of the holder, though no folder is registered.
    EXPECT_EQ(notify->updates.load(), 2);
    // Nothing is checked afterwards; the call only has to get through with scanners in place.
    holder.ReloadDelays();
}

// A notifier thread reports renames (events lock, then tree lock) while the
// core thread registers and removes folders and ticks. Under the thread
// sanitizer a call into the notifier under the tree lock, or a tree-then-
// events order, is reported; elsewhere it could hang.
TEST_F(FolderScannerTest, NotifierThreadPostsWhileFoldersComeAndGo) {
    constexpr int kFolders = 6;
    std::vector<std::shared_ptr<ScannerRecordingController>> folders;
    for (int i = 0; i < kFolders; ++i) folders.push_back(Folder("/load/f" + std::to_string(i)));
    auto outer = Folder("/load");
    // Builds the scanner and sets notify_ before the thread starts, so both threads only read
    // these pointers.
    Scanner();
    std::atomic<bool> stop{false};
    std::thread reporter([&] {
        for (int n = 0; !stop.load(); ++n) {
            const std::string dir = "/load/f" + std::to_string(n % kFolders);
            // The small moduli make names repeat. Runs 0 and 30 rename a0 and a2 onto the same b0
            // in folder f0, so second renames onto one path occur here too.
            notify_->ReportRename(dir + "/a" + std::to_string(n % 7), dir + "/b" + std::to_string(n % 5));
            // Goes straight to the scanner without the notifier's lock, unlike the renames.
            if (n % 16 == 0) Scanner().OnNotifyEventsLost(dir);
        }
    });
    for (int round = 0; round < 200; ++round) {
        CoreLockGuard lock;
        const auto& fc = folders[static_cast<size_t>(round % kFolders)];
        Scanner().AddController(fc->GetPath(), fc, false);
        // Three rounds form a cycle: in the first the outer folder is added and stays, in the
        // second it is removed while an inner one is registered, and in the third the inner one is
        // alone. This runs both the takeover of a subscription and its return while renames come
        // in.
        if (round % 3 == 0) Scanner().AddController("/load", outer, false);
        CoreNow = kStart + round;
        Scanner().Tick();
        Scanner().TickNotifier();
        if (round % 3 == 1) Scanner().RemoveController(outer);
        Scanner().RemoveController(fc);
        // Posted after the folder was removed, so records for a path with no folder of its own
        // arise as well.
        Scanner().PostPathEvent(fc->GetPath() + "/posted", false);
    }
    stop = true;
    // The thread uses notify_ and the scanner, so it has to end before the fixture destroys them.
    // The core lock isn't held here.
    reporter.join();
    size_t dispatched = 0;
    for (const auto& fc : folders) dispatched += fc->Calls().size();
    // How many dispatches happen depends on the timing of the threads, so only their presence is
    // checked.
    EXPECT_GT(dispatched + outer->Calls().size(), 0u);
}

// A new root is applied at once, and each folder hears once that the watch
// covering it started: nested folders share the outermost one's watch.
TEST_F(FolderScannerTest, FoldersHearOnceThatTheWatchOfTheirRootStarted) {
    auto outer = Folder("/w/share");
    auto inner = Folder("/w/share/sub");
    auto other = Folder("/w/other");
    Scanner().AddController("/w/share", outer, false);
    Scanner().AddController("/w/other", other, false);
    // One update for each new root, made inside AddController() without any tick.
    EXPECT_EQ(notify_->updates.load(), 2);
    // Under a registered root: no subscription, nothing to apply.
    Scanner().AddController("/w/share/sub", inner, false);
    EXPECT_EQ(notify_->updates.load(), 2);

    struct Case {
        const char* path;
        bool started;
    };
    // Asks under the core lock, as the ticks do.
    const auto check = [&](const std::vector<Case>& cases) {
        CoreLockGuard lock;
        for (const Case& c : cases) EXPECT_EQ(Scanner().IsWatchStarted(c.path), c.started) << c.path;
    };
    check({{"/w/share", false}, {"/w/share/sub", false}, {"/w/other", false}, {"/elsewhere", false}});
    TickAt(kStart + 1);
    EXPECT_EQ(outer->watchStartedCalls + inner->watchStartedCalls + other->watchStartedCalls, 0);

    notify_->Watch("/w/share");
    // The fake knows only the exact string "/w/share". A yes for "/w/share/sub" therefore shows
    // that the scanner asked about the root covering the path and not about the path itself.
    check({{"/w/share", true}, {"/w/share/sub", true}, {"/w/share/sub/x", true}, {"/w/other", false}});
    TickAt(kStart + 2);
    EXPECT_EQ(outer->watchStartedCalls, 1);
    EXPECT_EQ(inner->watchStartedCalls, 1);
    EXPECT_EQ(other->watchStartedCalls, 0);

    notify_->Watch("/w/other");
    TickAt(kStart + 3);
    // The second tick shows that folders already told aren't told again.
    TickAt(kStart + 4);
    EXPECT_EQ(outer->watchStartedCalls, 1);
    EXPECT_EQ(inner->watchStartedCalls, 1);
    EXPECT_EQ(other->watchStartedCalls, 1);

    // Registered again: it waits again, and a root already watched releases
    // it at the next tick.
    Scanner().RemoveController(inner);
    Scanner().AddController("/w/share/sub", inner, false);
    TickAt(kStart + 5);
    // The count goes from 1 to 2: registering again starts a new wait, and no new Watch() is
    // needed to end it.
    EXPECT_EQ(inner->watchStartedCalls, 2);
}

// A watch that never starts holds a folder back for a bounded time only.
TEST_F(FolderScannerTest, AFolderWhoseWatchNeverStartsIsReleasedAfterTheLimit) {
    auto folder = Folder("/never/watched");
    // Taken before the registration, so the time measured from here can't come out shorter than
    // the scanner's own wait.
    const auto registered = std::chrono::steady_clock::now();
    Scanner().AddController("/never/watched", folder, false);
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            // The core clock moves on a whole second with each poll and so runs far ahead of real
            // time. The limit is checked against the steady clock below, so a wait counted in core
            // seconds would end too early and fail.
            TickAt(CoreNow.load() + 1);
            return folder->watchStartedCalls.load() > 0;
        },
        SyncFolderScanner::kWatchStartLimit + std::chrono::seconds(30)));
    EXPECT_GE(std::chrono::steady_clock::now() - registered, SyncFolderScanner::kWatchStartLimit);
    EXPECT_TRUE(LogHas("SyncFolderScanner: watch of \"/never/watched\" not started after 10 s"));
    // The release is given once; a later tick doesn't repeat it.
    TickAt(CoreNow.load() + 1);
    EXPECT_EQ(folder->watchStartedCalls.load(), 1);
}

}  // namespace
