// A peer's entries applied on a real folder by the file entry job, with the
// real core running it: what reaches the disk, what goes to the archive, and
// what a peer can never make this agent do (write outside the folder, follow
// a link, push the event ids ahead).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/files/folder/BaseEntryJob.h"
#include "core/base/CoreLock.h"
#include "core/files/folder/FSEvent.h"
#include "core/files/folder/NewEntryJobContext.h"
#include "core/files/jobs/FileEntryJob.h"
#include "core/files/jobs/PostDownloadJob.h"
#include "core/files/scan/NewEntryJob.h"
#include "core/files/scan/ScanFolderJob.h"
#include "core/files/folder/ScanContext.h"
#include "core/files/folder/FilesAvailability.h"
#include "core/files/folder/FilesControllerMessages.h"
#include "core/files/folder/JobInfoTree.h"
#include "core/state/SettingsFile.h"
#include "core/RealFolderFixture.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/controller/SyncFilesControllerTasks.h"
#include "core/peers/SyncPeer.h"
#include "errors/SyncErrors.h"
#include "events/EventIdGenerator.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "crypto/FolderKey.h"
#include "fs/DiskIO.h"
#include "fs/LineCapture.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/AppliedJournal.h"
#include "fs/storage/SyncDb.h"
#include "fs/util/FileInfo.h"
#include "support/Deadline.h"
#include "support/TestFiles.h"
#include "support/Tmpfs.h"
#include "torrent/FinishedTorrent.h"
#include "util/codec/TextForms.h"
#include "util/time/CoreClock.h"

namespace file_entry_job_test {

namespace fs = std::filesystem;

class TestPeer final : public SyncPeer {
public:
    PeerID GetPeerID() const override { return testsupport::CountingPeer(40); }
    SYNC_ERROR GetLastErrorCode() const override { return 0; }
};

// Every worker of a drive held by a job that waits for the release; the
// release comes at the latest when the holder goes.
class HeldWorkers {
public:
    HeldWorkers(DiskIO& io, int64_t drive, size_t count) : count_(count) {
        for (size_t i = 0; i < count; ++i)
            io.RunAsync<void>(drive, [this](bool dropped) {
                std::unique_lock<std::mutex> hold(mutex_);
                if (!dropped) {
                    ++holding_;
                    changed_.notify_all();
                    changed_.wait(hold, [this] { return released_; });
                }
                ++done_;
                changed_.notify_all();
            });
    }
    ~HeldWorkers() {
        Release();
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait(hold, [this] { return done_ == count_; });
    }
    bool WaitAllHeld() {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, kDeadline, [this] { return holding_ == count_; });
    }
    void Release() {
        const std::lock_guard<std::mutex> hold(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    const size_t count_;
    size_t holding_ = 0;
    size_t done_ = 0;
    bool released_ = false;
};

class FileEntryJobTest : public realfolder::RealFolderFixture<> {
protected:
    void StartSettled(std::chrono::seconds limit = std::chrono::seconds(60)) {
        Start();
        ASSERT_TRUE(WaitTicking([&] { return Settled(); }, limit));
    }
    // As WaitTicking, a core second per 50 ms: for waits that must end before
    // the periodic retry, which ticking every poll reaches under load while
    // the jobs still run.
    template <class Pred>
    static bool WaitTickingSlowly(Pred pred, std::chrono::seconds limit) {
        return testsupport::WaitUntil(
            [&] {
                if (pred()) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(48));
                g_testSteadySeconds.fetch_add(1);
                SyncMessageThread::Get().Wake();
                return false;
            },
            limit);
    }
    const ShareContext& Ctx() { return *fc_->GetShareContextShared(); }
    // Started on a file of text that the first scan hashes; the files
    // recorded later take that hash as serving them to a peer would give it.
    // scanned: a second after the scan, which the clock has passed by two.
    void StartWithTwinHashed(const std::string& text, ByteVector* hash, int64_t* scanned) {
        Write(folder_ + "/twin.txt", text);
        StartSettled();
        ASSERT_TRUE(WaitTicking([&] { return IndexedAndIdle("twin.txt"); }));
        *hash = Locked([&] { return fc_->FindEntryByRelativePath("twin.txt")->GetHash(); });
        *scanned = CoreWallNow.load() + 1;
        ASSERT_TRUE(WaitTicking([&] { return CoreWallNow.load() > *scanned + 2; }));
    }
    // Signed with the folder key where the folder signs its entries.
    void Sign(SyncFileEntry& e) {
        if (Ctx().signFilesMode != 0) key_->SignEntry(e, Ctx(), false);
    }
    static PathVectorT<std::string> Path(const std::vector<std::string>& names) {
        PathVectorT<std::string> path('/');
        for (const std::string& name : names) path.push_back(name);
        return path;
    }
    // A peer's entry, newer than anything local, signed with the folder key.
    SyncFileEntry Remote(const PathVectorT<std::string>& path, FileType type, bool created = true) {
        SyncFileEntry e(Ctx(), path, type);
        const int64_t now = CoreWallNow.load();
        e.SetTime(now + 5);
        e.SetMTime(now - 60);
        e.SetPermRaw(type == FT_DIRECTORY ? 0755 : 0644);
        e.SetOwnerTimeRaw(GetNextEventID());
        e.SetStateRaw(created ? SyncFileEntry::kCreated : SyncFileEntry::kDeleted);
        Sign(e);
        return e;
    }
    // A peer's file with content, to download.
    SyncFileEntry RemoteFile(const PathVectorT<std::string>& path) {
        SyncFileEntry e = Remote(path, FT_FILE);
        const ByteVector hash(Ctx().fileHashLength != 0 ? Ctx().fileHashLength : 20, 0x5A);
        e.SetHash(Ctx(), hash, 1024, 1);
        e.SetSelected(true);
        Sign(e);
        return e;
    }
    // The tree entry's state, newer and deleted, as a peer would send it:
    // made after anything recorded here.
    SyncFileEntry RemoteDeletion(const std::string& relative) {
        SyncFileEntry e(*fc_->FindEntryByRelativePath(relative));
        e.SetTime(std::max<int64_t>(e.GetTime(), CoreWallNow.load()) + 5);
        e.SetOwnerTimeRaw(GetNextEventID());
        e.SetStateRaw(SyncFileEntry::kDeleted);
        Sign(e);
        return e;
    }
    // Another peer's folder at the top, and its removal of a path.
    SyncFileEntry PeersFolder(const std::string& name, int peer) {
        return Locked([&] {
            SyncFileEntry e = Remote(Path({name}), FT_DIRECTORY);
            e.SetOwner(testsupport::CountingPeer(peer), Ctx());
            Sign(e);
            return e;
        });
    }
    SyncFileEntry PeersRemoval(const std::string& relative, int peer) {
        return Locked([&] {
            SyncFileEntry e = RemoteDeletion(relative);
            e.SetOwner(testsupport::CountingPeer(peer), Ctx());
            Sign(e);
            return e;
        });
    }
    // Runs the job as the queue would, to its end, then lets it go; atEnd
    // runs under the same hold of the core lock, before another job can
    // touch the entry.
    void RunAndRelease(std::unique_ptr<FileEntryJob> job, const std::function<void()>& atEnd = {}) {
        if (Locked([&] { return job->GetNextState(fc_.get()); }) == EntryJobState::PerformDisk) {
            FinishAndRelease(std::move(job), atEnd);
            return;
        }
        Locked([&] {
            job.reset();
            if (atEnd) atEnd();
            return 0;
        });
    }
    // A job that left for the disk: its disk runs, with the core steps they
    // hand over, and its completion; then it is let go.
    void FinishAndRelease(std::unique_ptr<FileEntryJob> job, const std::function<void()>& atEnd = {}) {
        for (int runs = 0; job->GetPhase() == BaseEntryCoJob::kDiskRunning && runs < 10; ++runs) {
            job->Perform(fc_.get());
            Locked([&] { return job->RunCoreStep(); });
        }
        Locked([&] {
            job->Complete(fc_.get());
            job.reset();
            if (atEnd) atEnd();
            return 0;
        });
    }
    // Another owner's earlier version of the bytes the file holds here,
    // indexed before this side's, with the file's modification time (core
    // lock held).
    SyncFileEntry PeersVersionOfTheBytesHeld(const std::string& relative, int64_t diskTime) {
        const SyncFileEntry* local = fc_->FindEntryByRelativePath(relative);
        SyncFileEntry e = Remote(Path({relative}), FT_FILE);
        e.SetOwner(testsupport::CountingPeer(41), Ctx());
        e.SetPermRaw(local->GetPerm());
        e.SetTime(local->GetTime() - 10);
        e.SetOwnerTimeRaw(local->GetOwnerTime() - 1);
        e.SetHash(Ctx(), local->GetHash(), local->GetSize(), local->GetTotalPieces());
        e.SetMTime(diskTime);
        e.SetHavePieces(e.GetTotalPieces(), {}, Ctx(), true, false);
        Sign(e);
        return e;
    }
    // A peer's later version of a file held here at the top, with another
    // mode and the same bytes, its hash given (empty: not hashed yet) (core
    // lock held).
    SyncFileEntry PeersModeOfTheBytesHeld(const std::string& name, const ByteVector& hash, uint32_t mode) {
        const SyncFileEntry& local = *fc_->FindEntryByRelativePath(name);
        SyncFileEntry e(Ctx(), Path({name}), hash, local.GetTotalPieces(), local.GetSize(), FT_FILE);
        e.SetOwner(testsupport::CountingPeer(41), Ctx());
        e.SetPermRaw(mode);
        e.SetTime(local.GetTime() + 5);
        e.SetMTime(local.GetMTime());
        e.SetOwnerTimeRaw(GetNextEventID());
        e.SetStateRaw(SyncFileEntry::kCreated);
        e.SetSelected(true);
        e.SetHavePieces(e.GetTotalPieces(), {}, Ctx(), true, false);
        Sign(e);
        return e;
    }
    // What a kill leaves of the storage folder, put back after a clean stop.
    void Image(const std::string& to) {
        fs::copy(storage_.path(), to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
    void PutBack(const std::string& from) {
        for (const auto& item : fs::directory_iterator(storage_.path())) fs::remove_all(item.path());
        fs::copy(from, storage_.path(), fs::copy_options::recursive);
    }
    void Send(const SyncFileEntry& e) {
        CoreLockGuard lock;
        fc_->QueueRemoteFileEntryJob(e, peer_);
        fc_->JobQueue().ScheduleDispatch();
    }
    bool Idle() {
        CoreLockGuard lock;
        return fc_->IsIdle();
    }
    // The file is indexed with its hash, and the folder has nothing to do.
    bool IndexedAndIdle(const std::string& relative) {
        CoreLockGuard lock;
        const SyncFileEntry* e = fc_->FindEntryByRelativePath(relative);
        return e != nullptr && e->ExistsOnDisk(true) && !e->HasNoHash() && fc_->IsIdle();
    }
    bool Pending(const std::string& relative) {
        CoreLockGuard lock;
        SyncFileEntry* e = fc_->FindEntryByRelativePath(relative);
        return e != nullptr && e->HasFlag(SyncFileEntry::pendingDiskOperation);
    }
    // Names of the archive's files whose name begins with prefix.
    size_t ArchivedFiles(const std::string& prefix) {
        size_t count = 0;
        const fs::path archive = fs::path(folder_) / ".sync" / "Archive";
        if (!fs::exists(archive)) return 0;
        for (const auto& item : fs::recursive_directory_iterator(archive))
            if (item.is_regular_file() && item.path().filename().string().rfind(prefix, 0) == 0) ++count;
        return count;
    }
    // Everything below the folder except the service folder.
    std::vector<std::string> Listing() {
        std::vector<std::string> out;
        for (auto it = fs::recursive_directory_iterator(folder_); it != fs::recursive_directory_iterator(); ++it) {
            const std::string relative = it->path().lexically_relative(folder_).string();
            if (relative.rfind(".sync", 0) == 0) {
                it.disable_recursion_pending();
                continue;
            }
            out.push_back(relative);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // A folder "kept" with a file old.txt, both a peer's version here, that
    // the peer then removes once this agent's user has written the given
    // files in it: old.txt goes to the archive, the folder stays with the
    // user's files and is this agent's own again. The peer's removal.
    // older: empty folders in it of this agent's own, older than the
    // removal; a written file's folder that is none of them is the user's,
    // made after the removal.
    SyncFileEntry KeepFolderForNewFiles(const std::vector<std::string>& written,
                                        const std::vector<std::string>& older = {}) {
        const int64_t start = CoreWallNow.load();
        fs::create_directories(folder_ + "/kept");
        Write(folder_ + "/kept/old.txt", "the peer knew this one");
        const timespec oldTimes[2] = {{start - 20, 0}, {start - 20, 0}};
        const timespec folderTimes[2] = {{start - 30, 0}, {start - 30, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, (folder_ + "/kept/old.txt").c_str(), oldTimes, 0), 0);
        for (const std::string& name : older) {
            fs::create_directories(folder_ + "/kept/" + name);
            EXPECT_EQ(::utimensat(AT_FDCWD, (folder_ + "/kept/" + name).c_str(), folderTimes, 0), 0);
        }
        EXPECT_EQ(::utimensat(AT_FDCWD, (folder_ + "/kept").c_str(), folderTimes, 0), 0);
        StartSettled();
        EXPECT_TRUE(WaitTicking([&] {
            for (const std::string& name : older)
                if (State("kept/" + name) != 1) return false;
            return State("kept/old.txt") == 1 && Idle();
        }));
        const SyncFileEntry theirs = Locked([&] {
            SyncFileEntry e = Remote(Path({"kept"}), FT_DIRECTORY);
            e.SetTime(start - 25);
            e.SetMTime(start - 30);
            Sign(e);
            return e;
        });
        Send(theirs);
        EXPECT_TRUE(WaitTicking([&] {
            CoreLockGuard lock;
            const SyncFileEntry* e = fc_->FindEntryByRelativePath("kept");
            return e != nullptr && e->GetTime() == theirs.GetTime() && fc_->IsIdle();
        }));
        const SyncFileEntry removal = Locked([&] {
            SyncFileEntry e = RemoteDeletion("kept");
            e.SetTime(start - 5);
            Sign(e);
            return e;
        });
        const auto allIndexed = [&] {
            for (const std::string& name : written)
                if (State("kept/" + name) != 1) return false;
            return Idle();
        };
        for (const std::string& name : written) {
            fs::create_directories(fs::path(folder_ + "/kept/" + name).parent_path());
            Write(folder_ + "/kept/" + name, "written here after the peer's removal");
        }
        EXPECT_TRUE(WaitTicking(allIndexed));
        Send(removal);
        EXPECT_TRUE(WaitTicking([&] {
            return !fs::exists(folder_ + "/kept/old.txt") && State("kept") == 1 && allIndexed() && Settled();
        })) << State("kept") << fs::exists(folder_ + "/kept/old.txt");
        return removal;
    }

    std::shared_ptr<SyncPeer> peer_ = std::make_shared<TestPeer>();
};

TEST_F(FileEntryJobTest, PeerFolderLinkAndEmptyFileReachTheDisk) {
    StartSettled();
    SyncFileEntry docs = Locked([&] { return Remote(Path({"docs"}), FT_DIRECTORY); });
    Send(docs);
    ASSERT_TRUE(WaitTicking([&] { return fs::is_directory(folder_ + "/docs") && Idle(); }));
    SyncFileEntry link = Locked([&] {
        SyncFileEntry e = Remote(Path({"docs", "latest"}), FT_SYMLINK);
        e.SetLink("../docs/notes");
        Sign(e);
        return e;
    });
    SyncFileEntry empty = Locked([&] { return Remote(Path({"docs", "notes"}), FT_EMPTY_FILE); });
    Send(link);
    Send(empty);
    ASSERT_TRUE(WaitTicking([&] {
        return fs::is_symlink(folder_ + "/docs/latest") && fs::exists(folder_ + "/docs/notes") && Idle();
    }));
    EXPECT_EQ(fs::read_symlink(folder_ + "/docs/latest").string(), "../docs/notes");
    EXPECT_TRUE(fs::is_regular_file(folder_ + "/docs/notes"));
    EXPECT_EQ(fs::file_size(folder_ + "/docs/notes"), 0u);
    for (const char* path : {"docs", "docs/latest", "docs/notes"}) {
        EXPECT_EQ(State(path), 1) << path;
        EXPECT_FALSE(Pending(path)) << path;
    }
}

TEST_F(FileEntryJobTest, TheLogNamesTheSenderByItsShortId) {
    // The test peer's id counts up from 40: bytes 18 and 19 are 3A and 3B,
    // bytes 0 and 1 are 28 and 29.
    LineCapture& lines = LineCapture::ForTest(2);
    StartSettled();
    Send(Locked([&] { return Remote(Path({"named"}), FT_DIRECTORY); }));
    ASSERT_TRUE(WaitTicking([&] { return fs::is_directory(folder_ + "/named") && Idle(); }));
    bool named = false;
    for (const std::string& line : lines.Lines()) {
        if (line.find("got file from remote") == std::string::npos) continue;
        EXPECT_NE(line.find("got file from remote 3A3B"), std::string::npos) << line;
        named = true;
    }
    EXPECT_TRUE(named);
}

TEST_F(FileEntryJobTest, RemoteDeletionArchivesTheFile) {
    Write(folder_ + "/old.txt", "the local copy");
    StartSettled();
    ASSERT_EQ(State("old.txt"), 1);
    Send(Locked([&] { return RemoteDeletion("old.txt"); }));
    ASSERT_TRUE(WaitTicking([&] { return !fs::exists(folder_ + "/old.txt") && Idle(); }));
    EXPECT_EQ(ArchivedFiles("old"), 1u) << "a deleted file goes to the archive, not away";
    EXPECT_EQ(State("old.txt"), 2);
}

// The rules for this agent's own files against a peer's removal, on the
// run that first scanned the folder and on a run started again over its
// database, whose first scan is a restart's.
class OwnFileAgainstRemovalTest : public FileEntryJobTest, public ::testing::WithParamInterface<bool> {
protected:
    void StartSettledOnThisRun() {
        StartSettled();
        if (!GetParam()) return;
        const BencodedDict stored = Stop();
        Start({}, &stored);
        ASSERT_TRUE(WaitTicking([&] {
            CoreLockGuard lock;
            return Settled() && !fc_->Scans().IsRestartPending();
        }));
    }
    // Ids drawn `ahead` seconds ahead of the clock, as a start draws them;
    // the clock's second then.
    static int64_t IdsAhead(int64_t ahead) {
        const int64_t now = CoreWallNow.load();
        CoreEventIds().RestoreAtStart(std::max(CoreEventIds().GetState(), EventIdGenerator::Make(now + ahead, 0)),
                                      now);
        return now;
    }
    // The run over dir/seen.txt, a copy written 100 s ago, once it is indexed.
    void StartOverAnOldCopyInDir(int64_t now) {
        const timespec old[2] = {{now - 100, 0}, {now - 100, 0}};
        fs::create_directories(folder_ + "/dir");
        Write(folder_ + "/dir/seen.txt", "a copy of the peer's version");
        ASSERT_EQ(::utimensat(AT_FDCWD, (folder_ + "/dir/seen.txt").c_str(), old, 0), 0);
        ASSERT_EQ(::utimensat(AT_FDCWD, (folder_ + "/dir").c_str(), old, 0), 0);
        ASSERT_NO_FATAL_FAILURE(StartSettledOnThisRun());
        ASSERT_TRUE(WaitTicking([&] { return IndexedAndIdle("dir/seen.txt"); }));
    }
};

INSTANTIATE_TEST_SUITE_P(Runs, OwnFileAgainstRemovalTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Restarted" : "FirstRun";
                         });

// A peer's removal of a folder takes this agent's own files in it only as
// far as the peer can have seen them: a file recorded here after the
// removal was made (written while the agent was stopped, its mtime older
// than the removal) stays, and the folder with it. What a run's first scan
// finds is no such change, whenever it is recorded.
TEST_P(OwnFileAgainstRemovalTest, AFolderRemovalKeepsAnOwnFileRecordedHereAfterIt) {
    const int64_t removedAt = CoreWallNow.load();
    const timespec old[2] = {{removedAt - 100, 0}, {removedAt - 100, 0}};
    fs::create_directories(folder_ + "/dir");
    Write(folder_ + "/dir/seen.txt", "found by the first scan");
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder_ + "/dir/seen.txt").c_str(), old, 0), 0);
    ASSERT_NO_FATAL_FAILURE(StartSettledOnThisRun());
    ASSERT_TRUE(WaitTicking([&] { return State("dir/seen.txt") == 1 && Idle(); }));
    // Ids drawn at a start may run a second ahead of the clock.
    const int64_t scanned = CoreWallNow.load() + 1;
    ASSERT_TRUE(WaitTicking([&] { return CoreWallNow.load() > scanned; }));
    Write(folder_ + "/dir/late.txt", "written before, recorded after the removal");
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder_ + "/dir/late.txt").c_str(), old, 0), 0);
    ASSERT_TRUE(WaitTicking([&] { return State("dir/late.txt") == 1 && Idle(); }));
    Locked([&] {
        for (const char* path : {"dir/seen.txt", "dir/late.txt"}) {
            const SyncFileEntry* e = fc_->FindEntryByRelativePath(path);
            EXPECT_LT(e->GetTime(), removedAt) << path;
            EXPECT_GE(static_cast<int64_t>(e->GetOwnerTime() >> 32), removedAt) << path;
        }
        return 0;
    });
    Send(Locked([&] {
        SyncFileEntry e = RemoteDeletion("dir");
        e.SetTime(removedAt);
        Sign(e);
        return e;
    }));
    ASSERT_TRUE(WaitTicking([&] { return !fs::exists(folder_ + "/dir/seen.txt") && Idle(); }));
    EXPECT_EQ(ArchivedFiles("seen"), 1u);
    EXPECT_EQ(ArchivedFiles("late"), 0u);
    EXPECT_EQ(testsupport::ReadFile(folder_ + "/dir/late.txt"), "written before, recorded after the removal");
}

// Ids drawn at a start run ahead of the clock: a second at least, more over
// a stored state that lies ahead. What the first scan records in those
// seconds (a folder whose records were lost, met as a new one) is still no
// change made after the scan: the peer's removal of the folder takes it.
TEST_P(OwnFileAgainstRemovalTest, AFolderRemovalTakesWhatTheFirstScanFoundWhileIdsRunAheadOfTheClock) {
    constexpr int64_t kAhead = 3;
    const int64_t now = IdsAhead(kAhead);
    ASSERT_NO_FATAL_FAILURE(StartOverAnOldCopyInDir(now));
    // The case itself: the scan ended before the clock reached the record's second.
    const uint64_t otime = Locked([&] { return fc_->FindEntryByRelativePath("dir/seen.txt")->GetOwnerTime(); });
    const auto recorded = static_cast<int64_t>(otime >> 32);
    ASSERT_GT(recorded, CoreWallNow.load()) << "the start took longer than the ids ran ahead";
    Send(Locked([&] {
        SyncFileEntry e = RemoteDeletion("dir");
        e.SetTime(now);
        Sign(e);
        return e;
    }));
    EXPECT_TRUE(WaitTicking([&] { return !fs::exists(folder_ + "/dir") && State("dir") == 2 && Idle(); },
                            std::chrono::seconds(20)))
        << State("dir") << fs::exists(folder_ + "/dir/seen.txt");
    EXPECT_EQ(ArchivedFiles("seen"), 1u);
}

// Ids far ahead of the clock (a stored state or a peer's ids minutes ahead)
// stay in one second until the clock gets there. A file recorded after the
// first scan in that time is its user's all the same, which the peer's
// removal of its folder cannot have seen: it stays, while what the scan
// found goes.
TEST_P(OwnFileAgainstRemovalTest, AFolderRemovalKeepsAnOwnFileRecordedAfterTheFirstScanWhileIdsRunFarAhead) {
    constexpr int64_t kAhead = 120;
    const int64_t now = IdsAhead(kAhead);
    ASSERT_NO_FATAL_FAILURE(StartOverAnOldCopyInDir(now));
    const timespec old[2] = {{now - 100, 0}, {now - 100, 0}};
    Write(folder_ + "/dir/late.txt", "written before, recorded after the removal");
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder_ + "/dir/late.txt").c_str(), old, 0), 0);
    ASSERT_TRUE(WaitTicking([&] { return State("dir/late.txt") == 1 && Idle(); }));
    // The case itself: the edit is recorded in a second the clock has not reached.
    const uint64_t otime = Locked([&] { return fc_->FindEntryByRelativePath("dir/late.txt")->GetOwnerTime(); });
    ASSERT_GT(static_cast<int64_t>(otime >> 32), CoreWallNow.load()) << "the test took longer than the ids ran ahead";
    Send(Locked([&] {
        SyncFileEntry e = RemoteDeletion("dir");
        e.SetTime(now);
        Sign(e);
        return e;
    }));
    ASSERT_TRUE(WaitTicking([&] { return !fs::exists(folder_ + "/dir/seen.txt") && Idle(); }));
    EXPECT_EQ(ArchivedFiles("seen"), 1u);
    EXPECT_EQ(ArchivedFiles("late"), 0u);
    EXPECT_EQ(testsupport::ReadFile(folder_ + "/dir/late.txt"), "written before, recorded after the removal");
}

// The same for a peer's removal of the file itself: the removal the first
// scan's file takes; the file recorded after the removal stays, and becomes
// a version newer than the removal, which the peers then take.
TEST_P(OwnFileAgainstRemovalTest, AFileRemovalLeavesAnOwnFileRecordedHereAfterItAsANewerVersion) {
    const int64_t start = CoreWallNow.load();
    const timespec old[2] = {{start - 100, 0}, {start - 100, 0}};
    Write(folder_ + "/seen.txt", "found by the first scan");
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder_ + "/seen.txt").c_str(), old, 0), 0);
    ASSERT_NO_FATAL_FAILURE(StartSettledOnThisRun());
    ASSERT_TRUE(WaitTicking([&] { return State("seen.txt") == 1 && Idle(); }));
    // Ids drawn at a start may run a second ahead of the clock.
    const int64_t scanned = CoreWallNow.load() + 1;
    ASSERT_TRUE(WaitTicking([&] { return CoreWallNow.load() > scanned + 2; }));
    // Changed after the first scan, recorded after the removal, its
    // modification time (its version time) older than the removal.
    const int64_t removedAt = scanned + 2;
    const timespec changed[2] = {{scanned + 1, 0}, {scanned + 1, 0}};
    Write(folder_ + "/late.txt", "written before, recorded after the removal");
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder_ + "/late.txt").c_str(), changed, 0), 0);
    ASSERT_TRUE(WaitTicking([&] { return State("late.txt") == 1 && Idle(); }));
    for (const std::string path : {"seen.txt", "late.txt"})
        Send(Locked([&] {
            SyncFileEntry e = RemoteDeletion(path);
            e.SetTime(removedAt);
            // The peer removed the version it held, from before the edit here.
            if (path == "late.txt") e.SetMTime(scanned - 1);
            Sign(e);
            return e;
        }));
    ASSERT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        const SyncFileEntry* late = fc_->FindEntryByRelativePath("late.txt");
        return !fs::exists(folder_ + "/seen.txt") && late != nullptr && late->IsCreated(false) &&
               late->GetTime() > removedAt && fc_->IsIdle();
    }));
    EXPECT_EQ(ArchivedFiles("seen"), 1u);
    EXPECT_EQ(ArchivedFiles("late"), 0u);
    EXPECT_EQ(testsupport::ReadFile(folder_ + "/late.txt"), "written before, recorded after the removal");
}
// The same for a peer's removal of the file itself, from a peer whose clock
// runs ahead as its ids do: it removed its own version, written later by its
// clock than this user's edit made after the first scan. The edit stays.
TEST_P(OwnFileAgainstRemovalTest, AFileRemovalLeavesAnOwnFileChangedAfterTheFirstScanWhileIdsRunFarAhead) {
    constexpr int64_t kAhead = 120;
    IdsAhead(kAhead);
    ASSERT_NO_FATAL_FAILURE(StartSettledOnThisRun());
    const int64_t settled = CoreWallNow.load();
    ASSERT_TRUE(WaitTicking([&] { return CoreWallNow.load() > settled; }));
    Write(folder_ + "/late.txt", "changed here after the first scan");
    ASSERT_TRUE(WaitTicking([&] { return State("late.txt") == 1 && Idle(); }));
    const SyncFileEntry removal = Locked([&] {
        SyncFileEntry e = RemoteDeletion("late.txt");
        const SyncFileEntry* local = fc_->FindEntryByRelativePath("late.txt");
        e.SetTime(static_cast<int64_t>(local->GetOwnerTime() >> 32));
        e.SetMTime(local->GetMTime() + kAhead / 2);
        Sign(e);
        return e;
    });
    ASSERT_GT(removal.GetTime(), CoreWallNow.load()) << "the test took longer than the ids ran ahead";
    const uint64_t recorded = Locked([&] { return fc_->FindEntryByRelativePath("late.txt")->GetOwnerTime(); });
    Send(removal);
    // Either way the record changes: the removal, or the edit checked again.
    ASSERT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        return fc_->FindEntryByRelativePath("late.txt")->GetOwnerTime() != recorded && fc_->IsIdle();
    }));
    EXPECT_EQ(State("late.txt"), 1);
    EXPECT_EQ(ArchivedFiles("late"), 0u);
    EXPECT_EQ(testsupport::ReadFile(folder_ + "/late.txt"), "changed here after the first scan");
}

// What the first scan found, against a peer's removal from before the start:
// a file written after the version the peer removed (edited while this agent
// was down) stays and becomes a newer version; a copy of that version or of
// an older one (records lost, or left by a killed run) goes to the archive.
TEST_F(FileEntryJobTest, AFileRemovalLeavesWhatTheFirstScanFoundWrittenAfterTheRemovedVersion) {
    const int64_t start = CoreWallNow.load();
    const int64_t removedAt = start - 10;
    const timespec found[2] = {{start - 100, 0}, {start - 100, 0}};
    for (const char* name : {"edited.txt", "same.txt", "older.txt"}) {
        Write(folder_ + "/" + name, std::string("found by the first scan: ") + name);
        ASSERT_EQ(::utimensat(AT_FDCWD, (folder_ + "/" + name).c_str(), found, 0), 0);
    }
    StartSettled();
    ASSERT_TRUE(WaitTicking([&] {
        return State("edited.txt") == 1 && State("same.txt") == 1 && State("older.txt") == 1 && Idle();
    }));
    // The modification time of the version each removal names.
    const std::pair<const char*, int64_t> removals[] = {
        {"edited.txt", start - 200}, {"same.txt", start - 100}, {"older.txt", start - 50}};
    for (const auto& [path, removedMTime] : removals)
        Send(Locked([&, path = path, removedMTime = removedMTime] {
            SyncFileEntry e = RemoteDeletion(path);
            e.SetTime(removedAt);
            e.SetMTime(removedMTime);
            Sign(e);
            return e;
        }));
    ASSERT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        const SyncFileEntry* edited = fc_->FindEntryByRelativePath("edited.txt");
        return !fs::exists(folder_ + "/same.txt") && !fs::exists(folder_ + "/older.txt") && edited != nullptr &&
               edited->IsCreated(false) && edited->GetTime() > removedAt && fc_->IsIdle();
    }));
    EXPECT_EQ(ArchivedFiles("edited"), 0u);
    EXPECT_EQ(ArchivedFiles("same"), 1u);
    EXPECT_EQ(ArchivedFiles("older"), 1u);
    EXPECT_EQ(testsupport::ReadFile(folder_ + "/edited.txt"), "found by the first scan: edited.txt");
}

