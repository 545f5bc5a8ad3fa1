// Taking new files of a folder in: the hashing decision, the indexer on the
// real disk and worker pools, and what reaches the tree, the listener and
// the log, over real temporary folders with the core message thread.

#include <fcntl.h>
#include <sys/time.h>
#include <time.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/transfer/BaseTransfer.h"
#include "core/files/scan/CalcMetadataJob.h"
#include "core/ControllerTestRelease.h"
#include "core/base/CoreLock.h"
#include "core/files/folder/FSEvent.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/folder/JobInfoTree.h"
#include "core/RunningCoreFixture.h"
#include "core/files/scan/NewEntryJob.h"
#include "core/files/db/PreviousJobRunContext.h"
#include "core/base/RunContext.h"
#include "core/files/controller/EntryIdentity.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/scan/SyncFolderScanner.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/DiskIO.h"
#include "fs/DiskLoadController.h"
#include "fs/FSBridge.h"
#include "fs/IndexingBufferPool.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncTorrentCreator.h"
#include "fs/WorkerPool.h"
#include "fs/storage/SyncDb.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/FileInfo.h"
#include "fs/LineCapture.h"
#include "support/TestFiles.h"
#include "util/threads/PosixThread.h"
#include "util/time/CoreClock.h"
#include "core/FolderParams.h"

namespace {

using testsupport::TempDir;
using testsupport::WaitUntil;

constexpr uint64_t kIndexMiB = 1024 * 1024;

std::string IndexBytes(uint64_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    uint32_t x = seed | 1;
    for (char& b : bytes) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = static_cast<char>(x);
    }
    return bytes;
}

// What the controller told its transfer about names and errors.
class IndexRecorder final : public FilesControllerListenerStub {
public:
    void OnInvalidNameFound(const PathVectorT<std::string>& relativePath) override {
        std::lock_guard<std::mutex> lock(mutex_);
        invalidNames_.push_back(relativePath.GetPath());
    }
    bool OnEntryErrorAdded(SyncFileEntry*, uint32_t status) override {
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.push_back(status);
        return true;
    }
    std::vector<std::string> InvalidNames() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return invalidNames_;
    }
    std::vector<uint32_t> Errors() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> invalidNames_;
    std::vector<uint32_t> errors_;
};

