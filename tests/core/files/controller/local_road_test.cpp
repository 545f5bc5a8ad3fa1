// One folder kept in step with its disk by the real core: its per-second
// tick, its folder scanner on inotify, its pools, and a files controller
// whose transfer is a test one. Changes made while it runs, and changes made
// while it was stopped, reach the folder database; the rows are read with
// the sqlite3 shell.

#include <gtest/gtest.h>

#include <sys/inotify.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/RealFolderFixture.h"
#include "core/files/folder/ScanContext.h"
#include "fs/notifier/linux/InotifyStream.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/LogTestLines.h"

namespace {

using LocalRoadTest = realfolder::RealFolderFixture<>;

TEST_F(LocalRoadTest, ChangesMadeWhileRunningReachTheDatabase) {
    Start();
    ASSERT_TRUE(WaitTicking([&] { return Ready(); }));
    Write(Full("a.txt"), "first");
    std::filesystem::create_directory(Full("docs"));
    Write(Full("docs/b.txt"), "bee");
    EXPECT_TRUE(Reaches("a.txt\ndocs\ndocs/b.txt\n", {{"a.txt", 1}, {"docs", 1}, {"docs/b.txt", 1}}));

    Write(Full("a.txt"), "second, longer");
    EXPECT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        SyncFileEntry* entry = fc_->FindEntryByRelativePath("a.txt");
        return entry != nullptr && entry->GetSize() == 14;
    }));

    std::filesystem::remove(Full("a.txt"));
    EXPECT_TRUE(Reaches("a.txt\ndocs\ndocs/b.txt\n", {{"a.txt", 2}}));
}

// Whether a file indexer started on the file at the path.
bool LocalRoadIndexed(const std::vector<std::string>& lines, const std::string& path) {
    for (const std::string& line : lines)
        if (line.find("FullFileIndexer[") != std::string::npos && line.find("\"" + path + "\"]") != std::string::npos &&
            line.find("indexing started") != std::string::npos)
            return true;
    return false;
}

TEST_F(LocalRoadTest, ARenameArrivesAsARename) {
    Write(Full("old.bin"), std::string(4096, 'x'));
    // Every file hashed when found; renames are paired only for a folder
    // that tracks file ids.
    TakeNewLogTexts();
    Start([](TransferSettings& s) {
        s.Set<bool>(tsid::lazy_indexing, false);
        s.Set<bool>(tsid::fs_query_file_id, true);
    });
    ASSERT_TRUE(WaitTicking([&] { return Ready() && State("old.bin") == 1; }));
    EXPECT_TRUE(LocalRoadIndexed(TakeNewLogTexts(), Full("old.bin")));
    ASSERT_EQ(std::rename(Full("old.bin").c_str(), Full("new.bin").c_str()), 0);
    EXPECT_TRUE(Reaches("new.bin\nold.bin\n", {{"old.bin", 2}, {"new.bin", 1}}));
    // Moved, not hashed again.
    EXPECT_FALSE(LocalRoadIndexed(TakeNewLogTexts(), Full("new.bin")));
}

// A folder renamed and at once made again at its old path: what moved
// with it is gone from the old path and what is new there is listed.
TEST_F(LocalRoadTest, AFolderMadeAgainWhereOneWasRenamedAwayIsListedAnew) {
    std::filesystem::create_directories(Full("dir/sub"));
    Write(Full("dir/moved.txt"), "moved with the folder");
    Write(Full("dir/sub/deep.txt"), "deeper down");
    Start();
    ASSERT_TRUE(WaitTicking([&] { return Settled() && State("dir/sub/deep.txt") == 1 && State("dir/moved.txt") == 1; }));
    ASSERT_EQ(std::rename(Full("dir").c_str(), Full("dir2").c_str()), 0);
    std::filesystem::create_directory(Full("dir"));
    Write(Full("dir/fresh.txt"), "new in the old place");
    EXPECT_TRUE(WaitTicking([&] {
        return State("dir2/moved.txt") == 1 && State("dir2/sub/deep.txt") == 1 && State("dir/fresh.txt") == 1 &&
               State("dir/moved.txt") == 2 && State("dir/sub") == 2 && Settled();
    })) << State("dir/moved.txt") << State("dir/sub") << State("dir/fresh.txt");
}

