/*
 * Tests how the FAT bridge holds back changes of files named by patterns, so that their size and
 * time appear to change at most once per interval. The first group drives a FATExposeCache
 * directly and moves CoreNow by hand, since the cache measures its intervals on that clock. The
 * second group works on real files through a bridge from CreateFSBridge, whose lookups, handles
 * and folder watcher share one process-wide cache. That cache takes its patterns from the source
 * the fixture sets, so SetSource has to come before the bridge is used.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fs/LineCapture.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/FSBridge.h"
#include "fs/fat-bridge/FATExposeCache.h"
#include "fs/fat-bridge/FATFSBridgeImpl.h"
#include "fs/fat-bridge/FATFileHandle.h"
#include "fs/fat-bridge/FATFolderNotify.h"
#include "fs/util/Handle.h"
#include "fs/util/osfile/PosixHandle.h"
#include "support/TestFiles.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"
#include "util/time/CoreClock.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

// Names paths by their last component: "*x" patterns by suffix, others whole.
class FatSuffixMatcher : public FATPathMatcher {
public:
    // Splits the text at CR or LF and drops empty pieces, so "*.dat\r\nheld\n" gives exactly
    // "*.dat" and "held".
    explicit FatSuffixMatcher(const std::string& lines) {
        std::string line;
        // The added newline closes the last line, which would otherwise be lost when the text does
        // not end in one.
        for (char c : lines + "\n") {
            if (c == '\r' || c == '\n') {
                // An empty pattern would match a path that ends in a slash, because its last
                // component is empty as well.
                if (!line.empty()) patterns_.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
    }
    bool IsMatched(const std::string& path) const override {
        // For a path without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole
        // path is the name.
        const std::string name = path.substr(path.rfind('/') + 1);
        for (const std::string& p : patterns_) {
            // The rest of a "*" pattern is compared as plain text, with case: "*.dat" matches
            // "a.dat" but not "a.DAT". Other patterns must equal the name, so "held" does not
            // match "withheld".
            if (p[0] == '*' ? name.size() >= p.size() - 1 && name.ends_with(p.substr(1)) : name == p) return true;
        }
        return false;
    }
    std::vector<std::string> GetPatternTexts() const override { return patterns_; }

private:
    std::vector<std::string> patterns_;
};

// Keeps every log line while it is installed.
using FatLogCapture = LineCapture;

// Sets the core clock for one test and puts it back afterwards.
class FatClockTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = CoreNow.load(); }
    void TearDown() override { CoreNow = saved_; }
    static void At(int64_t second) { CoreNow = second; }

private:
    int64_t saved_ = 0;
};

using FATExposeCacheTest = FatClockTest;

TEST_F(FATExposeCacheTest, CreationLogsIntervalAndPatternsInOrder) {
    // Installed before the cache is built, because the lines under test are written by its
    // constructor.
    FatLogCapture log;
    FATExposeCache cache(std::make_unique<FatSuffixMatcher>("*.dat\r\nheld\n"), 120);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"FAT: init: expose interval = 120",
                                                      "FAT: ++++++++++++++++++++++++++++", "FAT: *.dat",
                                                      "FAT: held", "FAT: ++++++++++++++++++++++++++++"}));
}

TEST_F(FATExposeCacheTest, ExposesRealValuesAtMostOncePerInterval) {
    FATExposeCache cache(std::make_unique<FatSuffixMatcher>("*.dat"), 300);
    // The interval counts from the last exposure, not from the last change. The 10 seen at 1010
    // stays hidden until 1000 + 300 = 1300, and the 20 seen at 1400 until 1300 + 300 = 1600. The
    // rows at 1299 and 1599 pin each limit to the second.
    struct Step {
        int64_t at;
        uint64_t realSize;
        uint64_t answeredSize;
    };
    // First lookup at 1000; the file grows at 1010 and again at 1400.
    const Step steps[] = {{1000, 3, 3}, {1010, 10, 3}, {1299, 10, 3}, {1300, 10, 10},
                          {1400, 20, 10}, {1599, 20, 10}, {1600, 20, 20}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at);
        At(s.at);
        // The time passed in is tied to the size, so the checks below also show that both answers
        // come from the same exposure: at 1010 the real pair is 110 and 10, the answer 103 and 3.
        const auto answer = cache.Expose("d/a.dat", 100 + s.realSize, s.realSize);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->size, s.answeredSize);
        EXPECT_EQ(answer->mtime, 100 + s.answeredSize);
        // A path no pattern names is never held back.
        EXPECT_FALSE(cache.Expose("d/a.txt", 1, s.realSize));
    }
}

TEST_F(FATExposeCacheTest, NotificationsPassOncePerIntervalOrAfterAnExposure) {
    FATExposeCache cache(std::make_unique<FatSuffixMatcher>("*.dat"), 300);
    At(1000);
    ASSERT_TRUE(cache.Expose("a.dat", 1, 1));
    struct Event {
        int64_t at;
        bool exposeFirst;  // a lookup of changed values comes before the event
        bool dropped;
    };
    // The event at 1000 passes and those at 1005 and 1299 fall inside its interval. At 1301 a
    // lookup exposes new values first, and the event after it passes. That restarts the wait: 1302
    // is dropped, while 1601 is a full 300 seconds later and passes.
    const Event events[] = {{1000, false, false}, {1005, false, true}, {1299, false, true},
                            {1301, true, false},  {1302, false, true}, {1601, false, false}};
    for (const Event& e : events) {
        SCOPED_TRACE(e.at);
        At(e.at);
        if (e.exposeFirst) {
            // 1301 is past 1000 + 300, so the new size is answered at once; this makes it a real
            // exposure and not a held-back one.
            ASSERT_EQ(cache.Expose("a.dat", 2, 2)->size, 2u);
        }
        // True tells the caller to drop the event. A path that no pattern names gets false however
        // often it changes.
        EXPECT_EQ(cache.OnFsEvent("a.dat"), e.dropped);
        EXPECT_FALSE(cache.OnFsEvent("a.txt"));
    }
}

TEST_F(FATExposeCacheTest, CleanUpRemovesEntriesIdleForTwoIntervals) {
    FatLogCapture log;
    FATExposeCache cache(std::make_unique<FatSuffixMatcher>("*.dat"), 100);
    // A clean-up runs at the first exposure (five intervals after 0), then
    // five intervals after the last one.
    At(1000);
    cache.Expose("old.dat", 1, 1);
    // A notification alone also creates an entry, so the cache has to forget paths that were never
    // looked up.
    cache.OnFsEvent("notified.dat");
    At(1350);
    // At the clean-up of 1500 this entry is 150 seconds old, less than two intervals of 100, and
    // must survive it.
    cache.OnFsEvent("recent.dat");
    At(1499);
    // One second short of 1000 + 500, so no clean-up may run yet.
    cache.Expose("now.dat", 1, 1);
    EXPECT_FALSE(log.Has("FAT: remove from cache \"old.dat\""));
    // 1500: what was neither exposed nor notified since 1300 goes.
    At(1500);
    cache.Expose("now.dat", 1, 1);
    EXPECT_TRUE(log.Has("FAT: remove from cache \"old.dat\""));
    EXPECT_TRUE(log.Has("FAT: remove from cache \"notified.dat\""));
    EXPECT_FALSE(log.Has("FAT: remove from cache \"recent.dat\""));
    // Still no clean-up, as the last one ran at 1500. This lookup also gives now.dat an exposure
    // later than 1800, the age limit that applies at 2000, while recent.dat with its 1350 falls
    // behind it.
    At(1999);
    cache.Expose("now.dat", 1, 1);
    EXPECT_FALSE(log.Has("FAT: remove from cache \"recent.dat\""));
    At(2000);
    cache.Expose("now.dat", 1, 1);
    EXPECT_TRUE(log.Has("FAT: remove from cache \"recent.dat\""));
    EXPECT_FALSE(log.Has("FAT: remove from cache \"now.dat\""));
}

TEST_F(FATExposeCacheTest, WithoutPatternsNothingIsHeldBackOrLogged) {
    FatLogCapture log;
    // A missing matcher and one without patterns must behave alike. The loop body uses EXPECT and
    // not ASSERT, so the delete at its end is reached even after a failed check.
    for (FATExposeCache* cache : {new FATExposeCache(nullptr, 300),
                                  new FATExposeCache(std::make_unique<FatSuffixMatcher>(""), 300)}) {
        // Both caches are built before the first pass, so this count already includes whatever
        // their constructors logged, and only lines from the calls below could raise it.
        const size_t created = log.Lines().size();
        for (int64_t t : {1000, 1001}) {
            At(t);
            EXPECT_FALSE(cache->Expose("a.dat", 1, 1));
            EXPECT_FALSE(cache->OnFsEvent("a.dat"));
        }
        EXPECT_EQ(log.Lines().size(), created);
        delete cache;
    }
}

// ---- The bridge, through the process-wide cache ----

// The process-wide cache is made once per process, from the agent-wide
// settings: every test here hands in the same source before its first use.
class FATBridgeTest : public FatClockTest {
protected:
    void SetUp() override {
        // Saves the clock first; the base class puts it back in TearDown after a test has moved
        // it.
        FatClockTest::SetUp();
        auto root = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*root);
        agent_ = TransferSettings::CreateChild(*root);
        agent_->Set<std::string>(tsid::fs_fat_patterns, "*.dat\r\nheld");
        FATExposeCache::SetSource(agent_, [](const std::string& lines) {
            return std::make_unique<FatSuffixMatcher>(lines);
        });
        // A fatal failure in SetUp makes the test framework skip the test body, so no test runs
        // with a null bridge.
        ASSERT_FALSE(dir_.path().empty());
        bridge_ = CreateFSBridge(StorageType::FAT, dir_.path(), FSBridgeParams());
    }
    std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

    // Members are destroyed in reverse order, so the bridge goes before the directory it works in.
    std::shared_ptr<TransferSettings> agent_;
    TempDir dir_{"fat_bridge"};
    FSBridge bridge_;
};

TEST_F(FATBridgeTest, FactoryMakesTheFATBridgeForType6) {
    ASSERT_NE(dynamic_cast<FATFSBridgeImpl*>(bridge_.get()), nullptr);
    EXPECT_EQ(bridge_->GetType(), StorageType::FAT);
    // The two kinds of bridge differ here: code that wants unbuffered access must ask the bridge
    // and cannot assume it.
    EXPECT_FALSE(bridge_->SupportsUnbufferedIO());
    EXPECT_TRUE(CreateFSBridgeForType(StorageType::Posix)->SupportsUnbufferedIO());
}

TEST_F(FATBridgeTest, SizeChangeStaysHiddenUntilTheIntervalPassed) {
    ASSERT_TRUE(WriteFile(Path("a.dat"), "abc"));
    ASSERT_TRUE(WriteFile(Path("a.txt"), "abc"));
    At(5000);
    // This first lookup starts the interval for a.dat. It has to come before the rewrite,
    // otherwise the cache would know no older size to hold on to.
    EXPECT_EQ(bridge_->GetFileInfo(Path("a.dat"), 0).GetSize(), 3u);
    ASSERT_TRUE(WriteFile(Path("a.dat"), "abcdefghij"));
    ASSERT_TRUE(WriteFile(Path("a.txt"), "abcdefghij"));

    // Every way of looking up a file reports the same.
    auto lookups = [&](const std::string& name) {
        // Collects one size by path, one from the directory listing and one from an open handle.
        // The caller compares with a vector of three, so a file absent from the listing fails the
        // test by its length alone.
        std::vector<uint64_t> sizes;
        sizes.push_back(bridge_->GetFileInfo(Path(name), 0).GetSize());
        for (SyncDirectoryEnum e = bridge_->OpenDirectoryEnum(dir_.path()); e; e.Next())
            if (name == e.GetName()) sizes.push_back(bridge_->GetFileInfoForEntry(dir_.path(), e.GetEntry()).GetSize());
        // Opened for reading on purpose: a handle open for writing reports the real size of its
        // descriptor and would bypass the cache.
        auto h = bridge_->OpenHandle(Path(name), FT_FILE);
        EXPECT_TRUE(h->Open(OpenMode::Read));
        sizes.push_back(bridge_->GetFileInfoForHandle(h).GetSize());
        return sizes;
    };
    const struct {
        int64_t at;
        uint64_t size;
    } rows[] = {{5010, 3}, {5299, 3}, {5300, 10}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.at);
        At(row.at);
        // The fixture sets patterns but no interval; the rows expect 300 seconds, with 3 still
        // answered at 5299 and 10 from 5300. The unnamed a.txt shows 10 from the first row.
        EXPECT_EQ(lookups("a.dat"), std::vector<uint64_t>(3, row.size));
        EXPECT_EQ(lookups("a.txt"), std::vector<uint64_t>(3, 10));
    }
}

TEST_F(FATBridgeTest, RefreshOfAnExposedLookupGoesThroughTheCache) {
    ASSERT_TRUE(WriteFile(Path("held"), "abc"));
    At(7000);
    SyncFileInfo info = bridge_->GetFileInfo(Path("held"), 0);
    ASSERT_TRUE(WriteFile(Path("held"), "abcdef"));
    At(7100);
    // Refresh succeeds although the new size is held back: 7100 is only 100 seconds after the
    // exposure at 7000, so the old 3 remains until 7300.
    ASSERT_TRUE(info.Refresh(0));
    EXPECT_EQ(info.GetSize(), 3u);
    At(7300);
    ASSERT_TRUE(info.Refresh(0));
    EXPECT_EQ(info.GetSize(), 6u);
}

TEST_F(FATBridgeTest, FailedLookupIsNotExposedAndGetStatDoesNotStop) {
    At(8000);
    // The name matches "*.dat", yet a failed lookup must reach the caller as "not found" and not
    // be turned into an exposed value.
    SyncFileInfo missing = bridge_->GetFileInfo(Path("gone.dat"), 0);
    EXPECT_TRUE(missing.IsNotFound());
    EXPECT_EQ(missing.GetSize(), 0u);

    ASSERT_TRUE(WriteFile(Path("s.dat"), "abcd"));
    SyncFileInfo info = bridge_->GetFileInfo(Path("s.dat"), 0);
    FatLogCapture log;
    const struct stat* st = info.GetStat();
    ASSERT_NE(st, nullptr);
    // The pointer is valid but the structure behind it is zeroed, although the file holds four
    // bytes. Size and type have to be read through the lookup's own methods.
    EXPECT_EQ(st->st_size, 0);
    EXPECT_EQ(st->st_mode, 0u);
    EXPECT_TRUE(log.Has("assert failed sync/fs/fat-bridge/FATFileInfoImpl:40"));
    // The lookup goes on answering.
    EXPECT_EQ(info.GetSize(), 4u);
    EXPECT_TRUE(info.IsFile());
}

TEST_F(FATBridgeTest, HandlesAnswerThroughExposedLookupsUnlessWriting) {
    ASSERT_TRUE(WriteFile(Path("h.dat"), "abc"));
    At(9000);
    ASSERT_EQ(bridge_->GetFileInfo(Path("h.dat"), 0).GetSize(), 3u);
    // Taken while the clock still stands at 9000. The write below changes the real time of the
    // file, so the readers can only match this value by going through the cache.
    const uint64_t exposedMtime = bridge_->GetFileInfo(Path("h.dat"), 0).GetModificationTime();

    auto writer = bridge_->OpenHandle(Path("h.dat"), FT_FILE);
    ASSERT_TRUE(writer->Open(OpenMode::ReadWrite));
    ASSERT_EQ(writer->WriteAt("0123456789", 10, 0), 10u);
    At(9010);
    // Open for writing: the descriptor's size.
    EXPECT_EQ(writer->GetSize(), 10u);

    auto reader = bridge_->OpenHandle(Path("h.dat"), FT_FILE);
    ASSERT_TRUE(reader->Open(OpenMode::Read));
    auto asyncReader = bridge_->OpenAsyncHandle(Path("h.dat"), nullptr);
    ASSERT_TRUE(asyncReader->Open(OpenMode::Read));
    for (const auto& h : {reader, asyncReader}) {
        IOResult out;
        // Starts with a count other than 0 to show that GetSize resets the result it is given.
        out.count = 7;
        EXPECT_EQ(h->GetSize(&out), 3u);
        EXPECT_EQ(out.count, 0u);
        EXPECT_FALSE(out.HasError());
        EXPECT_EQ(h->GetModificationTime(), exposedMtime);
    }
    // A read handle of a missing file gets the lookup's error.
    auto lost = bridge_->OpenHandle(Path("lost.dat"), FT_FILE);
    // This handle is never opened, so its size and its error can only come from a lookup by path.
    IOResult out;
    EXPECT_EQ(lost->GetSize(&out), 0u);
    EXPECT_EQ(out.system_error, ENOENT);
}

TEST_F(FATBridgeTest, OpenHandleKinds) {
    ASSERT_TRUE(WriteFile(Path("k.dat"), "x"));
    // The requested type chooses the handle, not what is on disk: k.dat is a regular file in every
    // row. An empty file is served by the ordinary FAT file handle, which then reports FT_FILE.
    const struct {
        FileType type;
        bool fat;
        FileType handleType;
    } rows[] = {{FT_FILE, true, FT_FILE},
                {FT_EMPTY_FILE, true, FT_FILE},
                {FT_DIRECTORY, false, FT_DIRECTORY},
                {FT_SYMLINK, false, FT_SYMLINK},
                {FT_STREAM, false, FT_STREAM}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.type);
        auto h = bridge_->OpenHandle(Path("k.dat"), row.type);
        EXPECT_EQ(dynamic_cast<FATFileHandle*>(h.get()) != nullptr, row.fat);
        EXPECT_EQ(h->GetType(), row.handleType);
    }
    EXPECT_NE(dynamic_cast<FATAsyncFileHandle*>(bridge_->OpenAsyncHandle(Path("k.dat"), nullptr).get()), nullptr);
}

TEST_F(FATBridgeTest, OpenHandleOfUnknownKindIsAProgrammingError) {
    // The threadsafe style starts the test binary afresh for the child process, which avoids
    // forking while other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(bridge_->OpenHandle(Path("k.dat"), FT_NONE), "");
}

// Records what reaches the folder scanner; the dispatch thread calls it.
class FatReceiver : public SyncFolderNotifyCallback {
public:
    void OnNotifyFileChange(const std::string& p) override { Add("change " + p); }
    void OnNotifyAttrChange(const std::string& p) override { Add("attr " + p); }
    void OnNotifyFileRename(const std::string& a, const std::string& b) override { Add("rename " + a + " " + b); }
    void OnNotifyEventsLost(const std::string& p) override { Add("lost " + p); }
    void OnNotifyBatchBegin() override { Add("begin"); }
    void OnNotifyBatchEnd() override { Add("end"); }
    // Returns a copy made under the lock, so a test can go through the calls while the dispatch
    // thread adds more.
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> hold(lock_);
        return calls_;
    }

private:
    void Add(std::string call) {
        std::lock_guard<std::mutex> hold(lock_);
        calls_.push_back(std::move(call));
    }
    std::mutex lock_;
    std::vector<std::string> calls_;
};

TEST_F(FATBridgeTest, WatcherDropsRepeatedChangesOfNamedPaths) {
    FatReceiver receiver;
    std::unique_ptr<SyncFolderNotify> watcher = bridge_->CreateFolderNotify(&receiver, false);
    // The concrete type is needed to call the notification methods directly. No path is added to
    // this watcher, so the changes in the result are exactly those the test feeds in.
    auto* fat = dynamic_cast<FATFolderNotify*>(watcher.get());
    ASSERT_NE(fat, nullptr);
    const std::string named = Path("n.dat");
    const std::string other = Path("n.txt");
    At(11000);
    fat->OnNotifyFileChange(named);
    fat->OnNotifyFileChange(other);
    At(11005);
    fat->OnNotifyFileChange(named);  // 5 s later: dropped
    fat->OnNotifyAttrChange(named);  // dropped too
    fat->OnNotifyAttrChange(other);
    // Only file and attribute changes are filtered. A rename or a report of lost events must get
    // through even for a named path inside its interval, since a dropped one would leave the
    // scanner with a wrong picture.
    fat->OnNotifyFileRename(named, other);
    fat->OnNotifyEventsLost(named);
    // The watcher's own dispatch thread opens and closes (empty) batches.
    std::vector<std::string> calls;
    for (const std::string& c : receiver.Calls())
        if (c != "begin" && c != "end") calls.push_back(c);
    EXPECT_EQ(calls, (std::vector<std::string>{"change " + named, "change " + other, "attr " + other,
                                               "rename " + named + " " + other, "lost " + named}));
}

TEST_F(FATBridgeTest, WatcherPassesRealChangesToTheReceiver) {
    FatReceiver receiver;
    std::unique_ptr<SyncFolderNotify> watcher = bridge_->CreateFolderNotify(&receiver, false);
    watcher->AddPath(dir_.path(), true);
    watcher->Update();
    // Waits until the directory is being watched; a file written earlier could go unnoticed and
    // the test would fail at random.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return watcher->IsWatching(dir_.path()); }));
    ASSERT_TRUE(WriteFile(Path("w.txt"), "x"));
    // The change arrives inside a batch the receiver is told of.
    EXPECT_TRUE(testsupport::WaitUntil([&] {
        const std::vector<std::string> calls = receiver.Calls();
        const auto change = std::find(calls.begin(), calls.end(), "change " + Path("w.txt"));
        if (change == calls.end()) return false;
        // Walks back from the change to the nearest batch marker, which must be "begin"; meeting
        // "end" first would mean that the change came between batches. The result also needs an
        // "end" after the change, so polling goes on until the batch is closed.
        auto opened = change;
        while (opened != calls.begin() && *opened != "begin" && *opened != "end") --opened;
        return *opened == "begin" && std::find(change, calls.end(), "end") != calls.end();
    }));
}

}  // namespace