// A peer's removal of a folder from while this agent was down, reaching it
// before the removals of the files in it, after the first scan recorded what
// the user did meanwhile: a file written after the version recorded here
// before the stop, or new in the folder or in a folder made in it, stays
// with the folder; the recorded version itself goes to the archive.
TEST_F(FileEntryJobTest, AFolderRemovalLeavesWhatTheFirstScanFoundWrittenAfterTheRecordedVersion) {
    const int64_t start = CoreWallNow.load();
    const auto setTimes = [](const std::string& path, int64_t at) {
        const timespec times[2] = {{at, 0}, {at, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    };
    const std::string dir = folder_ + "/dir";
    fs::create_directories(dir);
    for (const char* name : {"edited.txt", "same.txt"}) {
        Write(dir + "/" + name, std::string("recorded before the stop: ") + name);
        setTimes(dir + "/" + name, start - 300);
    }
    setTimes(dir, start - 300);
    StartSettled();
    ASSERT_TRUE(WaitTicking([&] { return State("dir/edited.txt") == 1 && State("dir/same.txt") == 1 && Idle(); }));
    const BencodedDict stored = Stop();
    // While the agent is down; the peer's removal comes after all of it.
    Write(dir + "/edited.txt", "edited while the agent was down");
    setTimes(dir + "/edited.txt", start - 100);
    Write(dir + "/new.txt", "added while the agent was down");
    setTimes(dir + "/new.txt", start - 100);
    fs::create_directories(dir + "/made");
    Write(dir + "/made/inner.txt", "added in a folder made while the agent was down");
    setTimes(dir + "/made/inner.txt", start - 100);
    setTimes(dir + "/made", start - 100);
    setTimes(dir, start - 300);
    const int64_t removedAt = start - 10;
    Start({}, &stored);
    ASSERT_TRUE(
        WaitTicking([&] { return State("dir/new.txt") == 1 && State("dir/made/inner.txt") == 1 && Settled(); }));
    Send(Locked([&] {
        SyncFileEntry e = RemoteDeletion("dir");
        e.SetTime(removedAt);
        Sign(e);
        return e;
    }));
    // The folder kept is made this agent's own by a scan after the removal.
    ASSERT_TRUE(WaitTicking([&] { return !fs::exists(dir + "/same.txt") && State("dir") == 1 && Settled(); }));
    EXPECT_EQ(testsupport::ReadFile(dir + "/edited.txt"), "edited while the agent was down");
    EXPECT_EQ(testsupport::ReadFile(dir + "/new.txt"), "added while the agent was down");
    EXPECT_EQ(testsupport::ReadFile(dir + "/made/inner.txt"), "added in a folder made while the agent was down");
    EXPECT_EQ(ArchivedFiles("edited"), 0u);
    EXPECT_EQ(ArchivedFiles("new"), 0u);
    EXPECT_EQ(ArchivedFiles("inner"), 0u);
    EXPECT_EQ(ArchivedFiles("same"), 1u);
    // Made again here, so that the peers get the folder and what stayed.
    for (const char* path : {"dir", "dir/edited.txt", "dir/new.txt", "dir/made", "dir/made/inner.txt"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(State(path), 1);
        EXPECT_TRUE(Locked([&] { return fc_->FindEntryByRelativePath(path)->CheckOwner(Ctx()); }));
    }
}

// A peer's removal that names the version recorded here, its times and,
// when the peer got it hashed, its bytes, takes the file, though its time is
// no later than the second of the record: ids drawn here may run a second
// ahead of the peer's clock, and hashing the file moves its owner time.
TEST_F(FileEntryJobTest, AFileRemovalOfTheVersionRecordedHereTakesItWhateverTheSecondOfItsRecord) {
    struct Case {
        std::string path;
        // The removal's time against the second the file was recorded in.
        int64_t offset;
        // The peer got the version before its owner hashed it.
        bool removalHashless;
    };
    const Case cases[] = {{"same-second.txt", 0, false}, {"second-before.txt", -1, false}, {"hashless.txt", 0, true}};
    const std::string text = "recorded here, served to the peer, then removed by it";
    ByteVector hash;
    int64_t scanned = 0;
    ASSERT_NO_FATAL_FAILURE(StartWithTwinHashed(text, &hash, &scanned));
    // Changed after the first scan, its modification time older than the removal.
    const timespec changed[2] = {{scanned + 1, 0}, {scanned + 1, 0}};
    for (const Case& c : cases) {
        Write(folder_ + "/" + c.path, text);
        ASSERT_EQ(::utimensat(AT_FDCWD, (folder_ + "/" + c.path).c_str(), changed, 0), 0);
    }
    ASSERT_TRUE(WaitTicking([&] {
        return std::all_of(std::begin(cases), std::end(cases), [&](const Case& c) { return State(c.path) == 1; }) &&
               Idle();
    }));
    std::map<std::string, uint64_t> recordedAs;
    for (const Case& c : cases)
        Send(Locked([&] {
            SyncFileEntry* local = fc_->FindEntryByRelativePath(c.path);
            local->SetHash(Ctx(), hash, local->GetSize(), local->GetTotalPieces());
            recordedAs[c.path] = local->GetOwnerTime();
            SyncFileEntry e = RemoteDeletion(c.path);
            if (c.removalHashless) e.SetHash(Ctx(), ByteVector(), e.GetSize(), e.GetTotalPieces());
            e.SetTime(static_cast<int64_t>(recordedAs[c.path] >> 32) + c.offset);
            Sign(e);
            return e;
        }));
    // Either way the record changes: the removal, or a newer version.
    ASSERT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        for (const Case& c : cases)
            if (fc_->FindEntryByRelativePath(c.path)->GetOwnerTime() == recordedAs[c.path]) return false;
        return fc_->IsIdle();
    }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(State(c.path), 2);
        EXPECT_FALSE(fs::exists(folder_ + "/" + c.path));
        EXPECT_EQ(ArchivedFiles(c.path.substr(0, c.path.find('.'))), 1u);
    }
}

// A peer that got files of this agent's own and whose user then removed the
// whole folder a moment later: the removal of each file names the version
// recorded here, so the folder's removal takes them, though the record
// shares the removal's second or is a second after it (ids drawn here run a
// second ahead of the peer's clock, hashing a file moves its owner time),
// and the folder does not come back. A file edited here since, with another
// modification time than the one the peer removed, stays, and its folder.
TEST_F(FileEntryJobTest, AFolderRemovalTakesTheFilesBelowItWhoseRecordedVersionThePeerRemoved) {
    struct Case {
        std::string folder;
        // The removals' time against the second the file was recorded in.
        int64_t offset;
        // Hashed here as serving it to the peer would; else never hashed.
        bool hashedHere;
        // Edited here after the peer got it: the peer removed the older version.
        bool editedSince;
    };
    const Case cases[] = {{"same-second", 0, true, false},
                          {"second-before", -1, true, false},
                          {"hashless", 0, false, false},
                          {"hashless-second-before", -1, false, false},
                          {"edited", 0, true, true}};
    const std::string text = "recorded here, served to the peer, then removed with its folder";
    ByteVector hash;
    int64_t scanned = 0;
    ASSERT_NO_FATAL_FAILURE(StartWithTwinHashed(text, &hash, &scanned));
    // Changed after the first scan, its modification time older than the removal.
    const timespec changed[2] = {{scanned + 1, 0}, {scanned + 1, 0}};
    for (const Case& c : cases) {
        fs::create_directories(folder_ + "/" + c.folder);
        Write(folder_ + "/" + c.folder + "/f.txt", text);
        ASSERT_EQ(::utimensat(AT_FDCWD, (folder_ + "/" + c.folder + "/f.txt").c_str(), changed, 0), 0);
        ASSERT_EQ(::utimensat(AT_FDCWD, (folder_ + "/" + c.folder).c_str(), changed, 0), 0);
    }
    ASSERT_TRUE(WaitTicking([&] {
        return std::all_of(std::begin(cases), std::end(cases),
                           [&](const Case& c) { return State(c.folder + "/f.txt") == 1; }) &&
               Idle();
    }));
    for (const Case& c : cases) {
        const std::string file = c.folder + "/f.txt";
        const auto [folderRemoval, fileRemoval] = Locked([&] {
            SyncFileEntry* local = fc_->FindEntryByRelativePath(file);
            if (c.hashedHere) local->SetHash(Ctx(), hash, local->GetSize(), local->GetTotalPieces());
            else local->SetHash(Ctx(), ByteVector(), local->GetSize(), local->GetTotalPieces());
            const int64_t removedAt = static_cast<int64_t>(local->GetOwnerTime() >> 32) + c.offset;
            // Made by the peer's user.
            const auto removal = [&](const std::string& path) {
                SyncFileEntry e = RemoteDeletion(path);
                e.SetOwner(testsupport::CountingPeer(41), Ctx());
                e.SetTime(removedAt);
                if (c.editedSince && path == file) e.SetMTime(scanned - 1);
                Sign(e);
                return e;
            };
            SyncFileEntry theFile = removal(file);
            SyncFileEntry theFolder = removal(c.folder);
            return std::make_pair(theFolder, theFile);
        });
        // Parents first, as the peer's tree sends them.
        Send(folderRemoval);
        Send(fileRemoval);
    }
    ASSERT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        for (const Case& c : cases) {
            const SyncFileEntry* f = fc_->FindEntryByRelativePath(c.folder + "/f.txt");
            const SyncFileEntry* d = fc_->FindEntryByRelativePath(c.folder);
            if (c.editedSince ? !f->IsCreated(false) || !d->IsCreated(false) : f->IsCreated(false)) return false;
        }
        return fc_->IsIdle();
    }, std::chrono::seconds(20))) << [&] {
        // Each folder's and file's state (1 made, 2 removed) and the folder's owner.
        std::string out;
        for (const Case& c : cases)
            out += c.folder + ": " + std::to_string(State(c.folder)) + std::to_string(State(c.folder + "/f.txt")) +
                   (Locked([&] { return fc_->FindEntryByRelativePath(c.folder)->CheckOwner(Ctx()); }) ? " own\n"
                                                                                                      : " peer's\n");
        return out;
    }();
    ASSERT_TRUE(WaitTicking([&] { return Settled(); }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string file = c.folder + "/f.txt";
        if (c.editedSince) {
            EXPECT_EQ(testsupport::ReadFile(folder_ + "/" + file), text);
            EXPECT_EQ(State(c.folder), 1);
            EXPECT_TRUE(Locked([&] { return fc_->FindEntryByRelativePath(c.folder)->CheckOwner(Ctx()); }));
            continue;
        }
        EXPECT_FALSE(fs::exists(folder_ + "/" + c.folder));
        EXPECT_EQ(State(file), 2);
        EXPECT_EQ(State(c.folder), 2);
        // No version of this agent's brings the folder back to the peer.
        EXPECT_FALSE(Locked([&] { return fc_->FindEntryByRelativePath(c.folder)->CheckOwner(Ctx()); }));
    }
}

// A peer's removal of a folder, a peer's version here, that holds a file
// this agent's user wrote after it, already recorded here: the folder stays
// with the file, and is this agent's own again, so that the peers get both.
TEST_F(FileEntryJobTest, AFolderKeptForAnOwnNewerFileIsMadeAgainHere) {
    const SyncFileEntry removal = KeepFolderForNewFiles({"new.txt"});
    EXPECT_EQ(testsupport::ReadFile(folder_ + "/kept/new.txt"), "written here after the peer's removal");
    EXPECT_EQ(ArchivedFiles("old"), 1u);
    Locked([&] {
        const SyncFileEntry* folder = fc_->FindEntryByRelativePath("kept");
        EXPECT_TRUE(folder->CheckOwner(Ctx()));
        EXPECT_GT(folder->GetTime(), removal.GetTime());
        return 0;
    });
}

// The file of this agent's that went to the archive with the peer's removal
// leaves no live record in the folder kept for the user's new file: every
// peer holding one would ask for bytes no agent serves, for good. Its record
// is removed at the removal's second, no newer than a version made since.
TEST_F(FileEntryJobTest, AFileArchivedFromAKeptFolderIsRecordedRemoved) {
    const SyncFileEntry removal = KeepFolderForNewFiles({"new.txt"});
    ASSERT_TRUE(WaitTicking([&] { return Settled(); }));
    EXPECT_FALSE(fs::exists(Full("kept/old.txt")));
    std::vector<std::string> archived;
    for (const auto& item : fs::recursive_directory_iterator(fs::path(folder_) / ".sync" / "Archive"))
        if (item.is_regular_file() && item.path().filename().string().rfind("old", 0) == 0)
            archived.push_back(testsupport::ReadFile(item.path().string()));
    EXPECT_EQ(archived, std::vector<std::string>{"the peer knew this one"});
    EXPECT_EQ(testsupport::ReadFile(Full("kept/new.txt")), "written here after the peer's removal");
    EXPECT_EQ(State("kept"), 1);
    EXPECT_EQ(State("kept/new.txt"), 1);
    EXPECT_EQ(State("kept/old.txt"), 2) << "a live record without bytes";
    EXPECT_LE(Locked([&] { return fc_->FindEntryByRelativePath("kept/old.txt")->GetTime(); }), removal.GetTime());
}

// This agent's own item that holds no bytes (an empty file, a link, an empty
// folder), below a folder a peer removed. Older than the removal and as the
// tree recorded it, the peer saw it: it goes with the folder, which nothing
// else keeps, and where the user's new file keeps the folder it is recorded
// removed at the removal's second; kept, it would come back on every peer as
// this agent's version. A link or an empty file changed on disk since the
// last scan, or an item recorded after the removal (an empty folder too, with
// what it holds), is its user's and keeps the folder.
struct OwnItemBelowRemovalCase {
    const char* label;
    FileType type;
    enum Age { kOlder, kChangedSinceScan, kNewer } age;
    // The user's new file beside it, recorded after the removal.
    bool newFileBeside;
    // An empty folder inside the item, a folder.
    bool nested = false;
};

void PrintTo(const OwnItemBelowRemovalCase& c, std::ostream* out) { *out << c.label; }

class OwnItemBelowRemovalTest : public FileEntryJobTest,
                                public ::testing::WithParamInterface<OwnItemBelowRemovalCase> {
protected:
    void Make(FileType type, const std::string& linkTarget, bool nested) {
        const std::string path = Full("kept/item");
        if (type == FT_SYMLINK) fs::create_symlink(linkTarget, path);
        else if (type == FT_DIRECTORY) fs::create_directory(path);
        else Write(path, "");
        if (nested) fs::create_directory(path + "/inner");
    }
    bool ItemOnDisk() { return fs::symlink_status(Full("kept/item")).type() != fs::file_type::not_found; }
};

TEST_P(OwnItemBelowRemovalTest, GoesWithThePeersRemovalUnlessItsUsersWork) {
    using Case = OwnItemBelowRemovalCase;
    const Case& c = GetParam();
    const int64_t start = CoreWallNow.load();
    const std::string pointedAt = "what the link points at, never removed with it";
    Write(Full("outside.txt"), pointedAt);
    fs::create_directories(Full("kept"));
    if (c.age != Case::kNewer) {
        Make(c.type, "../outside.txt", c.nested);
        const timespec old[2] = {{start - 20, 0}, {start - 20, 0}};
        if (c.nested) {
            ASSERT_EQ(::utimensat(AT_FDCWD, Full("kept/item/inner").c_str(), old, 0), 0);
        }
        ASSERT_EQ(::utimensat(AT_FDCWD, Full("kept/item").c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
    }
    const timespec folderTimes[2] = {{start - 30, 0}, {start - 30, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Full("kept").c_str(), folderTimes, 0), 0);
    StartSettled();
    if (c.age == Case::kNewer) Make(c.type, "../outside.txt", c.nested);
    if (c.newFileBeside) Write(Full("kept/new.txt"), "written here after the peer's removal");
    ASSERT_TRUE(WaitTicking([&] {
        return State("kept/item") == 1 && (!c.newFileBeside || State("kept/new.txt") == 1) &&
               (!c.nested || State("kept/item/inner") == 1) && Idle();
    }));
    ASSERT_EQ(Locked([&] { return fc_->FindEntryByRelativePath("kept/item")->GetType(); }), c.type);
    const SyncFileEntry removal = Locked([&] {
        SyncFileEntry e = RemoteDeletion("kept");
        e.SetOwner(testsupport::CountingPeer(41), Ctx());
        e.SetTime(start - 5);
        Sign(e);
        return e;
    });
    auto job = Locked([&] { return std::make_unique<FileEntryJob>(fc_.get(), removal, peer_); });
    ASSERT_EQ(Locked([&] { return job->GetNextState(fc_.get()); }), EntryJobState::PerformDisk);
    // Before any scan hears of it.
    if (c.age == Case::kChangedSinceScan) {
        if (c.type == FT_SYMLINK) {
            ASSERT_TRUE(fs::remove(Full("kept/item")));
            fs::create_symlink("../elsewhere.txt", Full("kept/item"));
        } else {
            Write(Full("kept/item"), "written since the scan");
        }
    }
    FinishAndRelease(std::move(job));

    const bool itemStays = c.age != Case::kOlder;
    const bool folderStays = itemStays || c.newFileBeside;
    EXPECT_TRUE(WaitTicking([&] {
        return State("kept") == (folderStays ? 1 : 2) && fs::exists(Full("kept")) == folderStays &&
               ItemOnDisk() == itemStays && Settled();
    }, std::chrono::seconds(20)))
        << "folder " << State("kept") << fs::exists(Full("kept")) << ", item " << State("kept/item") << ItemOnDisk();
    EXPECT_EQ(testsupport::ReadFile(Full("outside.txt")), pointedAt);
    if (c.newFileBeside) {
        EXPECT_EQ(testsupport::ReadFile(Full("kept/new.txt")), "written here after the peer's removal");
    }
    if (!itemStays) {
        EXPECT_FALSE(ItemOnDisk());
        // Below the removed folder, or removed itself in the kept one at the
        // removal's second.
        EXPECT_FALSE(Locked([&] { return fc_->FindEntryByRelativePath("kept/item")->IsCreated(true); }));
        if (!folderStays) return;
        EXPECT_EQ(State("kept/item"), 2);
        EXPECT_LE(Locked([&] { return fc_->FindEntryByRelativePath("kept/item")->GetTime(); }), removal.GetTime());
        return;
    }
    EXPECT_EQ(State("kept/item"), 1);
    if (c.nested) {
        EXPECT_TRUE(fs::is_directory(Full("kept/item/inner")));
        EXPECT_EQ(State("kept/item/inner"), 1);
    }
    if (c.age != Case::kChangedSinceScan) return;
    if (c.type == FT_SYMLINK) EXPECT_EQ(fs::read_symlink(Full("kept/item")).string(), "../elsewhere.txt");
    else EXPECT_EQ(testsupport::ReadFile(Full("kept/item")), "written since the scan");
}

INSTANTIATE_TEST_SUITE_P(
    Kept, OwnItemBelowRemovalTest,
    ::testing::Values(OwnItemBelowRemovalCase{"EmptyFile", FT_EMPTY_FILE, OwnItemBelowRemovalCase::kOlder, false},
                      OwnItemBelowRemovalCase{"Link", FT_SYMLINK, OwnItemBelowRemovalCase::kOlder, false},
                      OwnItemBelowRemovalCase{"EmptyFolder", FT_DIRECTORY, OwnItemBelowRemovalCase::kOlder, false},
                      OwnItemBelowRemovalCase{"EmptyFileBesideANewFile", FT_EMPTY_FILE,
                                              OwnItemBelowRemovalCase::kOlder, true},
                      OwnItemBelowRemovalCase{"LinkBesideANewFile", FT_SYMLINK, OwnItemBelowRemovalCase::kOlder, true},
                      OwnItemBelowRemovalCase{"EmptyFileWrittenSinceTheScan", FT_EMPTY_FILE,
                                              OwnItemBelowRemovalCase::kChangedSinceScan, false},
                      OwnItemBelowRemovalCase{"LinkChangedSinceTheScan", FT_SYMLINK,
                                              OwnItemBelowRemovalCase::kChangedSinceScan, false},
                      OwnItemBelowRemovalCase{"NewerEmptyFile", FT_EMPTY_FILE, OwnItemBelowRemovalCase::kNewer, false},
                      OwnItemBelowRemovalCase{"NewerLink", FT_SYMLINK, OwnItemBelowRemovalCase::kNewer, false},
                      OwnItemBelowRemovalCase{"NewerEmptyFolder", FT_DIRECTORY, OwnItemBelowRemovalCase::kNewer, false},
                      OwnItemBelowRemovalCase{"NewerFolderHoldingAnEmptyFolder", FT_DIRECTORY,
                                              OwnItemBelowRemovalCase::kNewer, false, true},
                      OwnItemBelowRemovalCase{"EmptyFolderHoldingAnEmptyFolder", FT_DIRECTORY,
                                              OwnItemBelowRemovalCase::kOlder, false, true}),
    [](const ::testing::TestParamInfo<OwnItemBelowRemovalCase>& info) { return std::string(info.param.label); });

// What the user does in a folder kept for the file it wrote there. Once no
// item of the user's is left in it, the folder follows the peer's removal: it
// goes, by a removal of this agent's newer than the version that kept it,
// which the peers then take. An item of the user's still in it keeps it: a
// folder the user made after the removal too (one the first walk kept, or one
// made since), with the folders above it, and a peer's folder made there
// since, as a peer's file there does. An own folder older than the removal,
// kept only for the user's file in it, goes once the file has.
struct AfterTheKeepCase {
    const char* label;
    std::vector<std::string> written;
    // Paths below the folder root: removed, or moved to the second.
    std::string from;
    std::string to;
    bool folderStays;
    std::vector<std::string> staying;
    // Below the kept folder: own folders older than the removal, and folders
    // its user makes once the folder is kept.
    std::vector<std::string> older = {};
    std::vector<std::string> made = {};
    // Folders below the root that stay, and that go with the removal.
    std::vector<std::string> stayingFolders = {};
    std::vector<std::string> goneFolders = {};
    // Folders a peer makes in it once it is kept.
    std::vector<std::string> peers = {};
    // The agent stops and starts again between the keep and the user's step.
    bool restarted = false;
};

void PrintTo(const AfterTheKeepCase& c, std::ostream* out) { *out << c.label; }

class AfterTheKeepTest : public FileEntryJobTest, public ::testing::WithParamInterface<AfterTheKeepCase> {};

TEST_P(AfterTheKeepTest, TheFolderGoesOnceNoItemOfTheUsersIsLeftInIt) {
    const AfterTheKeepCase& c = GetParam();
    KeepFolderForNewFiles(c.written, c.older);
    for (const std::string& name : c.made) fs::create_directories(Full("kept/" + name));
    for (const std::string& name : c.peers)
        Send(Locked([&] {
            SyncFileEntry e = Remote(PathVectorT<std::string>("kept/" + name, '/'), FT_DIRECTORY);
            e.SetOwner(testsupport::CountingPeer(41), Ctx());
            Sign(e);
            return e;
        }));
    ASSERT_TRUE(WaitTicking([&] {
        for (const std::string& name : c.made)
            if (State("kept/" + name) != 1) return false;
        for (const std::string& name : c.peers)
            if (State("kept/" + name) != 1 || !fs::is_directory(Full("kept/" + name))) return false;
        return Settled();
    }));
    if (c.restarted) {
        const BencodedDict stored = Stop();
        Start({}, &stored);
        ASSERT_TRUE(WaitTicking([&] {
            CoreLockGuard lock;
            return Settled() && !fc_->Scans().IsRestartPending();
        }));
    }
    const int64_t keptVersion = Locked([&] { return fc_->FindEntryByRelativePath("kept")->GetTime(); });
    if (c.to.empty()) ASSERT_TRUE(fs::remove(Full(c.from)));
    else ASSERT_EQ(std::rename(Full(c.from).c_str(), Full(c.to).c_str()), 0);
    const int folderState = c.folderStays ? 1 : 2;
    EXPECT_TRUE(WaitTicking([&] {
        return State(c.from) == 2 && (c.to.empty() || State(c.to) == 1) && State("kept") == folderState &&
               fs::exists(Full("kept")) == c.folderStays && Settled();
    }, std::chrono::seconds(20)))
        << State(c.from) << State("kept") << fs::exists(Full("kept"));
    for (const std::string& path : c.staying) {
        EXPECT_EQ(State(path), 1) << path;
        EXPECT_TRUE(fs::is_regular_file(Full(path))) << path;
    }
    for (const std::string& path : c.stayingFolders) {
        EXPECT_EQ(State(path), 1) << path;
        EXPECT_TRUE(fs::is_directory(Full(path))) << path;
    }
    for (const std::string& path : c.goneFolders) {
        EXPECT_EQ(State(path), 2) << path;
        EXPECT_FALSE(fs::exists(Full(path))) << path;
    }
    if (c.folderStays) return;
    Locked([&] {
        const SyncFileEntry* folder = fc_->FindEntryByRelativePath("kept");
        EXPECT_TRUE(folder->CheckOwner(Ctx()));
        EXPECT_GT(folder->GetTime(), keptVersion) << "the peers hold the kept version";
        return 0;
    });
}

INSTANTIATE_TEST_SUITE_P(
    Kept, AfterTheKeepTest,
    ::testing::Values(AfterTheKeepCase{"Removed", {"new.txt"}, "kept/new.txt", "", false, {}},
                      AfterTheKeepCase{"MovedOut", {"new.txt"}, "kept/new.txt", "moved.txt", false, {"moved.txt"}},
                      AfterTheKeepCase{"MovedWithin", {"new.txt"}, "kept/new.txt", "kept/renamed.txt", true,
                                       {"kept/renamed.txt"}},
                      AfterTheKeepCase{"AnotherStays", {"new.txt", "other.txt"}, "kept/new.txt", "", true,
                                       {"kept/other.txt"}},
                      AfterTheKeepCase{"AFolderMadeSinceStays", {"new.txt"}, "kept/new.txt", "", true, {}, {},
                                       {"dir"}, {"kept/dir"}},
                      AfterTheKeepCase{"AFolderTheFirstWalkKeptAsTheUsersStays", {"mine/new.txt"},
                                       "kept/mine/new.txt", "", true, {}, {}, {}, {"kept/mine"}},
                      AfterTheKeepCase{"AnOlderFolderGoes", {"sub/new.txt"}, "kept/sub/new.txt", "", false, {},
                                       {"sub"}, {}, {}, {"kept/sub"}},
                      AfterTheKeepCase{"AnOlderFolderGoesBesideAFolderMadeSince", {"sub/new.txt"},
                                       "kept/sub/new.txt", "", true, {}, {"sub"}, {"dir"}, {"kept/dir"},
                                       {"kept/sub"}},
                      AfterTheKeepCase{"AFolderMadeSinceKeepsTheOlderOneAboveIt", {"sub/new.txt"},
                                       "kept/sub/new.txt", "", true, {}, {"sub"}, {"sub/dir"},
                                       {"kept/sub", "kept/sub/dir"}},
                      AfterTheKeepCase{"APeersFolderMadeSinceStays", {"new.txt"}, "kept/new.txt", "", true, {}, {},
                                       {}, {"kept/theirs"}, {}, {"theirs"}},
                      AfterTheKeepCase{"RemovedAfterARestart", {"new.txt"}, "kept/new.txt", "", false, {}, {}, {},
                                       {}, {}, {}, true},
                      AfterTheKeepCase{"AnOlderFolderGoesAfterARestart", {"sub/new.txt"}, "kept/sub/new.txt", "",
                                       false, {}, {"sub"}, {}, {}, {"kept/sub"}, {}, true},
                      AfterTheKeepCase{"AFolderMadeSinceStaysAfterARestart", {"sub/new.txt"}, "kept/sub/new.txt", "",
                                       true, {}, {"sub"}, {"dir"}, {"kept/dir"}, {"kept/sub"}, {}, true},
                      AfterTheKeepCase{"APeersFolderMadeSinceStaysAfterARestart", {"new.txt"}, "kept/new.txt", "",
                                       true, {}, {}, {}, {"kept/theirs"}, {}, {"theirs"}, true}),
    [](const ::testing::TestParamInfo<AfterTheKeepCase>& info) { return std::string(info.param.label); });

// A folder of the kept one that stayed only for the user's file in it, which
// the user then removes and makes again: the folder at that name is the
// user's work, and keeps the kept folder once the last file in it goes.
TEST_F(FileEntryJobTest, AFolderMadeAgainWhereOneKeptForItsFileWasIsTheUsers) {
    KeepFolderForNewFiles({"sub/new.txt", "other.txt"}, {"sub"});
    fs::remove_all(Full("kept/sub"));
    ASSERT_TRUE(WaitTicking([&] { return State("kept/sub") == 2 && Settled(); }, std::chrono::seconds(20)));
    fs::create_directory(Full("kept/sub"));
    ASSERT_TRUE(WaitTicking([&] { return State("kept/sub") == 1 && Settled(); }, std::chrono::seconds(20)));
    ASSERT_TRUE(fs::remove(Full("kept/other.txt")));
    // The walk the removal queues ends before the folder is idle again.
    EXPECT_TRUE(WaitTicking([&] { return State("kept/other.txt") == 2 && Settled(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(fs::is_directory(Full("kept/sub")));
    EXPECT_EQ(State("kept/sub"), 1);
    EXPECT_EQ(State("kept"), 1);
}

// A kept folder that follows the peer's removal gives what went from its
// disk with that removal, and that the tree still holds as live, no removal
// of this agent's own: made now, it would be newer than the version the peer
// made again meanwhile, refuse it here, and take it from the peer.
TEST_F(FileEntryJobTest, AKeptFolderFollowingItsRemovalLeavesWhatWentWithItToThePeer) {
    KeepFolderForNewFiles({"new.txt"});
    // old.txt went with the peer's removal, recorded at the removal's second.
    ASSERT_EQ(State("kept/old.txt"), 2);
    ASSERT_TRUE(fs::remove(folder_ + "/kept/new.txt"));
    ASSERT_TRUE(WaitTicking([&] { return State("kept") == 2 && !fs::exists(folder_ + "/kept") && Settled(); },
                            std::chrono::seconds(20)));
    const int64_t followed = Locked([&] { return fc_->FindEntryByRelativePath("kept")->GetTime(); });
    // Before the folder followed here, the peer made old.txt again, and then
    // the folder again for it once this agent's removal of it came.
    Send(Locked([&] {
        SyncFileEntry e = Remote(Path({"kept"}), FT_DIRECTORY);
        e.SetTime(followed + 5);
        Sign(e);
        return e;
    }));
    Send(Locked([&] {
        SyncFileEntry e = Remote(Path({"kept", "old.txt"}), FT_EMPTY_FILE);
        e.SetOwner(testsupport::CountingPeer(41), Ctx());
        e.SetTime(followed - 1);
        e.SetOwnerTimeRaw(static_cast<uint64_t>(followed - 1) << 32);
        Sign(e);
        return e;
    }));
    EXPECT_TRUE(WaitTicking([&] { return fs::is_regular_file(folder_ + "/kept/old.txt") && Settled(); },
                            std::chrono::seconds(20)))
        << State("kept") << State("kept/old.txt");
    EXPECT_EQ(State("kept/old.txt"), 1);
}

// The same for a file new to the folder, written while the peer's removal
// of the folder is applied, before the tree holds any entry for it.
TEST_F(FileEntryJobTest, AFolderKeptForAFileWrittenWhileItsRemovalRunsFollowsItOnceTheFileIsGone) {
    fs::create_directories(folder_ + "/kept");
    Write(folder_ + "/kept/old.txt", "the peer knew this one");
    StartSettled();
    ASSERT_TRUE(WaitTicking([&] { return State("kept/old.txt") == 1 && Idle(); }));
    auto job = Locked([&] { return std::make_unique<FileEntryJob>(fc_.get(), RemoteDeletion("kept"), peer_); });
    ASSERT_EQ(Locked([&] { return job->GetNextState(fc_.get()); }), EntryJobState::PerformDisk);
    Write(folder_ + "/kept/new.txt", "written while the removal runs");
    FinishAndRelease(std::move(job));
    ASSERT_TRUE(WaitTicking([&] { return State("kept") == 1 && Settled(); })) << State("kept");
    EXPECT_EQ(testsupport::ReadFile(folder_ + "/kept/new.txt"), "written while the removal runs");

    ASSERT_TRUE(fs::remove(folder_ + "/kept/new.txt"));
    EXPECT_TRUE(WaitTicking([&] { return State("kept") == 2 && !fs::exists(folder_ + "/kept") && Settled(); },
                            std::chrono::seconds(20)))
        << State("kept") << fs::exists(folder_ + "/kept");
}

// A folder held here under the decomposed spelling of its name, renamed away
// within its own folder and brought back by a peer, is there again under that
// spelling; renamed away once more, it is a rename again, and the entry left
// at its name is deleted, not kept present with the peers' files below it.
TEST_F(FileEntryJobTest, AFolderBroughtBackUnderItsSpellingOnDiskIsRenamedAgain) {
    const std::string folder = "dcaf\xC3\xA9", folderOnDisk = "dcafe\xCC\x81";
    fs::create_directories(folder_ + "/" + folderOnDisk);
    Write(folder_ + "/" + folderOnDisk + "/in.bin", "inside");
    Start([](TransferSettings& s) { s.Set<bool>(tsid::normalize_unicode_paths, true); });
    // By tree names: 1 held, 2 held with a name on disk, 0 not held.
    const auto held = [&](const std::string& path) {
        CoreLockGuard lock;
        const SyncFileEntry* e = fc_->FindEntry(PathVectorT<std::string>(path, '/'));
        return e != nullptr && e->IsCreated(true) ? (e->HasNameOnDisk() ? 2 : 1) : 0;
    };
    // The entry at the tree's name is the one its spelling on disk finds.
    const auto foundByDiskName = [&] {
        CoreLockGuard lock;
        return fc_->FindEntryByRelativePath(folderOnDisk) == fc_->FindEntry(Path({folder}));
    };
    const auto renamed = [&](const std::string& to) {
        const std::vector<std::string> heard = Locked([&] { return listener_.Take(); });
        return std::find(heard.begin(), heard.end(), "renamed:" + folder + "->" + to) != heard.end();
    };
    ASSERT_TRUE(WaitTicking([&] { return held(folder) == 2 && held(folder + "/in.bin") == 1 && Settled(); }));
    Locked([&] { return listener_.Take(); });

    ASSERT_EQ(std::rename((folder_ + "/" + folderOnDisk).c_str(), (folder_ + "/away").c_str()), 0);
    ASSERT_TRUE(WaitTicking([&] { return held(folder) == 0 && held("away/in.bin") == 1 && Settled(); }));
    EXPECT_TRUE(renamed("away"));
    EXPECT_TRUE(foundByDiskName());

    Send(Locked([&] { return Remote(Path({folder}), FT_DIRECTORY); }));
    ASSERT_TRUE(WaitTicking([&] { return held(folder) == 2 && fs::is_directory(folder_ + "/" + folderOnDisk) && Idle(); }));
    EXPECT_TRUE(foundByDiskName());

    ASSERT_EQ(std::rename((folder_ + "/" + folderOnDisk).c_str(), (folder_ + "/again").c_str()), 0);
    EXPECT_TRUE(WaitTicking([&] { return held(folder) == 0 && held("again") == 1 && Settled(); },
                            std::chrono::seconds(20)))
        << held(folder) << held("again");
    EXPECT_TRUE(renamed("again"));
}

// A file held under the decomposed spelling of its name, removed by its user
// while a folder comes to the name under either spelling: the folder is taken
// in, and the folder's jobs come to rest.
TEST_F(FileEntryJobTest, AFolderMadeAtTheNameOfARemovedRespelledFileIsTakenIn) {
    const std::string name = "fcaf\xC3\xA9", nameOnDisk = "fcafe\xCC\x81";
    Write(folder_ + "/" + nameOnDisk, "the user's file");
    Start([](TransferSettings& s) { s.Set<bool>(tsid::normalize_unicode_paths, true); });
    // 0 not held, 1 a file, 2 a folder, 3 removed.
    const auto held = [&] {
        CoreLockGuard lock;
        const SyncFileEntry* e = fc_->FindEntry(PathVectorT<std::string>(name, '/'));
        if (e == nullptr) return 0;
        if (!e->IsCreated(true)) return 3;
        return e->IsFolder() ? 2 : 1;
    };
    for (const std::string& spelled : {nameOnDisk, name}) {
        SCOPED_TRACE(spelled == name ? "composed" : "decomposed");
        ASSERT_TRUE(WaitTicking([&] { return held() == 1 && Settled(); })) << held();
        fs::create_directories(folder_ + "/other");
        Write(folder_ + "/other/inside.txt", "moved in");
        ASSERT_TRUE(fs::remove(folder_ + "/" + nameOnDisk));
        ASSERT_EQ(std::rename((folder_ + "/other").c_str(), (folder_ + "/" + spelled).c_str()), 0);
        EXPECT_TRUE(WaitTicking([&] { return held() == 2 && Settled(); }, std::chrono::seconds(20))) << held();
        // Back to a file under the decomposed spelling for the next case.
        fs::remove_all(folder_ + "/" + spelled);
        ASSERT_TRUE(WaitTicking([&] { return held() == 3 && Settled(); }, std::chrono::seconds(20))) << held();
        Write(folder_ + "/" + nameOnDisk, "the user's file again");
    }
}

// A removal whose end went unsaved (the agent killed) is applied again by the
// folder's walk of pending disk work; a file the user made at the path since,
// which the tree has not seen, is left to the scan instead of archived.
TEST_F(FileEntryJobTest, RemovalAppliedAgainLeavesAFileMadeSinceToTheScan) {
    Write(folder_ + "/again.txt", "the first version");
    StartSettled();
    Send(Locked([&] { return RemoteDeletion("again.txt"); }));
    ASSERT_TRUE(WaitTicking([&] { return !fs::exists(folder_ + "/again.txt") && Idle(); }));
    ASSERT_EQ(ArchivedFiles("again"), 1u);
    Write(folder_ + "/again.txt", "made again by the user");
    Locked([&] {
        SyncFileEntry* e = fc_->FindEntryByRelativePath("again.txt");
        EXPECT_EQ(e->GetPVInfo().type, 0);
        e->SetFlag(SyncFileEntry::pendingDiskOperation, true);
        fc_->ScheduleFixFSErrors("test", true);
        return 0;
    });
    EXPECT_TRUE(WaitTicking([&] { return !Pending("again.txt") && State("again.txt") == 1 && Idle(); }))
        << Pending("again.txt") << " " << State("again.txt") << " " << Idle();
    EXPECT_EQ(testsupport::ReadFile(folder_ + "/again.txt"), "made again by the user");
    EXPECT_EQ(ArchivedFiles("again"), 1u) << "only the first version is in the archive";
}

// The user deletes a file and makes the path again before the folder's
// disk job for the deletion runs: what the job finds there is the user's new
// item, not indexed yet. It stays as the user left it, out of the archive,
// and the scan takes it for a version newer than the deletion.
struct MadeBeforeRemovalStepCase {
    const char* label;
    bool folder;
};

class MadeBeforeRemovalStepTest : public FileEntryJobTest,
                                  public ::testing::WithParamInterface<MadeBeforeRemovalStepCase> {};

TEST_P(MadeBeforeRemovalStepTest, TheUsersNewItemIsKeptAndIndexed) {
    const std::string path = folder_ + "/gone.bin";
    Write(path, "the version the user deleted");
    StartSettled();
    ASSERT_TRUE(fs::remove(path));
    ASSERT_TRUE(WaitTicking([&] { return State("gone.bin") == 2 && Settled(); }));

    // The job the deletion queues for the entry's disk step.
    auto job = Locked([&] {
        const SyncFileEntry* e = fc_->FindEntryByRelativePath("gone.bin");
        EXPECT_EQ(e->GetPVInfo().type, 0u);
        return std::make_unique<FileEntryJob>(fc_.get(), *e, nullptr);
    });
    ASSERT_EQ(Locked([&] { return job->GetNextState(fc_.get()); }), EntryJobState::PerformDisk);
    if (GetParam().folder) {
        fs::create_directory(path);
        Write(path + "/inside.txt", "made in the new folder");
    } else {
        Write(path, "written again by the user");
    }
    FinishAndRelease(std::move(job));

    if (GetParam().folder) {
        EXPECT_EQ(testsupport::ReadFile(path + "/inside.txt"), "made in the new folder");
        EXPECT_EQ(ArchivedFiles("inside"), 0u);
    } else {
        EXPECT_EQ(testsupport::ReadFile(path), "written again by the user");
        EXPECT_EQ(ArchivedFiles("gone"), 0u) << "the user's new bytes are not the deleted version";
    }
    EXPECT_TRUE(WaitTicking([&] { return State("gone.bin") == 1 && Settled(); })) << State("gone.bin");
}

INSTANTIATE_TEST_SUITE_P(
    Made, MadeBeforeRemovalStepTest,
    ::testing::Values(MadeBeforeRemovalStepCase{"file", false}, MadeBeforeRemovalStepCase{"folder", true}),
    [](const ::testing::TestParamInfo<MadeBeforeRemovalStepCase>& info) { return std::string(info.param.label); });

// A peer's entry of the very version held here with a later owner time
// (the same file echoed back after a kill) only takes that time: the tree
// hash it changes is calculated again at once, not at the next periodic
// save minutes later, or every merge with this side is skipped meanwhile as
// "not yet calculated" and the folders are not compared.
TEST_F(FileEntryJobTest, TheSameVersionWithAnotherOwnerTimeLeavesNoStaleTreeHash) {
    Write(folder_ + "/echo.txt", "held on both sides");
    StartSettled();
    const auto fresh = [&] {
        CoreLockGuard lock;
        const SyncFileEntry* e = fc_->FindEntryByRelativePath("echo.txt");
        return e != nullptr && !e->HasNoHash() && !e->HasFlag(SyncFileEntry::pendingDiskOperation) &&
               fc_->GetTree()->Root().IsHashFresh();
    };
    ASSERT_TRUE(WaitTicking([&] { return fresh() && Idle(); }));
    // The peer's earlier version of the same bytes, indexed before this
    // side's, taken as it is.
    const int64_t diskTime = testsupport::Lstat(folder_ + "/echo.txt").st_mtim.tv_sec;
    const SyncFileEntry peers = Locked([&] {
        const SyncFileEntry* local = fc_->FindEntryByRelativePath("echo.txt");
        SyncFileEntry e = Remote(Path({"echo.txt"}), FT_FILE);
        e.SetOwner(testsupport::CountingPeer(41), Ctx());
        e.SetPermRaw(local->GetPerm());
        e.SetTime(local->GetTime() - 10);
        e.SetOwnerTimeRaw(local->GetOwnerTime() - 1);
        e.SetHash(Ctx(), local->GetHash(), local->GetSize(), local->GetTotalPieces());
        e.SetMTime(diskTime - 3600);
        e.SetHavePieces(e.GetTotalPieces(), {}, Ctx(), true, false);
        Sign(e);
        return e;
    });
    Send(peers);
    ASSERT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        const SyncFileEntry* e = fc_->FindEntryByRelativePath("echo.txt");
        return e->GetTime() == peers.GetTime() && !e->HasFlag(SyncFileEntry::pendingDiskOperation) && e->ExistsOnDisk(true);
    }));
    ASSERT_TRUE(WaitTicking([&] { return fresh() && Idle(); }));
    const uint64_t echoed = Locked([&] { return GetNextEventID(); });
    Send(Locked([&] {
        SyncFileEntry e(*fc_->FindEntryByRelativePath("echo.txt"));
        e.SetOwnerTimeRaw(echoed);
        Sign(e);
        return e;
    }));
    ASSERT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        return fc_->FindEntryByRelativePath("echo.txt")->GetOwnerTime() == echoed;
    }));
    // Well within the periodic save (300 s), which would calculate it too.
    const int64_t from = g_testSteadySeconds.load();
    WaitTicking([&] { return fresh() || g_testSteadySeconds.load() - from > 30; });
    EXPECT_TRUE(fresh()) << "the tree hash is stale " << g_testSteadySeconds.load() - from << " s after the echo";
}