// A folder removed and a new item put at its path, of either kind, once or
// more, each before the last was looked at: the checks of the old folder's
// items find their parent changed and hand their events to it. What the
// folder held is gone; what stands at the path now is listed.
TEST_F(LocalRoadTest, AFolderReplacedAtItsPathLosesItsOldItems) {
    struct Case {
        const char* name;
        std::vector<bool> folders;  // what is put at the path in turn: folder or file
    };
    const Case cases[] = {
        {"a file, then a folder", {false, true}},
        {"a folder", {true}},
        {"a file", {false}},
        {"a file, a folder, a file, a folder", {false, true, false, true}},
    };
    Start();
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = "dir" + std::to_string(round++);
        std::filesystem::create_directories(Full(dir + "/sub"));
        Write(Full(dir + "/a.txt"), "old a");
        Write(Full(dir + "/b.txt"), "old b");
        Write(Full(dir + "/sub/deep.txt"), "old deep");
        ASSERT_TRUE(WaitTicking([&] { return Settled() && State(dir + "/sub/deep.txt") == 1 && State(dir + "/b.txt") == 1; }));
        TakeNewLogTexts();
        const auto put = [&](bool folder) {
            std::error_code ignored;
            std::filesystem::remove_all(Full(dir), ignored);
            if (folder) {
                std::filesystem::create_directory(Full(dir));
                Write(Full(dir + "/new.txt"), "new in the folder made again");
            } else {
                Write(Full(dir), "a file where the folder was");
            }
        };
        put(c.folders.front());
        // The old items' checks run while the first new item is there: they
        // find their parent changed, or (a folder made in the same second
        // looks like the old one) their own removal.
        ASSERT_TRUE(WaitTicking([&] {
            for (const std::string& line : TakeNewLogTexts())
                if (line.find(Full(dir) + "/") != std::string::npos &&
                    (line.find("but its parent has been changed") != std::string::npos ||
                     line.find("processing entry removal") != std::string::npos))
                    return true;
            return false;
        }));
        for (size_t i = 1; i < c.folders.size(); ++i) put(c.folders[i]);
        const bool folder = c.folders.back();
        EXPECT_TRUE(WaitTicking([&] {
            const bool kind = Locked([&] {
                const SyncFileEntry* e = fc_->FindEntryByRelativePath(dir);
                return e != nullptr && e->IsFolder() == folder;
            });
            return kind && State(dir + "/a.txt") == 2 && State(dir + "/b.txt") == 2 && State(dir + "/sub") == 2 &&
                   State(dir + "/sub/deep.txt") == 2 && State(dir) == 1 && (!folder || State(dir + "/new.txt") == 1) &&
                   Settled();
        })) << State(dir + "/a.txt") << State(dir + "/b.txt") << State(dir + "/sub") << State(dir + "/sub/deep.txt")
            << State(dir + "/new.txt") << State(dir);
    }
}

TEST_F(LocalRoadTest, ChangesMadeWhileStoppedArriveAfterARestart) {
    Write(Full("kept.txt"), "kept");
    Start();
    ASSERT_TRUE(WaitTicking([&] { return Ready() && State("kept.txt") == 1; }));
    const BencodedDict record = Stop();

    Write(Full("added.txt"), "added while stopped");
    std::filesystem::remove(Full("kept.txt"));
    Start({}, &record);
    EXPECT_TRUE(Reaches("added.txt\nkept.txt\n", {{"added.txt", 1}, {"kept.txt", 2}}));
    CoreLockGuard lock;
    const std::vector<SharedScanState> history = fc_->GetScanHistory();
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.back().reason, "Initial scan");
    EXPECT_FALSE(history.back().hot);
}

// A database found damaged at the start goes aside and the folder starts
// on a new one: the scan that follows is the folder's first, so its files
// are hashed as a new folder's are (a peer's equal version is then told from
// an edit), and the owed scan is recorded until it has run.
TEST_F(LocalRoadTest, AFolderWhoseDatabaseStartsAnewHashesItsFilesInItsFirstScan) {
    const std::string bytes(20000, 'q');
    Write(Full("held.bin"), bytes);
    Start();
    ASSERT_TRUE(WaitTicking([&] { return Settled() && State("held.bin") == 1; }));
    const std::string mainPath = Locked([&] { return fc_->Database().Get()->GetMainPath(); });
    const BencodedDict record = Stop();
    ASSERT_TRUE(testsupport::WriteFile(mainPath, std::string(8192, 'D'), 0600));

    Start({}, &record);
    ASSERT_TRUE(WaitTicking([&] { return Ready(); }));
    EXPECT_TRUE(Locked([&] { return fc_->Database().IsStartedAnew(); }));
    ASSERT_TRUE(WaitTicking([&] { return Settled() && State("held.bin") == 1; }));
    Locked([&] {
        const SyncFileEntry* entry = fc_->FindEntryByRelativePath("held.bin");
        ASSERT_NE(entry, nullptr);
        EXPECT_FALSE(entry->HasNoHash());
        EXPECT_EQ(entry->GetSize(), bytes.size());
    });
    EXPECT_TRUE(std::filesystem::exists(mainPath));
}

// The folder's change list, oldest change first, and its newest owner time
// of this agent's own changes.
struct LocalRoadChanges {
    std::vector<std::string> paths;
    uint64_t latest = 0;
    bool operator==(const LocalRoadChanges&) const = default;
};