class NewEntryIndexing : public RunningCoreFixture<SyncFilesController> {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        workers_ = std::make_shared<WorkerPool>("workers", 2, false);
        StartCore([this](RunContext& context) {
            context.diskLoad = std::make_shared<DiskLoadController>(*rootSettings_);
            context.indexingBuffers = buffers_.get();
        });
    }
    void TearDown() override {
        StopCore();
        MessageThreadFixture::TearDown();
    }

    // A started read-write folder at dir_/name whose new files are hashed.
    std::shared_ptr<SyncFilesController> Folder(const std::string& name, bool sequential = true) {
        const std::string folder = dir_ / name;
        ::mkdir(folder.c_str(), 0755);
        std::shared_ptr<SyncFilesController> c;
        {
            CoreLockGuard lock;
            auto settings = TransferSettings::CreateChild(*rootSettings_);
            settings->Set<bool>(tsid::lazy_indexing, false);
            settings->Set<bool>(tsid::fs_prefer_sequential_indexing, sequential);
            // Each folder keeps its database to itself (the key is the same).
            settings->Set<bool>(tsid::db_locate_in_prefs_folder, true);
            c = SyncFilesController::Create(settings, std::make_shared<ShareContext>(), 0);
            controllers_.push_back(c);
            AddTransferParams params = coretest::FolderParams(folder, 1);
            c->Init(params, 0, &listener_, diskIo_, {}, {});
        }
        EXPECT_TRUE(WaitUntil([&] { return ControllerInitialized(c); }));
        return c;
    }
    // The controller's new-entry job for the path, as the event handling
    // queues it.
    std::unique_ptr<NewEntryJob> Job(SyncFilesController& c, const std::string& fullPath) {
        FSEvent event(fullPath, c);
        event.info = std::make_shared<SyncFileInfo>(c.GetFSBridge()->GetFileInfo(fullPath, 0));
        const NewEntryJobContext context = NewEntryJobContext::Of(event);
        return std::make_unique<NewEntryJob>(&c, context, event.info->GetFileType(), ScanContext());
    }
    void Queue(SyncFilesController& c, const std::string& fullPath) {
        CoreLockGuard lock;
        FSEvent event(fullPath, c);
        event.info = std::make_shared<SyncFileInfo>(c.GetFSBridge()->GetFileInfo(fullPath, 0));
        c.QueueCalcMetadata(event, event.info->GetFileType(), ScanContext());
    }
    static SyncFileEntry* Entry(SyncFilesController& c, const std::string& relative) {
        return c.FindEntryByRelativePath(relative);
    }
    static bool Idle(SyncFilesController& c) {
        CoreLockGuard lock;
        return c.IsIdle();
    }
    bool LogSaid(const std::string& text) {
        for (const std::string& line : TakeNewLogTexts()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    // The file hash a bare creator gives the bytes under the folder.
    ByteVector BareHash(SyncFilesController& c, const std::string& bytes) {
        SyncTorrentCreator creator(c.GetSettings(), *c.GetShareContextShared(), bytes.size(), 0);
        creator.HashRange(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0);
        ByteVector info, hash;
        creator.BuildInfo(info, hash);
        return hash;
    }

    // A peer's version (owner 7) of a file with these bytes at name, in the
    // tree; the core lock held.
    SyncFileEntry* InsertPeerVersion(SyncFilesController& c, const std::string& name, const std::string& bytes,
                                     int64_t mtime, int64_t time) {
        const ShareContext& ctx = *c.GetShareContextShared();
        SyncFileEntry remote(ctx, PathVectorT<std::string>(name, '/'), FT_FILE);
        remote.SetHash(ctx, BareHash(c, bytes), bytes.size(),
                       static_cast<uint32_t>(GetPieceCount(
                           bytes.size(), SyncTorrentCreator::GetPieceSize(*c.GetSettings(), bytes.size()))));
        remote.SetMTime(mtime);
        remote.SetTime(time);
        remote.SetOwnerIDRaw(7);
        remote.SetSelected(true);
        remote.SetExists(true, 0, ctx);
        return c.InsertEntry(remote);
    }

    // 64 MiB: long enough to hash that a more urgent job pauses it.
    static std::string PausableBytes(uint32_t seed) {
        std::string bytes;
        const std::string block = IndexBytes(kIndexMiB, seed);
        for (int i = 0; i < 64; ++i) bytes += block;
        return bytes;
    }
    // Keeps every hashing worker busy until destroyed. A hashing begun
    // meanwhile reads ahead only as far as its buffers go, so it asks again
    // whether to pause before it reads the rest of a large file.
    class HeldHashing {
    public:
        explicit HeldHashing(WorkerPool& pool) {
            const std::shared_future<void> go = go_.get_future().share();
            for (size_t i = 0; i < pool.GetWorkerCount(); ++i)
                held_.push_back(pool.RunAsync<void>([this, go] {
                    started_.fetch_add(1);
                    go.wait();
                }));
        }
        ~HeldHashing() {
            go_.set_value();
            for (std::future<void>& f : held_) f.wait();
        }
        bool AllHeld() const {
            return WaitUntil([&] { return started_.load() == held_.size(); }, std::chrono::seconds(30));
        }

    private:
        std::promise<void> go_;
        std::vector<std::future<void>> held_;
        std::atomic<size_t> started_{0};
    };
    // Whether the indexing has begun: it holds a read buffer.
    bool IndexingBegun() const {
        return WaitUntil([&] { return buffers_->GetBytesInUse() != 0; }, std::chrono::seconds(30));
    }
    // A live event's new-entry job for path, more urgent than a hashing;
    // the core lock held.
    static void QueueUrgentLocked(SyncFilesController& c, const std::string& path) {
        FSEvent event(path, c);
        event.info = std::make_shared<SyncFileInfo>(c.GetFSBridge()->GetFileInfo(path, 0));
        ScanContext scan;
        scan.from_fs_event = 1;
        c.QueueJob(15, std::make_unique<NewEntryJob>(&c, NewEntryJobContext::Of(event), FT_FILE, scan),
                   QueueJobParams());
    }
    // A peer's version of the file with these bytes, 100 s old, recorded in
    // a first scan as awaited: its pieces not held here yet. Its time.
    int64_t AwaitRemoteVersion(SyncFilesController& c, const std::string& file, const std::string& bytes) {
        CoreLockGuard lock;
        c.SetLazyIndexing(true);
        // The first-scan mark without a scan of its own.
        c.Scans().SetInitialPending(true);
        const SyncFileInfo info = c.GetFSBridge()->GetFileInfo(file, 0);
        const int64_t remoteTime = CoreWallNow.load() - 100;
        SyncFileEntry* inserted = InsertPeerVersion(c, std::filesystem::path(file).filename().string(), bytes,
                                                    static_cast<int64_t>(info.GetModificationTime()), remoteTime);
        EXPECT_NE(inserted, nullptr);
        if (inserted == nullptr) return remoteTime;
        const ShareContext& ctx = *c.GetShareContextShared();
        inserted->SetHavePieces(0, {}, ctx, true, false);
        EXPECT_FALSE(inserted->ExistsOnDisk(false));
        EXPECT_FALSE(inserted->CheckOwner(ctx));
        return remoteTime;
    }

    TempDir dir_{"fc_index"};
    std::unique_ptr<IndexingBufferPool> buffers_ =
        std::make_unique<IndexingBufferPool>([] { return int64_t{64}; });
    IndexRecorder listener_;
};

// Large files that need hashing hold the folder root while they run.
TEST_F(NewEntryIndexing, OnlyLargeFilesUnderSequentialIndexingRunAloneInTheFolder) {
    struct Case {
        const char* name;
        uint64_t size;
        bool sequential;
        bool alone;
    };
    const Case cases[] = {
        {"three", 3 * kIndexMiB, true, true},
        {"one", 1 * kIndexMiB, true, false},
        {"three-off", 3 * kIndexMiB, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::shared_ptr<SyncFilesController> c = Folder(k.name, k.sequential);
        const std::string file = dir_ / (std::string(k.name) + "/f.bin");
        ASSERT_TRUE(testsupport::WriteFile(file, std::string(k.size, 'x')));
        CoreLockGuard lock;
        std::unique_ptr<NewEntryJob> job = Job(*c, file);
        EXPECT_EQ(job->GetEffectivePath().IsEmpty(), k.alone);
    }
}

// A new file is hashed by the indexer and enters the tree with the hash a
// bare creator gives its bytes; its piece list is in the folder database.
TEST_F(NewEntryIndexing, ANewFileEntersTheTreeWithItsHash) {
    std::shared_ptr<SyncFilesController> c = Folder("plain");
    const std::string bytes = IndexBytes(300 * 1024 + 17, 7);
    ASSERT_TRUE(testsupport::WriteFile(dir_ / "plain/a.bin", bytes));
    Queue(*c, dir_ / "plain/a.bin");
    ASSERT_TRUE(WaitUntil([&] {
        CoreLockGuard lock;
        return Entry(*c, "a.bin") != nullptr;
    }));
    CoreLockGuard lock;
    SyncFileEntry* entry = Entry(*c, "a.bin");
    EXPECT_EQ(entry->GetSize(), bytes.size());
    EXPECT_EQ(entry->GetHash(), BareHash(*c, bytes));
    EXPECT_FALSE(c->Database().Get()->GetValue(SyncDb::kMeta, entry->GetHash()).empty());
    EXPECT_TRUE(listener_.Errors().empty());
}

// A file new to a folder that may change files takes its modification time
// as its version time when that lies in the past and the folder transfers
// continuously; otherwise the version is as new as the scan.
TEST_F(NewEntryIndexing, ANewFileTakesItsModificationTimeAsItsVersionTime) {
    struct Case {
        const char* name;
        int64_t mtimeFromNow;
        bool continuous;
        bool takesMtime;
    };
    const Case cases[] = {
        {"an-hour-old", -3600, true, true},
        {"an-hour-old-not-continuous", -3600, false, false},
        {"in-the-future", 3600, true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::shared_ptr<SyncFilesController> c = Folder(k.name);
        {
            CoreLockGuard lock;
            c->SetContinuousTransfer(k.continuous);
        }
        const std::string file = dir_ / (std::string(k.name) + "/v.txt");
        ASSERT_TRUE(testsupport::WriteFile(file, "a file of its own"));
        const int64_t mtime = CoreWallNow.load() + k.mtimeFromNow;
        const struct timeval times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
        ASSERT_EQ(::utimes(file.c_str(), times), 0);
        const int64_t before = CoreWallNow.load();
        Queue(*c, file);
        ASSERT_TRUE(WaitUntil([&] {
            CoreLockGuard lock;
            return Entry(*c, "v.txt") != nullptr;
        }));
        CoreLockGuard lock;
        const SyncFileEntry* entry = Entry(*c, "v.txt");
        EXPECT_EQ(entry->GetMTime(), mtime);
        if (k.takesMtime) {
            EXPECT_EQ(entry->GetTime(), mtime);
        } else {
            EXPECT_GE(entry->GetTime(), before);
        }
    }
}

// A change of mode alone of the folder's own file is a version of the time
// the file's status changed, not of its old modification time: a copy of
// the earlier version that a peer indexed anew (its database lost) has
// that time, and the change must be newer than it.
TEST_F(NewEntryIndexing, AChangeOfModeAloneOfAnOwnFileIsAVersionOfTheTimeOfTheChange) {
    std::shared_ptr<SyncFilesController> c = Folder("mode-alone");
    const std::string file = dir_ / "mode-alone/m.txt";
    ASSERT_TRUE(testsupport::WriteFile(file, "bytes whose mode changes"));
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    const int64_t mtime = CoreWallNow.load() - 3600;
    const struct timeval times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    ASSERT_EQ(::utimes(file.c_str(), times), 0);
    Queue(*c, file);
    ASSERT_TRUE(WaitUntil([&] {
        CoreLockGuard lock;
        const SyncFileEntry* entry = Entry(*c, "m.txt");
        return entry != nullptr && !entry->HasNoHash();
    }));
    std::unique_ptr<SyncFileEntry> peersCopy;
    {
        CoreLockGuard lock;
        const SyncFileEntry* entry = Entry(*c, "m.txt");
        ASSERT_EQ(entry->GetTime(), mtime);
        peersCopy = std::make_unique<SyncFileEntry>(*entry);
        peersCopy->SetOwnerIDRaw(7);
    }
    ASSERT_TRUE(WaitUntil([&] { return Idle(*c); }));

    const int64_t before = CoreWallNow.load();
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    Queue(*c, file);
    ASSERT_TRUE(WaitUntil([&] {
        CoreLockGuard lock;
        const SyncFileEntry* entry = Entry(*c, "m.txt");
        return entry != nullptr && (entry->GetPerm() & 0777) == 0600 && !entry->HasNoHash();
    }));
    CoreLockGuard lock;
    const SyncFileEntry* entry = Entry(*c, "m.txt");
    EXPECT_EQ(entry->GetMTime(), mtime);
    EXPECT_GE(entry->GetTime(), before - 1);
    EXPECT_LE(entry->GetTime(), CoreWallNow.load());
    EXPECT_TRUE(entry->IsNewerThan(*peersCopy, *c->GetShareContextShared(), false));
    EXPECT_FALSE(peersCopy->IsNewerThan(*entry, *c->GetShareContextShared(), false));
}

// A previous run's entry with the file's size and time gives its hash
// without a read (its made-up hash could not come from the bytes); another
// time means the file is hashed.
TEST_F(NewEntryIndexing, APreviousRunEntryOfTheSameSizeAndTimeIsNotRead) {
    struct Case {
        const char* name;
        int64_t mtimeShift;
        bool reused;
    };
    const Case cases[] = {{"same", 0, true}, {"older", -100, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::shared_ptr<SyncFilesController> c = Folder(k.name);
        const std::string bytes = IndexBytes(100 * 1024, 3);
        const std::string file = dir_ / (std::string(k.name) + "/p.bin");
        ASSERT_TRUE(testsupport::WriteFile(file, bytes));
        ByteVector madeUp;
        {
            CoreLockGuard lock;
            const ShareContext& ctx = *c->GetShareContextShared();
            const SyncFileInfo info = c->GetFSBridge()->GetFileInfo(file, 0);
            madeUp = BareHash(*c, std::string(bytes.size(), 'z'));
            auto previous = std::make_unique<SyncFileEntryTree>(c->GetShareContextShared(), c->GetSettings(), '/');
            SyncFileEntry copy(ctx, PathVectorT<std::string>("p.bin", '/'), FT_FILE);
            copy.SetHash(ctx, madeUp, bytes.size(), 4);
            copy.SetMTime(static_cast<int64_t>(info.GetModificationTime()) + k.mtimeShift);
            ASSERT_NE(previous->LoadFromCopy(copy), nullptr);
            c->SetPreviousRunContext(std::make_shared<PreviousJobRunContext>(std::move(previous)));
        }
        Queue(*c, file);
        ASSERT_TRUE(WaitUntil([&] {
            CoreLockGuard lock;
            return Entry(*c, "p.bin") != nullptr;
        }));
        CoreLockGuard lock;
        EXPECT_EQ(Entry(*c, "p.bin")->GetHash() == madeUp, k.reused);
        EXPECT_EQ(Entry(*c, "p.bin")->GetHash() == BareHash(*c, bytes), !k.reused);
        // The entry left the previous run's tree either way.
        EXPECT_EQ(c->GetPreviousRunContext()->FindEntry(PathVectorT<std::string>("p.bin", '/')), nullptr);
    }
}

// A file changed 2 s ago under a 10 s custom delay is posted again for
// later; no entry is made now.
TEST_F(NewEntryIndexing, AFileWithinItsCustomDelayIsPostedAgain) {
    rootSettings_->Set<std::string>(tsid::file_delay, "{\"*.log\": 10}");
    auto holder = std::make_shared<SyncFolderScannerHolder>(rootSettings_);
    context_->scannerHolder = holder;
    holder->ReloadDelays();
    std::shared_ptr<SyncFilesController> c = Folder("delay");
    const std::string file = dir_ / "delay/d.log";
    ASSERT_TRUE(testsupport::WriteFile(file, "fresh"));
    {
        CoreLockGuard lock;
        ASSERT_TRUE(c->Watch().IsRunning());
        const SyncFileInfo info = c->GetFSBridge()->GetFileInfo(file, 0);
        CoreWallNow = static_cast<int64_t>(info.GetModificationTime()) + 2;
    }
    TakeNewLogTexts();
    Queue(*c, file);
    ASSERT_TRUE(WaitUntil([&] { return Idle(*c); }));
    EXPECT_TRUE(LogSaid("repost fs event for path \"" + file + "\"  - too new to be indexed"));
    CoreLockGuard lock;
    EXPECT_EQ(Entry(*c, "d.log"), nullptr);
    EXPECT_TRUE(holder->GetScanner(0)->FindEvent(file).has_value());
    context_->scannerHolder.reset();
}

// A file its custom delay still holds back comes back when the hold ends,
// counted from the file's time: the scanner's wait for the notification can
// end a moment before that, and a whole delay more would hold it twice.
TEST_F(NewEntryIndexing, AFileWithinItsCustomDelayComesBackWhenItsHoldEnds) {
    constexpr int64_t kDelay = 100;
    struct HoldCase {
        const char* name;
        int64_t changedAgo;  // seconds before now, by the wall clock
    };
    const HoldCase cases[] = {{"just-changed", 10}, {"hold-almost-over", kDelay - 4}};
    rootSettings_->Set<std::string>(tsid::file_delay, "{\"*.log\": " + std::to_string(kDelay) + "}");
    auto holder = std::make_shared<SyncFolderScannerHolder>(rootSettings_);
    context_->scannerHolder = holder;
    holder->ReloadDelays();
    // The files are written before the folder is watched: a write its watch
    // saw is a change of now, held a whole delay from its notification.
    ASSERT_EQ(::mkdir((dir_ / "held").c_str(), 0755), 0);
    const int64_t now = static_cast<int64_t>(::time(nullptr));
    for (const HoldCase& k : cases) {
        const std::string file = dir_ / ("held/" + std::string(k.name) + ".log");
        ASSERT_TRUE(testsupport::WriteFile(file, "fresh"));
        const timeval times[2] = {{now - k.changedAgo, 0}, {now - k.changedAgo, 0}};
        ASSERT_EQ(::utimes(file.c_str(), times), 0);
    }
    std::shared_ptr<SyncFilesController> c = Folder("held");
    for (const HoldCase& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string file = dir_ / ("held/" + std::string(k.name) + ".log");
        const int64_t changed = now - k.changedAgo;
        Queue(*c, file);
        ASSERT_TRUE(WaitUntil([&] { return Idle(*c); }));
        CoreLockGuard lock;
        EXPECT_EQ(Entry(*c, std::string(k.name) + ".log"), nullptr);
        const std::optional<PendingFSEvent> record = holder->GetScanner(0)->FindEvent(file);
        ASSERT_TRUE(record.has_value());
        // What is left of the hold, give or take the core's second steps.
        const int64_t left = changed + kDelay - CoreWallNow.load();
        EXPECT_NEAR(record->delay, left, 1);
        // Due when the core tick minus due exceeds 9.
        EXPECT_NEAR(record->due + 10 - CoreNow.load(), left, 1);
    }
    context_->scannerHolder.reset();
}

// A name that is not UTF-8 is skipped, logged and reported to the listener.
TEST_F(NewEntryIndexing, ANameThatIsNotUtf8IsSkippedAndReported) {
    std::shared_ptr<SyncFilesController> c = Folder("names");
    const std::string file = dir_ / "names/bad\xff.txt";
    ASSERT_TRUE(testsupport::WriteFile(file, "x"));
    TakeNewLogTexts();
    Queue(*c, file);
    ASSERT_TRUE(WaitUntil([&] { return !listener_.InvalidNames().empty(); }));
    EXPECT_EQ(listener_.InvalidNames(), std::vector<std::string>{"bad\xff.txt"});
    EXPECT_TRUE(LogSaid("Won't create new entry \"" + file + "\", invalid unicode"));
    ASSERT_TRUE(WaitUntil([&] { return Idle(*c); }));
    CoreLockGuard lock;
    EXPECT_EQ(Entry(*c, "bad\xff.txt"), nullptr);
}

// A more urgent job pauses a new file's hashing, which goes on in a later
// second: the state it records was still taken from the second of the last
// write, so the file's content is compared once that second is over.
TEST_F(NewEntryIndexing, AHashingPausedIntoTheNextSecondStillHasTheContentComparedAfterIt) {
    const std::string bytes = PausableBytes(13);
    bool paused = false;
    for (int attempt = 0; attempt < 5 && !paused; ++attempt) {
        SCOPED_TRACE(attempt);
        const std::string name = "paused-" + std::to_string(attempt);
        std::shared_ptr<SyncFilesController> c = Folder(name);
        const std::string big = dir_ / (name + "/big.bin");
        const std::string urgent = dir_ / (name + "/urgent.txt");
        ASSERT_TRUE(testsupport::WriteFile(urgent, "urgent"));
        // Early in a second, past the lag of the coarse clock that stamps mtimes.
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        std::this_thread::sleep_for(std::chrono::nanoseconds(1'000'000'000 - now.tv_nsec + 20'000'000));
        ASSERT_TRUE(testsupport::WriteFile(big, bytes));
        struct stat st {};
        ASSERT_EQ(::stat(big.c_str(), &st), 0);
        const int64_t written = st.st_mtim.tv_sec;
        LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
        lines.Clear();
        std::optional<HeldHashing> held(std::in_place, *workers_);
        ASSERT_TRUE(held->AllHeld());
        Queue(*c, big);
        ASSERT_TRUE(IndexingBegun());
        // Begun in another second: no race to look for.
        if (::time(nullptr) != written) continue;
        {
            CoreLockGuard lock;
            QueueUrgentLocked(*c, urgent);
            held.reset();
            // The core, and with it the rest of the hashing, waits for the next second.
            while (::time(nullptr) == written) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(WaitUntil([&] {
            CoreLockGuard lock;
            return Entry(*c, "big.bin") != nullptr && Entry(*c, "urgent.txt") != nullptr;
        }));
        ASSERT_TRUE(WaitUntil([&] { return Idle(*c); }));
        paused = lines.Contains("preempting torrent creation for \"" + big + "\"");
        if (!paused) continue;
        lines.Clear();
        CoreLockGuard lock;
        const int64_t saved = CoreWallNow.load();
        CoreWallNow.store(::time(nullptr) + 2);
        c->Watch().RecheckRacilyCleanFiles();
        CoreWallNow.store(saved);
        EXPECT_TRUE(lines.Contains("big.bin\" was recorded within its mtime second, comparing its content"))
            << testing::PrintToString(lines.Lines());
        EXPECT_TRUE(c->JobQueue().InfoTree().Has(PathVectorT<std::string>("big.bin", '/'), JobInfoTree::kMetadata));
    }
    EXPECT_TRUE(paused) << "no attempt paused the hashing";
}

// A file that shrinks between its lookup and its hashing is posted again
// and gets no error status.
TEST_F(NewEntryIndexing, ASizeChangeWhileHashingRepostsWithoutAnErrorStatus) {
    std::shared_ptr<SyncFilesController> c = Folder("shrink");
    const std::string file = dir_ / "shrink/s.bin";
    ASSERT_TRUE(testsupport::WriteFile(file, IndexBytes(200 * 1024, 5)));
    std::unique_ptr<NewEntryJob> job;
    {
        CoreLockGuard lock;
        job = Job(*c, file);
    }
    ASSERT_EQ(::truncate(file.c_str(), 1000), 0);
    TakeNewLogTexts();
    {
        CoreLockGuard lock;
        c->QueueJob(15, std::move(job), QueueJobParams());
    }
    ASSERT_TRUE(WaitUntil([&] { return Idle(*c); }));
    const std::vector<std::string> lines = TakeNewLogTexts();
    auto said = [&](const std::string& text) {
        for (const std::string& line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(said("cancelling new entry job for \"" + file + "\" - failed to finish tf"));
    EXPECT_TRUE(said("repost fs event for path \"" + file + "\"  - torrent creation aborted"));
    EXPECT_TRUE(listener_.Errors().empty());
    // The repost indexes the file at its new size.
    ASSERT_TRUE(WaitUntil([&] {
        CoreLockGuard lock;
        return Entry(*c, "s.bin") != nullptr;
    }));
    CoreLockGuard lock;
    EXPECT_EQ(Entry(*c, "s.bin")->GetSize(), 1000u);
    EXPECT_TRUE(listener_.Errors().empty());
}

}  // namespace

namespace {

// The metadata check hashes the file again: changed content resets the
// entry's pieces and marks it for a forced update; the same content changes
// nothing.
TEST_F(NewEntryIndexing, TheMetadataCheckFlagsAnEntryWhoseContentChanged) {
    struct Case {
        const char* name;
        bool change;
    };
    const Case cases[] = {{"changed", true}, {"same", false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::shared_ptr<SyncFilesController> c = Folder(std::string("meta-") + k.name);
        const std::string file = dir_ / (std::string("meta-") + k.name + "/m.bin");
        ASSERT_TRUE(testsupport::WriteFile(file, IndexBytes(64 * 1024, 9)));
        Queue(*c, file);
        ASSERT_TRUE(WaitUntil([&] {
            CoreLockGuard lock;
            return Entry(*c, "m.bin") != nullptr;
        }));
        ASSERT_TRUE(WaitUntil([&] { return Idle(*c); }));
        if (k.change) {
            ASSERT_TRUE(testsupport::WriteFile(file, IndexBytes(64 * 1024, 11)));
            // Same size: a later time tells the road the file changed, even
            // within the second of the first write.
            struct timeval later[2] = {{::time(nullptr) + 5, 0}, {::time(nullptr) + 5, 0}};
            ASSERT_EQ(::utimes(file.c_str(), later), 0);
        }
        TakeNewLogTexts();
        ByteVector before;
        {
            CoreLockGuard lock;
            SyncFileEntry* entry = Entry(*c, "m.bin");
            before = entry->GetHash();
            ASSERT_FALSE(entry->HasFlag(SyncFileEntry::forceUpdate));
            c->QueueJob(15, std::make_unique<CalcMetadataJob>(c.get(), entry), QueueJobParams());
            // A second check of the path waits for the first.
            EXPECT_TRUE(c->JobQueue().InfoTree().Has(PathVectorT<std::string>("m.bin", '/'), JobInfoTree::kMetadata));
        }
        ASSERT_TRUE(WaitUntil([&] { return Idle(*c); }));
        EXPECT_EQ(LogSaid("file content differs from expected"), k.change);
        // What follows a flagged file (posted again, checked, indexed anew)
        // is the change checks' business; the same content changes nothing.
        CoreLockGuard lock;
        if (!k.change) {
            EXPECT_EQ(Entry(*c, "m.bin")->GetHash(), before);
            EXPECT_FALSE(Entry(*c, "m.bin")->HasFlag(SyncFileEntry::forceUpdate));
        }
        EXPECT_FALSE(c->JobQueue().InfoTree().Has(PathVectorT<std::string>("m.bin", '/'), JobInfoTree::kMetadata));
    }
}

}  // namespace

namespace {

// A content check whose entry changes before it compares (a peer's version
// taken for the bytes on disk, by the hash the check was there to verify)
// compares the entry then at the path instead, at the next recheck: a
// rewrite that kept size and times is still found. Whether the check was
// still to look the file up or had looked it up and was to hash it.
TEST_F(NewEntryIndexing, AContentCheckWhoseEntryChangedComparesTheNewEntry) {
    for (const bool lookedUp : {false, true}) {
        SCOPED_TRACE(lookedUp ? "looked up" : "to look up");
        const std::string name = lookedUp ? "replaced-hashing" : "replaced-lookup";
        std::shared_ptr<SyncFilesController> c = Folder(name);
        const std::string file = dir_ / (name + "/m.bin");
        ASSERT_TRUE(testsupport::WriteFile(file, IndexBytes(64 * 1024, 9)));
        // Written long ago: nothing about its recording is racy by itself.
        const timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
        Queue(*c, file);
        ASSERT_TRUE(WaitUntil([&] {
            CoreLockGuard lock;
            return Entry(*c, "m.bin") != nullptr;
        }));
        ASSERT_TRUE(WaitUntil([&] { return Idle(*c); }));
        ASSERT_TRUE(testsupport::WriteFile(file, IndexBytes(64 * 1024, 11)));
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
        LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
        lines.Clear();
        {
            CoreLockGuard lock;
            SyncFileEntry* entry = Entry(*c, "m.bin");
            std::unique_ptr<CalcMetadataJob> check =
                lookedUp ? std::make_unique<CalcMetadataJob>(c.get(), entry, c->GetFSBridge()->GetFileInfo(file, 0))
                         : std::make_unique<CalcMetadataJob>(c.get(), entry);
            c->QueueJob(15, std::move(check), QueueJobParams());
            SyncFileEntry peers(*entry);
            peers.SetTime(entry->GetTime() - 100);
            peers.SetOwnerIDRaw(7);
            ASSERT_NE(c->InsertEntry(peers), nullptr);
        }
        ASSERT_TRUE(WaitUntil([&] { return Idle(*c); }));
        EXPECT_FALSE(lines.Contains("file content differs from expected"));
        {
            CoreLockGuard lock;
            const int64_t saved = CoreWallNow.load();
            CoreWallNow.store(::time(nullptr) + 2);
            c->Watch().RecheckRacilyCleanFiles();
            CoreWallNow.store(saved);
        }
        EXPECT_TRUE(lines.Contains("m.bin\" was recorded within its mtime second, comparing its content"))
            << testing::PrintToString(lines.Lines());
        ASSERT_TRUE(WaitUntil([&] {
            CoreLockGuard lock;
            return !c->JobQueue().InfoTree().Has(PathVectorT<std::string>("m.bin", '/'), JobInfoTree::kMetadata);
        }));
        ASSERT_TRUE(WaitUntil([&] { return Idle(*c); }));
        EXPECT_TRUE(lines.Contains("file content differs from expected")) << testing::PrintToString(lines.Lines());
    }
}

}  // namespace

namespace {

// A new file that fails to index: by default it enters the tree as a file
// carrying the error status, to be updated later; a controller with the
// switch off (a one-time master's) makes no such entry and looks again.
TEST_F(NewEntryIndexing, ANewFileThatFailsToIndexGetsAnErrorEntryOnlyWhereTheControllerWantsOne) {
    for (const bool wanted : {true, false}) {
        SCOPED_TRACE(wanted ? "entry wanted" : "no entry");
        std::shared_ptr<SyncFilesController> c = Folder(wanted ? "fail-entry" : "fail-none");
        const std::string file = dir_ / (wanted ? "fail-entry/f.bin" : "fail-none/f.bin");
        // A folder of the file's size takes its place before the job reads
        // it: the read fails, not the size check.
        struct stat folderStat {};
        ASSERT_EQ(::stat(dir_.path().c_str(), &folderStat), 0);
        ASSERT_TRUE(testsupport::WriteFile(file, std::string(static_cast<size_t>(folderStat.st_size), 'f')));
        std::unique_ptr<NewEntryJob> job;
        {
            CoreLockGuard lock;
            EXPECT_TRUE(c->GetEntryOnIndexFailure()) << "on by default";
            c->SetEntryOnIndexFailure(wanted);
            job = Job(*c, file);
        }
        ASSERT_EQ(::unlink(file.c_str()), 0);
        ASSERT_EQ(::mkdir(file.c_str(), 0755), 0);
        const size_t errorsBefore = listener_.Errors().size();
        TakeNewLogTexts();
        {
            CoreLockGuard lock;
            c->QueueJob(15, std::move(job), QueueJobParams());
        }
        ASSERT_TRUE(WaitUntil([&] { return Idle(*c); }));
        EXPECT_TRUE(LogSaid("cancelling new entry job for \"" + file + "\" - failed to finish tf"));
        CoreLockGuard lock;
        SyncFileEntry* entry = Entry(*c, "f.bin");
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(listener_.Errors().size(), errorsBefore + (wanted ? 1u : 0u));
        if (wanted) {
            EXPECT_EQ(entry->GetType(), FT_FILE);
            EXPECT_TRUE(entry->HasErrorStatus());
            EXPECT_TRUE(entry->HasFlag(SyncFileEntry::forceUpdate));
        } else {
            // Looked at again: what is there now is indexed as it is.
            EXPECT_EQ(entry->GetType(), FT_DIRECTORY);
            EXPECT_FALSE(entry->HasErrorStatus());
        }
    }
}

}  // namespace

namespace {


// A peer's version recorded without its file here (a crash came between
// the download and the save) and a file of its size met in the first scan:
// the same bytes are that version, present and still the peer's; other
// bytes are a local version as before.
TEST_F(NewEntryIndexing, AFileHoldingAnAwaitedRemoteVersionInTheFirstScanIsThatVersion) {
    struct Case {
        const char* name;
        bool same;
    };
    const Case cases[] = {{"awaited-same", true}, {"awaited-other", false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::shared_ptr<SyncFilesController> c = Folder(k.name);
        const std::string bytes = IndexBytes(200 * 1024 + 5, 21);
        const std::string file = dir_ / (std::string(k.name) + "/r.bin");
        ASSERT_TRUE(testsupport::WriteFile(file, k.same ? bytes : IndexBytes(bytes.size(), 22)));
        const int64_t remoteTime = AwaitRemoteVersion(*c, file, bytes);
        Queue(*c, file);
        ASSERT_TRUE(WaitUntil([&] { return Idle(*c); }));
        CoreLockGuard lock;
        const ShareContext& ctx = *c->GetShareContextShared();
        SyncFileEntry* entry = Entry(*c, "r.bin");
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->CheckOwner(ctx), !k.same);
        EXPECT_EQ(entry->GetTime() == remoteTime, k.same);
        EXPECT_TRUE(entry->ExistsOnDisk(false));
        if (k.same) {
            EXPECT_EQ(entry->GetPVInfo().type, FT_FILE);
        }
    }
}

// A peer's version whose row was saved before its placement and whose
// record of the placement was lost: the entry still records the disk state
// of the version before, and a scan that is not the first meets the file.
// With the version's mtime and bytes the file is that version; with its
// mtime only (other bytes, or a version whose hash the entry lacks) it is a
// local version no newer than the peer's; another mtime is a change made
// now, as before.
TEST_F(NewEntryIndexing, APlacedPeerVersionWhoseRecordWasLostIsNotANewerLocalVersion) {
    struct Case {
        const char* name;
        bool sameBytes;
        bool sameMtime;
        bool remoteHash;
        bool taken;
        bool remoteTime;
    };
    const Case cases[] = {
        {"placed", true, true, true, true, true},
        {"other-bytes", false, true, true, false, true},
        {"no-remote-hash", true, true, false, false, true},
        {"other-mtime", true, false, true, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::shared_ptr<SyncFilesController> c = Folder(k.name);
        const std::string bytes = IndexBytes(200 * 1024 + 9, 31);
        const std::string file = dir_ / (std::string(k.name) + "/p.bin");
        ASSERT_TRUE(testsupport::WriteFile(file, k.sameBytes ? bytes : IndexBytes(bytes.size(), 32)));
        const int64_t mtime = CoreWallNow.load() - 200;
        const struct timeval times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
        ASSERT_EQ(::utimes(file.c_str(), times), 0);
        const int64_t remoteTime = CoreWallNow.load() - 100;
        {
            CoreLockGuard lock;
            c->Scans().SetInitialPending(false);
            const ShareContext& ctx = *c->GetShareContextShared();
            SyncFileEntry remote(ctx, PathVectorT<std::string>("p.bin", '/'), FT_FILE);
            const uint32_t pieces = static_cast<uint32_t>(
                GetPieceCount(bytes.size(), SyncTorrentCreator::GetPieceSize(*c->GetSettings(), bytes.size())));
            if (k.remoteHash) {
                remote.SetHash(ctx, BareHash(*c, bytes), bytes.size(), pieces);
            } else {
                remote.SetHash(ctx, ByteVector(), bytes.size(), pieces);
            }
            remote.SetMTime(k.sameMtime ? mtime : mtime - 50);
            remote.SetTime(remoteTime);
            remote.SetOwnerIDRaw(7);
            remote.SetSelected(true);
            SyncFileEntry* inserted = c->InsertEntry(remote);
            ASSERT_NE(inserted, nullptr);
            // What the disk held before the placement.
            PVInfo before;
            before.type = FT_FILE;
            before.size = 1000;
            before.mtime = static_cast<uint32_t>(mtime - 500);
            before.ctime = before.mtime;
            before.hash = BareHash(*c, IndexBytes(1000, 33));
            inserted->SetPVInfo(before, ctx);
            EXPECT_FALSE(inserted->CheckOwner(ctx));
            FSEvent event(file, *c);
            event.info = std::make_shared<SyncFileInfo>(c->GetFSBridge()->GetFileInfo(file, 0));
            ASSERT_EQ(event.entry, inserted);
            c->QueueJob(15, std::make_unique<NewEntryJob>(c.get(), NewEntryJobContext::Of(event), FT_FILE, ScanContext()),
                        QueueJobParams());
        }
        ASSERT_TRUE(WaitUntil([&] { return Idle(*c); }));
        CoreLockGuard lock;
        const ShareContext& ctx = *c->GetShareContextShared();
        SyncFileEntry* entry = Entry(*c, "p.bin");
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->CheckOwner(ctx), !k.taken);
        if (k.remoteTime) {
            EXPECT_EQ(entry->GetTime(), remoteTime);
        } else {
            EXPECT_GT(entry->GetTime(), remoteTime);
        }
        // Whatever it became, the entry carries the hash of what is on disk.
        EXPECT_FALSE(entry->HasNoHash());
        if (k.taken) {
            EXPECT_TRUE(entry->ExistsOnDisk(false));
            EXPECT_EQ(entry->GetPVInfo().size, bytes.size());
        }
    }
}

// A peer's version newer than the file on disk, met in the first scan with
// file ids tracked: a file the folder knows from another path (moved there
// by its user, as a swap through a third name does) is the user's change,
// dated as one made while the agent was down; a copy put back with its old
// time (a new file) and the path's own file with its mode changed yield to
// the peer's version.
TEST_F(NewEntryIndexing, AFileMovedWithinTheFolderWhileTheAgentWasDownIsTheUsersChange) {
    // The file an entry records: the one now at b.bin or a.bin, or one removed.
    enum class Held { kNowAtB, kNowAtA, kGone };
    struct Case {
        const char* name;
        Held atB;  // recorded by the entry at b.bin
        Held atA;  // recorded by the entry at a.bin
        bool chmod;
        bool users;
    };
    const Case cases[] = {
        // b.bin's file went to a.bin, and a.bin's came here; neither taken in yet.
        {"swapped", Held::kNowAtA, Held::kNowAtB, false, true},
        // The same once a.bin was taken in: it records b.bin's old file.
        {"swapped-other-taken-first", Held::kNowAtA, Held::kNowAtA, false, true},
        {"copy-put-back", Held::kGone, Held::kNowAtA, false, false},
        {"mode-changed", Held::kNowAtB, Held::kNowAtA, true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::shared_ptr<SyncFilesController> c = Folder(k.name);
        const std::string folder = dir_ / k.name;
        const std::string b = folder + "/b.bin", a = folder + "/a.bin", gone = folder + "/gone.bin";
        const std::string peers = IndexBytes(1000, 51);
        ASSERT_TRUE(testsupport::WriteFile(b, IndexBytes(1500, 52)));
        ASSERT_TRUE(testsupport::WriteFile(a, IndexBytes(1200, 53)));
        ASSERT_TRUE(testsupport::WriteFile(gone, IndexBytes(800, 54)));
        const int64_t mtime = CoreWallNow.load() - 3600;
        const struct timeval times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
        ASSERT_EQ(::utimes(b.c_str(), times), 0);
        if (k.chmod) {
            ASSERT_EQ(::chmod(b.c_str(), 0600), 0);
        }
        const int64_t remoteTime = CoreWallNow.load() - 100;
        {
            CoreLockGuard lock;
            c->GetSettings()->Set<bool>(tsid::fs_query_file_id, true);
            c->Scans().SetInitialPending(true);
            const ShareContext& ctx = *c->GetShareContextShared();
            const auto id = [&](const std::string& path) { return c->GetFSBridge()->GetFileInfo(path, 0).GetFileID(); };
            const FileID atB = id(b), atA = id(a), removed = id(gone);
            ASSERT_TRUE(atB.IsValid());
            ASSERT_EQ(::unlink(gone.c_str()), 0);
            const auto held = [&](Held h) { return h == Held::kNowAtB ? atB : h == Held::kNowAtA ? atA : removed; };
            // b.bin is recorded first: a later assignment of the same id
            // takes the map's row, as taking a.bin in does.
            SyncFileEntry* inserted = nullptr;
            for (const char* name : {"b.bin", "a.bin"}) {
                SyncFileEntry* e = InsertPeerVersion(*c, name, peers, remoteTime, remoteTime);
                ASSERT_NE(e, nullptr);
                c->Identity().AssignFileID(e, held(std::string(name) == "b.bin" ? k.atB : k.atA));
                if (std::string(name) == "b.bin") inserted = e;
            }
            ASSERT_FALSE(inserted->CheckOwner(ctx));
            FSEvent event(b, *c);
            event.info = std::make_shared<SyncFileInfo>(c->GetFSBridge()->GetFileInfo(b, 0));
            ASSERT_EQ(event.entry, inserted);
            c->QueueJob(15, std::make_unique<NewEntryJob>(c.get(), NewEntryJobContext::Of(event), FT_FILE, ScanContext()),
                        QueueJobParams());
        }
        ASSERT_TRUE(WaitUntil([&] { return Idle(*c); }));
        CoreLockGuard lock;
        const SyncFileEntry* entry = Entry(*c, "b.bin");
        ASSERT_NE(entry, nullptr);
        ASSERT_EQ(entry->GetSize(), 1500u);
        if (k.users) {
            EXPECT_GT(entry->GetTime(), remoteTime);
        } else {
            EXPECT_EQ(entry->GetTime(), mtime);
        }
    }
}

// A peer's version recorded and placed here, and other bytes of the same
// mtime on disk (its placement made, its record lost with the agent): the
// file changed by the time its status changed. Met in the first scan, the
// local version has that time, and a peer's write made after it is newer;
// met later, or through an event, it is a change made now, as before.
TEST_F(NewEntryIndexing, AFileChangedWhileTheAgentWasDownIsAVersionOfItsStatusChange) {
    struct Case {
        const char* name;
        bool firstScan;
        bool fromEvent;
        bool ofStatusChange;
    };
    const Case cases[] = {
        {"first-scan", true, false, true},
        {"first-scan-event", true, true, false},
        {"later-scan", false, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::shared_ptr<SyncFilesController> c = Folder(k.name);
        const std::string peers = IndexBytes(1000, 41);
        const std::string file = dir_ / (std::string(k.name) + "/d.bin");
        ASSERT_TRUE(testsupport::WriteFile(file, IndexBytes(1500, 42)));
        const int64_t mtime = CoreWallNow.load() - 200;
        const struct timeval times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
        ASSERT_EQ(::utimes(file.c_str(), times), 0);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        const int64_t changed = st.st_ctim.tv_sec;
        // The scan comes seconds after the change; the core's clock moves
        // on as its tick would move it.
        ASSERT_TRUE(WaitUntil([&] { return ::time(nullptr) > changed + 1; }));
        {
            CoreLockGuard lock;
            CoreWallNow.store(static_cast<int64_t>(::time(nullptr)));
            c->Scans().SetInitialPending(k.firstScan);
            const ShareContext& ctx = *c->GetShareContextShared();
            SyncFileEntry* inserted = InsertPeerVersion(*c, "d.bin", peers, mtime, mtime);
            ASSERT_NE(inserted, nullptr);
            PVInfo placed;
            placed.type = FT_FILE;
            placed.size = peers.size();
            placed.mtime = static_cast<uint32_t>(mtime);
            placed.ctime = placed.mtime;
            placed.hash = BareHash(*c, peers);
            inserted->SetPVInfo(placed, ctx);
            ASSERT_FALSE(inserted->CheckOwner(ctx));
            FSEvent event(file, *c);
            event.info = std::make_shared<SyncFileInfo>(c->GetFSBridge()->GetFileInfo(file, 0));
            ASSERT_EQ(event.entry, inserted);
            ScanContext scan;
            scan.from_fs_event = k.fromEvent ? 1 : 0;
            c->QueueJob(15, std::make_unique<NewEntryJob>(c.get(), NewEntryJobContext::Of(event), FT_FILE, scan),
                        QueueJobParams());
        }
        ASSERT_TRUE(WaitUntil([&] { return Idle(*c); }));
        CoreLockGuard lock;
        const ShareContext& ctx = *c->GetShareContextShared();
        const SyncFileEntry* entry = Entry(*c, "d.bin");
        ASSERT_NE(entry, nullptr);
        ASSERT_TRUE(entry->CheckOwner(ctx));
        ASSERT_EQ(entry->GetSize(), 1500u);
        if (k.ofStatusChange) {
            EXPECT_EQ(entry->GetTime(), changed);
        } else {
            EXPECT_GT(entry->GetTime(), changed + 1);
        }
        // The peer's user writes again after the change, before the scan.
        const std::string again = IndexBytes(2000, 43);
        SyncFileEntry later(ctx, PathVectorT<std::string>("d.bin", '/'), FT_FILE);
        later.SetHash(ctx, BareHash(*c, again), again.size(),
                      static_cast<uint32_t>(GetPieceCount(
                          again.size(), SyncTorrentCreator::GetPieceSize(*c->GetSettings(), again.size()))));
        later.SetMTime(changed + 1);
        later.SetTime(changed + 1);
        later.SetOwnerIDRaw(7);
        EXPECT_EQ(later.IsNewerThan(*entry, ctx, false), k.ofStatusChange);
    }
}

// The same, with the hashing paused for a job of higher priority and
// resumed: the resumed job still knows the file may be that version.
TEST_F(NewEntryIndexing, AFileHoldingAnAwaitedRemoteVersionIsThatVersionAfterItsHashingResumed) {
    const std::string bytes = PausableBytes(23);
    bool paused = false;
    for (int attempt = 0; attempt < 5 && !paused; ++attempt) {
        SCOPED_TRACE(attempt);
        const std::string name = "awaited-paused-" + std::to_string(attempt);
        std::shared_ptr<SyncFilesController> c = Folder(name);
        const std::string file = dir_ / (name + "/r.bin");
        const std::string urgent = dir_ / (name + "/urgent.txt");
        ASSERT_TRUE(testsupport::WriteFile(file, bytes));
        ASSERT_TRUE(testsupport::WriteFile(urgent, "urgent"));
        const int64_t remoteTime = AwaitRemoteVersion(*c, file, bytes);
        LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
        lines.Clear();
        std::optional<HeldHashing> held(std::in_place, *workers_);
        ASSERT_TRUE(held->AllHeld());
        Queue(*c, file);
        ASSERT_TRUE(IndexingBegun());
        const std::string preempted = "preempting torrent creation for \"" + file + "\"";
        {
            CoreLockGuard lock;
            QueueUrgentLocked(*c, urgent);
            held.reset();
            // This hashing holds only its own path, so the urgent job runs
            // beside it and may be over before the indexer next looks; kept
            // from running, it is still queued when the indexer asks.
            ASSERT_TRUE(WaitUntil([&] { return lines.Contains(preempted) || lines.Contains("indexing complete"); }));
        }
        ASSERT_TRUE(WaitUntil([&] { return Idle(*c); }));
        paused = lines.Contains(preempted);
        if (!paused) continue;
        CoreLockGuard lock;
        const ShareContext& ctx = *c->GetShareContextShared();
        SyncFileEntry* entry = Entry(*c, "r.bin");
        ASSERT_NE(entry, nullptr);
        EXPECT_TRUE(lines.Contains("holds the remote version's content, taking it as present"));
        EXPECT_FALSE(entry->CheckOwner(ctx));
        EXPECT_EQ(entry->GetTime(), remoteTime);
        EXPECT_TRUE(entry->ExistsOnDisk(false));
    }
    EXPECT_TRUE(paused) << "no attempt paused the hashing";
}

}  // namespace