TEST_F(FileEntryJobTest, DesiredFolderArchivesTheFileInItsPlace) {
    Write(folder_ + "/x", "a file where a folder will be");
    StartSettled();
    Send(Locked([&] {
        SyncFileEntry e = Remote(Path({"x"}), FT_DIRECTORY);
        e.SetTime(fc_->FindEntryByRelativePath("x")->GetTime() + 5);
        Sign(e);
        return e;
    }));
    ASSERT_TRUE(WaitTicking([&] { return fs::is_directory(folder_ + "/x") && Idle(); }));
    EXPECT_EQ(ArchivedFiles("x"), 1u);
}

// A peer's file where a folder or a link stands: the item goes out of the
// way, and until the download places the bytes the entry records nothing
// on disk, so the empty path is no removal by the user.
TEST_F(FileEntryJobTest, DesiredFileClearsAFolderOrLinkAndRecordsNoVersionUntilItsBytesCome) {
    fs::create_directories(folder_ + "/was-folder/deeper");
    Write(folder_ + "/was-folder/inside.txt", "the folder's file");
    Write(folder_ + "/was-folder/deeper/below.txt", "below it");
    Write(folder_ + "/target.txt", "what the link names");
    fs::create_symlink("target.txt", folder_ + "/was-link");
    StartSettled();
    const char* const paths[] = {"was-folder", "was-link"};
    for (const char* path : paths) {
        Send(Locked([&] {
            SyncFileEntry e = Remote(Path({path}), FT_FILE);
            e.SetTime(fc_->FindEntryByRelativePath(path)->GetTime() + 5);
            e.SetHash(Ctx(), ByteVector(20, 7), 300000, 10);
            e.SetHavePieces(10, {}, Ctx(), true, false);
            Sign(e);
            return e;
        }));
    }
    ASSERT_TRUE(WaitTicking([&] {
        for (const char* path : paths)
            if (fs::symlink_status(folder_ + "/" + path).type() != fs::file_type::not_found || Pending(path)) return false;
        return true;
    }));
    EXPECT_EQ(ArchivedFiles("inside.txt"), 1u);
    EXPECT_EQ(ArchivedFiles("below.txt"), 1u);
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        Locked([&] {
            SyncFileEntry* e = fc_->FindEntryByRelativePath(path);
            EXPECT_EQ(e->GetState(false), SyncFileEntry::kCreated);
            EXPECT_FALSE(e->ExistsOnDisk(true));
            EXPECT_EQ(e->GetPVInfo().type, 0u);
            EXPECT_FALSE(fc_->IsEntryUpdatedOnDisk(e, Ctx().bridge->GetFileInfo(folder_ + "/" + path, 0)));
            return 0;
        });
    }
}

// A folder or link the tree holds here, replaced by its user with a file
// the tree has not seen yet: a peer's version of the path, or its removal,
// leaves the file to the scan instead of clearing it away.
TEST_F(FileEntryJobTest, AnItemItsUserReplacedByAFileIsNotClearedForAPeersVersion) {
    struct Case {
        const char* path;
        FileType kind;
        bool removal;
    };
    const Case cases[] = {{"folder-then-a-newer-folder", FT_DIRECTORY, false},
                          {"folder-then-its-removal", FT_DIRECTORY, true},
                          {"link-then-a-newer-link", FT_SYMLINK, false}};
    for (const Case& c : cases) {
        if (c.kind == FT_DIRECTORY) fs::create_directories(folder_ + "/" + c.path + "/inside");
        else fs::create_symlink("elsewhere", folder_ + "/" + c.path);
    }
    StartSettled();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(State(c.path), 1);
        const std::string path = folder_ + "/" + c.path;
        const std::string mine = std::string("the user's file in place of ") + c.path;
        // The disk changes and the job starts before the watcher's event
        // can reach the tree.
        auto job = Locked([&] {
            fs::remove_all(path);
            EXPECT_TRUE(testsupport::WriteFile(path, mine));
            SyncFileEntry e = c.removal ? RemoteDeletion(c.path) : Remote(Path({c.path}), c.kind);
            if (c.kind == FT_SYMLINK) {
                e.SetLink("other");
                Sign(e);
            }
            return std::make_unique<FileEntryJob>(fc_.get(), e, peer_);
        });
        RunAndRelease(std::move(job));
        EXPECT_EQ(testsupport::ReadFile(path), mine);
        EXPECT_TRUE(WaitTicking([&] {
            CoreLockGuard lock;
            const SyncFileEntry* e = fc_->FindEntryByRelativePath(c.path);
            return e != nullptr && e->GetType() == FT_FILE && e->IsCreated(false) && fc_->IsIdle();
        }));
        EXPECT_EQ(testsupport::ReadFile(path), mine);
    }
    EXPECT_EQ(ArchivedFiles(""), 0u);
}

// The user deletes an item and makes the path again as another kind; a
// peer's newer version of the path comes before the scan told the tree of
// the new item. The tree holds the path as removed here, so what stands
// there is the user's: it is left to the scan, which makes it the newest
// version, and nothing goes to the archive.
TEST_F(FileEntryJobTest, WhatTheUserMadeAtAPathRemovedHereIsNotClearedForAPeersVersion) {
    struct Case {
        const char* path;
        FileType before;  // the kind the user deleted
        bool madeFolder;  // else a file
        FileType peers;
    };
    const Case cases[] = {{"folder-then-a-file", FT_DIRECTORY, false, FT_DIRECTORY},
                          {"file-then-a-file", FT_FILE, false, FT_DIRECTORY},
                          {"link-then-a-file", FT_SYMLINK, false, FT_SYMLINK},
                          {"file-then-a-folder", FT_FILE, true, FT_FILE}};
    for (const Case& c : cases) {
        const std::string path = folder_ + "/" + c.path;
        if (c.before == FT_DIRECTORY) fs::create_directories(path + "/inside");
        else if (c.before == FT_SYMLINK) fs::create_symlink("elsewhere", path);
        else Write(path, "the version the user deleted");
    }
    StartSettled();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string path = folder_ + "/" + c.path;
        ASSERT_EQ(State(c.path), 1);
        fs::remove_all(path);
        ASSERT_TRUE(WaitTicking([&] { return State(c.path) == 2 && Settled(); }));
        const std::string mine = std::string("the user's new ") + c.path;
        const std::string minePath = c.madeFolder ? path + "/new.txt" : path;
        // Made while the job starts, before the watcher's event can reach
        // the tree.
        auto job = Locked([&] {
            if (c.madeFolder) fs::create_directory(path);
            EXPECT_TRUE(testsupport::WriteFile(minePath, mine));
            SyncFileEntry e = Remote(Path({c.path}), c.peers);
            if (c.peers == FT_SYMLINK) {
                e.SetLink("other");
                Sign(e);
            }
            return std::make_unique<FileEntryJob>(fc_.get(), e, peer_);
        });
        RunAndRelease(std::move(job));
        EXPECT_EQ(testsupport::ReadFile(minePath), mine);
        const FileType made = c.madeFolder ? FT_DIRECTORY : FT_FILE;
        EXPECT_TRUE(WaitTicking([&] {
            CoreLockGuard lock;
            const SyncFileEntry* e = fc_->FindEntryByRelativePath(c.path);
            return e != nullptr && e->GetType() == made && e->IsCreated(false) && fc_->IsIdle();
        }));
        EXPECT_EQ(testsupport::ReadFile(minePath), mine);
    }
    EXPECT_EQ(ArchivedFiles("the"), 0u);
    EXPECT_EQ(ArchivedFiles("new"), 0u);
    EXPECT_EQ(ArchivedFiles("inner"), 0u);
    for (const Case& c : cases) EXPECT_EQ(ArchivedFiles(c.path), 0u) << c.path;
}