LocalRoadChanges LocalRoadChangeList(SyncFilesController& fc) {
    CoreLockGuard lock;
    LocalRoadChanges out;
    SyncFileEntryTree& tree = *fc.GetTree();
    if (!tree.IsChangeListActive()) return out;
    for (const SyncFileEntry* e = SyncFileEntryTree::ChangeListNext(&tree.Root()); e != &tree.Root();
         e = SyncFileEntryTree::ChangeListNext(e))
        out.paths.push_back(e->GetPath());
    if (!tree.GetLatestOwnerTimes().empty()) out.latest = tree.GetLatestOwnerTimes()[0];
    return out;
}

// Merges send what the change list holds: every change is listed from the
// start, what the database held is listed again after a restart, and a
// change moves its entry to the newest end.
TEST_F(LocalRoadTest, EveryChangeIsListedAcrossARestart) {
    Write(Full("a.txt"), "a");
    Start();
    ASSERT_TRUE(WaitTicking([&] { return Ready() && State("a.txt") == 1; }));
    Write(Full("b.txt"), "b");
    ASSERT_TRUE(WaitTicking([&] { return State("b.txt") == 1 && Settled(); }));
    const LocalRoadChanges before = LocalRoadChangeList(*fc_);
    EXPECT_EQ(before.paths, (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(before.latest, Locked([&] { return fc_->FindEntryByRelativePath("b.txt")->GetOwnerTime(); }));
    const BencodedDict record = Stop();

    Start({}, &record);
    ASSERT_TRUE(WaitTicking([&] { return Settled() && State("b.txt") == 1; }));
    EXPECT_EQ(LocalRoadChangeList(*fc_), before);

    Write(Full("a.txt"), "a, changed");
    ASSERT_TRUE(WaitTicking([&] {
        return Locked([&] { return fc_->FindEntryByRelativePath("a.txt")->GetSize() == 10; }) && Settled();
    }));
    const LocalRoadChanges after = LocalRoadChangeList(*fc_);
    EXPECT_EQ(after.paths, (std::vector<std::string>{"b.txt", "a.txt"}));
    EXPECT_GT(after.latest, before.latest);
}

// Holds every inotify watch until opened, so that the watch of a folder
// starts only when the test says.
struct LocalRoadWatchGate {
    static LocalRoadWatchGate& Get() {
        static LocalRoadWatchGate gate;
        return gate;
    }
    static int AddWatch(int fd, const char* path, uint32_t mask) {
        LocalRoadWatchGate& gate = Get();
        {
            std::unique_lock<std::mutex> lock(gate.mutex);
            ++gate.held;
            gate.wake.wait(lock, [&] { return gate.open; });
        }
        return ::inotify_add_watch(fd, path, mask);
    }
    void Close() {
        std::lock_guard<std::mutex> lock(mutex);
        open = false;
        held = 0;
        InotifyStream::SetAddWatchForTesting(&LocalRoadWatchGate::AddWatch);
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        wake.notify_all();
        InotifyStream::SetAddWatchForTesting(nullptr);
    }
    int Held() {
        std::lock_guard<std::mutex> lock(mutex);
        return held;
    }

    std::mutex mutex;
    std::condition_variable wake;
    bool open = true;
    int held = 0;
};

// Opens the gate however the test ends: a held watch would keep the
// stream's thread, and the controller's stop, waiting.
struct LocalRoadGateGuard {
    LocalRoadGateGuard() { LocalRoadWatchGate::Get().Close(); }
    ~LocalRoadGateGuard() { LocalRoadWatchGate::Get().Open(); }
};

// A change made after the folder registered its watch, but before the
// watch was in place, is found without a periodic scan (there is none in
// these tests): the first scan waits for the watch. Nothing is reported as
// lost notifications: the user lost nothing.
TEST_F(LocalRoadTest, AChangeMadeBeforeTheWatchIsInPlaceIsFound) {
    Write(Full("kept.txt"), "kept");
    TakeNewLogTexts();
    std::vector<std::string> lines;
    const auto logged = [&](const std::string& text) {
        for (std::string& line : TakeNewLogTexts()) lines.push_back(std::move(line));
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    {
        LocalRoadGateGuard gate;
        Start();
        // Registered, its watch held; the first scan has been asked for and
        // either waits or (without the wait) has already passed the files.
        ASSERT_TRUE(WaitTicking([&] {
            return Ready() && LocalRoadWatchGate::Get().Held() > 0 &&
                   (logged("periodic scan waits for the watch of the folder to start") ||
                    Locked([&] { return !fc_->IsInitialScanPending(); }));
        }));
        Write(Full("kept.txt"), "kept, then changed");
        Write(Full("added.txt"), "added");
    }
    EXPECT_TRUE(Reaches("added.txt\nkept.txt\n", {{"added.txt", 1}, {"kept.txt", 1}}));
    EXPECT_TRUE(WaitTicking([&] {
        return Locked([&] { return fc_->FindEntryByRelativePath("kept.txt")->GetSize() == 18; });
    }));
    EXPECT_FALSE(logged("[OnNotifyEventsLost]"));
}

}  // namespace
