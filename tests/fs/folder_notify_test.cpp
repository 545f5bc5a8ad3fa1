/*
 * Runs SyncFolderNotifyImpl on real temp folders and checks the notifications it gives for files
 * and folders that are made, changed, renamed or moved. A test changes the disk on its own thread
 * while the watcher reports to a Recorder; Await polls it until the expected call is there or the
 * deadline passes. Watch returns once the watches are set, so that later changes are seen.
 * WaitBatches gives late calls time to arrive before a test checks that something was not
 * reported. Replaceable init and add-watch functions force full limits, badly timed renames and a
 * blocked thread.
 */
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "errors/ErrorInfo.h"
#include "errors/SyncErrors.h"
#include "fs/notifier/linux/InotifyStream.h"
#include "fs/notifier/linux/OppLock.h"
#include "fs/notifier/linux/SyncFolderNotifyImpl.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "logging/LogTestLines.h"
#include "support/Deadline.h"
#include "support/TestFiles.h"

namespace {

using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;

// b is filled for renames only, and stays empty when a watched root itself disappears.
struct Record {
    std::string kind;
    std::string a;
    std::string b;
};

// The watcher calls in from its own thread while the test reads, so the records and the batch
// state are kept under mutex_. Breaches of the batch order are only noted here and checked later
// by the test.
class Recorder : public SyncFolderNotifyCallback {
public:
    void OnNotifyFileChange(const std::string& path) override { Add("change", path); }
    void OnNotifyAttrChange(const std::string& path) override { Add("attr", path); }
    void OnNotifyFileRename(const std::string& from, const std::string& to) override { Add("rename", from, to); }
    void OnNotifyEventsLost(const std::string& path) override { Add("lost", path); }
    void OnNotifyWatchRestarted(const std::string& path) override { Add("restarted", path); }
    void OnNotifyBatchBegin() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (inBatch_) outOfOrder_ = true;
        inBatch_ = true;
    }
    void OnNotifyBatchEnd() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!inBatch_) outOfOrder_ = true;
        inBatch_ = false;
        // Counted at the end of a batch, so a higher count means that all calls of that batch are
        // already recorded.
        ++batches_;
    }
    // Outside any batch, from the thread that set the watches up.
    void OnNotifyWatchStarted() override { watchStarts_.fetch_add(1); }
    int WatchStarts() const { return watchStarts_.load(); }

    // All three fields must match exactly. With b left out, only records with an empty second path
    // fit, so a rename to a real path is not found by its first path alone.
    bool Has(const std::string& kind, const std::string& a, const std::string& b = std::string()) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::any_of(records_.begin(), records_.end(),
                           [&](const Record& r) { return r.kind == kind && r.a == a && r.b == b; });
    }
    bool HasKind(const std::string& kind) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::any_of(records_.begin(), records_.end(), [&](const Record& r) { return r.kind == kind; });
    }
    // Whether any record names the path (either side).
    bool Mentions(const std::string& path) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::any_of(records_.begin(), records_.end(),
                           [&](const Record& r) { return r.a == path || r.b == path; });
    }
    int Batches() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return batches_;
    }
    bool OutOfOrder() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return outOfOrder_;
    }
    // Drops the records only: the batch count and the order flag run on, so WaitBatches and the
    // check in TearDown are not upset.
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.clear();
    }
    std::string Dump() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string text;
        for (const Record& r : records_) text += r.kind + " " + r.a + (r.b.empty() ? "" : " -> " + r.b) + "\n";
        return text;
    }
    // Waits until `count` more batches have ended: every event queued before
    // the call has then been handed over.
    bool WaitBatches(int count) const {
        // Batches takes mutex_ for itself, in the lambda too; holding the lock here would block
        // for ever, as std::mutex cannot be taken twice by one thread.
        const int target = Batches() + count;
        return WaitUntil([&] { return Batches() >= target; }, kDeadline);
    }

private:
    void Add(const char* kind, const std::string& a, const std::string& b = std::string()) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!inBatch_) outOfOrder_ = true;
        records_.push_back(Record{kind, a, b});
    }

    mutable std::mutex mutex_;
    std::vector<Record> records_;
    bool inBatch_ = false;
    bool outOfOrder_ = false;
    int batches_ = 0;
    std::atomic<int> watchStarts_{0};
};

class FolderNotifyTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
    void TearDown() override {
        // The watcher goes first, so calls it makes while shutting down are included in the check.
        watcher_.reset();
        EXPECT_FALSE(recorder_.OutOfOrder()) << "a notification outside OnNotifyBatchBegin/End";
    }

    std::string P(const std::string& name) const { return dir_ / name; }

    // A watcher on root (the temp folder by default) whose watches are in place.
    void Watch(const std::string& root = std::string()) {
        watcher_ = std::make_unique<SyncFolderNotifyImpl>(&recorder_);
        const std::string path = root.empty() ? dir_.path() : root;
        watcher_->AddPath(path, true);
        // AddPath alone starts nothing; Update applies the new set, and the watches may come up
        // only after it returns. A change made before IsWatching is true could be missed.
        watcher_->Update();
        ASSERT_TRUE(WaitUntil([&] { return watcher_->IsWatching(path); }, kDeadline));
    }

    bool Await(const std::string& kind, const std::string& a, const std::string& b = std::string()) {
        return WaitUntil([&] { return recorder_.Has(kind, a, b); }, kDeadline);
    }

    TempDir dir_{"folder_notify."};
    TempDir outside_{"folder_notify_out."};
    Recorder recorder_;
    std::unique_ptr<SyncFolderNotifyImpl> watcher_;
};

TEST(FolderEventFlagNamesTest, NamesInBitOrder) {
    struct Case {
        uint32_t flags;
        const char* text;
    } cases[] = {
        {0, ""},
        {0x80000000u, ""},  // no name for bits outside the table
        {kFolderEventMustScanSubDirs, "kFSEventStreamEventFlagMustScanSubDirs"},
        {kFolderEventItemIsFile | kFolderEventItemCreated,
         "kFSEventStreamEventFlagItemCreated | kFSEventStreamEventFlagItemIsFile"},
        {kFolderEventItemIsSymlink | kFolderEventItemXattrMod | kFolderEventRootChanged,
         "kFSEventStreamEventFlagRootChanged | kFSEventStreamEventFlagItemXattrMod | "
         "kFSEventStreamEventFlagItemIsSymlink"},
    };
    for (const Case& c : cases) EXPECT_EQ(FolderEventFlagNames(c.flags), c.text) << std::hex << c.flags;
    // 0x7FFFF sets the 19 lowest bits; each has a name, and 19 names take 18 separators.
    const std::string all = FolderEventFlagNames(0x7FFFF);
    EXPECT_EQ(std::count(all.begin(), all.end(), '|'), 18);
}

TEST_F(FolderNotifyTest, FileCreateModifyDeleteAreChanges) {
    Watch();
    const std::string file = P("a.txt");
    ASSERT_TRUE(WriteFile(file, "one"));
    EXPECT_TRUE(Await("change", file)) << recorder_.Dump();

    // The first batch to end may have been open before this call; the second began after it and so
    // takes what was still queued. Without the wait, a late event of the creation could pass for
    // the change below.
    ASSERT_TRUE(recorder_.WaitBatches(2));
    recorder_.Clear();
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "two", 3), 3);
    ::close(fd);
    EXPECT_TRUE(Await("change", file)) << recorder_.Dump();

    ASSERT_TRUE(recorder_.WaitBatches(2));
    recorder_.Clear();
    ASSERT_EQ(::unlink(file.c_str()), 0);
    EXPECT_TRUE(Await("change", file)) << recorder_.Dump();
    EXPECT_FALSE(recorder_.HasKind("rename"));
    EXPECT_FALSE(recorder_.HasKind("lost"));
}

TEST_F(FolderNotifyTest, ChmodIsAttributeChangeAndChange) {
    // Made before the watch starts, so a change reported for it can only come from the chmod.
    const std::string file = P("mode.txt");
    ASSERT_TRUE(WriteFile(file, "x"));
    Watch();
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    EXPECT_TRUE(Await("attr", file)) << recorder_.Dump();
    EXPECT_TRUE(recorder_.Has("change", file)) << recorder_.Dump();
}