// A peer removes a folder and makes it again at once (its user gave the
// folder's name its other Unicode form): the folder's removal comes first,
// and its walk takes what is below it to the archive before any removal of
// those items. Their going is no removal of this agent's: it would be newer
// than the items made again and delete them on every side.
TEST_F(FileEntryJobTest, ItemsGoneWithAPeersFolderRemovalAreNoRemovalOfThisAgent) {
    StartSettled();
    const auto peers = [&](const std::vector<std::string>& path, FileType type, int64_t time) {
        SyncFileEntry e = Remote(Path(path), type);
        e.SetOwner(testsupport::CountingPeer(41), Ctx());
        if (time != 0) e.SetTime(time);
        Sign(e);
        return e;
    };
    Send(Locked([&] { return peers({"gone"}, FT_DIRECTORY, 0); }));
    ASSERT_TRUE(WaitTicking([&] { return fs::is_directory(folder_ + "/gone") && Idle(); }));
    Send(Locked([&] { return peers({"gone", "inner"}, FT_DIRECTORY, 0); }));
    Send(Locked([&] { return peers({"gone", "empty"}, FT_EMPTY_FILE, 0); }));
    ASSERT_TRUE(WaitTicking([&] {
        return fs::is_directory(folder_ + "/gone/inner") && fs::exists(folder_ + "/gone/empty") && Settled();
    }));

    const SyncFileEntry removal = Locked([&] { return RemoteDeletion("gone"); });
    Send(removal);
    ASSERT_TRUE(WaitTicking([&] { return !fs::exists(folder_ + "/gone") && Settled(); }));
    // The watcher tells of the items gone: the tree keeps no record of them
    // on disk, and their versions stay the peer's.
    const auto recordedOnDisk = [&](const std::string& path) {
        CoreLockGuard lock;
        const SyncFileEntry* e = fc_->FindEntryByRelativePath(path);
        return e != nullptr && e->GetPVInfo().type != 0;
    };
    ASSERT_TRUE(WaitTicking([&] { return !recordedOnDisk("gone/inner") && !recordedOnDisk("gone/empty") && Settled(); }));
    for (const char* path : {"gone/inner", "gone/empty"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(State(path), 1);
        EXPECT_FALSE(Locked([&] { return fc_->FindEntryByRelativePath(path)->CheckOwner(Ctx()); }));
    }

    // The peer's folder made again, just after its removal.
    Send(Locked([&] { return peers({"gone"}, FT_DIRECTORY, removal.GetTime() + 1); }));
    Send(Locked([&] { return peers({"gone", "inner"}, FT_DIRECTORY, removal.GetTime() + 1); }));
    EXPECT_TRUE(WaitTicking([&] { return fs::is_directory(folder_ + "/gone/inner") && Settled(); }));
}

// A peer's empty file placed here, then another peer's removal of its
// folder, maybe the file's version again (its owner wrote it while the
// folder was being renamed away), then the folder made again for it: the
// file went to the archive with the folder, and the folder's new version
// must bring it back. Each step runs before the watcher tells of the file
// gone.
struct GoneWithItsFolderCase {
    const char* label;
    bool versionAgain;
};

class GoneWithItsFolderTest : public FileEntryJobTest, public ::testing::WithParamInterface<GoneWithItsFolderCase> {};

TEST_P(GoneWithItsFolderTest, TheFolderMadeAgainBringsTheFileBack) {
    StartSettled();
    const auto peers = [&](const std::vector<std::string>& path, FileType type) {
        SyncFileEntry e = Remote(Path(path), type);
        e.SetOwner(testsupport::CountingPeer(41), Ctx());
        Sign(e);
        return e;
    };
    Send(Locked([&] { return peers({"was"}, FT_DIRECTORY); }));
    ASSERT_TRUE(WaitTicking([&] { return fs::is_directory(folder_ + "/was") && Idle(); }));
    const SyncFileEntry file = Locked([&] { return peers({"was", "empty"}, FT_EMPTY_FILE); });
    Send(file);
    ASSERT_TRUE(WaitTicking([&] { return fs::exists(folder_ + "/was/empty") && Settled(); }));

    const SyncFileEntry removal = Locked([&] { return RemoteDeletion("was"); });
    RunAndRelease(Locked([&] { return std::make_unique<FileEntryJob>(fc_.get(), removal, peer_); }));
    ASSERT_FALSE(fs::exists(folder_ + "/was"));
    if (GetParam().versionAgain) {
        RunAndRelease(Locked([&] {
            SyncFileEntry again(file);
            again.SetOwnerTimeRaw(GetNextEventID());
            Sign(again);
            return std::make_unique<FileEntryJob>(fc_.get(), again, peer_);
        }));
    }
    RunAndRelease(Locked([&] {
        SyncFileEntry made = peers({"was"}, FT_DIRECTORY);
        made.SetTime(removal.GetTime() + 1);
        Sign(made);
        return std::make_unique<FileEntryJob>(fc_.get(), made, peer_);
    }));
    ASSERT_TRUE(fs::is_directory(folder_ + "/was"));

    EXPECT_TRUE(WaitTicking([&] { return fs::is_regular_file(folder_ + "/was/empty") && Settled(); },
                            std::chrono::seconds(20)));
    EXPECT_EQ(State("was/empty"), 1);
    EXPECT_FALSE(Locked([&] { return fc_->FindEntryByRelativePath("was/empty")->CheckOwner(Ctx()); }))
        << "taken for a file of this agent's";
}

INSTANTIATE_TEST_SUITE_P(
    Archived, GoneWithItsFolderTest,
    ::testing::Values(GoneWithItsFolderCase{"TheFilesVersionAgain", true},
                      GoneWithItsFolderCase{"NothingMoreOfTheFile", false}),
    [](const ::testing::TestParamInfo<GoneWithItsFolderCase>& info) { return std::string(info.param.label); });

TEST_F(FileEntryJobTest, EntryUnderADeletedParentIsCancelled) {
    fs::create_directories(folder_ + "/gone");
    StartSettled();
    Send(Locked([&] { return RemoteDeletion("gone"); }));
    ASSERT_TRUE(WaitTicking([&] { return !fs::exists(folder_ + "/gone") && Idle(); }));
    Send(Locked([&] { return Remote(Path({"gone", "child"}), FT_DIRECTORY); }));
    ASSERT_TRUE(WaitTicking([&] { return State("gone/child") != 0 && Idle(); }));
    EXPECT_FALSE(fs::exists(folder_ + "/gone"));
    EXPECT_FALSE(Pending("gone/child")) << "a cancelled entry keeps no pending disk work";
}

// A peer's entries under a path held here as a file, or as a removed
// folder, come before the peer's folder there: they wait in the tree, and
// once the folder is made, what no download brings (folders, empty files)
// is made in it too. Nothing else would: the tree already holds their
// versions, so no peer sends them again.
struct BeforeItsFolderCase {
    const char* name;
    bool heldAsFile;                  // else a folder removed before
    std::vector<std::string> below;   // paths under "was", parents first
    std::vector<FileType> kinds;
};

class BeforeItsFolderTest : public FileEntryJobTest, public ::testing::WithParamInterface<BeforeItsFolderCase> {};

TEST_P(BeforeItsFolderTest, WhatWaitedIsMadeOnceTheFolderIs) {
    const BeforeItsFolderCase& c = GetParam();
    if (c.heldAsFile) Write(folder_ + "/was", "a file where a folder will be");
    else fs::create_directories(folder_ + "/was");
    StartSettled();
    if (!c.heldAsFile) {
        Send(Locked([&] { return RemoteDeletion("was"); }));
        ASSERT_TRUE(WaitTicking([&] { return !fs::exists(folder_ + "/was") && Idle(); }));
    }
    for (size_t i = 0; i < c.below.size(); ++i) {
        const PathVectorT<std::string> path("was/" + c.below[i], '/');
        Send(Locked([&] { return Remote(path, c.kinds[i]); }));
        ASSERT_TRUE(WaitTicking([&] { return State("was/" + c.below[i]) != 0 && Idle(); })) << c.below[i];
    }
    EXPECT_EQ(fs::is_regular_file(folder_ + "/was"), c.heldAsFile);
    // The periodic retry has just run: the next is minutes away.
    Locked([&] {
        fc_->ScheduleFixFSErrors("test", true);
        return 0;
    });
    ASSERT_TRUE(WaitTicking([&] {
        return Idle() && Locked([&] { return fc_->GetTasks()->fixFSErrorsScan->GetOutstanding(); }) == 0u;
    }));

    Send(Locked([&] {
        SyncFileEntry e = Remote(Path({"was"}), FT_DIRECTORY);
        e.SetTime(fc_->FindEntryByRelativePath("was")->GetTime() + 5);
        Sign(e);
        return e;
    }));
    const auto allThere = [&] {
        if (!fs::is_directory(folder_ + "/was")) return false;
        for (size_t i = 0; i < c.below.size(); ++i) {
            const std::string path = folder_ + "/was/" + c.below[i];
            if (c.kinds[i] == FT_DIRECTORY ? !fs::is_directory(path) : !fs::is_regular_file(path)) return false;
            if (Pending("was/" + c.below[i])) return false;
        }
        return Idle();
    };
    const int64_t sent = TestSteadySeconds();
    EXPECT_TRUE(WaitTickingSlowly(allThere, std::chrono::seconds(20)));
    EXPECT_LT(TestSteadySeconds() - sent, 60) << "made without waiting for the periodic retry";
    for (const std::string& below : c.below)
        EXPECT_TRUE(Locked([&] { return fc_->FindEntryByRelativePath("was/" + below)->ExistsOnDisk(true); })) << below;
}

INSTANTIATE_TEST_SUITE_P(
    Held, BeforeItsFolderTest,
    ::testing::Values(
        BeforeItsFolderCase{"FileEmptyFolder", true, {"caf\xC3\xA9"}, {FT_DIRECTORY}},
        BeforeItsFolderCase{"FileEmptyFile", true, {"empty"}, {FT_EMPTY_FILE}},
        BeforeItsFolderCase{"FileNestedFolders", true, {"sub", "sub/deeper", "sub/deeper/empty"},
                            {FT_DIRECTORY, FT_DIRECTORY, FT_EMPTY_FILE}},
        BeforeItsFolderCase{"RemovedFolderEmptyFolder", false, {"sub"}, {FT_DIRECTORY}},
        BeforeItsFolderCase{"RemovedFolderNested", false, {"sub", "sub/empty"}, {FT_DIRECTORY, FT_EMPTY_FILE}}),
    [](const ::testing::TestParamInfo<BeforeItsFolderCase>& info) { return std::string(info.param.name); });

// A folder its user made with a decomposed name is held in the tree under
// the composed one, which is how peers name it; their entries below it must
// reach the folder on disk, not wait for good for a parent never found.
TEST_F(FileEntryJobTest, PeerEntriesReachAFolderNamedOnDiskInAnotherUnicodeForm) {
    const std::string composed = "\xC3\x85ngstr\xC3\xB6m";
    const std::string decomposed = "A\xCC\x8Angstro\xCC\x88m";
    fs::create_directories(folder_ + "/" + decomposed);
    Write(folder_ + "/" + decomposed + "/mine", "the user's own file");
    StartSettled();
    ASSERT_TRUE(Locked([&] {
        const SyncFileEntry* held = fc_->FindEntry(Path({composed}));
        return held != nullptr && held->HasNameOnDisk() && held->GetNameOnDisk() == decomposed;
    }));
    Send(Locked([&] { return Remote(Path({composed, "theirs"}), FT_EMPTY_FILE); }));
    Send(Locked([&] { return Remote(Path({composed, "sub"}), FT_DIRECTORY); }));
    EXPECT_TRUE(WaitTicking([&] {
        return fs::exists(folder_ + "/" + decomposed + "/theirs") &&
               fs::is_directory(folder_ + "/" + decomposed + "/sub") && Idle();
    }, std::chrono::seconds(20)));
    EXPECT_EQ(Listing(), (std::vector<std::string>{decomposed, decomposed + "/mine", decomposed + "/sub",
                                                   decomposed + "/theirs"}));
    EXPECT_EQ(testsupport::ReadFile(folder_ + "/" + decomposed + "/mine"), "the user's own file");
}

// The user's new file in a folder the user made, waiting for its look while
// a peer's version of that folder, made at the same time, is applied: the
// folder's entry changed under the file's job, which finds it outdated. The
// file is looked at again and enters the tree, under any spelling of the
// folder's name on disk, whether the peer's disk step on the folder is over
// when the look comes up or still waits for the drive; in a folder the peer
// removed (and the user's file with it) nothing comes back.
struct ChangedParentCase {
    const char* label;
    // The folder's name on disk; peers name it composed.
    const char* onDisk;
    // The drive's workers are held until the look came up.
    bool stepPending;
    bool removed;
};

void PrintTo(const ChangedParentCase& c, std::ostream* out) { *out << c.label; }

class ChangedParentTest : public FileEntryJobTest, public ::testing::WithParamInterface<ChangedParentCase> {};

TEST_P(ChangedParentTest, TheUsersNewFileIsLookedAtAgainWhileItsFolderIsThere) {
    const ChangedParentCase& c = GetParam();
    const std::string onDisk = c.onDisk;
    const std::string name = NormalizeNfc(onDisk);
    fs::create_directories(folder_ + "/" + onDisk);
    StartSettled();
    ASSERT_TRUE(WaitTicking([&] { return State(onDisk) == 1 && Settled(); }));
    // Unwatched from here: the job queued below is the file's only road, as
    // the watcher's event was.
    Locked([&] {
        fc_->Watch().Stop();
        return 0;
    });
    std::ofstream(folder_ + "/" + onDisk + "/mine") << "mine";
    const SyncFileEntry theirs = Locked([&] { return Remote(Path({name}), FT_DIRECTORY); });
    const auto queueBoth = [&] {
        Locked([&] {
            FSEvent event(folder_ + "/" + onDisk + "/mine", *fc_);
            event.info = std::make_shared<SyncFileInfo>(fc_->GetFSBridge()->GetFileInfo(event.path, 0));
            EXPECT_EQ(event.parent, fc_->FindEntry(Path({name})));
            QueueJobParams waiting;
            waiting.mode = QueueJobParams::kModeNoDispatch;
            fc_->QueueJob(15,
                          std::make_unique<NewEntryJob>(fc_.get(), NewEntryJobContext::Of(event), FT_FILE, ScanContext()),
                          waiting);
            if (c.removed) fs::remove_all(folder_ + "/" + onDisk);
            // More urgent than the file's job, and on its folder: it runs first.
            fc_->QueueRemoteFileEntryJob(c.removed ? RemoteDeletion(onDisk) : theirs, peer_);
            fc_->JobQueue().ScheduleDispatch();
            return 0;
        });
    };
    const auto idle = [&] {
        CoreLockGuard lock;
        return fc_->IsIdle();
    };
    if (c.stepPending) {
        const std::shared_ptr<DiskIO> io = Locked([&] { return fc_->GetDiskIO(); });
        const int64_t drive = Locked([&] { return fc_->GetDriveId(); });
        HeldWorkers held(*io, drive, io->GetPoolSize(drive));
        ASSERT_TRUE(held.WaitAllHeld());
        queueBoth();
        ASSERT_TRUE(WaitTicking([&] {
            CoreLockGuard lock;
            const SyncFileEntry* e = fc_->FindEntry(Path({name}));
            return e != nullptr && e->HasFlag(SyncFileEntry::pendingDiskOperation);
        }));
        // A look under another spelling than the peer's job holds comes up
        // while the step waits; one under the same stays queued behind it.
        WaitTicking([&] {
            CoreLockGuard lock;
            bool queued = false;
            fc_->JobQueue().ForEachQueued([&](const BaseEntryJob& job) {
                queued = queued || dynamic_cast<const NewEntryJob*>(&job) != nullptr;
            });
            return !queued;
        }, std::chrono::seconds(2));
    } else {
        queueBoth();
    }
    if (c.removed) {
        ASSERT_TRUE(WaitTicking([&] { return State(onDisk) == 2 && idle(); }));
        EXPECT_EQ(State(onDisk + "/mine"), 0);
        EXPECT_FALSE(fs::exists(folder_ + "/" + onDisk));
        return;
    }
    EXPECT_TRUE(WaitTicking([&] { return State(onDisk + "/mine") == 1 && idle(); }, std::chrono::seconds(20)))
        << "the file's entry: " << State(onDisk + "/mine");
    EXPECT_EQ(Locked([&] { return fc_->FindEntry(Path({name}))->GetOwnerID(); }), theirs.GetOwnerID())
        << "the peer's version of the folder";
    EXPECT_EQ(testsupport::ReadFile(folder_ + "/" + onDisk + "/mine"), "mine");
}

INSTANTIATE_TEST_SUITE_P(
    MadeAtOnce, ChangedParentTest,
    ::testing::Values(ChangedParentCase{"PeersVersion", "both", false, false},
                      ChangedParentCase{"PlainStepPending", "both", true, false},
                      ChangedParentCase{"Decomposed", "bo\xCC\x88th", false, false},
                      ChangedParentCase{"DecomposedStepPending", "bo\xCC\x88th", true, false},
                      ChangedParentCase{"Mixed", "b\xC3\xB6the\xCC\x81", false, false},
                      ChangedParentCase{"MixedStepPending", "b\xC3\xB6the\xCC\x81", true, false},
                      ChangedParentCase{"RemovedByThePeer", "both", false, true},
                      ChangedParentCase{"DecomposedRemovedByThePeer", "bo\xCC\x88th", false, true},
                      ChangedParentCase{"DecomposedRemovedStepPending", "bo\xCC\x88th", true, true}),
    [](const ::testing::TestParamInfo<ChangedParentCase>& info) { return std::string(info.param.label); });

// The user's files moved in with a folder the tree holds (unwatched: only the
// folder's scan tells of them), while a peer's version of that folder,
// made at the same time, is applied before the scan starts: the scan finds
// its folder's entry changed and is dropped as outdated. It must start again
// once the folder is in the tree and on disk, under any spelling of its name
// on disk, whether the peer's disk step is over when the scan comes up or
// still waits for the drive; for a folder the user removed and the peer with
// it, nothing comes back. The same for two of the folder's files its user
// swapped while the agent was stopped, which the first full scan finds.
struct ChangedFolderScanCase {
    const char* label;
    // The folder's name on disk; peers name it composed.
    const char* onDisk;
    // The drive's workers are held until the scan came up.
    bool stepPending;
    bool removed;
    // a.txt and b.txt were indexed, then swapped through a third name.
    bool swapped = false;
};

void PrintTo(const ChangedFolderScanCase& c, std::ostream* out) { *out << c.label; }

class ChangedFolderScanTest : public FileEntryJobTest, public ::testing::WithParamInterface<ChangedFolderScanCase> {};

TEST_P(ChangedFolderScanTest, TheFilesMovedInAreTakenInOnceTheFolderIsOnDisk) {
    const ChangedFolderScanCase& c = GetParam();
    const std::string onDisk = c.onDisk;
    const std::string name = NormalizeNfc(onDisk);
    const std::string first = "the user's first file", second = "the user's second, longer file";
    fs::create_directories(folder_ + "/" + onDisk);
    if (c.swapped) {
        Write(folder_ + "/" + onDisk + "/a.txt", first);
        Write(folder_ + "/" + onDisk + "/b.txt", second);
    }
    StartSettled();
    ASSERT_TRUE(WaitTicking([&] {
        return State(onDisk) == 1 && (!c.swapped || (State(onDisk + "/a.txt") == 1 && State(onDisk + "/b.txt") == 1)) &&
               Settled();
    }));
    ASSERT_EQ(Locked([&] { return fc_->FindEntry(Path({name})) != nullptr; }), true) << "held under its composed name";
    // Unwatched from here: the folder's scan is the files' only road.
    Locked([&] {
        fc_->Watch().Stop();
        return 0;
    });
    const std::string in = folder_ + "/" + onDisk + "/";
    if (c.swapped) {
        fs::rename(in + "a.txt", in + "t.txt");
        fs::rename(in + "b.txt", in + "a.txt");
        fs::rename(in + "t.txt", in + "b.txt");
    } else {
        Write(in + "a.txt", first);
        fs::create_directories(in + "sub");
        Write(in + "sub/b.txt", "the user's second file");
    }
    // The scan a new folder's look queues, or the first full scan's job for
    // the folder, taken before the peer's version.
    std::unique_ptr<ScanFolderJob> scan = Locked([&] {
        ScanContext context;
        context.from_fs_event = c.swapped ? 0 : 1;
        if (c.swapped) context.state = std::make_shared<SharedScanState>();
        context.recursive = 1;
        return std::make_unique<ScanFolderJob>(fc_.get(), fc_->FindEntry(Path({name})), Full(onDisk), context);
    });
    const auto queueScan = [&] {
        Locked([&] {
            fc_->QueueJob(15, std::move(scan), QueueJobParams());
            return 0;
        });
    };
    if (c.removed) {
        fs::remove_all(folder_ + "/" + onDisk);
        Send(Locked([&] { return RemoteDeletion(onDisk); }));
        ASSERT_TRUE(WaitTicking([&] { return State(onDisk) == 2 && Idle(); }));
        queueScan();
        ASSERT_TRUE(WaitTicking([&] { return Idle(); }));
        EXPECT_EQ(State(onDisk + "/a.txt"), 0);
        EXPECT_EQ(State(onDisk + "/sub"), 0);
        EXPECT_FALSE(fs::exists(folder_ + "/" + onDisk));
        return;
    }
    const SyncFileEntry theirs = Locked([&] { return Remote(Path({name}), FT_DIRECTORY); });
    if (c.stepPending) {
        const std::shared_ptr<DiskIO> io = Locked([&] { return fc_->GetDiskIO(); });
        const int64_t drive = Locked([&] { return fc_->GetDriveId(); });
        HeldWorkers held(*io, drive, io->GetPoolSize(drive));
        ASSERT_TRUE(held.WaitAllHeld());
        Send(theirs);
        ASSERT_TRUE(WaitTicking([&] {
            CoreLockGuard lock;
            const SyncFileEntry* e = fc_->FindEntry(Path({name}));
            return e != nullptr && e->HasFlag(SyncFileEntry::pendingDiskOperation);
        }));
        // A scan under another spelling than the peer's job holds comes up at
        // once; one under the same waits for that job.
        queueScan();
    } else {
        Send(theirs);
        ASSERT_TRUE(WaitTicking([&] {
            CoreLockGuard lock;
            const SyncFileEntry* e = fc_->FindEntry(Path({name}));
            return e != nullptr && e->GetOwnerID() == theirs.GetOwnerID() && e->ExistsOnDisk(true) && fc_->IsIdle();
        }));
        queueScan();
    }
    const std::string other = c.swapped ? "/b.txt" : "/sub/b.txt";
    // A swapped file's record holds its new size.
    const auto size = [&](const std::string& relative) {
        CoreLockGuard lock;
        const SyncFileEntry* e = fc_->FindEntryByRelativePath(relative);
        return e == nullptr ? uint64_t(0) : e->GetSize();
    };
    const auto taken = [&] {
        return State(onDisk + "/a.txt") == 1 && State(onDisk + other) == 1 && Idle() &&
               (!c.swapped || (size(onDisk + "/a.txt") == second.size() && size(onDisk + "/b.txt") == first.size()));
    };
    EXPECT_TRUE(WaitTicking(taken, std::chrono::seconds(20)))
        << "a.txt: " << State(onDisk + "/a.txt") << " (" << size(onDisk + "/a.txt") << " bytes), " << other.substr(1)
        << ": " << State(onDisk + other) << " (" << size(onDisk + other) << " bytes)";
    EXPECT_EQ(Locked([&] { return fc_->FindEntry(Path({name}))->GetOwnerID(); }), theirs.GetOwnerID())
        << "the peer's version of the folder";
    EXPECT_EQ(testsupport::ReadFile(in + other.substr(1)), c.swapped ? first : "the user's second file");
}

INSTANTIATE_TEST_SUITE_P(
    MovedIn, ChangedFolderScanTest,
    ::testing::Values(ChangedFolderScanCase{"PlainStepDone", "moved", false, false},
                      ChangedFolderScanCase{"PlainStepPending", "moved", true, false},
                      ChangedFolderScanCase{"ComposedStepDone", "m\xC3\xA9t\xC3\xA9", false, false},
                      ChangedFolderScanCase{"ComposedStepPending", "m\xC3\xA9t\xC3\xA9", true, false},
                      ChangedFolderScanCase{"DecomposedStepDone", "me\xCC\x81te\xCC\x81", false, false},
                      ChangedFolderScanCase{"DecomposedStepPending", "me\xCC\x81te\xCC\x81", true, false},
                      ChangedFolderScanCase{"MixedStepDone", "m\xC3\xA9te\xCC\x81", false, false},
                      ChangedFolderScanCase{"MixedStepPending", "m\xC3\xA9te\xCC\x81", true, false},
                      ChangedFolderScanCase{"RemovedByThePeer", "gone", false, true},
                      ChangedFolderScanCase{"PlainSwapped", "swapped", false, false, true},
                      ChangedFolderScanCase{"DecomposedSwapped", "swa\xCC\x88pped", false, false, true},
                      ChangedFolderScanCase{"MixedSwapped", "s\xC3\xA4wa\xCC\x88pped", false, false, true}),
    [](const ::testing::TestParamInfo<ChangedFolderScanCase>& info) { return std::string(info.param.label); });

// The same dropped scan or look under a folder whose peer's disk step then
// fails (the folder refused the step: made immutable, refused even to root):
// the step's retry, once the folder takes it, puts the folder on disk again,
// and the user's items in it must enter the tree then, not at the next full
// rescan, an hour or a day away. From a folder its user removed before the
// retry (which makes the peer's folder) nothing comes back.
struct FailedStepUnderDroppedJobCase {
    const char* label;
    // The folder's name on disk; peers name it composed.
    const char* onDisk;
    // The folder's scan, else the looks at the user's new files.
    bool scan;
    bool removedBeforeRetry = false;
    size_t looks = 1;
    // What ends the folder's failed step.
    enum class Road {
        kRetry,
        // Its user ignores the folder and releases it again: the release
        // has the folder made again.
        kIgnoredMeanwhile,
        // Its user changes the folder's mode, and the watcher tells: the
        // folder as it is on disk is taken, the step given up.
        kChangedOnDisk,
    } road = Road::kRetry;
};

void PrintTo(const FailedStepUnderDroppedJobCase& c, std::ostream* out) { *out << c.label; }

class FailedStepUnderDroppedJobTest : public FileEntryJobTest,
                                      public ::testing::WithParamInterface<FailedStepUnderDroppedJobCase> {
protected:
    void TearDown() override {
        testsupport::SetImmutable(folder_ + "/" + GetParam().onDisk, false);
        FileEntryJobTest::TearDown();
    }
};

TEST_P(FailedStepUnderDroppedJobTest, TheUsersItemsAreTakenInOnceTheRetryPutsTheFolderOnDisk) {
    const FailedStepUnderDroppedJobCase& c = GetParam();
    LineCapture& lines = LineCapture::ForTest(LOG_FILES);
    const std::string onDisk = c.onDisk;
    const std::string name = NormalizeNfc(onDisk);
    const std::string in = folder_ + "/" + onDisk + "/";
    fs::create_directories(in);
    Start([](TransferSettings& settings) { settings.Set<int>(tsid::sync_fix_fs_errors_interval, kNoPeriodicScan); });
    ASSERT_TRUE(WaitTicking([&] { return State(onDisk) == 1 && Settled(); }));
    // Unwatched from here: the dropped job is the items' only road.
    Locked([&] {
        fc_->Watch().Stop();
        return 0;
    });
    std::vector<std::string> items{"a.txt", "sub/b.txt"};
    if (!c.scan) {
        items.clear();
        for (size_t i = 0; i < c.looks; ++i) items.push_back("mine" + std::to_string(i));
    }
    for (const std::string& item : items) {
        fs::create_directories(fs::path(in + item).parent_path());
        Write(in + item, "the user's " + item);
    }
    std::vector<std::unique_ptr<BaseEntryJob>> jobs = Locked([&] {
        std::vector<std::unique_ptr<BaseEntryJob>> made;
        if (c.scan) {
            ScanContext context;
            context.from_fs_event = 1;
            context.recursive = 1;
            made.push_back(
                std::make_unique<ScanFolderJob>(fc_.get(), fc_->FindEntry(Path({name})), Full(onDisk), context));
            return made;
        }
        for (const std::string& item : items) {
            FSEvent event(in + item, *fc_);
            event.info = std::make_shared<SyncFileInfo>(fc_->GetFSBridge()->GetFileInfo(event.path, 0));
            made.push_back(
                std::make_unique<NewEntryJob>(fc_.get(), NewEntryJobContext::Of(event), FT_FILE, ScanContext()));
        }
        return made;
    });
    ASSERT_TRUE(testsupport::SetImmutable(folder_ + "/" + onDisk, true));
    {
        const std::shared_ptr<DiskIO> io = Locked([&] { return fc_->GetDiskIO(); });
        const int64_t drive = Locked([&] { return fc_->GetDriveId(); });
        HeldWorkers held(*io, drive, io->GetPoolSize(drive));
        ASSERT_TRUE(held.WaitAllHeld());
        // Made at the peer with another mode, which the step gives the
        // folder here.
        Send(Locked([&] {
            SyncFileEntry e = Remote(Path({name}), FT_DIRECTORY);
            e.SetPermRaw(0700);
            Sign(e);
            return e;
        }));
        ASSERT_TRUE(WaitTicking([&] { return Pending(onDisk); }));
        Locked([&] {
            for (std::unique_ptr<BaseEntryJob>& job : jobs) fc_->QueueJob(15, std::move(job), QueueJobParams());
            return 0;
        });
        // Under another spelling than the peer's job holds, the job comes up
        // now and waits for the step; under the same, it stays queued behind.
        WaitTicking([&] {
            CoreLockGuard lock;
            bool queued = false;
            fc_->JobQueue().ForEachQueued([&](const BaseEntryJob& queuedJob) {
                queued = queued || dynamic_cast<const NewEntryJob*>(&queuedJob) != nullptr ||
                         dynamic_cast<const ScanFolderJob*>(&queuedJob) != nullptr;
            });
            return !queued;
        }, std::chrono::seconds(2));
    }
    const int64_t released = CoreWallNow.load();
    ASSERT_TRUE(WaitTicking([&] { return CoreWallNow.load() > released + 5 && Idle(); }));
    ASSERT_TRUE(Pending(onDisk)) << "the folder refused its step";
    for (const std::string& item : items) ASSERT_EQ(State(onDisk + "/" + item), 0) << item << " before the retry";

    ASSERT_TRUE(testsupport::SetImmutable(folder_ + "/" + onDisk, false));
    if (c.removedBeforeRetry) fs::remove_all(folder_ + "/" + onDisk);
    const auto ignored = [&] {
        CoreLockGuard lock;
        const SyncFileEntry* e = fc_->FindEntryByRelativePath(name);
        return e != nullptr && e->HasFlag(SyncFileEntry::ignored);
    };
    if (c.road == FailedStepUnderDroppedJobCase::Road::kChangedOnDisk) {
        fs::permissions(folder_ + "/" + onDisk, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        Locked([&] {
            fc_->Watch().PostChange(folder_ + "/" + onDisk, true);
            return 0;
        });
    } else if (c.road == FailedStepUnderDroppedJobCase::Road::kIgnoredMeanwhile) {
        Locked([&] {
            fc_->UpdateIgnoreListMC(name);
            return 0;
        });
        ASSERT_TRUE(WaitTicking([&] { return ignored() && Idle(); }));
        Locked([&] {
            fc_->UpdateIgnoreListMC("");
            return 0;
        });
        ASSERT_TRUE(WaitTicking([&] { return !ignored(); }));
    } else {
        Locked([&] {
            fc_->ScheduleFixFSErrors("test", true);
            return 0;
        });
    }
    if (c.removedBeforeRetry) {
        ASSERT_TRUE(WaitTicking([&] { return !Pending(onDisk) && Idle(); }));
        const int64_t retried = CoreWallNow.load();
        ASSERT_TRUE(WaitTicking([&] { return CoreWallNow.load() > retried + 5 && Idle(); }));
        for (const std::string& item : items) {
            EXPECT_EQ(State(onDisk + "/" + item), 0) << item;
            EXPECT_FALSE(fs::exists(in + item)) << item;
        }
        return;
    }
    const auto taken = [&] {
        for (const std::string& item : items)
            if (State(onDisk + "/" + item) != 1) return false;
        return !Pending(onDisk) && Idle();
    };
    EXPECT_TRUE(WaitTickingSlowly(taken, std::chrono::seconds(20))) << [&] {
        size_t in_tree = 0;
        for (const std::string& item : items) in_tree += State(onDisk + "/" + item) == 1;
        return std::to_string(in_tree) + " of " + std::to_string(items.size()) +
               " items in the tree, folder pending: " + std::to_string(Pending(onDisk));
    }();
    for (const std::string& item : items) EXPECT_EQ(testsupport::ReadFile(in + item), "the user's " + item);
    // One scan for every dropped job, and no job per job.
    size_t marked = 0, scans = 0;
    for (const std::string& line : lines.Lines()) {
        marked += line.find("waits for the retry of the folder's failed disk step") != std::string::npos;
        scans += line.find("on disk after its failed step") != std::string::npos;
    }
    EXPECT_EQ(marked, 1u);
    // The released folder's items are taken in by the release: its mark
    // went while it was ignored.
    if (c.road != FailedStepUnderDroppedJobCase::Road::kIgnoredMeanwhile) {
        EXPECT_EQ(scans, 1u);
    }
    EXPECT_FALSE(Locked([&] { return fc_->JobQueue().InfoTree().Has(Path({name}), JobInfoTree::kScanAfterStep); }))
        << "the folder's mark outlived its step";
}

INSTANTIATE_TEST_SUITE_P(
    Refused, FailedStepUnderDroppedJobTest,
    ::testing::Values(FailedStepUnderDroppedJobCase{"PlainScan", "moved", true},
                      FailedStepUnderDroppedJobCase{"DecomposedScan", "me\xCC\x81te\xCC\x81", true},
                      FailedStepUnderDroppedJobCase{"PlainLook", "both", false},
                      FailedStepUnderDroppedJobCase{"DecomposedLook", "bo\xCC\x88th", false},
                      FailedStepUnderDroppedJobCase{"PlainManyLooks", "both", false, false, 300},
                      FailedStepUnderDroppedJobCase{"DecomposedManyLooks", "bo\xCC\x88th", false, false, 300},
                      FailedStepUnderDroppedJobCase{"DecomposedScanFolderRemoved", "me\xCC\x81te\xCC\x81", true, true},
                      FailedStepUnderDroppedJobCase{"PlainLookFolderRemoved", "both", false, true},
                      FailedStepUnderDroppedJobCase{"PlainScanIgnoredMeanwhile", "moved", true, false, 1,
                                                    FailedStepUnderDroppedJobCase::Road::kIgnoredMeanwhile},
                      FailedStepUnderDroppedJobCase{"PlainLookIgnoredMeanwhile", "both", false, false, 1,
                                                    FailedStepUnderDroppedJobCase::Road::kIgnoredMeanwhile},
                      FailedStepUnderDroppedJobCase{"PlainScanChangedOnDisk", "moved", true, false, 1,
                                                    FailedStepUnderDroppedJobCase::Road::kChangedOnDisk},
                      FailedStepUnderDroppedJobCase{"DecomposedLookChangedOnDisk", "bo\xCC\x88th", false, false, 1,
                                                    FailedStepUnderDroppedJobCase::Road::kChangedOnDisk},
                      FailedStepUnderDroppedJobCase{"DecomposedManyLooksChangedOnDisk", "bo\xCC\x88th", false, false,
                                                    300, FailedStepUnderDroppedJobCase::Road::kChangedOnDisk}),
    [](const ::testing::TestParamInfo<FailedStepUnderDroppedJobCase>& info) { return std::string(info.param.label); });

// A folder its user has just made, not indexed yet, under either spelling of
// its name, and a peer's folder of that name, spelled composed as peers hold
// it, with an entry below: the entry lands in the user's folder once that is
// indexed, not when the periodic retry of failed disk steps comes minutes
// later, and no folder of the peer's spelling is made beside it.
struct UnindexedFolderCase {
    const char* label;
    bool decomposedOnDisk;
    // An empty file is made by its job; a file's bytes come by download.
    FileType below;
};

class UnindexedFolderTest : public FileEntryJobTest, public ::testing::WithParamInterface<UnindexedFolderCase> {};

TEST_P(UnindexedFolderTest, APeersEntryBelowReachesTheUsersFolderPromptly) {
    const UnindexedFolderCase& c = GetParam();
    const std::string composed = "dcaf\xC3\xA9r1", decomposed = "dcafe\xCC\x81r1";
    const std::string onDisk = c.decomposedOnDisk ? decomposed : composed;
    const std::string below = "both/" + composed + "/theirs";
    fs::create_directories(folder_ + "/both");
    Start([](TransferSettings& s) { s.Set<bool>(tsid::normalize_unicode_paths, true); });
    ASSERT_TRUE(WaitTicking([&] { return Settled(); }));
    // Made with the core held: the peer's entries are queued before the
    // watcher's event for the folder is looked at.
    Locked([&] {
        EXPECT_TRUE(fs::create_directory(folder_ + "/both/" + onDisk));
        fc_->QueueRemoteFileEntryJob(Remote(Path({"both", composed}), FT_DIRECTORY), peer_);
        const PathVectorT<std::string> path(below, '/');
        fc_->QueueRemoteFileEntryJob(c.below == FT_FILE ? RemoteFile(path) : Remote(path, c.below), peer_);
        fc_->JobQueue().ScheduleDispatch();
        return 0;
    });
    // By the tree's names: a lookup by a relative path goes by names on disk.
    const auto placed = [&] {
        CoreLockGuard lock;
        const SyncFileEntry* e = fc_->FindEntry(PathVectorT<std::string>(below, '/'));
        return e != nullptr && e->IsCreated(false) && !e->HasFlag(SyncFileEntry::pendingDiskOperation) && fc_->IsIdle();
    };
    const int64_t sent = TestSteadySeconds();
    EXPECT_TRUE(WaitTickingSlowly([&] {
        return (c.below != FT_EMPTY_FILE || fs::exists(folder_ + "/both/" + onDisk + "/theirs")) && placed();
    }, std::chrono::seconds(20)));
    EXPECT_LT(TestSteadySeconds() - sent, 60) << "reached without waiting for the periodic retry";
    std::vector<std::string> expected{"both", "both/" + onDisk};
    if (c.below == FT_EMPTY_FILE) expected.push_back("both/" + onDisk + "/theirs");
    EXPECT_EQ(Listing(), expected);
    EXPECT_EQ(Locked([&] { return fc_->FindEntry(Path({"both", composed}))->GetNameOnDiskOrName(); }), onDisk);
}

INSTANTIATE_TEST_SUITE_P(
    JustMade, UnindexedFolderTest,
    ::testing::Values(UnindexedFolderCase{"DecomposedEmptyFile", true, FT_EMPTY_FILE},
                      UnindexedFolderCase{"DecomposedFile", true, FT_FILE},
                      UnindexedFolderCase{"ComposedEmptyFile", false, FT_EMPTY_FILE},
                      UnindexedFolderCase{"ComposedFile", false, FT_FILE}),
    [](const ::testing::TestParamInfo<UnindexedFolderCase>& info) { return std::string(info.param.label); });

// A folder the tree holds on disk, renamed there by its user into the other
// Unicode form of its name, and a peer's entry in it (or in a folder below
// it) that comes before the rename is looked at: its step finds no folder
// under the old spelling, and lands once the new one is taken in, not when
// the periodic retry of failed disk steps comes minutes later.
struct RespelledFolderCase {
    const char* label;
    std::vector<std::string> below;  // the peer's entry, below the folder
};

class RespelledFolderTest : public FileEntryJobTest, public ::testing::WithParamInterface<RespelledFolderCase> {};

TEST_P(RespelledFolderTest, APeersEntryBelowLandsPromptly) {
    const std::vector<std::string>& below = GetParam().below;
    const std::string composed = "rcaf\xC3\xA9", decomposed = "rcafe\xCC\x81";
    fs::create_directories(folder_ + "/" + composed + "/sub");
    Start([](TransferSettings& s) { s.Set<bool>(tsid::normalize_unicode_paths, true); });
    ASSERT_TRUE(WaitTicking([&] { return Settled(); }));
    std::vector<std::string> path{composed};
    std::string onDisk = folder_ + "/" + decomposed;
    for (const std::string& name : below) {
        path.push_back(name);
        onDisk += "/" + name;
    }
    // Renamed with the core held: the peer's entry is queued before the
    // watcher's event for the rename is looked at.
    Locked([&] {
        fs::rename(folder_ + "/" + composed, folder_ + "/" + decomposed);
        fc_->QueueRemoteFileEntryJob(Remote(Path(path), FT_EMPTY_FILE), peer_);
        fc_->JobQueue().ScheduleDispatch();
        return 0;
    });
    const int64_t sent = TestSteadySeconds();
    EXPECT_TRUE(WaitTickingSlowly([&] { return fs::exists(onDisk) && Idle(); }, std::chrono::seconds(20)));
    EXPECT_LT(TestSteadySeconds() - sent, 60) << "reached without waiting for the periodic retry";
    EXPECT_EQ(Locked([&] { return fc_->FindEntry(Path({composed}))->GetNameOnDiskOrName(); }), decomposed);
    EXPECT_FALSE(fs::exists(folder_ + "/" + composed));
}

INSTANTIATE_TEST_SUITE_P(
    Renamed, RespelledFolderTest,
    ::testing::Values(RespelledFolderCase{"RightBelow", {"theirs"}},
                      RespelledFolderCase{"BelowASubfolder", {"sub", "theirs"}}),
    [](const ::testing::TestParamInfo<RespelledFolderCase>& info) { return std::string(info.param.label); });

// The user removes a folder while a peer's new items below it are on their
// way: their jobs find no folder to go to and wait for a disk step, then
// the folder's check records the removal of all it held. The removal left
// their steps nothing to do: the folder is idle again at once, not when
// the periodic retry of failed disk steps comes minutes later.
TEST_F(FileEntryJobTest, APeersItemsBelowAFolderTheUserRemovedWaitForNoRetry) {
    fs::create_directories(folder_ + "/both/gone");
    Write(folder_ + "/both/gone/mine", "the user's own file");
    StartSettled();
    ASSERT_TRUE(WaitTicking([&] { return IndexedAndIdle("both/gone/mine"); }));
    const std::vector<std::pair<std::vector<std::string>, FileType>> theirs = {
        {{"both", "gone", "file"}, FT_FILE},
        {{"both", "gone", "sub"}, FT_DIRECTORY},
        {{"both", "gone", "sub", "empty"}, FT_EMPTY_FILE},
    };
    // With the core held: the peer's jobs run before the watcher's event
    // for the folder is looked at.
    Locked([&] {
        EXPECT_GT(fs::remove_all(folder_ + "/both/gone"), 0u);
        for (const auto& [names, type] : theirs)
            fc_->QueueRemoteFileEntryJob(type == FT_FILE ? RemoteFile(Path(names)) : Remote(Path(names), type), peer_);
        fc_->JobQueue().ScheduleDispatch();
        return 0;
    });
    const auto settled = [&] {
        CoreLockGuard lock;
        for (const auto& [names, type] : theirs) {
            const SyncFileEntry* e = fc_->FindEntry(Path(names));
            if (e != nullptr && (e->IsCreated(false) || e->HasFlag(SyncFileEntry::pendingDiskOperation))) return false;
        }
        const SyncFileEntry* folder = fc_->FindEntry(Path({"both", "gone"}));
        return folder != nullptr && !folder->IsCreated(false) && fc_->IsIdle();
    };
    const int64_t sent = TestSteadySeconds();
    EXPECT_TRUE(WaitTickingSlowly(settled, std::chrono::seconds(30)));
    EXPECT_LT(TestSteadySeconds() - sent, 60) << "settled without waiting for the periodic retry";
    Locked([&] {
        for (const auto& [names, type] : theirs) {
            const SyncFileEntry* e = fc_->FindEntry(Path(names));
            EXPECT_TRUE(e == nullptr || !e->HasFlag(SyncFileEntry::pendingDiskOperation)) << e->GetPath();
        }
        return 0;
    });
    EXPECT_FALSE(fs::exists(folder_ + "/both/gone"));
}

TEST_F(FileEntryJobTest, DeletedFolderIsArchivedInBatchesWithYields) {
    constexpr size_t kFiles = 20000;
    fs::create_directories(folder_ + "/big/sub");
    for (size_t i = 0; i < kFiles; ++i) {
        std::ofstream(folder_ + (i % 2 ? "/big/f" : "/big/sub/f") + std::to_string(i)) << 'x';
    }
    // Indexing 20,000 files takes over a minute under ThreadSanitizer on a busy machine.
    constexpr std::chrono::seconds kIndexing(180);
    StartSettled(kIndexing);
    ASSERT_TRUE(WaitTicking([&] { return State("big/sub/f0") == 1 && State("big/f1") == 1 && Settled(); },
                            kIndexing));

    // Driven as the queue would drive it, to see each disk run.
    auto job = Locked([&] { return std::make_unique<FileEntryJob>(fc_.get(), RemoteDeletion("big"), peer_); });
    ASSERT_EQ(Locked([&] { return job->GetNextState(fc_.get()); }), EntryJobState::PerformDisk);
    // Between two disk runs the completion runs on the core thread what the
    // job handed over there.
    int runs = 0;
    int hops = 0;
    while (job->GetPhase() == BaseEntryCoJob::kDiskRunning && runs < 20) {
        job->Perform(fc_.get());
        ++runs;
        if (Locked([&] { return job->RunCoreStep(); })) ++hops;
    }
    EXPECT_EQ(hops, 3) << "the tree is read on the core thread once per batch";
    EXPECT_EQ(runs - hops, 3) << "two yields on the way";
    EXPECT_EQ(job->GetArchiveBatches(), (std::vector<size_t>{8192, 8192, 3616}));
    EXPECT_TRUE(Locked([&] { return job->Complete(fc_.get()); }));
    EXPECT_TRUE(job->Succeeded());
    Locked([&] {
        job.reset();
        return 0;
    });
    EXPECT_FALSE(fs::exists(folder_ + "/big"));
    EXPECT_EQ(ArchivedFiles("f"), kFiles) << "every file keeps its own archived copy";
}

TEST_F(FileEntryJobTest, DeletedFolderIsArchivedWhileTheDrivesWorkersAreHeld) {
    // The moves are shared with the drive's other workers, but the job never
    // waits for a share still queued behind other work: it moves every file
    // itself, and the folder goes after the last one.
    constexpr size_t kFiles = 64;
    fs::create_directories(folder_ + "/held");
    for (size_t i = 0; i < kFiles; ++i) std::ofstream(folder_ + "/held/f" + std::to_string(i)) << 'x';
    StartSettled();
    ASSERT_TRUE(WaitTicking([&] { return State("held/f0") == 1 && Settled(); }));
    const std::shared_ptr<DiskIO> io = Locked([&] { return fc_->GetDiskIO(); });
    const int64_t drive = Locked([&] { return fc_->GetDriveId(); });
    const size_t pool = io->GetPoolSize(drive);
    ASSERT_GT(pool, 1u) << "a drive with one worker moves one by one";
    HeldWorkers held(*io, drive, pool);
    ASSERT_TRUE(held.WaitAllHeld());

    auto job = Locked([&] { return std::make_unique<FileEntryJob>(fc_.get(), RemoteDeletion("held"), peer_); });
    ASSERT_EQ(Locked([&] { return job->GetNextState(fc_.get()); }), EntryJobState::PerformDisk);
    auto disk = std::async(std::launch::async, [&] {
        for (int runs = 0; job->GetPhase() == BaseEntryCoJob::kDiskRunning && runs < 10; ++runs) {
            job->Perform(fc_.get());
            Locked([&] { return job->RunCoreStep(); });
        }
    });
    const bool alone = disk.wait_for(kDeadline) == std::future_status::ready;
    const bool folderGone = !fs::exists(folder_ + "/held");
    const size_t archived = ArchivedFiles("f");
    held.Release();
    disk.get();
    EXPECT_TRUE(alone) << "the job waited for workers that were held";
    EXPECT_TRUE(folderGone);
    EXPECT_EQ(archived, kFiles);
    EXPECT_EQ(job->GetArchiveBatches(), std::vector<size_t>{kFiles});
    EXPECT_TRUE(Locked([&] { return job->Complete(fc_.get()); }));
    EXPECT_TRUE(job->Succeeded());
    Locked([&] {
        job.reset();
        return 0;
    });
}

// The user marks or unmarks an entry while its job works on the disk: the
// job's copy, taken before, does not put the old mark back.
TEST_F(FileEntryJobTest, AMarkChangedWhileTheJobRunsIsKept) {
    for (const char* name : {"marked", "unmarked"}) fs::create_directories(folder_ + "/" + name);
    StartSettled();
    ASSERT_TRUE(WaitTicking([&] { return State("marked") == 1 && State("unmarked") == 1 && Settled(); }));
    for (const bool mark : {true, false}) {
        const std::string name = mark ? "marked" : "unmarked";
        SCOPED_TRACE(name);
        Locked([&] {
            fc_->FindEntryByRelativePath(name)->SetAlwaysSelectedForDownload(!mark);
            return 0;
        });
        auto job = Locked([&] {
            SyncFileEntry newer = Remote(Path({name}), FT_DIRECTORY);
            return std::make_unique<FileEntryJob>(fc_.get(), newer, peer_);
        });
        ASSERT_EQ(Locked([&] { return job->GetNextState(fc_.get()); }), EntryJobState::PerformDisk);
        Locked([&] {
            fc_->FindEntryByRelativePath(name)->SetAlwaysSelectedForDownload(mark);
            return 0;
        });
        for (int runs = 0; job->GetPhase() == BaseEntryCoJob::kDiskRunning && runs < 10; ++runs)
            job->Perform(fc_.get());
        const bool kept = Locked([&] {
            job->Complete(fc_.get());
            EXPECT_TRUE(job->Succeeded());
            job.reset();
            return fc_->FindEntryByRelativePath(name)->IsAlwaysSelectedForDownload(false);
        });
        EXPECT_EQ(kept, mark);
    }
}

// ---- What a peer can never make this agent do

struct BadEntryCase {
    const char* label;
    std::vector<std::string> names;
    FileType type;
    std::string link;
    // A link planted here by a local user, pointing outside the folder.
    const char* plantedLink;
};

class BadPeerEntryTest : public FileEntryJobTest, public ::testing::WithParamInterface<BadEntryCase> {};

TEST_P(BadPeerEntryTest, WritesNothingAndLeavesTheOutsideAlone) {
    const BadEntryCase& c = GetParam();
    const std::string outside = dir_ / "outside";
    fs::create_directories(outside);
    Write(outside + "/sentinel", "untouched");
    if (c.plantedLink != nullptr) fs::create_directory_symlink(outside, folder_ + "/" + c.plantedLink);
    StartSettled();
    if (c.plantedLink != nullptr) {
        ASSERT_EQ(State(c.plantedLink), 1) << "the planted link is a known entry";
    }
    const std::vector<std::string> before = Listing();
    Send(Locked([&] {
        SyncFileEntry e = Remote(Path(c.names), c.type);
        if (!c.link.empty()) e.SetLink(c.link);
        Sign(e);
        return e;
    }));
    // A good entry after the bad one shows the batch goes on.
    Send(Locked([&] { return Remote(Path({"after"}), FT_DIRECTORY); }));
    ASSERT_TRUE(WaitTicking([&] { return fs::exists(folder_ + "/after") && Idle(); }));
    std::vector<std::string> after = Listing();
    after.erase(std::remove(after.begin(), after.end(), "after"), after.end());
    EXPECT_EQ(after, before);
    std::vector<std::string> outsideNow;
    for (const auto& item : fs::recursive_directory_iterator(outside)) outsideNow.push_back(item.path().string());
    EXPECT_EQ(outsideNow, std::vector<std::string>{outside + "/sentinel"});
    std::ifstream sentinel(outside + "/sentinel");
    std::string text;
    std::getline(sentinel, text);
    EXPECT_EQ(text, "untouched");
}

INSTANTIATE_TEST_SUITE_P(
    Refused, BadPeerEntryTest,
    ::testing::Values(BadEntryCase{"dotdot", {".."}, FT_DIRECTORY, "", nullptr},
                      BadEntryCase{"dotdot_inside", {"..", "..", "outside", "x"}, FT_DIRECTORY, "", nullptr},
                      BadEntryCase{"slash", {"a/b"}, FT_DIRECTORY, "", nullptr},
                      BadEntryCase{"empty", {""}, FT_EMPTY_FILE, "", nullptr},
                      BadEntryCase{"nul", {std::string("a\0b", 3)}, FT_EMPTY_FILE, "", nullptr},
                      BadEntryCase{"absolute", {"/", "etc"}, FT_DIRECTORY, "", nullptr},
                      BadEntryCase{"link_absolute", {"l"}, FT_SYMLINK, "/etc", nullptr},
                      BadEntryCase{"link_climbs", {"l"}, FT_SYMLINK, "../../x", nullptr},
                      BadEntryCase{"below_a_link", {"a", "x"}, FT_DIRECTORY, "", "a"},
                      BadEntryCase{"empty_file_below_a_link", {"a", "y"}, FT_EMPTY_FILE, "", "a"}),
    [](const ::testing::TestParamInfo<BadEntryCase>& info) { return std::string(info.param.label); });

// The check itself, before any path is built: refused and accepted forms.
struct PeerFormCase {
    const char* label;
    std::vector<std::string> names;
    FileType type;
    std::string link;
    bool accepted;
};

class PeerEntryFormTest : public ::testing::TestWithParam<PeerFormCase> {};

TEST_P(PeerEntryFormTest, OnlyPlainNamesAndInsideLinksPass) {
    const PeerFormCase& c = GetParam();
    ShareContext ctx;
    PathVectorT<std::string> path('/');
    for (const std::string& name : c.names) path.push_back(name);
    SyncFileEntry e(ctx, path, c.type);
    if (!c.link.empty()) e.SetLink(c.link);
    EXPECT_EQ(FileEntryJob::CheckPeerEntry(e, '/') == nullptr, c.accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, PeerEntryFormTest,
    ::testing::Values(PeerFormCase{"plain", {"a", "b"}, FT_DIRECTORY, "", true},
                      PeerFormCase{"dot", {"a", "."}, FT_DIRECTORY, "", false},
                      PeerFormCase{"dotdot", {"..", "b"}, FT_DIRECTORY, "", false},
                      PeerFormCase{"empty", {"a", ""}, FT_EMPTY_FILE, "", false},
                      PeerFormCase{"slash", {"a/b"}, FT_EMPTY_FILE, "", false},
                      PeerFormCase{"nul", {std::string("a\0b", 3)}, FT_EMPTY_FILE, "", false},
                      PeerFormCase{"link_sibling", {"d", "l"}, FT_SYMLINK, "../d/x", true},
                      PeerFormCase{"link_down_and_up", {"l"}, FT_SYMLINK, "x/../y", true},
                      PeerFormCase{"link_absolute", {"l"}, FT_SYMLINK, "/etc", false},
                      PeerFormCase{"link_climbs", {"d", "l"}, FT_SYMLINK, "../../x", false},
                      PeerFormCase{"link_empty", {"l"}, FT_SYMLINK, "", false}),
    [](const ::testing::TestParamInfo<PeerFormCase>& info) { return std::string(info.param.label); });

TEST_F(FileEntryJobTest, NameOnDiskFromAPeerIsNotUsed) {
    StartSettled();
    Send(Locked([&] {
        SyncFileEntry e = Remote(Path({"plain"}), FT_DIRECTORY);
        e.SetNameOnDisk("../escaped");
        Sign(e);
        return e;
    }));
    ASSERT_TRUE(WaitTicking([&] { return fs::is_directory(folder_ + "/plain") && Idle(); }));
    EXPECT_FALSE(fs::exists(dir_ / "escaped"));
}

// A peer's clock: an owner time a year ahead is not followed by our ids; one
// within the allowed difference is.
struct OtimeCase {
    const char* label;
    int64_t aheadSeconds;
    bool followed;
};

class PeerOtimeTest : public FileEntryJobTest, public ::testing::WithParamInterface<OtimeCase> {};

TEST_P(PeerOtimeTest, EventIdsStayWithinTheAllowedDifference) {
    const OtimeCase& c = GetParam();
    StartSettled();
    const int64_t now = CoreWallNow.load();
    const uint64_t otime = EventIdGenerator::Make(now + c.aheadSeconds, 7);
    Send(Locked([&] {
        SyncFileEntry e = Remote(Path({"clocked"}), FT_DIRECTORY);
        e.SetOwnerIDRaw(0);
        e.SetOwnerTimeRaw(otime);
        return e;
    }));
    ASSERT_TRUE(WaitTicking([&] { return fs::is_directory(folder_ + "/clocked") && Idle(); }));
    const uint64_t next = GetNextEventID();
    const int32_t diff = g_coreSettings.sync_max_time_diff > 0 ? g_coreSettings.sync_max_time_diff : 600;
    if (c.followed) {
        EXPECT_GT(next, otime);
    } else {
        EXPECT_LE(static_cast<int64_t>(next >> 32), CoreWallNow.load() + diff);
    }
}

INSTANTIATE_TEST_SUITE_P(Clocks, PeerOtimeTest,
                         ::testing::Values(OtimeCase{"year_ahead", 365 * 24 * 3600, false},
                                           OtimeCase{"minute_ahead", 60, true}),
                         [](const ::testing::TestParamInfo<OtimeCase>& info) { return std::string(info.param.label); });

// ---- Entries that wait, are kept out, or are retried

TEST_F(FileEntryJobTest, FileBeforeItsFolderWaitsAndIsAppliedAfterIt) {
    StartSettled();
    const auto parked = [&] { return Locked([&] { return fc_->GetMergeTree()->GetEntryCount() - 1; }); };
    const auto take = [&](SyncFileEntry e) {
        return Locked([&] {
            std::vector<SyncFileEntry> batch;
            batch.push_back(std::move(e));
            return fc_->OnFilesFromRemote(std::move(batch), peer_);
        });
    };
    ASSERT_TRUE(take(Locked([&] { return Remote(Path({"late", "early.txt"}), FT_EMPTY_FILE); })));
    ASSERT_TRUE(WaitTicking([&] { return parked() == 1 && Idle(); })) << "the file waits for its folder";
    EXPECT_FALSE(fs::exists(folder_ + "/late"));
    EXPECT_EQ(State("late/early.txt"), 0);

    ASSERT_TRUE(take(Locked([&] { return Remote(Path({"late"}), FT_DIRECTORY); })));
    ASSERT_TRUE(WaitTicking([&] { return fs::exists(folder_ + "/late/early.txt") && Idle(); }));
    EXPECT_TRUE(fs::is_regular_file(folder_ + "/late/early.txt"));
    EXPECT_EQ(State("late/early.txt"), 1);
    EXPECT_FALSE(Pending("late/early.txt"));
    EXPECT_EQ(parked(), 0u);
    Locked([&] {
        fc_->OnMergeCompleted();
        return 0;
    });
}

TEST_F(FileEntryJobTest, IgnoredRemoteFileIsKeptAsIgnoredAndNeverWritten) {
    StartSettled();
    for (const char* ignored : {"Thumbs.db", ".DS_Store"}) {
        Send(Locked([&] { return Remote(Path({ignored}), FT_EMPTY_FILE); }));
        ASSERT_TRUE(WaitTicking([&] { return State(ignored) != 0 && Idle(); })) << ignored;
        EXPECT_FALSE(fs::exists(folder_ + "/" + ignored)) << ignored;
        EXPECT_FALSE(Pending(ignored)) << ignored;
        EXPECT_TRUE(Locked([&] { return fc_->FindEntryByRelativePath(ignored)->HasFlag(SyncFileEntry::ignored); }))
            << ignored;
    }
}

TEST_F(FileEntryJobTest, FixUpWalkRetriesOnlyEntriesWithPendingDiskWork) {
    StartSettled();
    Locked([&] {
        for (const char* path : {"retried", "untouched"}) {
            SyncFileEntry e = Remote(Path({path}), FT_DIRECTORY);
            e.SetSelected(true);
            SyncFileEntry* inserted = fc_->InsertEntry(e);
            EXPECT_NE(inserted, nullptr) << path;
            if (inserted != nullptr && std::string(path) == "retried") inserted->SetPendingDiskOperation(true);
        }
        fc_->ScheduleFixFSErrors("test", true);
        return 0;
    });
    ASSERT_TRUE(WaitTicking([&] { return fs::is_directory(folder_ + "/retried") && !Pending("retried") && Idle(); }));
    EXPECT_FALSE(fs::exists(folder_ + "/untouched")) << "an entry without pending disk work is left alone";
    EXPECT_EQ(Locked([&] { return fc_->GetTasks()->fixFSErrorsScan->GetOutstanding(); }), 0u)
        << "each job told the walk when it went";
}

// The disk step, driven as the queue drives it, with the disk changed
// between the core's look at the entry and the disk work.
struct DiskChangeCase {
    const char* label;
    // A local edit the tree has not indexed yet.
    bool editedOnDisk;
    // The entry's folder replaced by a link to a folder outside.
    bool parentBecomesLink;
};

class DiskChangedMeanwhileTest : public FileEntryJobTest, public ::testing::WithParamInterface<DiskChangeCase> {};

TEST_P(DiskChangedMeanwhileTest, DiskStepSeesTheDiskAsItIsNow) {
    const DiskChangeCase& c = GetParam();
    const std::string outside = dir_ / "outside";
    fs::create_directories(outside);
    Write(outside + "/edit.txt", "sentinel");
    StartSettled();
    // Applied from a peer, so the tree records the version it put on disk.
    Send(Locked([&] { return Remote(Path({"p"}), FT_DIRECTORY); }));
    Send(Locked([&] { return Remote(Path({"p", "edit.txt"}), FT_EMPTY_FILE); }));
    ASSERT_TRUE(WaitTicking([&] { return fs::exists(folder_ + "/p/edit.txt") && !Pending("p/edit.txt") && Idle(); }));
    ASSERT_NE(Locked([&] { return fc_->FindEntryByRelativePath("p/edit.txt")->GetPVInfo().type; }), 0u);

    // A new folder where the parent turns into a link; else the file's deletion.
    auto job = Locked([&] {
        return std::make_unique<FileEntryJob>(
            fc_.get(), c.parentBecomesLink ? Remote(Path({"p", "made"}), FT_DIRECTORY) : RemoteDeletion("p/edit.txt"),
            peer_);
    });
    ASSERT_EQ(Locked([&] { return job->GetNextState(fc_.get()); }), EntryJobState::PerformDisk);
    if (c.editedOnDisk) Write(folder_ + "/p/edit.txt", "edited here, not indexed yet");
    if (c.parentBecomesLink) {
        fs::rename(folder_ + "/p", dir_ / "moved");
        fs::create_directory_symlink(outside, folder_ + "/p");
    }
    for (int runs = 0; job->GetPhase() == BaseEntryCoJob::kDiskRunning && runs < 10; ++runs) job->Perform(fc_.get());
    Locked([&] {
        job->Complete(fc_.get());
        job.reset();
        return 0;
    });

    std::ifstream sentinel(outside + "/edit.txt");
    std::string text;
    std::getline(sentinel, text);
    EXPECT_EQ(text, "sentinel") << "nothing outside the folder is touched";
    if (c.parentBecomesLink) {
        EXPECT_FALSE(fs::exists(outside + "/made")) << "nothing is created through the link";
        EXPECT_FALSE(fs::exists(dir_ / "moved/made"));
        EXPECT_TRUE(fs::is_symlink(folder_ + "/p")) << "the link itself stays, not followed";
    } else if (c.editedOnDisk) {
        EXPECT_TRUE(fs::exists(folder_ + "/p/edit.txt")) << "an unindexed local edit is not overwritten";
        EXPECT_EQ(ArchivedFiles("edit"), 0u);
    } else {
        EXPECT_FALSE(fs::exists(folder_ + "/p/edit.txt")) << "an empty file is removed, not archived";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Meanwhile, DiskChangedMeanwhileTest,
    ::testing::Values(DiskChangeCase{"unchanged", false, false}, DiskChangeCase{"edited", true, false},
                      DiskChangeCase{"parent_became_link", false, true}),
    [](const ::testing::TestParamInfo<DiskChangeCase>& info) { return std::string(info.param.label); });

// A file deleted here or by a peer, then made again by a peer: the deleted
// entry records no file on disk, so the newer version is no local change to
// keep. It is written and stays, not deleted again.
struct MadeAgainCase {
    const char* label;
    bool deletedByPeer;
};

class MadeAgainAfterDeletionTest : public FileEntryJobTest, public ::testing::WithParamInterface<MadeAgainCase> {};

TEST_P(MadeAgainAfterDeletionTest, TheNewerVersionIsWrittenAndKept) {
    const std::string file = folder_ + "/again.txt";
    Write(file, "the first version");
    StartSettled();
    ASSERT_EQ(State("again.txt"), 1);
    if (GetParam().deletedByPeer)
        Send(Locked([&] { return RemoteDeletion("again.txt"); }));
    else
        ASSERT_TRUE(fs::remove(file));
    ASSERT_TRUE(WaitTicking([&] { return State("again.txt") == 2 && !fs::exists(file) && Settled(); }));
    EXPECT_EQ(Locked([&] { return fc_->FindEntryByRelativePath("again.txt")->GetPVInfo().type; }), 0u);

    Send(Locked([&] {
        SyncFileEntry e = Remote(Path({"again.txt"}), FT_EMPTY_FILE);
        e.SetTime(fc_->FindEntryByRelativePath("again.txt")->GetTime() + 5);
        Sign(e);
        return e;
    }));
    ASSERT_TRUE(WaitTicking([&] { return fs::exists(file) && Settled(); }));
    EXPECT_EQ(State("again.txt"), 1);
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(ArchivedFiles("again"), GetParam().deletedByPeer ? 1u : 0u) << "only the first version is archived";
}

INSTANTIATE_TEST_SUITE_P(
    Deleted, MadeAgainAfterDeletionTest,
    ::testing::Values(MadeAgainCase{"here", false}, MadeAgainCase{"by_a_peer", true}),
    [](const ::testing::TestParamInfo<MadeAgainCase>& info) { return std::string(info.param.label); });

// A peer's item that its folder here cannot take (made immutable: refused
// even to root), the step's retry run at once while it still fails, then
// again once the folder takes it. The failed step records what the path
// holds: nothing, for an item never made here, whose retry must make it and
// not take its absence for this side's user's removal; the older link the
// tree holds there keeps its record.
struct FailedStepCase {
    const char* label;
    FileType type;
    // A link of the peer's, older, in place at the path.
    bool olderLinkHere;
};

std::ostream& operator<<(std::ostream& out, const FailedStepCase& c) { return out << c.label; }

using testsupport::SetImmutable;

class FailedDiskStepTest : public FileEntryJobTest, public ::testing::WithParamInterface<FailedStepCase> {
protected:
    void TearDown() override {
        SetImmutable(folder_ + "/p", false);
        FileEntryJobTest::TearDown();
    }
    SyncFileEntry Item(const char* target) {
        SyncFileEntry e = Remote(Path({"p", "item"}), GetParam().type);
        if (target != nullptr) {
            e.SetLink(target);
            Sign(e);
        }
        return e;
    }
    uint32_t RecordedType() {
        return Locked([&] { return fc_->FindEntryByRelativePath("p/item")->GetPVInfo().type; });
    }
};

TEST_P(FailedDiskStepTest, TheRetryMakesTheItemAndNothingIsRemoved) {
    const FailedStepCase& c = GetParam();
    const std::string item = folder_ + "/p/item";
    const bool link = c.type == FT_SYMLINK;
    StartSettled();
    Send(Locked([&] { return Remote(Path({"p"}), FT_DIRECTORY); }));
    ASSERT_TRUE(WaitTicking([&] { return fs::is_directory(folder_ + "/p") && Idle(); }));
    if (c.olderLinkHere) {
        Send(Locked([&] { return Item("older"); }));
        ASSERT_TRUE(WaitTicking([&] { return fs::is_symlink(item) && !Pending("p/item") && Idle(); }));
    }
    if (!SetImmutable(folder_ + "/p", true)) GTEST_SKIP() << "immutable flag not available here";

    Send(Locked([&] { return Item(link ? "newer" : nullptr); }));
    const int64_t sent = CoreWallNow.load();
    ASSERT_TRUE(WaitTicking([&] { return CoreWallNow.load() > sent + 5 && Idle(); }));
    EXPECT_EQ(State("p/item"), 1) << "a failed step is no removal";
    EXPECT_TRUE(Pending("p/item"));
    EXPECT_EQ(RecordedType(), c.olderLinkHere ? uint32_t(FT_SYMLINK) : 0u) << "what the path holds";

    ASSERT_TRUE(SetImmutable(folder_ + "/p", false));
    Locked([&] {
        fc_->ScheduleFixFSErrors("test", true);
        return 0;
    });
    ASSERT_TRUE(WaitTicking([&] { return !Pending("p/item") && Idle(); }));
    EXPECT_EQ(State("p/item"), 1);
    if (link) {
        ASSERT_TRUE(fs::is_symlink(item));
        EXPECT_EQ(fs::read_symlink(item).string(), "newer");
    } else {
        EXPECT_EQ(fs::is_directory(item), c.type == FT_DIRECTORY);
        EXPECT_EQ(fs::is_regular_file(item), c.type == FT_EMPTY_FILE);
    }
    EXPECT_EQ(RecordedType(), uint32_t(c.type));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FailedDiskStepTest,
    ::testing::Values(FailedStepCase{"link", FT_SYMLINK, false}, FailedStepCase{"empty_file", FT_EMPTY_FILE, false},
                      FailedStepCase{"folder", FT_DIRECTORY, false},
                      FailedStepCase{"link_over_an_older_link", FT_SYMLINK, true}),
    [](const ::testing::TestParamInfo<FailedStepCase>& info) { return std::string(info.param.label); });

// A small tmpfs of its own at Volume(), mounted before the fixture makes
// anything there, whose room a filler takes.
class FullVolumeTest : public FileEntryJobTest {
protected:
    // Room for the fixture's own files, not for a filler too.
    static constexpr uint64_t kVolumeBytes = 8u << 20;

    virtual std::string Volume() const = 0;
    // The volume's inodes; 0: the tmpfs default, too many to fill.
    virtual uint64_t Inodes() const { return 0; }

    void SetUp() override {
        ASSERT_TRUE(testsupport::MountTmpfs(Volume(), kVolumeBytes, false, false, Inodes()));
        mounted_ = true;
        FileEntryJobTest::SetUp();
    }
    void TearDown() override {
        // Without the volume the fixture was never set up.
        if (!mounted_) return;
        Unfill();
        FileEntryJobTest::TearDown();
        ::umount2(Volume().c_str(), MNT_DETACH);
    }
    void FillBytes() {
        filler_ = testsupport::FillVolume(Volume() + "/filler");
        ASSERT_GE(filler_, 0) << std::strerror(errno);
    }
    void FillInodes() {
        inodeFillers_ = true;
        ASSERT_TRUE(testsupport::FillInodes(Volume() + "/inodes")) << std::strerror(errno);
    }
    void Unfill() {
        if (inodeFillers_) fs::remove_all(Volume() + "/inodes");
        inodeFillers_ = false;
        if (filler_ < 0) return;
        EXPECT_EQ(::ftruncate(filler_, 0), 0);
        ::close(filler_);
        filler_ = -1;
    }

    // A peer's new item "made" of the kind, a link with its target.
    SyncFileEntry PeersNewItem(FileType type) {
        if (type == FT_FILE) return RemoteFile(Path({"made"}));
        SyncFileEntry e = Remote(Path({"made"}), type);
        if (type == FT_SYMLINK) {
            e.SetLink("target");
            Sign(e);
        }
        return e;
    }
    // What the disk holds for the item once its step is done. A file with
    // content is placed by its download, which no peer serves here.
    static fs::file_type MadeAs(FileType type) {
        return type == FT_DIRECTORY ? fs::file_type::directory
               : type == FT_SYMLINK ? fs::file_type::symlink
               : type == FT_FILE    ? fs::file_type::not_found
                                    : fs::file_type::regular;
    }

    bool mounted_ = false;
    int filler_ = -1;
    bool inodeFillers_ = false;
};

// The storage folder on the small volume, filled until the folder's
// database is refused writes for want of room.
class FullDatabaseVolumeTest : public FullVolumeTest {
protected:
    static constexpr int kSavesToRefusal = 20;

    std::string Volume() const override { return storage_.path(); }
    // The volume full, then saves of new files until one finds no room: the
    // database's log may hold room for the first ones.
    void FillUntilRefused() {
        ASSERT_NO_FATAL_FAILURE(FillBytes());
        for (int i = 0; !DatabaseRefused(); ++i) {
            ASSERT_LT(i, kSavesToRefusal) << "every save found room on the full volume";
            const std::string name = "unsaved-" + std::to_string(i) + ".txt";
            Write(folder_ + "/" + name, "recorded while the volume is full");
            WaitTicking([&] { return DatabaseRefused() || (State(name) == 1 && Idle()); }, std::chrono::seconds(10));
        }
    }
    bool DatabaseRefused() { return Locked([&] { return fc_->GetFolderError(false) == SE_FS_DATABASE_ERROR; }); }
    // WaitTicking with the folder's per-second step each second, as a real
    // transfer runs it (the test transfer does not): the room probe, and
    // what the first tick that finds the folder working again starts.
    bool WaitTickingTheFolder(const std::function<bool()>& pred, std::chrono::seconds limit) {
        return WaitTicking(
            [&] {
                Locked([&] {
                    fc_->OnStateSyncTick();
                    return 0;
                });
                return pred();
            },
            limit);
    }
};

// A peer's removal of a folder this side's scan found, and of the file in
// it, while the folder's database is refused writes for want of room: the
// steps wait for the room, and the retry then takes both away. The tree
// records no disk version of a scanned folder or file; recorded as removing
// nothing, they read on the retry as removals done with the folder and file
// still on disk as this side's user's new ones, newer than the removal, and
// came back on every peer.
struct RefusedRemovalCase {
    const char* label;
    // The peer's removal of the file follows its folder's.
    bool fileRemovalToo;
};

std::ostream& operator<<(std::ostream& out, const RefusedRemovalCase& c) { return out << c.label; }

class RemovalOnAFullDatabaseVolumeTest : public FullDatabaseVolumeTest,
                                         public ::testing::WithParamInterface<RefusedRemovalCase> {};

TEST_P(RemovalOnAFullDatabaseVolumeTest, TheRetryTakesTheScannedFolderAndFileAway) {
    const std::string dir = folder_ + "/gone";
    fs::create_directories(dir);
    Write(dir + "/kept.txt", "found here by the scan, then removed by a peer");
    StartSettled();
    ASSERT_TRUE(WaitTicking([&] { return IndexedAndIdle("gone/kept.txt"); }));
    ASSERT_NO_FATAL_FAILURE(FillUntilRefused());

    const auto removal = [&](const std::string& path) {
        return Locked([&] {
            SyncFileEntry e = RemoteDeletion(path);
            e.SetOwner(testsupport::CountingPeer(41), Ctx());
            Sign(e);
            return e;
        });
    };
    Send(removal("gone"));
    if (GetParam().fileRemovalToo) Send(removal("gone/kept.txt"));
    ASSERT_TRUE(WaitTicking([&] { return Pending("gone") && Idle(); }));
    EXPECT_EQ(State("gone"), 2);
    EXPECT_TRUE(fs::exists(dir + "/kept.txt")) << "no step runs while the database is refused";

    Unfill();
    ASSERT_TRUE(WaitTicking([&] {
        return !DatabaseRefused() && !Pending("gone") && !Pending("gone/kept.txt") &&
               (!fs::exists(dir) || State("gone") == 1) && Settled();
    }));
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(State("gone"), 2) << "taken for this side's new folder";
    EXPECT_FALSE(Locked([&] { return fc_->FindEntryByRelativePath("gone/kept.txt")->IsCreated(true); }));
    EXPECT_EQ(ArchivedFiles("kept"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Removals, RemovalOnAFullDatabaseVolumeTest,
    ::testing::Values(RefusedRemovalCase{"folder", false}, RefusedRemovalCase{"folder_and_its_file", true}),
    [](const ::testing::TestParamInfo<RefusedRemovalCase>& info) { return std::string(info.param.label); });

// A peer's empty file over an older one held here, while the folder's
// database is refused writes for want of room: the step waits for the room.
// An empty file on disk is the version of any empty file by its kind, and the
// retry took it so without giving it the newer version's time: recorded with
// a time the disk did not show, the next look at it read as this side's
// user's change, newer than what the peer wrote next, which lost everywhere.
class EmptyFileOnAFullDatabaseVolumeTest : public FullDatabaseVolumeTest {};

TEST_F(EmptyFileOnAFullDatabaseVolumeTest, TheRetryGivesTheOlderFileTheNewerOnesTime) {
    const std::string stamp = folder_ + "/stamp";
    StartSettled();
    SyncFileEntry older = Locked([&] {
        SyncFileEntry e = Remote(Path({"stamp"}), FT_EMPTY_FILE);
        e.SetMTime(e.GetMTime() - 600);
        Sign(e);
        return e;
    });
    Send(older);
    ASSERT_TRUE(WaitTicking([&] { return fs::exists(stamp) && !Pending("stamp") && Idle(); }));
    ASSERT_NO_FATAL_FAILURE(FillUntilRefused());

    const SyncFileEntry newer = Locked([&] { return Remote(Path({"stamp"}), FT_EMPTY_FILE); });
    Send(newer);
    ASSERT_TRUE(WaitTicking([&] { return Pending("stamp") && Idle(); }));
    Unfill();
    ASSERT_TRUE(WaitTickingTheFolder([&] { return !DatabaseRefused() && !Pending("stamp") && Settled(); },
                                     std::chrono::seconds(60)));
    struct stat st {};
    ASSERT_EQ(::lstat(stamp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, newer.GetMTime());
    const auto recorded = [&] { return Locked([&] { return fc_->FindEntryByRelativePath("stamp")->GetPVInfo(); }); };
    EXPECT_EQ(int64_t(recorded().mtime), int64_t(st.st_mtime)) << "the record is what the disk shows";
    EXPECT_EQ(Locked([&] { return fc_->FindEntryByRelativePath("stamp")->GetOwnerTime(); }), newer.GetOwnerTime());
}

// A peer's item over one held here while the folder's database is refused
// writes for want of room: its step waits. This side's user then puts
// another kind of item at the path (a folder removed and written again as a
// file, an empty file given bytes), and the block drops the watcher's
// events. The retry once the room was back took the user's item for the one
// in its way: an empty file deleted, a file's bytes moved to the archive,
// and the peer's item made. The user's item stays, for the scan to take in
// as this side's version, newer than the peer's.
struct MadeWhileBlockedCase {
    const char* label;
    // What the tree holds at the path, and the peer's version of it.
    FileType held;
    FileType peers;
    const char* bytes;
};

std::ostream& operator<<(std::ostream& out, const MadeWhileBlockedCase& c) { return out << c.label; }

class MadeWhileBlockedTest : public FullDatabaseVolumeTest,
                             public ::testing::WithParamInterface<MadeWhileBlockedCase> {};

TEST_P(MadeWhileBlockedTest, TheRetryLeavesTheUsersItem) {
    const MadeWhileBlockedCase& c = GetParam();
    const std::string path = folder_ + "/kept";
    if (c.held == FT_DIRECTORY) fs::create_directories(path);
    else Write(path, "");
    StartSettled();
    ASSERT_TRUE(WaitTicking([&] { return State("kept") == 1 && Idle(); }));
    ASSERT_NO_FATAL_FAILURE(FillUntilRefused());

    Send(Locked([&] {
        SyncFileEntry e = Remote(Path({"kept"}), c.peers);
        e.SetOwner(testsupport::CountingPeer(41), Ctx());
        Sign(e);
        return e;
    }));
    ASSERT_TRUE(WaitTicking([&] { return Pending("kept") && Idle(); }));
    fs::remove_all(path);
    Write(path, c.bytes);

    Unfill();
    const auto taken = [&] {
        CoreLockGuard lock;
        const SyncFileEntry* e = fc_->FindEntryByRelativePath("kept");
        return e != nullptr && e->IsCreated(true) && !e->IsFolder() && e->ExistsOnDisk(true) &&
               !e->HasFlag(SyncFileEntry::pendingDiskOperation) && e->CheckOwner(Ctx());
    };
    const bool settled = WaitTickingTheFolder([&] { return !DatabaseRefused() && taken() && Settled(); },
                                              std::chrono::seconds(60));
    ASSERT_TRUE(fs::is_regular_file(path)) << "the user's item gave way to the peer's";
    EXPECT_EQ(testsupport::ReadFile(path), c.bytes);
    EXPECT_EQ(ArchivedFiles("kept"), 0u);
    EXPECT_TRUE(settled) << "not taken in as this side's version";
}

INSTANTIATE_TEST_SUITE_P(
    Made, MadeWhileBlockedTest,
    ::testing::Values(MadeWhileBlockedCase{"empty_file_for_a_folder", FT_DIRECTORY, FT_DIRECTORY, ""},
                      MadeWhileBlockedCase{"file_for_a_folder", FT_DIRECTORY, FT_DIRECTORY, "the user's bytes"},
                      MadeWhileBlockedCase{"bytes_in_an_empty_file", FT_EMPTY_FILE, FT_DIRECTORY, "the user's bytes"}),
    [](const ::testing::TestParamInfo<MadeWhileBlockedCase>& info) { return std::string(info.param.label); });

// A peer's removals while the storage's volume is full and the database may
// still take its writes: a removal whose record the journal did not take is
// not done. Killed before the next save, the restart would find the file's
// old row against a disk without it and take that for this side's user's
// removal, newer than what the peers wrote since. Once the room is back the
// removals are done.
class RemovalOnAFullJournalVolumeTest : public FullDatabaseVolumeTest {
protected:
    // The peer's entries at the names, queued at once on the filled volume:
    // their steps start before a save can find the room gone. A name the disk
    // no longer holds has its record in the journal, and some steps wait for
    // want of room; once the room is back every step is done.
    void StepsWaitForTheirRecords(const std::vector<std::string>& names,
                                  const std::function<SyncFileEntry(const std::string&)>& entry, const char* without) {
        const std::string journal = Locked(
            [&] { return AppliedJournal::PathFor(SyncDb::MakeFilesDbPath(fc_->Database().Get()->GetMainPath())); });
        ASSERT_NO_FATAL_FAILURE(FillBytes());
        Locked([&] {
            for (const std::string& name : names) fc_->QueueRemoteFileEntryJob(entry(name), peer_);
            fc_->JobQueue().ScheduleDispatch();
            return 0;
        });
        ASSERT_TRUE(WaitTicking([&] { return Idle(); }));
        std::map<std::string, int> recorded;
        for (const AppliedJournal::Record& record : AppliedJournal::ReadAll(journal)) ++recorded[record.path];
        int held = 0;
        for (const std::string& name : names) {
            if (fs::exists(folder_ + "/" + name)) ++held;
            else EXPECT_EQ(recorded.count(name), 1u) << name.substr(name.rfind('-')) << without;
        }
        EXPECT_GT(held, 0) << "every record found room on the full volume";

        Unfill();
        ASSERT_TRUE(WaitTickingTheFolder(
            [&] {
                for (const std::string& name : names)
                    if (fs::exists(folder_ + "/" + name) || Pending(name)) return false;
                return Settled();
            },
            std::chrono::seconds(60)));
    }
};

TEST_F(RemovalOnAFullJournalVolumeTest, NoFileGoesWithoutItsRecord) {
    constexpr int kFiles = 40;
    // Long names, long records: the journal's last page fills within a few.
    const std::string stem(240, 'r');
    const auto name = [&](int i) { return stem + "-" + std::to_string(i) + ".txt"; };
    for (int i = 0; i < kFiles; ++i) Write(folder_ + "/" + name(i), "removed by a peer " + std::to_string(i));
    StartSettled();
    ASSERT_TRUE(WaitTicking([&] {
        for (int i = 0; i < kFiles; ++i)
            if (!IndexedAndIdle(name(i))) return false;
        return true;
    }));
    std::vector<std::string> names;
    for (int i = 0; i < kFiles; ++i) names.push_back(name(i));
    ASSERT_NO_FATAL_FAILURE(StepsWaitForTheirRecords(
        names, [&](const std::string& path) { return RemoteDeletion(path); }, " removed without its record"));
    EXPECT_EQ(ArchivedFiles(stem), size_t(kFiles));
}

// Peers' files at the names of folders held here while the storage's volume
// is full: a folder goes out of a file's way only once the journal took the
// file's row. Without it, killed before the next save, the restart found the
// old row against an empty path and took it for this side's user's removal,
// newer than the peer's file, which went to the archive everywhere. Once the
// room is back the folders go to the archive and the files wait for their
// download.
TEST_F(RemovalOnAFullJournalVolumeTest, NoFolderLeavesAFilesWayWithoutItsRecord) {
    constexpr int kFolders = 40;
    const std::string stem(240, 'w');
    const auto name = [&](int i) { return stem + "-" + std::to_string(i); };
    for (int i = 0; i < kFolders; ++i) {
        fs::create_directories(folder_ + "/" + name(i));
        Write(folder_ + "/" + name(i) + "/inner.txt", "in the way of a peer's file " + std::to_string(i));
    }
    StartSettled();
    ASSERT_TRUE(WaitTicking([&] {
        for (int i = 0; i < kFolders; ++i)
            if (!IndexedAndIdle(name(i) + "/inner.txt")) return false;
        return true;
    }));
    std::vector<std::string> names;
    for (int i = 0; i < kFolders; ++i) names.push_back(name(i));
    ASSERT_NO_FATAL_FAILURE(StepsWaitForTheirRecords(
        names, [&](const std::string& path) { return RemoteFile(Path({path})); }, " cleared without its record"));
    EXPECT_EQ(ArchivedFiles("inner"), size_t(kFolders));
    Locked([&] {
        for (int i = 0; i < kFolders; ++i) {
            const SyncFileEntry* e = fc_->FindEntryByRelativePath(name(i));
            EXPECT_TRUE(e != nullptr && e->IsCreated(false) && e->GetType() == FT_FILE)
                << name(i).substr(stem.size()) << " is not the peer's file still to come";
        }
        return 0;
    });
}

// This side's user's new files while the journal finds no room and the
// database still takes its writes: a change whose record the journal did not
// take is stored at once, before its peers can learn of it, not at the next
// periodic save. Killed before that save, the restart would find the file
// anew, or nothing at all where the user deleted it as the agent was killed,
// and the peers would bring it back.
class LocalChangeWithoutRoomForItsRecordTest : public FileEntryJobTest {
protected:
    // The paths the files table holds, read as another process reads them.
    std::set<std::string> StoredPaths() {
        const std::string main = Locked([&] { return fc_->Database().Get()->GetMainPath(); });
        ProcessRequest request;
        request.arguments = {"/usr/bin/sqlite3", main.substr(0, main.size() - 3) + ".files2.db",
                             "SELECT path FROM files;"};
        request.timeoutSeconds = 30;
        const ProcessResult result = PlatformApi::RunProcess(request);
        EXPECT_EQ(result.code, 0) << result.error;
        std::set<std::string> paths;
        std::istringstream lines(result.output);
        for (std::string line; std::getline(lines, line);) paths.insert(line);
        return paths;
    }
};

TEST_F(LocalChangeWithoutRoomForItsRecordTest, ANewFileIsStoredBeforeThePeriodicSave) {
    constexpr int kFiles = 20;
    const auto name = [](int i) { return "new-" + std::to_string(i) + ".txt"; };
    // The periodic save comes after the kill.
    const auto configure = [](TransferSettings& s) { s.Set<int>(tsid::db_save_interval, 86400); };
    Start(configure);
    ASSERT_TRUE(WaitTicking([&] { return Settled(); }));
    // The journal, not opened yet, opens on a device without room: each
    // record is refused as on a full volume.
    const std::string journal = Locked(
        [&] { return AppliedJournal::PathFor(SyncDb::MakeFilesDbPath(fc_->Database().Get()->GetMainPath())); });
    ASSERT_FALSE(fs::exists(journal));
    fs::create_symlink("/dev/full", journal);

    for (int i = 0; i < kFiles; ++i) Write(folder_ + "/" + name(i), "written by this side's user " + std::to_string(i));
    ASSERT_TRUE(WaitTicking([&] {
        for (int i = 0; i < kFiles; ++i)
            if (State(name(i)) != 1) return false;
        return Idle();
    }));
    const std::set<std::string> stored = StoredPaths();
    for (int i = 0; i < kFiles; ++i) EXPECT_EQ(stored.count(name(i)), 1u) << name(i) << " known to its peers alone";
    EXPECT_EQ(Locked([&] { return fc_->GetFolderError(false); }), 0);

    // The user deletes a file as the agent is killed: the restart tells the
    // deletion, not a path it never knew.
    ASSERT_TRUE(fs::remove(folder_ + "/" + name(0)));
    const std::string image = dir_ / "killed";
    Locked([&] {
        fs::remove(journal);
        // Nothing saves while the core lock is held.
        Image(image);
        return 0;
    });
    const BencodedDict record = Stop();
    PutBack(image);
    Start(configure, &record);
    ASSERT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        return Settled() && !fc_->Scans().IsRestartPending();
    }));
    EXPECT_EQ(State(name(0)), 2) << "the peers would bring the deleted file back";
    for (int i = 1; i < kFiles; ++i) EXPECT_EQ(State(name(i)), 1) << name(i);
}

// A peer's change of mode alone, taken over the bytes held here while the
// journal refuses the row: killed before the periodic save, the restart would
// find the mode against the old row and take it for this side's user's
// change, a version newer than what the peers wrote since.
TEST_F(LocalChangeWithoutRoomForItsRecordTest, APeersModeTakenHereIsStoredBeforeAKill) {
    const auto configure = [](TransferSettings& s) { s.Set<int>(tsid::db_save_interval, 86400); };
    const std::string path = folder_ + "/moded.txt";
    Write(path, "bytes every peer holds");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    Start(configure);
    ASSERT_TRUE(WaitTicking([&] { return IndexedAndIdle("moded.txt"); }));
    const std::string journal = Locked(
        [&] { return AppliedJournal::PathFor(SyncDb::MakeFilesDbPath(fc_->Database().Get()->GetMainPath())); });
    // The scan's record opened the journal: a start finding nothing new opens
    // none, and the one opened next is on a device without room.
    const BencodedDict first = Stop();
    fs::remove(journal);
    Start(configure, &first);
    ASSERT_TRUE(WaitTicking([&] { return IndexedAndIdle("moded.txt"); }));
    ASSERT_FALSE(fs::exists(journal));
    fs::create_symlink("/dev/full", journal);

    const PeerID sender = testsupport::CountingPeer(41);
    auto job = Locked([&] {
        const ByteVector hash = fc_->FindEntryByRelativePath("moded.txt")->GetHash();
        return std::make_unique<FileEntryJob>(fc_.get(), PeersModeOfTheBytesHeld("moded.txt", hash, 0600), peer_);
    });
    ASSERT_EQ(Locked([&] { return job->GetNextState(fc_.get()); }), EntryJobState::PerformDisk);
    const std::string image = dir_ / "killed";
    // The kill comes as the job ends, before any save the folder schedules.
    FinishAndRelease(std::move(job), [&] {
        fs::remove(journal);
        Image(image);
    });
    ASSERT_EQ(testsupport::Lstat(path).st_mode & 07777, 0600u);

    const BencodedDict record = Stop();
    PutBack(image);
    Start(configure, &record);
    ASSERT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        return Settled() && !fc_->Scans().IsRestartPending() && fc_->IsIdle();
    }));
    Locked([&] {
        const SyncFileEntry* e = fc_->FindEntryByRelativePath("moded.txt");
        const PeerID* owner = e->GetOwner(Ctx());
        EXPECT_TRUE(owner != nullptr && *owner == sender) << "the restart took the peer's mode for this side's change";
        EXPECT_EQ(e->GetPerm(), 0600u);
        return 0;
    });
}

// The torrent's hand-over of a download whose bytes are all in its partial
// file (a real one needs a peer to serve it); moved runs on the disk worker
// as the file is moved into place.
class WrittenDownload final : public FinishedTorrent {
public:
    WrittenDownload(std::string partial, std::function<void()> moved)
        : partial_(std::move(partial)), moved_(std::move(moved)) {}
    bool IsDirect() const override { return false; }
    std::string GetFilePath() const override { return partial_; }
    void OnFileMoved(const std::string& /*targetPath*/) override { moved_(); }

private:
    std::string partial_;
    std::function<void()> moved_;
};

// A peer's versions whose downloads end while the storage's volume is full
// and the database may still take its writes: a placement whose record the
// journal did not take is not done. Killed before the next save, the
// restart would find the peer's bytes against the old row and take them for
// this side's user's change, newer than what the peers wrote since. The
// bytes wait in the partial file, the user's version stays as it was, the
// entry shows the want of room, and the download offered again once the
// room is back is placed.
class PlacementOnAFullJournalVolumeTest : public FullDatabaseVolumeTest {};

TEST_F(PlacementOnAFullJournalVolumeTest, NoFileIsPlacedWithoutItsRecord) {
    constexpr int kFiles = 40;
    // Long names, long records: the journal's last page fills within a few.
    const std::string stem(240, 'p');
    const auto name = [&](int i) { return stem + "-" + std::to_string(i) + ".txt"; };
    const auto ours = [](int i) { return "this side's version " + std::to_string(i); };
    for (int i = 0; i < kFiles; ++i) Write(folder_ + "/" + name(i), ours(i));
    StartSettled();
    ASSERT_TRUE(WaitTicking([&] {
        for (int i = 0; i < kFiles; ++i)
            if (!IndexedAndIdle(name(i))) return false;
        return true;
    }));
    for (int i = 0; i < kFiles; ++i) Send(Locked([&] { return RemoteFile(Path({name(i)})); }));
    const std::string theirs(1024, 'n');
    std::vector<std::string> partials;
    ASSERT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        partials.clear();
        for (int i = 0; i < kFiles; ++i) {
            SyncFileEntry* e = fc_->FindEntryByRelativePath(name(i));
            if (e == nullptr || e->GetSize() != theirs.size() || !e->ShouldDownload(Ctx())) return false;
            partials.push_back(e->GetDownloadFilePath(Ctx()));
        }
        return fc_->IsIdle();
    }));
    for (const std::string& partial : partials) Write(partial, theirs);
    const std::string journal = Locked(
        [&] { return AppliedJournal::PathFor(SyncDb::MakeFilesDbPath(fc_->Database().Get()->GetMainPath())); });
    ASSERT_NO_FATAL_FAILURE(FillBytes());

    // Which files were moved into place, and whether the journal held the
    // record of each as it was.
    std::mutex movedMutex;
    std::map<int, bool> moved;
    const auto finish = [&](const std::vector<int>& which) {
        Locked([&] {
            for (const int i : which) {
                const auto onMoved = [&, i] {
                    bool recorded = false;
                    for (const AppliedJournal::Record& record : AppliedJournal::ReadAll(journal))
                        recorded = recorded || record.path == name(i);
                    std::lock_guard<std::mutex> lock(movedMutex);
                    moved[i] = recorded;
                };
                fc_->OnTorrentFinished(fc_->FindEntryByRelativePath(name(i)),
                                       std::make_shared<WrittenDownload>(partials[size_t(i)], onMoved), 0, false);
            }
            fc_->JobQueue().ScheduleDispatch();
            return 0;
        });
    };
    const auto placedWithoutRecord = [&] {
        std::vector<std::string> out;
        std::lock_guard<std::mutex> lock(movedMutex);
        for (const auto& [i, recorded] : moved)
            if (!recorded) out.push_back(name(i).substr(stem.size()));
        return out;
    };
    std::vector<int> all;
    for (int i = 0; i < kFiles; ++i) all.push_back(i);
    // At once: their steps start before a save can find the room gone.
    finish(all);
    ASSERT_TRUE(WaitTicking([&] { return Idle(); }));
    EXPECT_EQ(placedWithoutRecord(), std::vector<std::string>());
    std::vector<int> held;
    for (int i = 0; i < kFiles; ++i) {
        if (testsupport::ReadFile(folder_ + "/" + name(i)) == theirs) continue;
        held.push_back(i);
        EXPECT_EQ(testsupport::ReadFile(folder_ + "/" + name(i)), ours(i));
        EXPECT_EQ(testsupport::ReadFile(partials[size_t(i)]), theirs) << "the download's bytes are kept";
        EXPECT_TRUE(Locked([&] {
            const SyncFileEntry* e = fc_->FindEntryByRelativePath(name(i));
            const SyncFileEntry::ErrorStatus status = e->FindErrorStatus(postdownload::kErrorCantMoveSuffix);
            return status.code != 0 && fc_->GetErrorInfoForEntry(status.detail).IsOutOfSpace();
        })) << name(i).substr(stem.size()) << " shows no want of room";
    }
    EXPECT_FALSE(held.empty()) << "every record found room on the full volume";

    Unfill();
    ASSERT_TRUE(WaitTickingTheFolder([&] { return !DatabaseRefused() && Idle(); }, std::chrono::seconds(60)));
    // Offered again, as the transfer does once the volume has room.
    finish(held);
    ASSERT_TRUE(WaitTickingTheFolder(
        [&] {
            for (int i = 0; i < kFiles; ++i)
                if (testsupport::ReadFile(folder_ + "/" + name(i)) != theirs) return false;
            return Idle();
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(placedWithoutRecord(), std::vector<std::string>());
    std::lock_guard<std::mutex> lock(movedMutex);
    EXPECT_EQ(moved.size(), size_t(kFiles)) << "some file was never moved into place";
    for (const std::string& partial : partials) EXPECT_FALSE(fs::exists(partial)) << partial;
}

// A peer's new item that reaches the folder while its database is refused
// writes for want of room: its step is not tried then, and is done once the
// room is back and the folder works again. The block lasts less than the
// periodic retry of failed steps (a year here), which alone came back to it.
struct RefusedNewItemCase {
    const char* label;
    FileType type;
};

std::ostream& operator<<(std::ostream& out, const RefusedNewItemCase& c) { return out << c.label; }

class NewItemOnAFullDatabaseVolumeTest : public FullDatabaseVolumeTest,
                                         public ::testing::WithParamInterface<RefusedNewItemCase> {};

TEST_P(NewItemOnAFullDatabaseVolumeTest, ItIsMadeOnceTheFolderWorksAgain) {
    Start([](TransferSettings& settings) { settings.Set<int>(tsid::sync_fix_fs_errors_interval, kNoPeriodicScan); });
    ASSERT_TRUE(WaitTicking([&] { return Settled(); }));
    ASSERT_NO_FATAL_FAILURE(FillUntilRefused());

    const FileType type = GetParam().type;
    Send(Locked([&] { return PeersNewItem(type); }));
    const std::string made = folder_ + "/made";
    ASSERT_TRUE(WaitTicking([&] { return Pending("made") && Idle(); }));
    EXPECT_EQ(fs::symlink_status(made).type(), fs::file_type::not_found)
        << "no step runs while the database is refused";

    Unfill();
    ASSERT_TRUE(WaitTickingTheFolder([&] { return !DatabaseRefused(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(WaitTickingTheFolder([&] { return !Pending("made") && Idle(); }, std::chrono::seconds(20)))
        << "made at the periodic retry only";
    EXPECT_EQ(fs::symlink_status(made).type(), MadeAs(type));
    EXPECT_EQ(State("made"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NewItemOnAFullDatabaseVolumeTest,
    ::testing::Values(RefusedNewItemCase{"folder", FT_DIRECTORY}, RefusedNewItemCase{"link", FT_SYMLINK},
                      RefusedNewItemCase{"empty_file", FT_EMPTY_FILE},
                      RefusedNewItemCase{"file_with_content", FT_FILE}),
    [](const ::testing::TestParamInfo<RefusedNewItemCase>& info) { return std::string(info.param.label); });

// What this side's user does in the folder while its database is refused
// writes for want of room: the watch's events are dropped then, and the scan
// owed for them must take every change in once the folder works again, as
// this side's newer version, a file held on disk under another spelling of
// its name too. A folder put under the tree's spelling in place of such a
// file had its new-item job outdated by the file's entry and posted again
// without end: the scan's end never came, and a file removed beside it
// stayed in the tree, its removal never sent.
struct BlockedUserChangeCase {
    const char* label;
    // The file's spelling on disk; the tree holds it composed.
    const char* onDisk;
    enum Change { kRemoved, kRewritten, kReplacedByAFolder } change;
};

std::ostream& operator<<(std::ostream& out, const BlockedUserChangeCase& c) { return out << c.label; }

class UserChangeOnAFullDatabaseVolumeTest : public FullDatabaseVolumeTest,
                                            public ::testing::WithParamInterface<BlockedUserChangeCase> {};

TEST_P(UserChangeOnAFullDatabaseVolumeTest, TheScanAfterTheBlockTakesItIn) {
    const BlockedUserChangeCase& c = GetParam();
    const std::string name = "sub/n\xC3\xA9" "e.bin", onDisk = std::string("sub/") + c.onDisk;
    fs::create_directory(Full("sub"));
    Write(Full(onDisk), "scanned before the volume filled");
    Write(Full("sub/beside.bin"), "removed beside it");
    Start([](TransferSettings& settings) {
        settings.Set<bool>(tsid::normalize_unicode_paths, true);
        settings.Set<int>(tsid::sync_fix_fs_errors_interval, kNoPeriodicScan);
    });
    // By the tree's name: a relative path is the disk's spelling.
    const auto held = [&](const std::string& path) { return fc_->FindEntry(PathVectorT<std::string>(path, '/')); };
    ASSERT_TRUE(WaitTicking([&] {
        return Settled() && IndexedAndIdle("sub/beside.bin") &&
               Locked([&] { return held(name) != nullptr && !held(name)->HasNoHash(); });
    }));
    const uint64_t scanned = Locked([&] { return held(name)->GetOwnerTime(); });
    ASSERT_NO_FATAL_FAILURE(FillUntilRefused());

    ASSERT_EQ(std::remove(Full(onDisk).c_str()), 0);
    ASSERT_EQ(std::remove(Full("sub/beside.bin").c_str()), 0);
    if (c.change == BlockedUserChangeCase::kRewritten) Write(Full(onDisk), "rewritten while the volume is full");
    if (c.change == BlockedUserChangeCase::kReplacedByAFolder) {
        ASSERT_TRUE(fs::create_directory(Full(onDisk)));
        Write(Full(onDisk) + "/in.bin", "in the folder");
        if (onDisk != name) {
            ASSERT_EQ(std::rename(Full(onDisk).c_str(), Full(name).c_str()), 0);
        }
    }
    ASSERT_TRUE(WaitTicking([&] { return Idle(); }));
    EXPECT_EQ(Locked([&] { return held(name)->GetOwnerTime(); }), scanned)
        << "nothing is taken in while the database is refused";

    Unfill();
    const auto taken = [&] {
        return Locked([&] {
            const SyncFileEntry* e = held(name);
            if (e == nullptr || e->GetOwnerTime() == scanned) return std::string("as scanned");
            if (!e->IsCreated(true)) return std::string("removed");
            if (!e->IsFolder()) return "file of " + std::to_string(e->GetSize());
            const SyncFileEntry* in = held(name + "/in.bin");
            return std::string(in != nullptr && in->IsCreated(true) ? "folder with its file" : "empty folder");
        });
    };
    const std::string expected = c.change == BlockedUserChangeCase::kRemoved     ? "removed"
                                 : c.change == BlockedUserChangeCase::kRewritten ? "file of 34"
                                                                                 : "folder with its file";
    EXPECT_TRUE(WaitTickingTheFolder([&] {
        return !DatabaseRefused() && taken() == expected && State("sub/beside.bin") == 2 && Settled();
    }, std::chrono::seconds(20))) << taken() << ", the file beside it " << State("sub/beside.bin");
}

INSTANTIATE_TEST_SUITE_P(
    Changes, UserChangeOnAFullDatabaseVolumeTest,
    ::testing::Values(
        BlockedUserChangeCase{"removed", "n\xC3\xA9" "e.bin", BlockedUserChangeCase::kRemoved},
        BlockedUserChangeCase{"rewritten", "n\xC3\xA9" "e.bin", BlockedUserChangeCase::kRewritten},
        BlockedUserChangeCase{"removed_held_decomposed", "ne\xCC\x81" "e.bin", BlockedUserChangeCase::kRemoved},
        BlockedUserChangeCase{"replaced_by_a_folder", "n\xC3\xA9" "e.bin", BlockedUserChangeCase::kReplacedByAFolder},
        BlockedUserChangeCase{"held_decomposed_replaced_by_a_folder_under_the_tree_spelling", "ne\xCC\x81" "e.bin",
                              BlockedUserChangeCase::kReplacedByAFolder}),
    [](const ::testing::TestParamInfo<BlockedUserChangeCase>& info) { return std::string(info.param.label); });

// A peer's new item that finds no room on the folder's volume: its step
// fails and is tried again once the volume has room, not at the periodic
// retry of failed steps (a year here), which alone came back to it. The
// inodes are taken too: a folder, a short link or an empty file takes no
// free byte of a tmpfs. A file with content makes nothing before its
// download, whose placing waits for room on its own.
class NewItemOnAFullFolderVolumeTest : public FullVolumeTest,
                                       public ::testing::WithParamInterface<RefusedNewItemCase> {
protected:
    // Enough for the folder's own service files.
    static constexpr uint64_t kVolumeInodes = 256;

    // The folder on the volume, the fillers beside it.
    std::string Volume() const override { return dir_.path(); }
    uint64_t Inodes() const override { return kVolumeInodes; }
    // The entry's failed step found no room.
    bool FoundNoRoom(const std::string& relative) {
        return Locked([&] {
            const SyncFileEntry* e = fc_->FindEntryByRelativePath(relative);
            if (e == nullptr) return false;
            for (const SyncFileEntry::ErrorStatus& status : e->GetErrorStatusList())
                if (fc_->GetErrorInfoForEntry(status.detail).system_error == ENOSPC) return true;
            return false;
        });
    }
};

TEST_P(NewItemOnAFullFolderVolumeTest, ItIsMadeOnceTheVolumeHasRoom) {
    Start([](TransferSettings& settings) { settings.Set<int>(tsid::sync_fix_fs_errors_interval, kNoPeriodicScan); });
    ASSERT_TRUE(WaitTicking([&] { return Settled(); }));
    ASSERT_NO_FATAL_FAILURE(FillBytes());
    ASSERT_NO_FATAL_FAILURE(FillInodes());

    const FileType type = GetParam().type;
    Send(Locked([&] { return PeersNewItem(type); }));
    const std::string made = folder_ + "/made";
    ASSERT_TRUE(WaitTicking([&] { return Pending("made") && FoundNoRoom("made") && Idle(); }));
    EXPECT_EQ(fs::symlink_status(made).type(), fs::file_type::not_found);

    Unfill();
    EXPECT_TRUE(WaitTicking([&] { return !Pending("made") && Idle(); }, std::chrono::seconds(20)))
        << "made at the periodic retry only";
    EXPECT_EQ(fs::symlink_status(made).type(), MadeAs(type));
    if (type == FT_SYMLINK) {
        EXPECT_EQ(fs::read_symlink(made).string(), "target");
    } else if (type == FT_EMPTY_FILE) {
        EXPECT_EQ(fs::file_size(made), 0u);
    }
    EXPECT_EQ(State("made"), 1);
    EXPECT_FALSE(FoundNoRoom("made"));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NewItemOnAFullFolderVolumeTest,
    ::testing::Values(RefusedNewItemCase{"folder", FT_DIRECTORY}, RefusedNewItemCase{"link", FT_SYMLINK},
                      RefusedNewItemCase{"empty_file", FT_EMPTY_FILE}),
    [](const ::testing::TestParamInfo<RefusedNewItemCase>& info) { return std::string(info.param.label); });

// A peer's removal of a folder this side's scan found, while the archive
// is refused a file in it: the folder holding the file is made immutable
// (the move clears a file's own flag, not its folder's). The file left is
// no new item of this side's user: the folder's step fails and waits, the
// folder neither kept nor this side's own again, which brought it back on
// every peer. What was moved stays in the archive; the retry, once the
// moves can succeed, takes the rest and the folder away.
struct RefusedArchiveMoveCase {
    const char* label;
    // Below the folder root: gone/sub holds the refused file, gone the other.
    std::vector<std::string> immutable;
};

std::ostream& operator<<(std::ostream& out, const RefusedArchiveMoveCase& c) { return out << c.label; }

class RefusedArchiveMoveTest : public FileEntryJobTest, public ::testing::WithParamInterface<RefusedArchiveMoveCase> {
protected:
    void TearDown() override {
        Freeze(false);
        FileEntryJobTest::TearDown();
    }
    // Each folder of the case made immutable, or taken back.
    bool Freeze(bool on) {
        bool done = true;
        for (const std::string& relative : GetParam().immutable) done = SetImmutable(folder_ + "/" + relative, on) && done;
        return done;
    }
};

TEST_P(RefusedArchiveMoveTest, TheFolderWaitsForTheRetryAndIsNotMadeOwnAgain) {
    const std::string dir = folder_ + "/gone";
    const bool oneRefused = GetParam().immutable.size() == 1;
    fs::create_directories(dir + "/sub");
    Write(dir + "/moved.txt", "taken by the archive when it may");
    Write(dir + "/sub/refused.txt", "refused by the archive at first");
    StartSettled();
    ASSERT_TRUE(WaitTicking([&] { return IndexedAndIdle("gone/moved.txt") && IndexedAndIdle("gone/sub/refused.txt"); }));
    if (!Freeze(true)) GTEST_SKIP() << "immutable flag not available here";

    Send(Locked([&] {
        SyncFileEntry e = RemoteDeletion("gone");
        e.SetOwner(testsupport::CountingPeer(41), Ctx());
        Sign(e);
        return e;
    }));
    const int64_t sent = CoreWallNow.load();
    // Long enough for the scan of what the moves changed.
    ASSERT_TRUE(WaitTicking([&] { return CoreWallNow.load() > sent + 5 && Idle(); }));
    EXPECT_EQ(State("gone"), 2) << "kept as this side's own";
    EXPECT_TRUE(Pending("gone"));
    EXPECT_TRUE(fs::exists(dir + "/sub/refused.txt"));
    EXPECT_EQ(fs::exists(dir + "/moved.txt"), !oneRefused);
    EXPECT_EQ(ArchivedFiles("moved"), oneRefused ? 1u : 0u);

    ASSERT_TRUE(Freeze(false));
    Locked([&] {
        fc_->ScheduleFixFSErrors("test", true);
        return 0;
    });
    ASSERT_TRUE(WaitTicking([&] { return !Pending("gone") && Idle(); }));
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(State("gone"), 2);
    EXPECT_EQ(ArchivedFiles("moved"), 1u);
    EXPECT_EQ(ArchivedFiles("refused"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Moves, RefusedArchiveMoveTest,
    ::testing::Values(RefusedArchiveMoveCase{"every_file", {"gone", "gone/sub"}},
                      RefusedArchiveMoveCase{"one_file_after_another_moved", {"gone/sub"}}),
    [](const ::testing::TestParamInfo<RefusedArchiveMoveCase>& info) { return std::string(info.param.label); });

// A peer's folder that the folder here refused (made immutable), and what
// the peer then sent below it: that waits for the folder, its own step not
// tried. The peer's next version of the folder makes it once the folder
// here takes it again; what waited below must be made then, not at the
// periodic retry of failed steps (a year away here).
struct ParkedBelowCase {
    const char* label;
    // Below p/item, sent in this order; a link points at "target".
    std::vector<std::pair<std::vector<std::string>, FileType>> below;
};

std::ostream& operator<<(std::ostream& out, const ParkedBelowCase& c) { return out << c.label; }

class ParkedBelowFailedFolderTest : public FileEntryJobTest, public ::testing::WithParamInterface<ParkedBelowCase> {
protected:
    void TearDown() override {
        SetImmutable(folder_ + "/p", false);
        FileEntryJobTest::TearDown();
    }
    static std::string Relative(const std::vector<std::string>& names) {
        std::string out = "p/item";
        for (const std::string& name : names) out += "/" + name;
        return out;
    }
    bool AllBelowPlaced() {
        for (const auto& [names, type] : GetParam().below) {
            const std::string relative = Relative(names);
            const fs::path on = folder_ + "/" + relative;
            // A file with content is placed by its download, which no peer
            // serves here: its step done is enough.
            const bool placed = type == FT_SYMLINK     ? fs::is_symlink(on)
                                : type == FT_DIRECTORY ? fs::is_directory(on)
                                : type == FT_FILE      ? true
                                                       : fs::is_regular_file(on);
            if (!placed || Pending(relative)) return false;
        }
        return true;
    }
};

TEST_P(ParkedBelowFailedFolderTest, WhatWaitedBelowIsMadeWithTheFolder) {
    LineCapture& lines = LineCapture::ForTest(2);
    Start([](TransferSettings& settings) { settings.Set<int>(tsid::sync_fix_fs_errors_interval, kNoPeriodicScan); });
    ASSERT_TRUE(WaitTicking([&] { return Settled(); }));
    Send(Locked([&] { return Remote(Path({"p"}), FT_DIRECTORY); }));
    ASSERT_TRUE(WaitTicking([&] { return fs::is_directory(folder_ + "/p") && Idle(); }));
    if (!SetImmutable(folder_ + "/p", true)) GTEST_SKIP() << "immutable flag not available here";

    const SyncFileEntry item = Locked([&] { return Remote(Path({"p", "item"}), FT_DIRECTORY); });
    Send(item);
    ASSERT_TRUE(WaitTicking([&] { return Pending("p/item") && Idle(); }));
    for (const auto& [names, type] : GetParam().below) {
        std::vector<std::string> full{"p", "item"};
        full.insert(full.end(), names.begin(), names.end());
        Send(Locked([&] {
            if (type == FT_FILE) return RemoteFile(Path(full));
            SyncFileEntry e = Remote(Path(full), type);
            if (type == FT_SYMLINK) {
                e.SetLink("target");
                Sign(e);
            }
            return e;
        }));
    }
    ASSERT_TRUE(WaitTicking([&] {
        for (const auto& below : GetParam().below)
            if (State(Relative(below.first)) != 1) return false;
        return Idle();
    }));
    for (const auto& below : GetParam().below) {
        const std::string relative = Relative(below.first);
        EXPECT_TRUE(Pending(relative)) << relative;
        bool parked = false;
        for (const std::string& line : lines.Lines())
            parked = parked || (line.find("parent has fs error") != std::string::npos &&
                                line.find(relative) != std::string::npos);
        EXPECT_TRUE(parked) << relative << " waits for its folder";
    }

    ASSERT_TRUE(SetImmutable(folder_ + "/p", false));
    // The folder changed at the peer as the items came into it.
    Send(Locked([&] {
        SyncFileEntry e = Remote(Path({"p", "item"}), FT_DIRECTORY);
        e.SetTime(item.GetTime() + 5);
        e.SetMTime(item.GetMTime() + 1);
        Sign(e);
        return e;
    }));
    ASSERT_TRUE(WaitTicking([&] { return fs::is_directory(folder_ + "/p/item") && !Pending("p/item"); }));
    EXPECT_TRUE(WaitTicking([&] { return AllBelowPlaced() && Idle(); }, std::chrono::seconds(15)))
        << "made with its folder, not at the periodic retry";
}

INSTANTIATE_TEST_SUITE_P(
    Below, ParkedBelowFailedFolderTest,
    ::testing::Values(ParkedBelowCase{"empty_file", {{{"child"}, FT_EMPTY_FILE}}},
                      ParkedBelowCase{"link", {{{"child"}, FT_SYMLINK}}},
                      ParkedBelowCase{"folder_and_a_file_in_it",
                                      {{{"sub"}, FT_DIRECTORY}, {{"sub", "leaf"}, FT_EMPTY_FILE}}},
                      ParkedBelowCase{"file_with_content", {{{"child"}, FT_FILE}}}),
    [](const ::testing::TestParamInfo<ParkedBelowCase>& info) { return std::string(info.param.label); });

// A peer's change of mode that the file here refused (made immutable:
// refused even to root); once it takes modes again, the retry of the failed
// step finds the version's bytes in place and must still give the file the
// version's mode, not take the bytes alone for the version.
TEST_F(FileEntryJobTest, TheRetryOfAFailedChangeOfModeGivesTheFileItsMode) {
    const std::string path = folder_ + "/moded.txt";
    Write(path, "bytes every peer holds");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    StartSettled();
    ASSERT_TRUE(WaitTicking([&] { return IndexedAndIdle("moded.txt"); }));
    const auto setImmutable = [&](bool on) { return SetImmutable(path, on); };
    if (!setImmutable(true)) GTEST_SKIP() << "immutable flag not available here";
    Send(Locked([&] {
        return PeersModeOfTheBytesHeld("moded.txt", fc_->FindEntryByRelativePath("moded.txt")->GetHash(), 0600);
    }));
    const int64_t sent = CoreWallNow.load();
    const bool failed = WaitTicking([&] { return CoreWallNow.load() > sent + 3 && Idle(); });
    const bool released = setImmutable(false);
    ASSERT_TRUE(failed && released);
    EXPECT_TRUE(Pending("moded.txt")) << "the refused mode is a failed step";
    EXPECT_EQ(testsupport::Lstat(path).st_mode & 07777, 0644u);

    Locked([&] {
        fc_->ScheduleFixFSErrors("test", true);
        return 0;
    });
    ASSERT_TRUE(WaitTicking([&] { return !Pending("moded.txt") && Idle(); }));
    EXPECT_EQ(testsupport::Lstat(path).st_mode & 07777, 0600u);
    EXPECT_EQ(Locked([&] { return fc_->FindEntryByRelativePath("moded.txt")->GetPerm(); }), 0600u);
    ASSERT_TRUE(WaitTicking([&] { return Idle(); }));
    EXPECT_EQ(testsupport::Lstat(path).st_mode & 07777, 0600u) << "kept once the folder settles";
}

// A save takes the entry's row while its disk step runs, the step ends, and
// the agent dies before the next save; while it is down the user changes the
// path. The restarted folder takes the disk as the user left it: the step
// the row still calls pending is not done again over it.
struct SavedDuringStepCase {
    const char* label;
    // A peer's new folder made here, renamed away while down; else a peer's
    // deletion of a folder, made again while down.
    bool madeByPeer;
};

class SavedDuringStepTest : public FileEntryJobTest, public ::testing::WithParamInterface<SavedDuringStepCase> {};

TEST_P(SavedDuringStepTest, TheRestartKeepsWhatTheUserDidWhileDown) {
    const bool made = GetParam().madeByPeer;
    const std::string step = folder_ + "/step";
    const std::string moved = folder_ + "/moved";
    if (!made) fs::create_directories(step);
    StartSettled();
    ASSERT_EQ(State("step"), made ? 0 : 1);

    auto job = Locked([&] {
        SyncFileEntry e = made ? Remote(Path({"step"}), FT_DIRECTORY) : RemoteDeletion("step");
        return std::make_unique<FileEntryJob>(fc_.get(), e, peer_);
    });
    ASSERT_EQ(Locked([&] { return job->GetNextState(fc_.get()); }), EntryJobState::PerformDisk);
    ASSERT_TRUE(Pending("step"));
    Locked([&] { return fc_->SaveFiles(false, false); });
    // Driven as the queue drives it: a folder's removal reads the tree on the
    // core thread between its disk runs.
    for (int runs = 0; job->GetPhase() == BaseEntryCoJob::kDiskRunning && runs < 10; ++runs) {
        job->Perform(fc_.get());
        Locked([&] { return job->RunCoreStep(); });
    }
    const std::string image = dir_ / "killed";
    Locked([&] {
        job->Complete(fc_.get());
        EXPECT_TRUE(job->Succeeded());
        job.reset();
        // Nothing saves while the core lock is held.
        Image(image);
        return 0;
    });
    ASSERT_EQ(fs::is_directory(step), made);

    const BencodedDict stored = Stop();
    PutBack(image);
    if (made) {
        fs::rename(step, moved);
    } else {
        fs::create_directories(step);
        Write(step + "/new.txt", "made while the agent was down");
    }
    Start({}, &stored);
    // Once the scan took in what the user made, the tree and disk are compared.
    const std::string taken = made ? "moved" : "step/new.txt";
    ASSERT_TRUE(WaitTicking([&] { return State(taken) == 1 && Settled() && !Pending("step"); })) << taken;
    if (made) {
        EXPECT_FALSE(fs::exists(step)) << "the renamed folder came back";
        EXPECT_TRUE(fs::is_directory(moved));
        EXPECT_NE(State("step"), 1);
        EXPECT_EQ(State("moved"), 1);
    } else {
        EXPECT_EQ(testsupport::ReadFile(step + "/new.txt"), "made while the agent was down");
        EXPECT_EQ(State("step"), 1);
        EXPECT_EQ(State("step/new.txt"), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Killed, SavedDuringStepTest,
    ::testing::Values(SavedDuringStepCase{"made_by_a_peer", true}, SavedDuringStepCase{"deleted_by_a_peer", false}),
    [](const ::testing::TestParamInfo<SavedDuringStepCase>& info) { return std::string(info.param.label); });

// A peer's removal of a folder (its rename, seen here as a removal) is done
// on disk, and the agent dies before the completion is saved: the restart
// holds the removal as still to do, with the removed folder as its record of
// the disk. A peer's newer item at that name comes before anything looked at
// the path again: the empty path is this agent's own removal, not its user's,
// so the item is made there and stays the peer's version. A read-only folder
// does not mark the path changed here; a read-write one does not remove the
// peer's item from every side.
struct RemovalDoneBeforeKillCase {
    const char* label;
    bool readOnly;
    FileType madeAgain;
};

void PrintTo(const RemovalDoneBeforeKillCase& c, std::ostream* out) { *out << c.label; }

class RemovalDoneBeforeKillTest : public FileEntryJobTest,
                                  public ::testing::WithParamInterface<RemovalDoneBeforeKillCase> {
protected:
    // The folder's key for this case: a read-only folder has only the
    // read-only copy; the peers' entries stay signed with the full key.
    std::shared_ptr<FolderKey> FolderKeyHere() {
        if (!GetParam().readOnly) return key_;
        if (!readOnlyKey_) readOnlyKey_ = key_->CreateReadOnlyCopy();
        return readOnlyKey_;
    }
    void StartHere(const BencodedDict* stored) {
        const std::shared_ptr<FolderKey> full = key_;
        key_ = FolderKeyHere();
        Start({}, stored);
        key_ = full;
    }

private:
    std::shared_ptr<FolderKey> readOnlyKey_;
};

TEST_P(RemovalDoneBeforeKillTest, APeersNewItemAtTheNameIsMadeThereAfterTheRestart) {
    const RemovalDoneBeforeKillCase& c = GetParam();
    const std::string moved = folder_ + "/moved";
    StartHere(nullptr);
    ASSERT_TRUE(WaitTicking([&] { return Settled(); }));
    ASSERT_EQ(Locked([&] { return fc_->GetStrategy()->GetStrategy(); }), c.readOnly ? 1 : 0);
    Send(Locked([&] { return Remote(Path({"moved"}), FT_DIRECTORY); }));
    ASSERT_TRUE(WaitTicking([&] { return fs::is_directory(moved) && State("moved") == 1 && !Pending("moved") && Settled(); }));

    const SyncFileEntry removal = Locked([&] { return RemoteDeletion("moved"); });
    auto job = Locked([&] { return std::make_unique<FileEntryJob>(fc_.get(), removal, peer_); });
    ASSERT_EQ(Locked([&] { return job->GetNextState(fc_.get()); }), EntryJobState::PerformDisk);
    Locked([&] { return fc_->SaveFiles(false, false); });
    for (int runs = 0; job->GetPhase() == BaseEntryCoJob::kDiskRunning && runs < 10; ++runs) {
        job->Perform(fc_.get());
        Locked([&] { return job->RunCoreStep(); });
    }
    ASSERT_FALSE(fs::exists(moved)) << "the removal was done on disk";
    const std::string image = dir_ / "killed";
    // Killed before the completion: nothing saves while the core lock is held.
    Locked([&] {
        Image(image);
        job->Complete(fc_.get());
        job.reset();
        return 0;
    });

    const SyncFileEntry again = Locked([&] {
        SyncFileEntry e = Remote(Path({"moved"}), c.madeAgain);
        e.SetTime(removal.GetTime() + 5);
        Sign(e);
        return e;
    });
    const BencodedDict stored = Stop();
    PutBack(image);
    // The peer's item is there as the restarted folder loads its tree, before
    // anything looked at the path again.
    Locked([&] {
        StartHere(&stored);
        Send(again);
        return 0;
    });
    ASSERT_TRUE(WaitTicking([&] { return Settled(); }));

    EXPECT_EQ(fs::symlink_status(moved).type(),
              c.madeAgain == FT_DIRECTORY ? fs::file_type::directory : fs::file_type::regular);
    Locked([&] {
        const SyncFileEntry* e = fc_->FindEntryByRelativePath("moved");
        EXPECT_TRUE(e->IsCreated(false)) << "the peer's item was taken for a removal here";
        EXPECT_EQ(e->GetTime(), again.GetTime()) << "the peer's item was taken for a change here";
        EXPECT_FALSE(e->HasFlag(SyncFileEntry::invalidated)) << "the path was marked changed here";
        EXPECT_TRUE(e->ExistsOnDisk(true));
        EXPECT_EQ(fc_->Errors().GetInvalidatedCount(), 0u);
        return 0;
    });
}

INSTANTIATE_TEST_SUITE_P(
    Killed, RemovalDoneBeforeKillTest,
    ::testing::Values(RemovalDoneBeforeKillCase{"read_only_folder_again", true, FT_DIRECTORY},
                      RemovalDoneBeforeKillCase{"read_only_empty_file_at_the_name", true, FT_EMPTY_FILE},
                      RemovalDoneBeforeKillCase{"read_write_folder_again", false, FT_DIRECTORY},
                      RemovalDoneBeforeKillCase{"read_write_empty_file_at_the_name", false, FT_EMPTY_FILE}),
    [](const ::testing::TestParamInfo<RemovalDoneBeforeKillCase>& info) { return std::string(info.param.label); });

// A peer's file at the name of a folder or link held here: the folder goes to
// the archive first, the link away, and the path stays empty until the
// download brings the bytes. Killed meanwhile, the restart finds the peer's
// file still to come, not a removal by this side's user, newer than the file.
class KilledBeforeTheDownloadTest : public FileEntryJobTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KilledBeforeTheDownloadTest, WhereAFolderOrLinkWasTheRestartStillWaitsForThePeersFile) {
    const bool folder = GetParam();
    if (folder) {
        fs::create_directories(folder_ + "/swap");
        Write(folder_ + "/swap/inner.txt", "inner");
    } else {
        fs::create_symlink("elsewhere", folder_ + "/swap");
    }
    StartSettled();
    ASSERT_EQ(State("swap"), 1);
    // A peer the folder knows: it removed the folder's content, or made a
    // folder of its own, then wrote a file at the name.
    const PeerID peerId = testsupport::CountingPeer(41);
    Send(Locked([&] {
        SyncFileEntry e = folder ? RemoteDeletion("swap/inner.txt") : Remote(Path({"known"}), FT_DIRECTORY);
        e.SetOwner(peerId, Ctx());
        Sign(e);
        return e;
    }));
    ASSERT_TRUE(WaitTicking([&] { return State(folder ? "swap/inner.txt" : "known") == (folder ? 2 : 1) && Settled(); }));
    Locked([&] { return fc_->SaveFiles(false, false); });
    const ByteVector hash(Ctx().fileHashLength != 0 ? Ctx().fileHashLength : 20, 0x5A);
    auto job = Locked([&] {
        SyncFileEntry e(Ctx(), Path({"swap"}), hash, 1, 1024, FT_FILE);
        const int64_t now = CoreWallNow.load();
        e.SetOwner(peerId, Ctx());
        e.SetTime(now + 5);
        e.SetMTime(now - 60);
        e.SetPermRaw(0644);
        e.SetOwnerTimeRaw(GetNextEventID());
        e.SetSelected(true);
        e.SetHavePieces(e.GetTotalPieces(), {}, Ctx(), true, false);
        Sign(e);
        return std::make_unique<FileEntryJob>(fc_.get(), e, peer_);
    });
    ASSERT_EQ(Locked([&] { return job->GetNextState(fc_.get()); }), EntryJobState::PerformDisk);
    for (int runs = 0; job->GetPhase() == BaseEntryCoJob::kDiskRunning && runs < 10; ++runs) {
        job->Perform(fc_.get());
        Locked([&] { return job->RunCoreStep(); });
    }
    const std::string image = dir_ / "killed";
    Locked([&] {
        job->Complete(fc_.get());
        job.reset();
        // Nothing saves while the core lock is held.
        Image(image);
        return 0;
    });
    ASSERT_EQ(fs::symlink_status(folder_ + "/swap").type(), fs::file_type::not_found) << "the way was cleared";

    const BencodedDict stored = Stop();
    PutBack(image);
    Start({}, &stored);
    ASSERT_TRUE(WaitTicking([&] { return Settled(); }));
    Locked([&] {
        const SyncFileEntry* e = fc_->FindEntryByRelativePath("swap");
        EXPECT_NE(e, nullptr);
        if (e == nullptr) return 0;
        EXPECT_TRUE(e->IsCreated(false)) << "no removal was made here";
        EXPECT_EQ(e->GetType(), FT_FILE);
        EXPECT_EQ(e->GetHash(), hash);
        return 0;
    });
}

INSTANTIATE_TEST_SUITE_P(Killed, KilledBeforeTheDownloadTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "folder" : "link");
                         });

// A peer's version of the folder held here, applied just after the user
// renamed it and before the scan told the tree: its job must not make the
// folder again, or it would stand empty at the old path while the tree takes
// what was below it for present. The scan records the rename.
struct HeldFolderCase {
    const char* label;
    // A peer that indexed the folder anew sends it as its own, later version;
    // else the echo of this side's own version, all fields equal, whose tie
    // is broken by the hashes of what lies below, which may put it first.
    bool anotherOwner;
};

class HeldFolderVersionTest : public FileEntryJobTest, public ::testing::WithParamInterface<HeldFolderCase> {};

TEST_P(HeldFolderVersionTest, APeersVersionDoesNotMakeTheRenamedFolderAgain) {
    const HeldFolderCase& c = GetParam();
    StartSettled();
    std::string name;
    std::unique_ptr<FileEntryJob> job;
    // The hashes differ by the times: a folder whose echo comes first.
    for (int i = 0; i < 32 && !job; ++i) {
        name = "own" + std::to_string(i);
        fs::create_directories(folder_ + "/" + name);
        ASSERT_TRUE(WaitTicking([&] { return State(name) == 1 && Settled(); }));
        job = Locked([&]() -> std::unique_ptr<FileEntryJob> {
            const SyncFileEntry* local = fc_->FindEntryByRelativePath(name);
            SyncFileEntry remote(Ctx(), Path({name}), FT_DIRECTORY);
            remote.SetOwnerIDRaw(local->GetOwnerID());
            remote.SetTime(local->GetTime());
            remote.SetMTime(local->GetMTime());
            remote.SetPermRaw(local->GetPerm());
            remote.SetOwnerTimeRaw(local->GetOwnerTime());
            remote.SetStateRaw(SyncFileEntry::kCreated);
            if (c.anotherOwner) {
                remote.SetOwner(testsupport::CountingPeer(41), Ctx());
                remote.SetOwnerTimeRaw(GetNextEventID());
            }
            Sign(remote);
            if (!remote.IsNewerThan(*local, Ctx(), fc_->IsContinuousTransfer())) return nullptr;
            return std::make_unique<FileEntryJob>(fc_.get(), remote, peer_);
        });
    }
    ASSERT_TRUE(job) << "no peer's version came first";
    fs::rename(folder_ + "/" + name, folder_ + "/away");
    RunAndRelease(std::move(job));
    EXPECT_FALSE(fs::exists(folder_ + "/" + name)) << "the renamed folder was made again";
    EXPECT_TRUE(fs::is_directory(folder_ + "/away"));
    EXPECT_TRUE(WaitTicking([&] { return State(name) == 2 && State("away") == 1 && Settled(); }))
        << State(name) << " " << State("away");
}

INSTANTIATE_TEST_SUITE_P(
    Renamed, HeldFolderVersionTest,
    ::testing::Values(HeldFolderCase{"echo", false}, HeldFolderCase{"another_owner", true}),
    [](const ::testing::TestParamInfo<HeldFolderCase>& info) { return std::string(info.param.label); });

// The same for the echo of this side's own empty file or link, which its
// user removed just before the echo's job ran: the job does not make it
// again, and the scan records the removal.
TEST_F(FileEntryJobTest, APeersEchoDoesNotMakeARemovedEmptyFileOrLinkAgain) {
    StartSettled();
    for (const FileType kind : {FT_EMPTY_FILE, FT_SYMLINK}) {
        SCOPED_TRACE(kind == FT_SYMLINK ? "link" : "empty file");
        std::string name;
        std::unique_ptr<FileEntryJob> job;
        // The hashes differ by the times: an item whose echo comes first.
        for (int i = 0; i < 32 && !job; ++i) {
            name = std::string(kind == FT_SYMLINK ? "link" : "empty") + std::to_string(i);
            const std::string path = folder_ + "/" + name;
            if (kind == FT_SYMLINK) fs::create_symlink("elsewhere", path);
            else Write(path, "");
            ASSERT_TRUE(WaitTicking([&] { return State(name) == 1 && Settled(); }));
            job = Locked([&]() -> std::unique_ptr<FileEntryJob> {
                const SyncFileEntry* local = fc_->FindEntryByRelativePath(name);
                SyncFileEntry remote(Ctx(), Path({name}), kind);
                if (kind == FT_SYMLINK) remote.SetLink(local->GetLink());
                remote.SetOwnerIDRaw(local->GetOwnerID());
                remote.SetTime(local->GetTime());
                remote.SetMTime(local->GetMTime());
                remote.SetPermRaw(local->GetPerm());
                remote.SetOwnerTimeRaw(local->GetOwnerTime());
                remote.SetStateRaw(SyncFileEntry::kCreated);
                Sign(remote);
                if (!remote.IsNewerThan(*local, Ctx(), fc_->IsContinuousTransfer())) return nullptr;
                return std::make_unique<FileEntryJob>(fc_.get(), remote, peer_);
            });
        }
        ASSERT_TRUE(job) << "no echo came first";
        ASSERT_TRUE(fs::remove(folder_ + "/" + name));
        RunAndRelease(std::move(job));
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder_ + "/" + name))) << "the removed item was made again";
        EXPECT_TRUE(WaitTicking([&] { return State(name) == 2 && Settled(); })) << State(name);
    }
}

// A peer's own later version of a link or empty file held here (a link
// aimed elsewhere, an empty file with another mode), applied just
// after the user removed the item and before the scan told the tree: the
// job must not place it where the user's removal is, or the removal would
// never reach the peers. The scan records the removal, later than the
// peer's version.
TEST_F(FileEntryJobTest, APeersLaterVersionDoesNotMakeARemovedEmptyFileOrLinkAgain) {
    StartSettled();
    for (const FileType kind : {FT_EMPTY_FILE, FT_SYMLINK}) {
        SCOPED_TRACE(kind == FT_SYMLINK ? "link" : "empty file");
        const std::string name = kind == FT_SYMLINK ? "peers-link" : "peers-empty";
        const std::string path = folder_ + "/" + name;
        if (kind == FT_SYMLINK) fs::create_symlink("elsewhere", path);
        else Write(path, "");
        ASSERT_TRUE(WaitTicking([&] { return State(name) == 1 && Settled(); }));
        std::unique_ptr<FileEntryJob> job = Locked([&] {
            const SyncFileEntry* local = fc_->FindEntryByRelativePath(name);
            SyncFileEntry remote(Ctx(), Path({name}), kind);
            if (kind == FT_SYMLINK) remote.SetLink("somewhere-else");
            remote.SetOwner(testsupport::CountingPeer(41), Ctx());
            remote.SetOwnerTimeRaw(GetNextEventID());
            remote.SetTime(local->GetTime() + 1);
            remote.SetMTime(local->GetMTime() + 1);
            // An empty file's only content is its mode.
            remote.SetPermRaw(kind == FT_SYMLINK ? local->GetPerm() : local->GetPerm() ^ 0100);
            remote.SetStateRaw(SyncFileEntry::kCreated);
            Sign(remote);
            EXPECT_TRUE(remote.IsNewerThan(*local, Ctx(), fc_->IsContinuousTransfer()));
            return std::make_unique<FileEntryJob>(fc_.get(), remote, peer_);
        });
        ASSERT_TRUE(fs::remove(path));
        RunAndRelease(std::move(job));
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "the removed item was made again";
        EXPECT_TRUE(WaitTicking([&] { return State(name) == 2 && Settled(); })) << State(name);
    }
}

// A peer whose availability records are real.
class HoldingPeer final : public SyncPeer {
public:
    using SyncPeer::SyncPeer;
};

// A newer remote version of a file indexed here: the entry that replaces the
// local one records the version on disk, so that the download moves that
// version to the archive instead of refusing to replace it or losing it; the
// sender's record says what it holds of the new version, whatever it said of
// the old one.
TEST_F(FileEntryJobTest, NewerRemoteVersionRecordsTheLocalVersionAndWhatTheSenderHolds) {
    Write(folder_ + "/both.txt", "edited here");
    StartSettled();
    ASSERT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        const SyncFileEntry* e = fc_->FindEntryByRelativePath("both.txt");
        return e != nullptr && e->ExistsOnDisk(true) && Idle();
    }));
    auto sender = std::make_shared<HoldingPeer>(fc_->GetSettings(), testsupport::CountingPeer(41), nullptr,
                                                kPeerPlain, nullptr);
    auto job = Locked([&] {
        SyncFileEntry* local = fc_->FindEntryByRelativePath("both.txt");
        EXPECT_EQ(local->GetPVInfo().type, 0u);
        sender->CreateAvailability(*fc_);
        // What the sender was last known to hold: none of the old version.
        sender->GetAvailability()->SetAvailability(*local, 0, {}, 0);
        SyncFileEntry e = Remote(Path({"both.txt"}), FT_FILE);
        e.SetHash(Ctx(), ByteVector(20, 7), 30, 1);
        e.SetHavePieces(1, {}, Ctx(), true, false);
        Sign(e);
        return std::make_unique<FileEntryJob>(fc_.get(), e, sender);
    });
    ASSERT_EQ(Locked([&] { return job->GetNextState(fc_.get()); }), EntryJobState::PerformDisk);
    Locked([&] {
        const SyncFileEntry* entry = fc_->FindEntryByRelativePath("both.txt");
        const PVInfo recorded = entry->GetPVInfo();
        EXPECT_EQ(recorded.type, uint32_t(FT_FILE));
        EXPECT_EQ(recorded.size, 11u);
        EXPECT_EQ(sender->GetAvailability()->GetPiecesToDownload(*entry, false, true), 1u);
        return 0;
    });
    for (int runs = 0; job->GetPhase() == BaseEntryCoJob::kDiskRunning && runs < 10; ++runs) job->Perform(fc_.get());
    Locked([&] {
        job->Complete(fc_.get());
        job.reset();
        sender->DestroyAvailability();
        return 0;
    });
}

// Another owner's version of a file this folder indexed itself. With the
// same bytes the version indexed earlier wins and is taken as it is: its
// time is written to the file, nothing is downloaded or archived. With other bytes
// of the same size and time the newer version is a download, though a
// lookup of the file shows what it would.
TEST_F(FileEntryJobTest, AnotherOwnersVersionOfTheSameBytesIsTakenWithoutADownload) {
    struct Case {
        const char* label;
        bool sameBytes;
        int64_t timeAfterLocal;
    };
    const Case cases[] = {{"the same bytes", true, -10}, {"other bytes of the same size and time", false, 10}};
    const std::string text = "the same text on both agents";
    for (const Case& c : cases) Write(folder_ + "/" + c.label, text);
    StartSettled();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(WaitTicking([&] { return IndexedAndIdle(c.label); }));
        const std::string path = folder_ + "/" + c.label;
        const ino_t inode = testsupport::Lstat(path).st_ino;
        const int64_t diskTime = testsupport::Lstat(path).st_mtim.tv_sec;
        const SyncFileEntry remote = Locked([&] {
            const SyncFileEntry* local = fc_->FindEntryByRelativePath(c.label);
            SyncFileEntry e = Remote(Path({c.label}), FT_FILE);
            e.SetOwner(testsupport::CountingPeer(41), Ctx());
            e.SetPermRaw(local->GetPerm());
            e.SetTime(local->GetTime() + c.timeAfterLocal);
            if (c.sameBytes) e.SetOwnerTimeRaw(local->GetOwnerTime() - 1);
            const ByteVector hash = c.sameBytes ? local->GetHash() : ByteVector(local->GetHash().size(), 7);
            e.SetHash(Ctx(), hash, local->GetSize(), local->GetTotalPieces());
            e.SetMTime(c.sameBytes ? diskTime - 3600 : local->GetMTime());
            e.SetHavePieces(e.GetTotalPieces(), {}, Ctx(), true, false);
            Sign(e);
            return e;
        });
        Send(remote);
        ASSERT_TRUE(WaitTicking([&] {
            CoreLockGuard lock;
            const SyncFileEntry* e = fc_->FindEntryByRelativePath(c.label);
            return e != nullptr && e->GetTime() == remote.GetTime() && !e->HasFlag(SyncFileEntry::pendingDiskOperation) &&
                   Idle();
        }));
        Locked([&] {
            const SyncFileEntry* e = fc_->FindEntryByRelativePath(c.label);
            EXPECT_EQ(e->GetOwnerID(), remote.GetOwnerID());
            // Taken as it is, or waiting for the peer's bytes.
            EXPECT_EQ(e->ExistsOnDisk(true), c.sameBytes);
            return 0;
        });
        EXPECT_EQ(testsupport::Lstat(path).st_mtim.tv_sec, c.sameBytes ? remote.GetMTime() : diskTime);
        EXPECT_EQ(testsupport::Lstat(path).st_ino, inode);
        EXPECT_EQ(testsupport::ReadFile(path), text);
    }
    EXPECT_EQ(ArchivedFiles(""), 0u);
}

// The owner's newer version of the bytes held here, such as its file indexed
// anew or a version with new times only: taken as it is, all its pieces held
// and its file time written, nothing fetched or archived. A file rewritten
// here at the same size since its hash never passes for that version, nor
// for another owner's of the bytes it held: the user's bytes stay and the
// scan indexes them.
TEST_F(FileEntryJobTest, TheOwnersNewerVersionOfTheBytesHeldHereIsTakenWithoutADownload) {
    struct Case {
        const char* label;
        int64_t mtimeShift;  // the new version's file time against the disk's
        bool editedHere;     // rewritten here at the same size, not indexed yet
        bool ownedHere = false;  // the bytes held are this side's own version
    };
    const Case cases[] = {{"a new version time", 0, false},
                          {"a new file time", -3600, false},
                          {"edited here at the same size", 0, true},
                          {"own, edited here at the same size", 0, true, true}};
    const std::string text = "the owner's bytes, held here";
    const std::string edit = "the user's bytes, not hashed";
    ASSERT_EQ(edit.size(), text.size());
    for (const Case& c : cases) Write(folder_ + "/" + c.label, text);
    StartSettled();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(WaitTicking([&] { return IndexedAndIdle(c.label); }));
        const std::string path = folder_ + "/" + c.label;
        const int64_t diskTime = testsupport::Lstat(path).st_mtim.tv_sec;
        // The owner's version of these bytes, earlier than this side's own:
        // held here as the owner's, unless this side holds its own.
        const SyncFileEntry held = Locked([&] {
            if (c.ownedHere) return SyncFileEntry(*fc_->FindEntryByRelativePath(c.label));
            return PeersVersionOfTheBytesHeld(c.label, diskTime);
        });
        if (!c.ownedHere) Send(held);
        ASSERT_TRUE(WaitTicking([&] {
            CoreLockGuard lock;
            const SyncFileEntry* e = fc_->FindEntryByRelativePath(c.label);
            return e->GetOwnerID() == held.GetOwnerID() && e->ExistsOnDisk(true) &&
                   e->GetHavePieces() == e->GetTotalPieces() && Idle();
        }));
        const ino_t inode = testsupport::Lstat(path).st_ino;
        auto job = Locked([&] {
            if (c.editedHere) {
                Write(path, edit);
                const struct timespec times[2] = {{diskTime + 7, 0}, {diskTime + 7, 0}};
                EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
            }
            SyncFileEntry e(*fc_->FindEntryByRelativePath(c.label));
            // The same bytes from another owner: the version indexed earlier wins.
            if (c.ownedHere) e.SetOwner(testsupport::CountingPeer(41), Ctx());
            e.SetTime(c.ownedHere ? held.GetTime() - 10 : held.GetTime() + 5);
            e.SetOwnerTimeRaw(c.ownedHere ? held.GetOwnerTime() - 1 : GetNextEventID());
            e.SetMTime(diskTime + c.mtimeShift);
            e.SetHavePieces(e.GetTotalPieces(), {}, Ctx(), true, false);
            Sign(e);
            return std::make_unique<FileEntryJob>(fc_.get(), e, peer_);
        });
        const int64_t newTime = c.ownedHere ? held.GetTime() - 10 : held.GetTime() + 5;
        RunAndRelease(std::move(job), [&] {
            // Before the scan looks at the file again.
            if (c.editedHere) {
                EXPECT_FALSE(fc_->FindEntryByRelativePath(c.label)->ExistsOnDisk(true))
                    << "the user's bytes pass for the owner's version";
            }
        });
        EXPECT_EQ(testsupport::Lstat(path).st_ino, inode);
        EXPECT_EQ(ArchivedFiles(c.label), 0u);
        if (c.editedHere) {
            // The user's change becomes a version of this side's own.
            ASSERT_TRUE(WaitTicking([&] {
                CoreLockGuard lock;
                const SyncFileEntry* e = fc_->FindEntryByRelativePath(c.label);
                return e->CheckOwner(Ctx()) && e->GetMTime() == diskTime + 7 && e->GetHash() != held.GetHash() &&
                       fc_->IsIdle();
            }));
            EXPECT_EQ(testsupport::ReadFile(path), edit);
            EXPECT_EQ(ArchivedFiles(c.label), 0u);
            continue;
        }
        Locked([&] {
            const SyncFileEntry* e = fc_->FindEntryByRelativePath(c.label);
            EXPECT_EQ(e->GetTime(), newTime);
            EXPECT_TRUE(e->ExistsOnDisk(true)) << "held whole, not waiting for a download";
            EXPECT_EQ(e->GetHavePieces(), e->GetTotalPieces());
            EXPECT_FALSE(e->HasFlag(SyncFileEntry::pendingDiskOperation));
            return 0;
        });
        EXPECT_EQ(testsupport::Lstat(path).st_mtim.tv_sec, diskTime + c.mtimeShift);
        EXPECT_EQ(testsupport::ReadFile(path), text);
        ASSERT_TRUE(WaitTicking([&] { return Idle(); }));
        EXPECT_EQ(ArchivedFiles(c.label), 0u);
        Locked([&] {
            EXPECT_TRUE(fc_->FindEntryByRelativePath(c.label)->ExistsOnDisk(true)) << "kept once the folder settles";
            return 0;
        });
    }
}

// A read-only folder that overwrites its user's changes: the owner's newer
// version of the bytes a file here held is fetched over the file its user
// rewrote at the same size since, never taken for the bytes it holds now.
TEST_F(FileEntryJobTest, AnOverwritingReadOnlyFolderFetchesTheOwnersVersionOverAFileRewrittenHere) {
    const std::string path = folder_ + "/kept.txt";
    Write(path, "the owner's bytes, held here");
    StartSettled();
    ASSERT_TRUE(WaitTicking([&] { return IndexedAndIdle("kept.txt"); }));
    const int64_t diskTime = testsupport::Lstat(path).st_mtim.tv_sec;
    const SyncFileEntry held = Locked([&] { return PeersVersionOfTheBytesHeld("kept.txt", diskTime); });
    Send(held);
    ASSERT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        const SyncFileEntry* e = fc_->FindEntryByRelativePath("kept.txt");
        return e->GetOwnerID() == held.GetOwnerID() && e->ExistsOnDisk(true) && Idle();
    }));
    Locked([&] {
        fc_->StrategyChanges().ChangeKey(key_->CreateReadOnlyCopy());
        return 0;
    });
    ASSERT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        return fc_->GetStrategy() && fc_->GetStrategy()->GetStrategy() == 1 && fc_->StrategyChanges().GetPending() == 0;
    }));
    Locked([&] {
        fc_->GetSettings()->Set<int>(tsid::overwrite_changes, 1);
        fc_->QueueEntryMessage(std::make_unique<ChangeOverwriteModeMessage>(fc_.get(), 1), QueueJobParams());
        return 0;
    });
    ASSERT_TRUE(WaitTicking([&] { return Locked([&] { return fc_->GetOverwriteMode() == 1; }) && Settled(); }));
    auto job = Locked([&] {
        Write(path, "the user's bytes, not hashed");
        const struct timespec times[2] = {{diskTime + 7, 0}, {diskTime + 7, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        SyncFileEntry e(*fc_->FindEntryByRelativePath("kept.txt"));
        e.SetTime(held.GetTime() + 5);
        e.SetOwnerTimeRaw(GetNextEventID());
        e.SetHavePieces(e.GetTotalPieces(), {}, Ctx(), true, false);
        Sign(e);
        return std::make_unique<FileEntryJob>(fc_.get(), e, peer_);
    });
    RunAndRelease(std::move(job), [&] {
        const SyncFileEntry* e = fc_->FindEntryByRelativePath("kept.txt");
        EXPECT_EQ(e->GetTime(), held.GetTime() + 5);
        EXPECT_FALSE(e->ExistsOnDisk(true)) << "the user's bytes pass for the owner's version";
    });
}

// A download its owner sent before recording its hash leaves a hashless
// entry here; the owner's hash of that version arrives later and is taken
// for the bytes on disk. When the bytes placed here were checked against a
// hash, only that hash is: another one (the owner's file rewritten at the
// same size in its mtime second, then hashed) is fetched.
TEST_F(FileEntryJobTest, AHashlessDownloadTakesTheOwnersLaterHashOnlyForTheBytesItWasCheckedAgainst) {
    struct Case {
        const char* label;
        bool placedHashKnown;
        bool ownersHashIsPlaced;
        bool taken;
    };
    const Case cases[] = {{"checked against the same hash", true, true, true},
                          {"checked against another hash", true, false, false},
                          {"placed without a known hash", false, false, true}};
    const std::string text = "the bytes the owner sent first";
    for (const Case& c : cases) Write(folder_ + "/" + c.label, text);
    StartSettled();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(WaitTicking([&] { return IndexedAndIdle(c.label); }));
        const std::string path = folder_ + "/" + c.label;
        const SyncFileEntry remote = Locked([&] {
            const SyncFileEntry* indexed = fc_->FindEntryByRelativePath(c.label);
            const ByteVector placedHash = indexed->GetHash();
            SyncFileEntry hashless(Ctx(), Path({c.label}), ByteVector(), indexed->GetTotalPieces(),
                                   indexed->GetSize(), FT_FILE);
            hashless.SetOwner(testsupport::CountingPeer(41), Ctx());
            hashless.SetPermRaw(indexed->GetPerm());
            hashless.SetTime(indexed->GetTime() + 5);
            hashless.SetMTime(indexed->GetMTime());
            hashless.SetOwnerTimeRaw(GetNextEventID());
            hashless.SetStateRaw(SyncFileEntry::kCreated);
            hashless.SetSelected(true);
            hashless.SetHavePieces(hashless.GetTotalPieces(), {}, Ctx(), true, false);
            hashless.SetExists(true, 0, Ctx());
            PVInfo placed(fc_->GetFSBridge()->GetFileInfo(path, 0), Ctx());
            if (c.placedHashKnown) placed.hash = placedHash;
            hashless.SetPVInfo(placed, Ctx());
            Sign(hashless);
            SyncFileEntry* local = fc_->InsertEntry(hashless);
            EXPECT_TRUE(local != nullptr && local->HasNoHash() && local->ExistsOnDisk(true));
            // The owner's same version, now with its hash.
            SyncFileEntry e(hashless);
            const ByteVector hash = c.ownersHashIsPlaced ? placedHash : ByteVector(placedHash.size(), 7);
            e.SetHash(Ctx(), hash, hashless.GetSize(), hashless.GetTotalPieces());
            e.SetOwnerTimeRaw(GetNextEventID());
            Sign(e);
            return e;
        });
        Send(remote);
        ASSERT_TRUE(WaitTicking([&] {
            CoreLockGuard lock;
            const SyncFileEntry* e = fc_->FindEntryByRelativePath(c.label);
            return e != nullptr && e->GetHash() == remote.GetHash() &&
                   !e->HasFlag(SyncFileEntry::pendingDiskOperation) && Idle();
        }));
        Locked([&] {
            // Taken as it is, or waiting for the owner's bytes.
            EXPECT_EQ(fc_->FindEntryByRelativePath(c.label)->ExistsOnDisk(true), c.taken);
            return 0;
        });
        EXPECT_EQ(testsupport::ReadFile(path), text);
    }
}

// A peer's version that differs from the file here by its mode alone, sent
// with the file's hash or before its owner hashed it: the file takes the
// mode and keeps its bytes and inode, nothing is fetched or archived, and
// the hash of the bytes stays recorded for the owner's later one. A change
// the user made here while the job ran, to the mode or the bytes, is kept.
TEST_F(FileEntryJobTest, AChangeOfModeAloneIsAppliedWithoutADownload) {
    enum class Meanwhile { kNothing, kModeChangedHere, kEditedHere };
    struct Case {
        const char* label;
        bool hashless;
        Meanwhile meanwhile;
        mode_t onDisk;  // the file's mode at the end
        bool heldHashless = false;  // this side holds no hash of its bytes
    };
    const Case cases[] = {{"with its hash", false, Meanwhile::kNothing, 0600},
                          {"before its hash", true, Meanwhile::kNothing, 0600},
                          {"mode changed here", false, Meanwhile::kModeChangedHere, 0640},
                          {"edited here", true, Meanwhile::kEditedHere, 0644},
                          // Found whole by the scan of a start after a kill in its download.
                          {"held without its hash", true, Meanwhile::kNothing, 0600, true}};
    const std::string text = "bytes every peer holds";
    for (const Case& c : cases) {
        Write(folder_ + "/" + c.label, text);
        ASSERT_EQ(::chmod((folder_ + "/" + c.label).c_str(), 0644), 0);
    }
    StartSettled();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(WaitTicking([&] { return IndexedAndIdle(c.label); }));
        const std::string path = folder_ + "/" + c.label;
        const ino_t inode = testsupport::Lstat(path).st_ino;
        ByteVector hash;
        auto job = Locked([&] {
            SyncFileEntry* local = fc_->FindEntryByRelativePath(c.label);
            hash = local->GetHash();
            if (c.heldHashless) {
                local->SetHash(Ctx(), ByteVector(), local->GetSize(), local->GetTotalPieces());
                PVInfo recorded = local->GetPVInfo();
                recorded.hash.clear();
                local->SetPVInfo(recorded, Ctx());
            }
            return std::make_unique<FileEntryJob>(
                fc_.get(), PeersModeOfTheBytesHeld(c.label, c.hashless ? ByteVector() : hash, 0600), peer_);
        });
        ASSERT_EQ(Locked([&] { return job->GetNextState(fc_.get()); }), EntryJobState::PerformDisk);
        if (c.meanwhile == Meanwhile::kModeChangedHere) {
            ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        }
        if (c.meanwhile == Meanwhile::kEditedHere) Write(path, "edited here, not indexed yet");
        FinishAndRelease(std::move(job));

        EXPECT_EQ(testsupport::Lstat(path).st_mode & 07777, c.onDisk);
        EXPECT_EQ(testsupport::Lstat(path).st_ino, inode);
        EXPECT_EQ(testsupport::ReadFile(path), c.meanwhile == Meanwhile::kEditedHere ? "edited here, not indexed yet" : text);
        EXPECT_EQ(ArchivedFiles(c.label), 0u);
        if (c.meanwhile != Meanwhile::kNothing || c.heldHashless) {
            ASSERT_TRUE(WaitTicking([&] { return Idle(); }));
            EXPECT_EQ(testsupport::Lstat(path).st_mode & 07777, c.onDisk) << "kept once the folder settles";
            continue;
        }
        Locked([&] {
            const SyncFileEntry* e = fc_->FindEntryByRelativePath(c.label);
            EXPECT_EQ(e->GetPerm(), 0600u);
            EXPECT_TRUE(e->ExistsOnDisk(true)) << "held whole, not waiting for a download";
            EXPECT_EQ(e->GetPVInfoHash(), hash);
            return 0;
        });
        ASSERT_TRUE(WaitTicking([&] { return Idle(); }));
        EXPECT_EQ(testsupport::Lstat(path).st_mode & 07777, c.onDisk) << "kept once the folder settles";
    }
}