TEST_F(FolderNotifyTest, RenameInsideRootGivesBothPaths) {
    ASSERT_EQ(::mkdir(P("sub").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(P("file"), "f"));
    ASSERT_EQ(::mkdir(P("folder").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("file", P("link").c_str()), 0);
    Watch();
    struct Case {
        std::string from, to;
    } cases[] = {
        {P("file"), P("file2")},           // same folder
        {P("file2"), P("sub/file3")},      // into a subfolder: two watches
        {P("folder"), P("folder2")},       // a folder
        {P("link"), P("sub/link2")},       // a symbolic link
    };
    for (const Case& c : cases) {
        ASSERT_EQ(::rename(c.from.c_str(), c.to.c_str()), 0) << c.from;
        EXPECT_TRUE(Await("rename", c.from, c.to)) << recorder_.Dump();
    }
    ASSERT_TRUE(recorder_.WaitBatches(2));
    // A rename must not be reported a second time as a change of its new path; the two batches
    // above leave time for such a call.
    for (const Case& c : cases) EXPECT_FALSE(recorder_.Has("change", c.to)) << recorder_.Dump();
}

TEST_F(FolderNotifyTest, RenamedFolderReportsItsNewPaths) {
    ASSERT_EQ(::mkdir(P("old").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(P("old/inner").c_str(), 0755), 0);
    Watch();
    ASSERT_EQ(::rename(P("old").c_str(), P("new").c_str()), 0);
    ASSERT_TRUE(Await("rename", P("old"), P("new"))) << recorder_.Dump();
    // An inotify watch follows the folder itself, not its name, so the watch on inner goes on
    // after the rename. The event has the right path only if the stored paths below old were
    // changed to new.
    ASSERT_TRUE(WriteFile(P("new/inner/f"), "x"));
    EXPECT_TRUE(Await("change", P("new/inner/f"))) << recorder_.Dump();
    EXPECT_FALSE(recorder_.Mentions(P("old/inner/f"))) << recorder_.Dump();
}

// Two items swapped through a third name before the watcher reads them: the
// old path of each rename is taken again by then, and each rename is still
// reported as one.
TEST_F(FolderNotifyTest, SwappedItemsAreReportedAsTheirRenames) {
    ASSERT_TRUE(WriteFile(P("a"), "a"));
    ASSERT_TRUE(WriteFile(P("b"), "b"));
    ASSERT_EQ(::mkdir(P("da").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(P("db").c_str(), 0755), 0);
    Watch();
    for (const std::string kind : {"", "d"}) {
        SCOPED_TRACE(kind.empty() ? "files" : "folders");
        const std::string a = P(kind + "a"), b = P(kind + "b"), tmp = P(kind + "tmp");
        // With files: a becomes tmp, b becomes a, tmp becomes b. When the events are read, a and b
        // both exist again, so asking the disk which names are gone cannot tell what moved.
        ASSERT_EQ(::rename(a.c_str(), tmp.c_str()), 0);
        ASSERT_EQ(::rename(b.c_str(), a.c_str()), 0);
        ASSERT_EQ(::rename(tmp.c_str(), b.c_str()), 0);
        EXPECT_TRUE(Await("rename", tmp, b)) << recorder_.Dump();
        EXPECT_TRUE(Await("rename", b, a)) << recorder_.Dump();
    }
}

// The user renames a new folder before the watcher reached it: the watch
// for the old name finds nothing, and the folder is watched under its new
// name all the same.
std::string g_renameBeforeWatchFrom;
std::string g_renameBeforeWatchTo;
// The watch whose call makes the rename; the renamed folder's own when empty.
std::string g_renameBeforeWatchOf;
// Takes the place of inotify_add_watch and keeps its contract: -1 with errno set when the rename
// fails. The rename happens between the folder's appearance and its watch, a gap that real timing
// hits only by chance.
int RenameBeforeWatch(int fd, const char* path, uint32_t mask) {
    const std::string& trigger = g_renameBeforeWatchOf.empty() ? g_renameBeforeWatchFrom : g_renameBeforeWatchOf;
    if (!g_renameBeforeWatchFrom.empty() && trigger == path) {
        if (::rename(g_renameBeforeWatchFrom.c_str(), g_renameBeforeWatchTo.c_str()) != 0) return -1;
        // Empty names switch the hook off after one rename, so later watches go straight to the
        // system call. trigger refers to one of these strings and must not be used after this.
        g_renameBeforeWatchFrom.clear();
        g_renameBeforeWatchOf.clear();
    }
    // Right after the rename the path is gone, so this fails with ENOENT, the case the tests are
    // about.
    return ::inotify_add_watch(fd, path, mask);
}

TEST_F(FolderNotifyTest, FolderRenamedBeforeItsWatchIsWatchedUnderItsNewName) {
    Watch();
    g_renameBeforeWatchFrom = P("made");
    g_renameBeforeWatchTo = P("renamed");
    InotifyStream::SetAddWatchForTesting(&RenameBeforeWatch);
    ASSERT_EQ(::mkdir(P("made").c_str(), 0755), 0);
    ASSERT_TRUE(Await("rename", P("made"), P("renamed"))) << recorder_.Dump();
    InotifyStream::SetAddWatchForTesting(nullptr);
    ASSERT_TRUE(recorder_.WaitBatches(1));
    ASSERT_TRUE(WriteFile(P("renamed/later"), "x"));
    EXPECT_TRUE(Await("change", P("renamed/later"))) << recorder_.Dump();
}

// A folder arrives inside a watched one and the user renames the outer
// folder at once: the new folder's watch finds nothing at its first path,
// and the folder is watched where the rename took it.
TEST_F(FolderNotifyTest, FolderMadeInAFolderRenamedBeforeItsWatchIsWatchedWhereTheRenameTookIt) {
    ASSERT_EQ(::mkdir(P("outer").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(P("into").c_str(), 0755), 0);
    Watch();
    // The hook waits for the watch on the inner folder but renames the outer one, so the failed
    // path lies below the renamed folder.
    g_renameBeforeWatchOf = P("outer/made");
    g_renameBeforeWatchFrom = P("outer");
    g_renameBeforeWatchTo = P("into/moved");
    InotifyStream::SetAddWatchForTesting(&RenameBeforeWatch);
    // Moved in with a file inside: the watch is set when the folder arrives.
    ASSERT_EQ(::mkdir((outside_ / "made").c_str(), 0755), 0);
    // This file is there before the folder arrives, so its creation gives no event: a scan has to
    // find it, and its report must carry the path after the rename.
    ASSERT_TRUE(WriteFile(outside_ / "made/early", "x"));
    ASSERT_EQ(::rename((outside_ / "made").c_str(), P("outer/made").c_str()), 0);
    ASSERT_TRUE(Await("rename", P("outer"), P("into/moved"))) << recorder_.Dump();
    InotifyStream::SetAddWatchForTesting(nullptr);
    EXPECT_TRUE(Await("change", P("into/moved/made/early"))) << recorder_.Dump();
    ASSERT_TRUE(WriteFile(P("into/moved/made/later"), "x"));
    EXPECT_TRUE(Await("change", P("into/moved/made/later"))) << recorder_.Dump();
}

TEST_F(FolderNotifyTest, MoveOutOfRootIsChangeAndStopsWatchingIt) {
    ASSERT_TRUE(WriteFile(P("leaving"), "x"));
    ASSERT_EQ(::mkdir(P("dir").c_str(), 0755), 0);
    Watch();
    ASSERT_EQ(::rename(P("leaving").c_str(), (outside_ / "leaving").c_str()), 0);
    ASSERT_EQ(::rename(P("dir").c_str(), (outside_ / "dir").c_str()), 0);
    // The kernel reports only the leaving half of such a move, as the target folder is not
    // watched. With no second path to pair it with, it becomes a change of the old path.
    EXPECT_TRUE(Await("change", P("leaving"))) << recorder_.Dump();
    EXPECT_TRUE(Await("change", P("dir"))) << recorder_.Dump();
    EXPECT_FALSE(recorder_.HasKind("rename")) << recorder_.Dump();

    // The folder's watch went with it: nothing from its new place.
    ASSERT_TRUE(WriteFile(outside_ / "dir/after", "x"));
    // The marker is written after the unwanted event could have occurred; once it is reported, and
    // a batch more has ended, an event for dir/after would have shown up too.
    ASSERT_TRUE(WriteFile(P("marker"), "x"));
    ASSERT_TRUE(Await("change", P("marker")));
    ASSERT_TRUE(recorder_.WaitBatches(1));
    EXPECT_FALSE(recorder_.Mentions(P("dir/after"))) << recorder_.Dump();
}

TEST_F(FolderNotifyTest, FolderMovedInIsScannedAndWatched) {
    ASSERT_EQ(::mkdir((outside_ / "tree").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((outside_ / "tree/deep").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(outside_ / "tree/deep/f", "x"));
    Watch();
    // One rename brings in the whole tree, and the kernel sends an event for the top folder only.
    // The items below it must come from a scan.
    ASSERT_EQ(::rename((outside_ / "tree").c_str(), P("tree").c_str()), 0);
    EXPECT_TRUE(Await("change", P("tree"))) << recorder_.Dump();
    EXPECT_TRUE(Await("change", P("tree/deep"))) << recorder_.Dump();
    EXPECT_TRUE(Await("change", P("tree/deep/f"))) << recorder_.Dump();
    ASSERT_TRUE(WriteFile(P("tree/deep/g"), "x"));
    EXPECT_TRUE(Await("change", P("tree/deep/g"))) << recorder_.Dump();
}

TEST_F(FolderNotifyTest, NewSubfoldersCreatedQuicklyAreReportedAndWatched) {
    Watch();
    // Made as fast as possible, so most of it exists before any watch on it.
    std::vector<std::string> items;
    std::string folder = P("n");
    // Builds n, n/d, n/d/d and n/d/d/d with three files each, 16 items in all. An item may be
    // reported by a scan, by an event or by both, and Await accepts any of these.
    for (int depth = 0; depth < 4; ++depth) {
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        items.push_back(folder);
        for (int i = 0; i < 3; ++i) {
            const std::string file = folder + "/f" + std::to_string(i);
            ASSERT_TRUE(WriteFile(file, "x"));
            items.push_back(file);
        }
        folder += "/d";
    }
    for (const std::string& item : items) EXPECT_TRUE(Await("change", item)) << item << "\n" << recorder_.Dump();

    const std::string later = P("n/d/d/d/later");
    ASSERT_TRUE(WriteFile(later, "x"));
    EXPECT_TRUE(Await("change", later)) << recorder_.Dump();
}

TEST_F(FolderNotifyTest, NamesKeptAsTheirBytes) {
    Watch();
    // An e followed by the UTF-8 bytes of a combining accent. Turning it into the single accented
    // letter would give a path that does not exist on disk.
    const std::string decomposed = P("e\xCC\x81.txt");
    // The byte FF never occurs in UTF-8, so a step that insists on valid text would lose or alter
    // this name.
    const std::string raw = P("bad\xFF.txt");
    ASSERT_TRUE(WriteFile(decomposed, "x"));
    ASSERT_TRUE(WriteFile(raw, "x"));
    EXPECT_TRUE(Await("change", decomposed)) << recorder_.Dump();
    EXPECT_TRUE(Await("change", raw)) << recorder_.Dump();
    EXPECT_FALSE(recorder_.Has("change", "")) << recorder_.Dump();
}

TEST_F(FolderNotifyTest, RootDeletedOrMovedGivesRootRename) {
    const std::string deleted = P("deleted");
    const std::string moved = P("moved");
    ASSERT_EQ(::mkdir(deleted.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(moved.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((moved + "/sub").c_str(), 0755), 0);
    watcher_ = std::make_unique<SyncFolderNotifyImpl>(&recorder_);
    // Both roots are given on their own; their parent is not watched, so no event can tell where
    // the moved one went.
    watcher_->AddPath(deleted, true);
    watcher_->AddPath(moved, true);
    watcher_->Update();
    ASSERT_TRUE(WaitUntil([&] { return watcher_->IsWatching(deleted) && watcher_->IsWatching(moved); }, kDeadline));

    ASSERT_EQ(::rmdir(deleted.c_str()), 0);
    ASSERT_EQ(::rename(moved.c_str(), P("elsewhere").c_str()), 0);
    // An empty second path means the root is gone from its place; deleting and moving it look the
    // same to the receiver.
    EXPECT_TRUE(Await("rename", deleted, "")) << recorder_.Dump();
    EXPECT_TRUE(Await("rename", moved, "")) << recorder_.Dump();

    // The moved root is no longer watched at its new place.
    ASSERT_TRUE(WriteFile(P("elsewhere/sub/f"), "x"));
    ASSERT_TRUE(recorder_.WaitBatches(2));
    EXPECT_FALSE(recorder_.Mentions(moved + "/sub/f")) << recorder_.Dump();
    EXPECT_FALSE(recorder_.Mentions(P("elsewhere/sub/f"))) << recorder_.Dump();
}

TEST_F(FolderNotifyTest, UpdateRestartsOnlyAfterRealChangesAndSaysSoForTheCarriedRoots) {
    const std::string second = outside_.path();
    Watch();
    watcher_->AddPath(dir_.path(), true);       // already there
    watcher_->RemovePath(P("never-added"));      // not there
    // The two calls above leave the set of roots as it was, so Update must keep the running
    // stream. A restart would show up as a restarted call for the carried root.
    watcher_->Update();
    ASSERT_TRUE(recorder_.WaitBatches(2));
    EXPECT_FALSE(recorder_.HasKind("restarted")) << "restarted without a change:\n" << recorder_.Dump();
    EXPECT_TRUE(watcher_->IsWatching(dir_.path()));
    EXPECT_FALSE(watcher_->IsWatching(second));

    watcher_->AddPath(second, true);
    watcher_->Update();
    ASSERT_TRUE(WaitUntil([&] { return watcher_->IsWatching(second); }, kDeadline));
    // The first root was unwatched during the restart: its receiver looks
    // again, told that no loss is to be reported.
    EXPECT_TRUE(Await("restarted", dir_.path())) << recorder_.Dump();
    ASSERT_TRUE(recorder_.WaitBatches(1));
    // second was not watched before, so nothing of it was missed and it gets no restarted call.
    EXPECT_FALSE(recorder_.Has("restarted", second)) << recorder_.Dump();
    EXPECT_FALSE(recorder_.HasKind("lost")) << recorder_.Dump();

    ASSERT_TRUE(WriteFile(outside_ / "b", "x"));
    ASSERT_TRUE(WriteFile(P("a"), "x"));
    EXPECT_TRUE(Await("change", outside_ / "b")) << recorder_.Dump();
    EXPECT_TRUE(Await("change", P("a"))) << recorder_.Dump();

    watcher_->RemovePath(dir_.path());
    watcher_->Update();
    ASSERT_TRUE(WaitUntil([&] { return watcher_->IsWatching(second); }, kDeadline));
    EXPECT_FALSE(watcher_->IsWatching(dir_.path()));
    ASSERT_TRUE(Await("restarted", second)) << recorder_.Dump();
    recorder_.Clear();
    ASSERT_TRUE(WriteFile(P("gone"), "x"));
    ASSERT_TRUE(WriteFile(outside_ / "c", "x"));
    EXPECT_TRUE(Await("change", outside_ / "c")) << recorder_.Dump();
    ASSERT_TRUE(recorder_.WaitBatches(1));
    EXPECT_FALSE(recorder_.Mentions(P("gone"))) << recorder_.Dump();
}

TEST_F(FolderNotifyTest, BatchesComeWithoutEventsAndBracketEveryCall) {
    Watch();
    ASSERT_TRUE(recorder_.WaitBatches(2));  // idle batches still come
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(WriteFile(P("burst" + std::to_string(i)), "x"));
    EXPECT_TRUE(Await("change", P("burst19")));
    // TearDown checks that no call came outside a batch.
}

TEST_F(FolderNotifyTest, EventsAreLoggedWithFlagNames) {
    CreateDebugOptions();
    // The options are shared by the whole process, so the old mask is kept and put back before the
    // final check.
    const uint32_t oldMask = GetDebugOptions()->logMask.load();
    GetDebugOptions()->logMask.store(oldMask | LOG_MC_EVENTS);
    TakeNewLogTexts();
    Watch();
    const std::string file = P("logged");
    ASSERT_TRUE(WriteFile(file, "x"));
    ASSERT_TRUE(Await("change", file));
    const std::string expected = "SyncFolderNotify: got event for file " + file +
                                 " kFSEventStreamEventFlagItemCreated | kFSEventStreamEventFlagItemIsFile";
    const std::vector<std::string> lines = TakeNewLogTexts();
    GetDebugOptions()->logMask.store(oldMask);
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), expected) != lines.end()) << lines.size();
}

// Watch-limit seam: refuses watches on folders named "full*".
int AddWatchFull(int fd, const char* path, uint32_t mask) {
    const char* name = std::strrchr(path, '/');
    if (name != nullptr && std::strncmp(name + 1, "full", 4) == 0) {
        // ENOSPC is what inotify_add_watch gives when the user's watch limit is reached.
        errno = ENOSPC;
        return -1;
    }
    return ::inotify_add_watch(fd, path, mask);
}

// The hook belongs to the class, not to one watcher, so it would stay set for later tests. The
// destructor takes it out even when an ASSERT leaves the test early.
class AddWatchSeam {
public:
    explicit AddWatchSeam(InotifyStream::AddWatchFn fn) { InotifyStream::SetAddWatchForTesting(fn); }
    ~AddWatchSeam() { InotifyStream::SetAddWatchForTesting(nullptr); }
};

TEST_F(FolderNotifyTest, WatchLimitGivesErrorAndEventsLost) {
    AddWatchSeam seam(AddWatchFull);
    ASSERT_EQ(::mkdir(P("full").c_str(), 0755), 0);
    // The root itself can be watched, so Watch succeeds although its subfolder is refused; the gap
    // is reported as lost events for the root.
    Watch();
    EXPECT_TRUE(Await("lost", dir_.path())) << recorder_.Dump();
    ErrorInfo error = watcher_->GetLastError();
    EXPECT_EQ(error.code, SE_FS_TOO_MANY_SUBSCRIPTIONS);
    EXPECT_EQ(error.system_error, ENOSPC);

    // A new folder that cannot be watched is reported for a rescan of its own.
    ASSERT_EQ(::mkdir(P("full2").c_str(), 0755), 0);
    EXPECT_TRUE(Await("lost", P("full2"))) << recorder_.Dump();
}

TEST(FolderNotifyNoFixture, WatcherWithoutRootsOrDestroyedWhileStartingEndsCleanly) {
    TempDir dir("folder_notify_quit.");
    ASSERT_FALSE(dir.path().empty());
    for (int i = 0; i < 30; ++i) ASSERT_EQ(::mkdir((dir / ("d" + std::to_string(i))).c_str(), 0755), 0);
    Recorder recorder;
    {
        SyncFolderNotifyImpl idle(&recorder);
        EXPECT_FALSE(idle.IsWatching(dir.path()));
        idle.Update();  // nothing changed: no stream
    }
    // Each watcher is destroyed right after Update. How far its start has come by then varies, so
    // the rounds can hit different moments.
    for (int i = 0; i < 5; ++i) {
        SyncFolderNotifyImpl watcher(&recorder);
        watcher.AddPath(dir.path(), true);
        watcher.Update();
    }
    EXPECT_FALSE(recorder.OutOfOrder());
    const std::string dump = recorder.Dump();
    // Nothing changes in the folder, so even a start cut short must not report anything, lost
    // events included.
    EXPECT_TRUE(dump.empty()) << dump;
}

// Holds watches until released, so the stream's thread stays busy: all of
// them, or those of folders whose name starts with g_gatePrefix.
std::mutex g_gateLock;
std::condition_variable g_gateWake;
bool g_gateOpen = false;
// An empty prefix matches every name, as strncmp with length 0 returns 0; that holds back the
// watch on the root too.
const char* g_gatePrefix = "";
std::atomic<int> g_gateWaiters{0};

int AddWatchGated(int fd, const char* path, uint32_t mask) {
    const char* name = std::strrchr(path, '/');
    if (name != nullptr && std::strncmp(name + 1, g_gatePrefix, std::strlen(g_gatePrefix)) == 0) {
        std::unique_lock<std::mutex> lock(g_gateLock);
        ++g_gateWaiters;
        // Waiting releases g_gateLock, so OpenGate can take it. With the gate already open the
        // condition is true at once and nothing blocks.
        g_gateWake.wait(lock, [] { return g_gateOpen; });
    }
    return ::inotify_add_watch(fd, path, mask);
}

// Called before the seam is installed, because AddWatchGated reads the prefix before it takes the
// lock.
void CloseGate(const char* prefix) {
    std::lock_guard<std::mutex> lock(g_gateLock);
    g_gateOpen = false;
    g_gatePrefix = prefix;
    g_gateWaiters = 0;
}

void OpenGate() {
    {
        // Setting the flag under the lock keeps a waiter from checking it just before the change
        // and then sleeping through notify_all.
        std::lock_guard<std::mutex> lock(g_gateLock);
        g_gateOpen = true;
    }
    g_gateWake.notify_all();
}

TEST_F(FolderNotifyTest, UpdateWhileStartingWaitsForALaterUpdate) {
    CloseGate("");
    AddWatchSeam seam(AddWatchGated);
    watcher_ = std::make_unique<SyncFolderNotifyImpl>(&recorder_);
    watcher_->AddPath(dir_.path(), true);
    watcher_->Update();
    // From here the stream's thread is held at its first watch, so the start cannot finish before
    // OpenGate.
    ASSERT_TRUE(WaitUntil([] { return g_gateWaiters.load() > 0; }, kDeadline));
    watcher_->AddPath(outside_.path(), true);
    watcher_->Update();  // ignored: the stream is still starting
    EXPECT_FALSE(watcher_->IsWatching(dir_.path()));
    EXPECT_EQ(recorder_.WatchStarts(), 0);
    OpenGate();
    ASSERT_TRUE(WaitUntil([&] { return watcher_->IsWatching(dir_.path()); }, kDeadline));
    EXPECT_TRUE(WaitUntil([&] { return recorder_.WatchStarts() == 1; }, kDeadline));
    // A root given but not yet applied is not watched.
    EXPECT_FALSE(watcher_->IsWatching(outside_.path()));
    ASSERT_TRUE(recorder_.WaitBatches(1));
    EXPECT_FALSE(recorder_.HasKind("lost")) << "restarted while starting";
    // The change is still pending and applies now.
    watcher_->Update();
    ASSERT_TRUE(WaitUntil([&] { return watcher_->IsWatching(outside_.path()); }, kDeadline));
    EXPECT_TRUE(WaitUntil([&] { return recorder_.WatchStarts() == 2; }, kDeadline));
    ASSERT_TRUE(WriteFile(outside_ / "f", "x"));
    EXPECT_TRUE(Await("change", outside_ / "f")) << recorder_.Dump();
}


TEST(OppLockTest, StubIsGrantedAtOnceAndSynchronous) {
    struct Listener : OppLockListener {
        void OnOppLockBroken() override {}
    } listener;
    const std::shared_ptr<OppLock> lock = CreateOppLock(7, "/some/file", true, &listener);
    ASSERT_TRUE(lock);
    EXPECT_NE(dynamic_cast<StubOppLock*>(lock.get()), nullptr);
    EXPECT_EQ(lock->GetPath(), "/some/file");
    EXPECT_EQ(lock->GetErrorCode(), 0);
    EXPECT_FALSE(lock->IsAsync());
}


TEST_F(FolderNotifyTest, QueueOverflowReportsEventsLostAndWatchesMissedFolders) {
    long limit = 0;
    if (FILE* file = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
        if (std::fscanf(file, "%ld", &limit) != 1) limit = 0;
        std::fclose(file);
    }
    if (limit <= 0 || limit > 200000) GTEST_SKIP() << "queue limit " << limit;
    // Only names starting with gate are held, so the root and many get their watches and Watch can
    // finish.
    CloseGate("gate");
    AddWatchSeam seam(AddWatchGated);
    ASSERT_EQ(::mkdir(P("many").c_str(), 0755), 0);
    Watch();
    // The run-loop thread stops at the new folder's watch while the queue fills.
    ASSERT_EQ(::mkdir(P("gate").c_str(), 0755), 0);
    ASSERT_TRUE(WaitUntil([] { return g_gateWaiters.load() > 0; }, kDeadline));
    // Counts on two events per file, such as making and closing it. With a limit of 16384 that is
    // 8292 files and 16584 events, enough to overflow while nobody reads.
    for (long i = 0; i < limit / 2 + 100; ++i) {
        const int fd = ::open(P("many/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    ASSERT_EQ(::mkdir(P("late").c_str(), 0755), 0);  // its creation is dropped
    OpenGate();
    EXPECT_TRUE(Await("lost", dir_.path())) << "no overflow";
    // late lost its creation event, so this file is reported only if the overflow made the watcher
    // look over the folders again.
    ASSERT_TRUE(WriteFile(P("late/f"), "x"));
    EXPECT_TRUE(Await("change", P("late/f")));
}


class InitSeam {
public:
    explicit InitSeam(InotifyStream::InitFn fn) { InotifyStream::SetInitForTesting(fn); }
    ~InitSeam() { InotifyStream::SetInitForTesting(nullptr); }
};

// The errno is a template argument, so each value gives a plain function that fits InitFn without
// any state.
template <int kErrno>
int InitFails(int) {
    errno = kErrno;
    return -1;
}

TEST_F(FolderNotifyTest, NoInotifyInstanceGivesTooManySubscriptions) {
    // The process's descriptor table full, or the system's.
    const struct {
        InotifyStream::InitFn init;
        int expected;
    } cases[] = {{&InitFails<EMFILE>, EMFILE}, {&InitFails<ENFILE>, ENFILE}};
    for (const auto& [init, expected] : cases) {
        InitSeam seam(init);
        watcher_ = std::make_unique<SyncFolderNotifyImpl>(&recorder_);
        watcher_->AddPath(dir_.path(), true);
        watcher_->Update();
        // Read without waiting: the failed init has to be known by the time Update returns.
        const ErrorInfo error = watcher_->GetLastError();
        EXPECT_EQ(error.code, SE_FS_TOO_MANY_SUBSCRIPTIONS) << expected;
        // The same error code covers both causes; system_error keeps them apart.
        EXPECT_EQ(error.system_error, expected);
        EXPECT_FALSE(watcher_->IsWatching(dir_.path()));
    }
}

}  // namespace