// This side's own version, sent back by a peer before this side hashed it,
// while the tree holds no record of the file on disk (lost with the
// database): the file here is taken as that version, not downloaded, since
// no peer serves a version its owner never hashed. A peer's version, or one
// with a hash, is still proven first.
TEST_F(FileEntryJobTest, AnOwnVersionNeverHashedIsTakenFromTheDiskWhenItsRecordIsLost) {
    struct Case {
        const char* label;
        bool own;
        bool hashless;
        bool taken;
    };
    const Case cases[] = {{"own before its hash", true, true, true},
                          {"a peer's before its hash", false, true, false}};
    const std::string text = "bytes the owner made its version of";
    for (const Case& c : cases) Write(folder_ + "/" + c.label, text);
    StartSettled();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(WaitTicking([&] { return IndexedAndIdle(c.label); }));
        const std::string path = folder_ + "/" + c.label;
        const ino_t inode = testsupport::Lstat(path).st_ino;
        auto job = Locked([&] {
            SyncFileEntry* local = fc_->FindEntryByRelativePath(c.label);
            SyncFileEntry e(*local);
            if (!c.own) e.SetOwner(testsupport::CountingPeer(41), Ctx());
            if (c.hashless) e.SetHash(Ctx(), ByteVector(), local->GetSize(), local->GetTotalPieces());
            e.SetTime(local->GetTime() + 5);
            e.SetOwnerTimeRaw(GetNextEventID());
            e.SetPVInfo(PVInfo(), Ctx());
            e.SetExists(false, 0, Ctx());
            e.SetFlag(SyncFileEntry::remoteNotInserted, false);
            Sign(e);
            // The tree holds the version with no record of the file here.
            local->SetHash(Ctx(), ByteVector(), local->GetSize(), local->GetTotalPieces());
            local->SetPVInfo(PVInfo(), Ctx());
            fc_->SetEntryExists(local, false, 0);
            return std::make_unique<FileEntryJob>(fc_.get(), e, peer_);
        });
        ASSERT_EQ(Locked([&] { return job->GetNextState(fc_.get()); }), EntryJobState::PerformDisk);
        FinishAndRelease(std::move(job));
        Locked([&] {
            const SyncFileEntry* e = fc_->FindEntryByRelativePath(c.label);
            EXPECT_EQ(e->ExistsOnDisk(true), c.taken);
            return 0;
        });
        EXPECT_EQ(testsupport::ReadFile(path), text);
        EXPECT_EQ(testsupport::Lstat(path).st_ino, inode);
        EXPECT_EQ(ArchivedFiles(c.label), 0u);
    }
}

// A new file its sender holds whole is taken in as one to download: its tree
// copy holds none of the pieces and has room for the disk version that the
// download records, so recording it frees no block of the tree.
TEST_F(FileEntryJobTest, AReceivedFileKeepsRoomInTheTreeForItsDownloadsDiskVersion) {
    StartSettled();
    const ByteVector hash(Ctx().fileHashLength != 0 ? Ctx().fileHashLength : 20, 0x5A);
    const SyncFileEntry remote = Locked([&] {
        SyncFileEntry e(Ctx(), Path({"received.bin"}), hash, 1, 1024, FT_FILE);
        const int64_t now = CoreWallNow.load();
        e.SetOwner(testsupport::CountingPeer(41), Ctx());
        e.SetTime(now + 5);
        e.SetMTime(now - 60);
        e.SetPermRaw(0644);
        e.SetOwnerTimeRaw(GetNextEventID());
        e.SetSelected(true);
        e.SetHavePieces(e.GetTotalPieces(), {}, Ctx(), true, false);
        Sign(e);
        return e;
    });
    ASSERT_EQ(remote.GetHavePieces(), remote.GetTotalPieces());
    Send(remote);
    ASSERT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        return fc_->FindEntryByRelativePath("received.bin") != nullptr;
    }));
    Locked([&] {
        SyncFileEntry* e = fc_->FindEntryByRelativePath("received.bin");
        EXPECT_EQ(e->GetHavePieces(), 0u);
        const uint64_t freed = fc_->GetTree()->GetFreedSize();
        e->SetPVInfo(PVInfo(*e, Ctx(), true, false), Ctx());
        EXPECT_EQ(fc_->GetTree()->GetFreedSize(), freed);
        EXPECT_EQ(e->GetHash(), hash);
        return 0;
    });
}

TEST_F(FileEntryJobTest, FollowerWritesNothingAndKeepsTheEntryPending) {
    StartSettled();
    Locked([&] {
        fc_->GetShareContextShared()->clusterRole = ClusterRole::kFollower;
        return 0;
    });
    Send(Locked([&] { return Remote(Path({"led"}), FT_DIRECTORY); }));
    ASSERT_TRUE(WaitTicking([&] { return Pending("led") && Idle(); }));
    EXPECT_FALSE(fs::exists(folder_ + "/led"));
}

// A peer's deletion of a stream (a "user." attribute of a file).
struct StreamCase {
    const char* label;
    // The stream's version as the tree recorded it; no record when type is 0.
    uint32_t recordedType;
    uint64_t recordedSize;
    bool removed;
    bool succeeded;
};

class StreamDeletionTest : public FileEntryJobTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamDeletionTest, RemovedOnlyAtTheSizeTheTreeKnew) {
    const StreamCase& c = GetParam();
    const std::string file = folder_ + "/a.txt";
    Write(file, "content");
    if (::setxattr(file.c_str(), "user.tag", "blue", 4, 0) != 0) GTEST_SKIP() << "no user extended attributes here";
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
    fs::create_directories(folder_ + "/.sync");
    Write(folder_ + "/.sync/StreamsList", "tag\n");
    Start([](TransferSettings& settings) { settings.Set<bool>(tsid::sync_extended_attributes, true); });
    ASSERT_TRUE(WaitTicking([&] { return State("a.txt/tag") == 1 && Settled(); }));
    Locked([&] {
        PVInfo recorded;
        recorded.type = c.recordedType;
        recorded.size = c.recordedSize;
        fc_->FindEntryByRelativePath("a.txt/tag")->SetPVInfo(recorded, Ctx());
        return 0;
    });

    auto job = Locked([&] { return std::make_unique<FileEntryJob>(fc_.get(), RemoteDeletion("a.txt/tag"), peer_); });
    ASSERT_EQ(Locked([&] { return job->GetNextState(fc_.get()); }), EntryJobState::PerformDisk);
    for (int runs = 0; job->GetPhase() == BaseEntryCoJob::kDiskRunning && runs < 10; ++runs) job->Perform(fc_.get());
    EXPECT_EQ(job->Succeeded(), c.succeeded);
    Locked([&] {
        job->Complete(fc_.get());
        job.reset();
        return 0;
    });

    char value[8] = {};
    const bool present = ::getxattr(file.c_str(), "user.tag", value, sizeof(value)) == 4;
    EXPECT_EQ(present, !c.removed);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, 1000000000) << "the file's time is kept";
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "content");
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamDeletionTest,
                         ::testing::Values(StreamCase{"known_size", FT_STREAM, 4, true, true},
                                           StreamCase{"resized_on_disk", FT_STREAM, 3, false, false},
                                           StreamCase{"no_record", 0, 0, false, true}),
                         [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.label); });

// A peer's empty file, folder or link made here records what the disk shows
// once made, not the owner's times: the disk's creation time is the moment
// it is made here. The next scan must find no change of this agent's user:
// a read-only folder would invalidate the peer's version for good and never
// take a later one, and a read-write folder must not send an own version.
struct PlacedItemCase {
    const char* name;
    bool readOnly;
    FileType kind;
    bool overAFile;
};
void PrintTo(const PlacedItemCase& c, std::ostream* os) { *os << c.name; }

class PlacedItemScanTest : public FileEntryJobTest, public ::testing::WithParamInterface<PlacedItemCase> {};

TEST_P(PlacedItemScanTest, TheNextScanFindsNoChangeHere) {
    const PlacedItemCase& c = GetParam();
    const std::string path = folder_ + "/item";
    if (c.overAFile) Write(path, "the bytes held here before the peer emptied the file");
    StartSettled();
    if (c.overAFile) {
        ASSERT_TRUE(WaitTicking([&] { return IndexedAndIdle("item"); }));
    }
    if (c.readOnly) {
        Locked([&] {
            fc_->StrategyChanges().ChangeKey(key_->CreateReadOnlyCopy());
            return 0;
        });
        ASSERT_TRUE(WaitTicking([&] {
            CoreLockGuard lock;
            return fc_->GetStrategy() && fc_->GetStrategy()->GetStrategy() == 1 &&
                   fc_->StrategyChanges().GetPending() == 0 && fc_->IsIdle();
        }));
    }
    const SyncFileEntry theirs = Locked([&] {
        SyncFileEntry e = Remote(Path({"item"}), c.kind);
        e.SetOwner(testsupport::CountingPeer(41), Ctx());
        // Made on the peer a minute before it is made here.
        e.SetCTime(CoreWallNow.load() - 60);
        if (c.kind == FT_SYMLINK) e.SetLink("elsewhere");
        Sign(e);
        return e;
    });
    Send(theirs);
    ASSERT_TRUE(WaitTicking([&] {
        const auto status = fs::symlink_status(path);
        // The file it replaces goes to the archive before the new one is
        // made: the path may be gone between the two calls.
        std::error_code error;
        const bool made = c.kind == FT_SYMLINK     ? fs::is_symlink(status)
                          : c.kind == FT_DIRECTORY ? fs::is_directory(status)
                                                   : fs::is_regular_file(status) && fs::file_size(path, error) == 0;
        return made && Idle();
    }));
    Locked([&] {
        fc_->ForceScan("", "after the peer's item");
        return 0;
    });
    ASSERT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        bool scanned = false;
        for (const SharedScanState& scan : fc_->GetScanHistory()) scanned = scanned || scan.reason == "after the peer's item";
        return scanned && !fc_->IsPeriodicScanRunning() && fc_->IsIdle();
    }));
    Locked([&] {
        const SyncFileEntry* e = fc_->FindEntryByRelativePath("item");
        EXPECT_FALSE(e->HasFlag(SyncFileEntry::invalidated)) << "the peer's item passes for its user's change";
        EXPECT_EQ(e->GetOwnerID(), theirs.GetOwnerID()) << "the peer's item passes for an own version";
        EXPECT_EQ(e->GetOwnerTime(), theirs.GetOwnerTime());
        EXPECT_EQ(fc_->Errors().GetInvalidatedCount(), 0u);
        return 0;
    });

    // The folder's later version with content is wanted here.
    const SyncFileEntry later = Locked([&] {
        SyncFileEntry e = Remote(Path({"item"}), FT_FILE);
        e.SetOwner(testsupport::CountingPeer(41), Ctx());
        e.SetTime(theirs.GetTime() + 5);
        const ByteVector hash(20, 0x5A);
        e.SetHash(Ctx(), hash, 1000, 1);
        e.SetHavePieces(1, {}, Ctx(), true, false);
        Sign(e);
        return e;
    });
    Send(later);
    EXPECT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        const SyncFileEntry* e = fc_->FindEntryByRelativePath("item");
        return e->GetTime() == later.GetTime() && e->ShouldDownload(Ctx());
    })) << "the folder's later version is never downloaded here";
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PlacedItemScanTest,
    ::testing::Values(PlacedItemCase{"ReadOnlyEmptyFileOverAFile", true, FT_EMPTY_FILE, true},
                      PlacedItemCase{"ReadOnlyEmptyFile", true, FT_EMPTY_FILE, false},
                      PlacedItemCase{"ReadOnlyFolder", true, FT_DIRECTORY, false},
                      PlacedItemCase{"ReadOnlyLink", true, FT_SYMLINK, false},
                      PlacedItemCase{"ReadWriteEmptyFileOverAFile", false, FT_EMPTY_FILE, true},
                      PlacedItemCase{"ReadWriteFolder", false, FT_DIRECTORY, false}),
    [](const ::testing::TestParamInfo<PlacedItemCase>& info) { return std::string(info.param.name); });

// A read-only folder keeps its user's edit of a peer's empty file and stops
// taking the folder's versions there. Once the user's file is gone, nothing
// of the user's is at the path any more: the folder's later versions are
// taken again. An edit still on disk stays kept.
struct UsersEditCase {
    const char* name;
    bool removed;
};
void PrintTo(const UsersEditCase& c, std::ostream* os) { *os << c.name; }

class ReadOnlyUsersEditTest : public FileEntryJobTest, public ::testing::WithParamInterface<UsersEditCase> {};

TEST_P(ReadOnlyUsersEditTest, TheFolderIsFollowedAgainOnlyOnceTheEditIsGone) {
    const UsersEditCase& c = GetParam();
    const std::string path = folder_ + "/item";
    StartSettled();
    Locked([&] {
        fc_->StrategyChanges().ChangeKey(key_->CreateReadOnlyCopy());
        return 0;
    });
    ASSERT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        return fc_->GetStrategy() && fc_->GetStrategy()->GetStrategy() == 1 &&
               fc_->StrategyChanges().GetPending() == 0 && fc_->IsIdle();
    }));
    const auto peers = [&](FileType kind, int64_t time) {
        return Locked([&] {
            SyncFileEntry e = Remote(Path({"item"}), kind);
            e.SetOwner(testsupport::CountingPeer(41), Ctx());
            if (time != 0) e.SetTime(time);
            if (kind == FT_FILE) {
                e.SetHash(Ctx(), ByteVector(20, 0x5A), 1000, 1);
                e.SetHavePieces(1, {}, Ctx(), true, false);
            }
            Sign(e);
            return e;
        });
    };
    const auto scanned = [&](const char* reason) {
        Locked([&] {
            fc_->ForceScan("", reason);
            return 0;
        });
        return WaitTicking([&] {
            CoreLockGuard lock;
            bool done = false;
            for (const SharedScanState& scan : fc_->GetScanHistory()) done = done || scan.reason == reason;
            return done && !fc_->IsPeriodicScanRunning() && fc_->IsIdle();
        });
    };
    const SyncFileEntry first = peers(FT_EMPTY_FILE, 0);
    Send(first);
    ASSERT_TRUE(WaitTicking([&] { return fs::is_regular_file(path) && Idle(); }));

    Write(path, "the user's own words");
    ASSERT_TRUE(scanned("after the user's edit"));
    Locked([&] {
        EXPECT_TRUE(fc_->FindEntryByRelativePath("item")->HasFlag(SyncFileEntry::invalidated));
        return 0;
    });
    int64_t time = first.GetTime();
    if (c.removed) {
        fs::remove(path);
        ASSERT_TRUE(scanned("after the user's removal"));
        time += 5;
        Send(peers(FT_EMPTY_FILE, time));
        ASSERT_TRUE(WaitTicking([&] {
            CoreLockGuard lock;
            return fc_->FindEntryByRelativePath("item")->GetTime() == time && fc_->IsIdle();
        }));
    }
    const SyncFileEntry later = peers(FT_FILE, time + 5);
    Send(later);
    ASSERT_TRUE(WaitTicking([&] {
        CoreLockGuard lock;
        return fc_->FindEntryByRelativePath("item")->GetTime() == later.GetTime() && fc_->IsIdle();
    }));
    Locked([&] {
        const SyncFileEntry* e = fc_->FindEntryByRelativePath("item");
        EXPECT_EQ(e->HasFlag(SyncFileEntry::invalidated), !c.removed);
        EXPECT_EQ(e->ShouldDownload(Ctx()), c.removed) << "whether the folder's later version is wanted here";
        EXPECT_EQ(fc_->Errors().GetInvalidatedCount(), c.removed ? 0u : 1u);
        return 0;
    });
    if (!c.removed) {
        EXPECT_EQ(testsupport::ReadFile(path), "the user's own words");
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, ReadOnlyUsersEditTest,
                         ::testing::Values(UsersEditCase{"EditRemoved", true}, UsersEditCase{"EditOnDisk", false}),
                         [](const ::testing::TestParamInfo<UsersEditCase>& info) { return std::string(info.param.name); });

// A read-only folder holds a peer's folder with an item that holds no bytes
// (an empty file, a link), untouched here, and a third peer's empty file; a
// peer removes the folder. Nothing there is this agent's user's work, also
// where the item's version bears this agent's own id (sent so by a peer),
// even one later than the removal: kept for it, the folder left the item
// without its record, the scan took it for the user's change, and the peers'
// removal of it was refused for good. The folder goes, the item is no local
// change, and the peers' removal of it is taken.
struct ReadOnlyBelowRemovalCase {
    const char* label;
    FileType type;
    bool ownId;
    // Its version's time later than the folder's removal.
    bool newer;
};

void PrintTo(const ReadOnlyBelowRemovalCase& c, std::ostream* out) { *out << c.label; }

class ReadOnlyBelowRemovalTest : public FileEntryJobTest,
                                 public ::testing::WithParamInterface<ReadOnlyBelowRemovalCase> {
protected:
    // Read-only from the start; the peers' entries stay signed with the full key.
    void StartReadOnly() {
        const std::shared_ptr<FolderKey> full = key_;
        key_ = key_->CreateReadOnlyCopy();
        Start();
        key_ = full;
    }
};

TEST_P(ReadOnlyBelowRemovalTest, TheUntouchedItemFollowsThePeersRemoval) {
    const ReadOnlyBelowRemovalCase& c = GetParam();
    StartReadOnly();
    ASSERT_TRUE(WaitTicking([&] { return Settled(); }));
    ASSERT_EQ(Locked([&] { return fc_->GetStrategy()->GetStrategy(); }), 1);
    const auto peers = [&](const PathVectorT<std::string>& path, FileType kind, int peer) {
        return Locked([&] {
            SyncFileEntry e = Remote(path, kind);
            e.SetOwner(testsupport::CountingPeer(peer), Ctx());
            if (kind == FT_SYMLINK) e.SetLink("../elsewhere");
            Sign(e);
            return e;
        });
    };
    Send(peers(Path({"gone"}), FT_DIRECTORY, 41));
    ASSERT_TRUE(WaitTicking([&] { return fs::is_directory(Full("gone")) && Idle(); }));
    // An id that orders before this agent's.
    SyncFileEntry item = peers(Path({"gone", "item"}), c.type, 2);
    Send(item);
    Send(peers(Path({"gone", "other"}), FT_EMPTY_FILE, 44));
    const auto onDisk = [&](const std::string& relative) {
        return fs::symlink_status(Full(relative)).type() != fs::file_type::not_found;
    };
    ASSERT_TRUE(WaitTicking([&] { return onDisk("gone/item") && onDisk("gone/other") && Idle(); }));
    ASSERT_TRUE(WaitTicking([&] { return Settled(); }));
    if (c.ownId) {
        // The version under this agent's id, which orders after the peer's
        // (taken as the content on disk), or a later one.
        Locked([&] {
            item.SetOwnerIDRaw(0);
            if (c.newer) {
                item.SetTime(item.GetTime() + 60);
                item.SetOwnerTimeRaw(GetNextEventID());
                if (c.type == FT_SYMLINK) item.SetLink("../elsewhere/again");
                else item.SetPermRaw(0600);
            }
            Sign(item);
            return 0;
        });
        Send(item);
        ASSERT_TRUE(WaitTicking([&] {
            return Locked([&] { return fc_->FindEntryByRelativePath("gone/item")->CheckOwner(Ctx()); }) && Settled();
        }));
    }
    const auto removal = [&](const std::string& relative) {
        return Locked([&] {
            SyncFileEntry e = RemoteDeletion(relative);
            e.SetOwner(testsupport::CountingPeer(43), Ctx());
            Sign(e);
            return e;
        });
    };
    Send(removal("gone"));
    ASSERT_TRUE(WaitTicking([&] { return Settled(); }, std::chrono::seconds(20)));
    const auto invalidated = [&](const std::string& relative) {
        return Locked([&] {
            const SyncFileEntry* e = fc_->FindEntryByRelativePath(relative);
            return e != nullptr && e->HasFlag(SyncFileEntry::invalidated);
        });
    };
    EXPECT_FALSE(invalidated("gone/item")) << "taken for the user's change";
    for (const char* item : {"gone/item", "gone/other"}) {
        if (State(item) != 1) continue;
        Send(removal(item));
    }
    EXPECT_TRUE(WaitTicking([&] {
        return State("gone/item") == 2 && !onDisk("gone/item") && !onDisk("gone") && Settled();
    }, std::chrono::seconds(20)))
        << "folder " << State("gone") << onDisk("gone") << ", item " << State("gone/item") << onDisk("gone/item");
    EXPECT_FALSE(invalidated("gone/item"));
    EXPECT_EQ(Locked([&] { return fc_->Errors().GetInvalidatedCount(); }), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, ReadOnlyBelowRemovalTest,
    ::testing::Values(ReadOnlyBelowRemovalCase{"EmptyFile", FT_EMPTY_FILE, false, false},
                      ReadOnlyBelowRemovalCase{"Link", FT_SYMLINK, false, false},
                      ReadOnlyBelowRemovalCase{"EmptyFileBearingTheOwnId", FT_EMPTY_FILE, true, false},
                      ReadOnlyBelowRemovalCase{"LinkBearingTheOwnId", FT_SYMLINK, true, false},
                      ReadOnlyBelowRemovalCase{"NewerEmptyFileBearingTheOwnId", FT_EMPTY_FILE, true, true},
                      ReadOnlyBelowRemovalCase{"NewerLinkBearingTheOwnId", FT_SYMLINK, true, true},
                      ReadOnlyBelowRemovalCase{"Folder", FT_DIRECTORY, false, false},
                      ReadOnlyBelowRemovalCase{"FolderBearingTheOwnId", FT_DIRECTORY, true, false},
                      ReadOnlyBelowRemovalCase{"NewerFolderBearingTheOwnId", FT_DIRECTORY, true, true}),
    [](const ::testing::TestParamInfo<ReadOnlyBelowRemovalCase>& info) { return std::string(info.param.label); });

// A read-only folder, whose user made a file in a peer's folder; the peer
// removes the folder. The folder stays for the user's file, and stays put:
// taking the folder's removal again on each look at it, an overwriting agent
// recreated and kept it over and over for good.
struct ReadOnlyKeptFolderCase {
    const char* label;
    int overwrite;
};

void PrintTo(const ReadOnlyKeptFolderCase& c, std::ostream* out) { *out << c.label; }

class ReadOnlyKeptFolderTest : public FileEntryJobTest,
                               public ::testing::WithParamInterface<ReadOnlyKeptFolderCase> {};

TEST_P(ReadOnlyKeptFolderTest, KeptOnceForItsUsersFile) {
    LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
    const std::shared_ptr<FolderKey> full = key_;
    key_ = key_->CreateReadOnlyCopy();
    Start();
    key_ = full;
    ASSERT_TRUE(WaitTicking([&] { return Settled(); }));
    const int mode = GetParam().overwrite;
    Locked([&] {
        fc_->GetSettings()->Set<int>(tsid::overwrite_changes, mode);
        fc_->QueueEntryMessage(std::make_unique<ChangeOverwriteModeMessage>(fc_.get(), mode), QueueJobParams());
        return 0;
    });
    ASSERT_TRUE(WaitTicking([&] { return Locked([&] { return fc_->GetOverwriteMode() == mode; }) && Settled(); }));
    Send(PeersFolder("gone", 41));
    ASSERT_TRUE(WaitTicking([&] { return fs::is_directory(Full("gone")) && Idle(); }));
    Write(Full("gone/users.bin"), "the user's new file");
    // A read-only folder's own file stays out of the tree: its events seen, it is settled.
    const int64_t written = CoreWallNow.load() + 5;
    ASSERT_TRUE(WaitTicking([&] { return CoreWallNow.load() > written && Settled(); }));
    Send(PeersRemoval("gone", 43));
    ASSERT_TRUE(WaitTicking([&] { return State("gone") == 2 && Settled(); }, std::chrono::seconds(20)));
    const auto count = [&](const std::string& text) {
        size_t found = 0;
        for (const std::string& line : lines.Lines())
            if (line.find(text) != std::string::npos) ++found;
        return found;
    };
    const std::string recreated = "will recreate entry \"" + Full("gone") + "\"";
    const std::string kept = "kept folder \"" + Full("gone") + "\"";
    const size_t recreations = count(recreated);
    const size_t keeps = count(kept);
    // A minute of the folder's life; nothing changes meanwhile.
    const int64_t until = CoreWallNow.load() + 60;
    WaitTicking([&] { return CoreWallNow.load() > until; }, std::chrono::seconds(30));
    EXPECT_EQ(count(recreated), recreations) << "recreated again and again";
    EXPECT_EQ(count(kept), keeps) << "kept again and again";
    EXPECT_EQ(testsupport::ReadFile(Full("gone/users.bin")), "the user's new file");
    // The removal stays the peer's: a read-only agent makes no version.
    EXPECT_EQ(State("gone"), 2);
    EXPECT_FALSE(Locked([&] { return fc_->FindEntryByRelativePath("gone")->CheckOwner(Ctx()); }));
    // A peer's later version of the folder still comes.
    Send(PeersFolder("gone", 45));
    EXPECT_TRUE(WaitTicking([&] { return State("gone") == 1 && Settled(); }, std::chrono::seconds(20)));
    EXPECT_EQ(testsupport::ReadFile(Full("gone/users.bin")), "the user's new file");
}

INSTANTIATE_TEST_SUITE_P(Modes, ReadOnlyKeptFolderTest,
                         ::testing::Values(ReadOnlyKeptFolderCase{"Overwriting", 1},
                                           ReadOnlyKeptFolderCase{"KeepingChanges", 0}),
                         [](const ::testing::TestParamInfo<ReadOnlyKeptFolderCase>& info) {
                             return std::string(info.param.label);
                         });

// A read-only folder that keeps its user's changes, whose user wrote a file
// in a peer's folder; the peer removes the folder, which stays here for the
// user's file, marked changed. Once the user removes that file the emptied
// folder follows the peer's removal: the folder's change held back the
// removal's event below it, and the emptied folder stayed for good. What
// else the user put there keeps it: another file, or a folder it made, before
// the peer's removal (which took an empty one away) or once the folder was
// kept.
struct ReadOnlyEmptiedKeptFolderCase {
    const char* label;
    // Written beside the file the user removes, before the peer's removal.
    std::vector<std::string> others;
    // Folders the user makes in it once it is kept.
    std::vector<std::string> made;
    // The agent stops and starts again between the keep and the removal.
    bool restarted;
    // An empty folder the user makes in it before the peer's removal.
    std::string madeBefore = {};
};

void PrintTo(const ReadOnlyEmptiedKeptFolderCase& c, std::ostream* out) { *out << c.label; }

class ReadOnlyEmptiedKeptFolderTest : public FileEntryJobTest,
                                      public ::testing::WithParamInterface<ReadOnlyEmptiedKeptFolderCase> {};

TEST_P(ReadOnlyEmptiedKeptFolderTest, TheEmptiedFolderFollowsThePeersRemoval) {
    const ReadOnlyEmptiedKeptFolderCase& c = GetParam();
    LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
    const std::shared_ptr<FolderKey> full = key_;
    const std::shared_ptr<FolderKey> readOnly = key_->CreateReadOnlyCopy();
    // Read-only from the start; the peers' entries stay signed with the full key.
    const auto startReadOnly = [&](const BencodedDict* stored) {
        key_ = readOnly;
        Start({}, stored);
        key_ = full;
    };
    startReadOnly(nullptr);
    ASSERT_TRUE(WaitTicking([&] { return Settled(); }));
    ASSERT_EQ(Locked([&] { return fc_->GetOverwriteMode(); }), 0);
    Send(PeersFolder("gone", 41));
    ASSERT_TRUE(WaitTicking([&] { return fs::is_directory(Full("gone")) && Idle(); }));
    Write(Full("gone/users.bin"), "the user's new file");
    for (const std::string& other : c.others) {
        fs::create_directories(fs::path(Full("gone/" + other)).parent_path());
        Write(Full("gone/" + other), "the user's other file");
    }
    if (!c.madeBefore.empty()) fs::create_directories(Full("gone/" + c.madeBefore));
    const int64_t written = CoreWallNow.load() + 5;
    ASSERT_TRUE(WaitTicking([&] { return CoreWallNow.load() > written && Settled(); }));
    Send(PeersRemoval("gone", 43));
    ASSERT_TRUE(WaitTicking([&] { return State("gone") == 2 && Settled(); }, std::chrono::seconds(20)));
    ASSERT_EQ(testsupport::ReadFile(Full("gone/users.bin")), "the user's new file");
    for (const std::string& folder : c.made) fs::create_directories(Full("gone/" + folder));
    if (!c.made.empty()) {
        const int64_t made = CoreWallNow.load() + 5;
        ASSERT_TRUE(WaitTicking([&] { return CoreWallNow.load() > made && Settled(); }));
    }
    if (c.restarted) {
        const BencodedDict stored = Stop();
        startReadOnly(&stored);
        ASSERT_TRUE(WaitTicking([&] {
            CoreLockGuard lock;
            return Settled() && !fc_->Scans().IsRestartPending();
        }));
    }
    ASSERT_TRUE(fs::remove(Full("gone/users.bin")));
    const bool stays = !c.others.empty() || !c.made.empty() || !c.madeBefore.empty();
    const auto tail = [&] {
        std::string text;
        for (const std::string& line : lines.Lines())
            if (line.find(Full("gone")) != std::string::npos) text += line + "\n";
        return text;
    };
    const auto invalidated = [&] {
        return Locked([&] { return fc_->FindEntryByRelativePath("gone")->HasFlag(SyncFileEntry::invalidated); });
    };
    EXPECT_TRUE(WaitTicking([&] { return fs::exists(Full("gone")) == stays && (stays || !invalidated()) && Settled(); },
                            std::chrono::seconds(20)))
        << "the emptied folder is still on disk\n" << tail();
    EXPECT_EQ(State("gone"), 2);
    EXPECT_FALSE(Locked([&] { return fc_->FindEntryByRelativePath("gone")->CheckOwner(Ctx()); }));
    for (const std::string& other : c.others)
        EXPECT_EQ(testsupport::ReadFile(Full("gone/" + other)), "the user's other file") << other;
    for (const std::string& folder : c.made) EXPECT_TRUE(fs::is_directory(Full("gone/" + folder))) << folder;
    if (!c.madeBefore.empty()) {
        EXPECT_TRUE(fs::is_directory(Full("gone/" + c.madeBefore))) << c.madeBefore;
    }
    if (!stays) {
        EXPECT_FALSE(invalidated());
        EXPECT_EQ(Locked([&] { return fc_->Errors().GetInvalidatedCount(); }), 0u);
    }
    // A peer's later version of the folder still comes.
    Send(PeersFolder("gone", 45));
    EXPECT_TRUE(WaitTicking([&] { return State("gone") == 1 && fs::is_directory(Full("gone")) && Settled(); },
                            std::chrono::seconds(20)));
}

INSTANTIATE_TEST_SUITE_P(
    Kept, ReadOnlyEmptiedKeptFolderTest,
    ::testing::Values(ReadOnlyEmptiedKeptFolderCase{"Removed", {}, {}, false},
                      ReadOnlyEmptiedKeptFolderCase{"RemovedAfterARestart", {}, {}, true},
                      ReadOnlyEmptiedKeptFolderCase{"AnotherFileStays", {"other.bin"}, {}, false},
                      ReadOnlyEmptiedKeptFolderCase{"AFileInAFolderOfTheUsersStays", {"mine/inner.bin"}, {}, false},
                      ReadOnlyEmptiedKeptFolderCase{"AFolderMadeSinceStays", {}, {"mine"}, false},
                      ReadOnlyEmptiedKeptFolderCase{"AFolderMadeSinceStaysAfterARestart", {}, {"mine"}, true},
                      ReadOnlyEmptiedKeptFolderCase{"AnEmptyFolderMadeBeforeTheRemovalStays", {}, {}, false, "mine"}),
    [](const ::testing::TestParamInfo<ReadOnlyEmptiedKeptFolderCase>& info) { return std::string(info.param.label); });

// The user sets a folder's mode as a peer's version of it is being made
// here: the user's thread waits for the step's first change of the folder's
// attributes (its mode) and sets its own at once, before or after the step
// tells the watcher that the folder as it stands is its own work. The
// user's mode reaches the tree, to go to the peers, in every round; taken
// for the step's, its event was hidden and the mode waited for the next full
// scan. The rounds alternate the modes so that each is a change.
TEST_F(FileEntryJobTest, UsersModeSetAsTheStepSetsItsOwnReachesTheTree) {
    const std::string in = folder_ + "/f";
    fs::create_directories(in);
    Start([](TransferSettings& settings) { settings.Set<int>(tsid::sync_fix_fs_errors_interval, kNoPeriodicScan); });
    ASSERT_TRUE(WaitTicking([&] { return State("f") == 1 && Settled(); }));
    const auto perm = [&] {
        CoreLockGuard lock;
        const SyncFileEntry* e = fc_->FindEntryByRelativePath("f");
        return e == nullptr ? 0u : (e->GetPerm() & 0777u);
    };
    for (int round = 0; round < 30; ++round) {
        const uint32_t peers = round % 2 != 0 ? 0700 : 0711;
        const mode_t users = round % 2 != 0 ? 0750 : 0705;
        const int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, in.c_str(), IN_ATTRIB), 0);
        bool set = false;
        std::thread user([&] {
            struct pollfd event{watch, POLLIN, 0};
            set = ::poll(&event, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())) == 1 &&
                  ::chmod(in.c_str(), users) == 0;
        });
        Send(Locked([&] {
            SyncFileEntry e = Remote(Path({"f"}), FT_DIRECTORY);
            e.SetPermRaw(peers);
            Sign(e);
            return e;
        }));
        user.join();
        ::close(watch);
        ASSERT_TRUE(set) << "round " << round << ": the step never set the folder's mode";
        ASSERT_TRUE(WaitTicking([&] { return perm() == users && Idle(); }, std::chrono::seconds(15)))
            << "round " << round << ": mode " << std::oct << (static_cast<unsigned>(fs::status(in).permissions()) & 0777u)
            << " on disk, " << perm() << " in the tree, the peer's " << peers;
    }
}

}  // namespace file_entry_job_test
