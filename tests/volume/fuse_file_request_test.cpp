// The requests on file contents through the operation table, with the
// recording driver, the real core thread and a real disk pool on a real
// storage folder: open answers without downloading, the first request that
// needs the data waits for it, and reads, writes, syncs, reservations and
// the file-system record come from the storage folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/NullErrorHandler.h"
#include "core/RunningCoreFixture.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/FSBridge.h"
#include "fs/FileEntryExtra.h"
#include "fs/FuseFileHandle.h"
#include "fs/ShareContext.h"
#include "volume/FUSEVolume.h"
#include "volume/FuseDriver.h"
#include "volume/FuseFileRequests.h"
#include "volume/FuseTestDriver.h"
#include "volume/FuseMountedFolder.h"
#include "volume/FuseTestFolder.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "core/transfer/BaseTransfer.h"
#include "util/posix/ChildProcess.h"

namespace fuse_file_request_test {

using fusetest::FuseTestDriver;

// What the driver received beyond the recorded event, per request.
std::mutex g_keptMutex;
std::map<fuse_req_t, struct statvfs> g_statfs;

int KeepStatfs(fuse_req_t req, const struct statvfs* st) {
    {
        std::lock_guard<std::mutex> lock(g_keptMutex);
        g_statfs[req] = *st;
    }
    return FuseTestDriver::NoteFor(req, "reply_statfs");
}

std::atomic<int> g_statvfsError{0};
int FailingStatvfs(int, struct statvfs*) {
    errno = g_statvfsError.load();
    return -1;
}

class FuseFileRequestTest : public fusetest::MountedFolderTest {
protected:
    FuseFileRequestTest() : MountedFolderTest("qfusefile") {}
    void Customize(FuseDriverTable& table) override { table.reply_statfs = &KeepStatfs; }
    void TearDown() override {
        MountedFolderTest::TearDown();
        FuseStatfsRequest::SetStatvfsForTesting(nullptr);
    }

    // Unmounts that succeed, counted.
    static inline std::atomic<int> unmounts_{0};
    static int CountUmount(const char*, int) {
        ++unmounts_;
        return 0;
    }
    static ProcessResult CountRunProcess(const ProcessRequest&) {
        ++unmounts_;
        return ProcessResult{};
    }
    static constexpr FUSEVolume::SystemCalls kCountingCalls = {&CountUmount, &CountRunProcess};
};

const std::string kErr = "reply_err:";

// Reads take the bytes there are: fewer across the end, none at or after it.
TEST_F(FuseFileRequestTest, ReadsAtOrAfterTheEndAreEmptyAndAcrossItShort) {
    std::ofstream(Disk("local.txt")) << "0123456789";
    std::shared_ptr<FUSEVolume> v = MountFolder();
    const uint64_t ino = Lookup(*v, "local.txt");
    ASSERT_GE(ino, 2u);
    fuse_file_info fi = Open(*v, ino, O_RDONLY);
    ASSERT_NE(fi.fh, 0u);
    struct Row {
        uint64_t size;
        uint64_t offset;
        std::string bytes;
    };
    const std::vector<Row> rows = {
        {4, 0, "0123"}, {4, 8, "89"}, {4, 10, ""}, {4, 1000, ""}, {0, 3, ""}, {1 << 20, 0, "0123456789"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("size " + std::to_string(row.size) + " at " + std::to_string(row.offset));
        fuse_req_t req = nullptr;
        EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.read(r, ino, row.size, static_cast<off_t>(row.offset), &fi); }, &req),
                  std::vector<std::string>{"reply_buf:" + std::to_string(row.bytes.size())});
        EXPECT_EQ(BytesOf(req), row.bytes);
    }
    Release(*v, ino, fi);
    EXPECT_TRUE(v->HasNoOpenHandles());
}

// The session's init: spliced replies when the kernel offers them, and not
// the attribute check the kernel would make before every read.
TEST_F(FuseFileRequestTest, InitAsksForSplicedRepliesAndDropsTheCheckBeforeEveryRead) {
    std::shared_ptr<FUSEVolume> v = MountFolder();
    struct Row {
        unsigned capable;
        unsigned wanted;
        unsigned unwanted;
    };
    const unsigned splice = FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE;
    const std::vector<Row> rows = {
        {splice | FUSE_CAP_AUTO_INVAL_DATA, splice, FUSE_CAP_AUTO_INVAL_DATA},
        {FUSE_CAP_SPLICE_WRITE | FUSE_CAP_AUTO_INVAL_DATA, FUSE_CAP_SPLICE_WRITE,
         FUSE_CAP_SPLICE_MOVE | FUSE_CAP_AUTO_INVAL_DATA},
        {FUSE_CAP_AUTO_INVAL_DATA, 0, splice | FUSE_CAP_AUTO_INVAL_DATA},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("capable " + std::to_string(row.capable));
        fuse_conn_info conn = {};
        conn.capable = row.capable;
        // What the driver wants by default before it calls init.
        conn.want = row.capable & FUSE_CAP_AUTO_INVAL_DATA;
        ops_.init(v.get(), &conn);
        EXPECT_EQ(conn.want & row.wanted, row.wanted);
        EXPECT_EQ(conn.want & row.unwanted, 0u);
        EXPECT_EQ(v->HasSessionCapability(FUSE_CAP_SPLICE_WRITE), (row.wanted & FUSE_CAP_SPLICE_WRITE) != 0);
    }
}

// With splicing on, large reads hand the driver the descriptor and range
// (what it reads is recorded), small ones keep the buffer.
TEST_F(FuseFileRequestTest, LargeReadsAreSplicedWhenTheSessionAllowsIt) {
    const size_t size = 200000;
    std::ofstream(Disk("large.bin")) << std::string(size, 'x');
    std::shared_ptr<FUSEVolume> v = MountFolder();
    fuse_conn_info conn = {};
    conn.capable = FUSE_CAP_SPLICE_WRITE;
    ops_.init(v.get(), &conn);
    const uint64_t ino = Lookup(*v, "large.bin");
    ASSERT_GE(ino, 2u);
    fuse_file_info fi = Open(*v, ino, O_RDONLY);
    ASSERT_NE(fi.fh, 0u);
    const uint64_t spliced = FuseReadRequest::kSplicedReadSize;
    struct Row {
        uint64_t size;
        uint64_t offset;
        std::string answer;
    };
    const std::vector<Row> rows = {
        {spliced, 0, "reply_data:" + std::to_string(spliced)},
        {1 << 20, 0, "reply_data:" + std::to_string(size)},
        {spliced, size - 10, "reply_data:10"},
        {spliced, size, "reply_data:0"},
        {spliced - 1, 0, "reply_buf:" + std::to_string(spliced - 1)},
        {4096, size - 5, "reply_buf:5"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("size " + std::to_string(row.size) + " at " + std::to_string(row.offset));
        EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.read(r, ino, row.size, static_cast<off_t>(row.offset), &fi); }),
                  std::vector<std::string>{row.answer});
    }
    Release(*v, ino, fi);
    EXPECT_TRUE(v->HasNoOpenHandles());
}

// The kernel keeps its cached pages of a local file only at an open that
// finds the file the open before found, unchanged, with no open file of the
// number reading another file since; a placeholder's open never keeps them.
TEST_F(FuseFileRequestTest, AnOpenKeepsTheKernelsCacheOnlyOfTheUnchangedFile) {
    const std::string path = Disk("cached.txt");
    std::ofstream(path) << "first";
    std::shared_ptr<FUSEVolume> v = MountFolder();
    TreeFile("remote.txt", 5, false);
    const uint64_t ino = Lookup(*v, "cached.txt");
    const uint64_t remote = Lookup(*v, "remote.txt");
    ASSERT_GE(ino, 2u);
    ASSERT_GE(remote, 2u);
    // Whether the open kept the cache; the file stays open when kept is given.
    const auto opens = [&](uint64_t number, fuse_file_info* kept = nullptr) {
        std::vector<std::string> answers;
        fuse_file_info fi = Open(*v, number, O_RDONLY, &answers);
        EXPECT_NE(fi.fh, 0u);
        EXPECT_EQ(answers.size(), 1u);
        const bool keeps = answers.size() == 1 && answers[0].find(":keep_cache") != std::string::npos;
        if (kept != nullptr) *kept = fi;
        else Release(*v, number, fi);
        return keeps;
    };
    // A file put in the name's place, of the same size and times.
    const auto replace = [&](const std::string& bytes) {
        struct stat before = {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        std::ofstream(path + ".new") << bytes;
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, (path + ".new").c_str(), times, 0), 0);
        ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
    };
    EXPECT_FALSE(opens(ino));
    EXPECT_TRUE(opens(ino));
    EXPECT_TRUE(opens(ino));
    // Data changed in place: its size and times.
    std::ofstream(path, std::ios::app) << "+";
    EXPECT_FALSE(opens(ino));
    EXPECT_TRUE(opens(ino));
    replace("other!");
    EXPECT_FALSE(opens(ino));
    EXPECT_TRUE(opens(ino));
    // An open file still reads the file replaced: nothing is kept until an
    // open finds none such and the kernel dropped what that one read.
    fuse_file_info old = {};
    EXPECT_TRUE(opens(ino, &old));
    replace("third!");
    EXPECT_FALSE(opens(ino));
    EXPECT_FALSE(opens(ino));
    Release(*v, ino, old);
    EXPECT_FALSE(opens(ino));
    EXPECT_TRUE(opens(ino));
    EXPECT_FALSE(opens(remote));
    EXPECT_FALSE(opens(remote));
    EXPECT_TRUE(v->HasNoOpenHandles());
}

// Opening a placeholder downloads nothing; its first read selects it, waits
// for it and reads it from disk once it arrived.
TEST_F(FuseFileRequestTest, APlaceholderOpensAtOnceAndItsFirstReadWaitsForTheDownload) {
    std::shared_ptr<FUSEVolume> v = MountFolder();
    SyncFileEntry* remote = TreeFile("remote.txt", 5, false);
    const uint64_t ino = Lookup(*v, "remote.txt");
    ASSERT_GE(ino, 2u);
    fuse_file_info fi = Open(*v, ino, O_RDONLY);
    ASSERT_NE(fi.fh, 0u);
    EXPECT_FALSE(HandleOf(fi)->HasDescriptor());
    bool selected = true;
    OnCore([&] { selected = remote->IsSelected(); });
    EXPECT_FALSE(selected);
    EXPECT_TRUE(Pending(*v).empty());

    fuse_req_t read = Send([&](fuse_req_t r) { ops_.read(r, ino, 100, 0, &fi); });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !Pending(*v).empty(); }, std::chrono::seconds(30)));
    const std::vector<FuseVolume::PendingRequest> parked = Pending(*v);
    ASSERT_EQ(parked.size(), 1u);
    EXPECT_EQ(parked[0].operation, "read");
    ASSERT_EQ(parked[0].waitsFor.size(), 1u);
    {
        // The entry is the core's: read under its lock.
        CoreLockGuard core;
        EXPECT_EQ(parked[0].waitsFor[0].Get(), remote);
    }
    EXPECT_TRUE(driver_.AnswersTo(read).empty());
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            bool s = false;
            OnCore([&] { s = remote->IsSelected(); });
            return s;
        },
        std::chrono::seconds(30)));

    Arrive(*v, remote, "hello");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return v->HasNoActiveRequests(); }, std::chrono::seconds(30)));
    EXPECT_EQ(driver_.AnswersTo(read), std::vector<std::string>{"reply_buf:5"});
    EXPECT_EQ(BytesOf(read), "hello");
    // The descriptor stays for the next request: no wait, straight to disk.
    EXPECT_TRUE(HandleOf(fi)->HasDescriptor());
    fuse_req_t again = nullptr;
    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.read(r, ino, 3, 1, &fi); }, &again),
              std::vector<std::string>{"reply_buf:3"});
    EXPECT_EQ(BytesOf(again), "ell");
    Release(*v, ino, fi);
}

// An empty file not yet on disk is waited for by the open itself; a
// blocked caller gets EACCES for a placeholder, and its way for a local file.
TEST_F(FuseFileRequestTest, AnEmptyFileIsOpenedOnDiskAfterItsDownloadAndABlockedCallerIsRefused) {
    std::shared_ptr<FUSEVolume> v = MountFolder([](TransferSettings& s) {
        char exe[4096] = {};
        const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        const std::string path(exe, n > 0 ? static_cast<size_t>(n) : 0);
        s.Set<std::string>(tsid::fs_fuse_download_block_list, ";" + path.substr(path.rfind('/') + 1));
    });
    SyncFileEntry* empty = TreeFile("empty", 0, false, FT_EMPTY_FILE);
    const uint64_t emptyIno = Lookup(*v, "empty");
    ASSERT_GE(emptyIno, 2u);
    fuse_file_info request = {};
    request.flags = O_RDONLY;
    fuse_req_t open = Send([&](fuse_req_t r) { ops_.open(r, emptyIno, &request); });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !Pending(*v).empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(Pending(*v)[0].operation, "open");
    Arrive(*v, empty, "");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return v->HasNoActiveRequests(); }, std::chrono::seconds(30)));
    const std::vector<std::string> answers = driver_.AnswersTo(open);
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_EQ(answers[0].rfind("reply_open:", 0), 0u) << answers[0];
    fuse_file_info fi = {};
    fi.fh = std::stoull(answers[0].substr(11));
    EXPECT_TRUE(HandleOf(fi)->HasDescriptor());
    Release(*v, emptyIno, fi);

    const uint32_t self = static_cast<uint32_t>(::getpid());
    TreeFile("remote.bin", 5, false);
    const uint64_t remoteIno = Lookup(*v, "remote.bin");
    fuse_file_info blocked = {};
    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.open(r, remoteIno, &blocked); }, nullptr, self),
              std::vector<std::string>{kErr + std::to_string(EACCES)});
    std::ofstream(Disk("local.bin")) << "hello";
    TreeFile("local.bin", 5, true);
    const uint64_t localIno = Lookup(*v, "local.bin");
    fuse_file_info local = {};
    const std::vector<std::string> localAnswers = Call(*v, [&](fuse_req_t r) { ops_.open(r, localIno, &local); }, nullptr, self);
    ASSERT_EQ(localAnswers.size(), 1u);
    ASSERT_EQ(localAnswers[0].rfind("reply_open:", 0), 0u) << localAnswers[0];
    local.fh = std::stoull(localAnswers[0].substr(11));
    Release(*v, localIno, local);
    EXPECT_TRUE(v->HasNoOpenHandles());
}

// The failing call's errno is the answer: a read or a reservation on a
// file opened for writing only or reading only, and a lazy open of a file
// that is not there when its download was reported.
TEST_F(FuseFileRequestTest, FailingCallsAnswerTheirErrno) {
    std::ofstream(Disk("local.txt")) << "0123456789";
    std::shared_ptr<FUSEVolume> v = MountFolder();
    const uint64_t ino = Lookup(*v, "local.txt");
    fuse_file_info writeOnly = Open(*v, ino, O_WRONLY);
    fuse_file_info readOnly = Open(*v, ino, O_RDONLY);
    ASSERT_NE(writeOnly.fh, 0u);
    ASSERT_NE(readOnly.fh, 0u);
    const std::string data = "x";
    struct Row {
        const char* what;
        std::function<void(fuse_req_t)> call;
        int answer;
    };
    const std::vector<Row> rows = {
        {"read of a write-only file", [&](fuse_req_t r) { ops_.read(r, ino, 4, 0, &writeOnly); }, EBADF},
        {"write of a read-only file", [&](fuse_req_t r) { ops_.write(r, ino, data.data(), 1, 0, &readOnly); }, EBADF},
        {"fallocate of a read-only file", [&](fuse_req_t r) { ops_.fallocate(r, ino, 0, 0, 100, &readOnly); }, EBADF},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(Call(*v, row.call), std::vector<std::string>{kErr + std::to_string(row.answer)});
    }
    EXPECT_EQ(Content(Disk("local.txt")), "0123456789");
    EXPECT_FALSE(HandleOf(readOnly)->IsWritten());
    Release(*v, ino, writeOnly);
    Release(*v, ino, readOnly);

    SyncFileEntry* remote = TreeFile("remote.txt", 5, false);
    const uint64_t remoteIno = Lookup(*v, "remote.txt");
    fuse_file_info fi = Open(*v, remoteIno, O_RDONLY);
    ASSERT_NE(fi.fh, 0u);
    fuse_req_t read = Send([&](fuse_req_t r) { ops_.read(r, remoteIno, 4, 0, &fi); });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !Pending(*v).empty(); }, std::chrono::seconds(30)));
    OnCore([&] {
        remote->SetHavePiecesRaw(1);
        remote->SetFlag(SyncFileEntry::exists, true);
        v->OnEntryDownloaded(remote);
    });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return v->HasNoActiveRequests(); }, std::chrono::seconds(30)));
    EXPECT_EQ(driver_.AnswersTo(read), std::vector<std::string>{kErr + std::to_string(ENOENT)});
    // The next request tries the open again.
    std::ofstream(Disk("remote.txt")) << "hello";
    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.read(r, remoteIno, 4, 0, &fi); }), std::vector<std::string>{"reply_buf:4"});
    Release(*v, remoteIno, fi);
    EXPECT_TRUE(v->HasNoOpenHandles());
}

// access on a placeholder is granted from the tree (the disk has no file
// yet to ask); elsewhere the disk answers.
TEST_F(FuseFileRequestTest, AccessOnAPlaceholderIsGrantedWithoutTheDisk) {
    std::ofstream(Disk("local.txt")) << "x";
    ASSERT_EQ(::chmod(Disk("local.txt").c_str(), 0644), 0);
    std::shared_ptr<FUSEVolume> v = MountFolder();
    TreeFile("remote.bin", 5, false);
    const uint64_t remote = Lookup(*v, "remote.bin");
    const uint64_t local = Lookup(*v, "local.txt");
    ASSERT_GE(remote, 2u);
    ASSERT_GE(local, 2u);
    struct Row {
        const char* what;
        uint64_t ino;
        int mask;
        int answer;
    };
    const std::vector<Row> rows = {
        {"placeholder, execute", remote, X_OK, 0},
        {"placeholder, read", remote, R_OK, 0},
        {"local, read", local, R_OK, 0},
        // Not executable, even for root.
        {"local, execute", local, X_OK, EACCES},
        {"unknown number", 999, R_OK, ENOENT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.access(r, row.ino, row.mask); }),
                  std::vector<std::string>{kErr + std::to_string(row.answer)});
    }
}

// fsync answers 0 after a full sync whatever datasync says, for a file and
// (fsyncdir) for a directory handle.
TEST_F(FuseFileRequestTest, DatasyncIsAFullFsyncForFilesAndDirectories) {
    std::ofstream(Disk("local.txt")) << "x";
    std::shared_ptr<FUSEVolume> v = MountFolder();
    const uint64_t ino = Lookup(*v, "local.txt");
    fuse_file_info fi = Open(*v, ino, O_RDWR);
    ASSERT_NE(fi.fh, 0u);
    auto dir = FuseFileHandle::MakeDirectory(storage_.path(), 1);
    v->AddOpenHandle(dir.get());
    fuse_file_info dirFi = {};
    dirFi.fh = reinterpret_cast<uintptr_t>(dir.get());
    for (const int datasync : {0, 1}) {
        SCOPED_TRACE(datasync);
        EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.fsync(r, ino, datasync, &fi); }), std::vector<std::string>{kErr + "0"});
        EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.fsyncdir(r, 1, datasync, &dirFi); }),
                  std::vector<std::string>{kErr + "0"});
    }
    // The directory was opened for each sync and closed again.
    EXPECT_FALSE(dir->HasDescriptor());
    EXPECT_EQ(dir->RefCount(), 1);
    v->RemoveOpenHandle(dir.get());
    Release(*v, ino, fi);
}

// fallocate reserves with the caller's mode: below the size the file keeps
// it, above it the file grows, unless the caller keeps the size.
TEST_F(FuseFileRequestTest, FallocateBelowAndAboveTheSize) {
    std::shared_ptr<FUSEVolume> v = MountFolder();
    struct Row {
        const char* what;
        int mode;
        off_t offset;
        off_t length;
        off_t size;
    };
    const std::vector<Row> rows = {
        {"below the size", 0, 0, 4, 10},
        {"up to the size", 0, 6, 4, 10},
        {"above the size", 0, 8, 12, 20},
        {"above, the size kept", FALLOC_FL_KEEP_SIZE, 8, 12, 10},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string name = std::string("f-") + std::to_string(row.offset) + "-" + std::to_string(row.mode);
        std::ofstream(Disk(name)) << "0123456789";
        const uint64_t ino = Lookup(*v, name);
        ASSERT_GE(ino, 2u);
        fuse_file_info fi = Open(*v, ino, O_RDWR);
        ASSERT_NE(fi.fh, 0u);
        EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.fallocate(r, ino, row.mode, row.offset, row.length, &fi); }),
                  std::vector<std::string>{kErr + "0"});
        const struct stat st = testsupport::Lstat(Disk(name));
        EXPECT_EQ(st.st_size, row.size);
        EXPECT_GE(st.st_blocks * 512, row.offset + row.length - 4096);
        EXPECT_EQ(Content(Disk(name)).substr(0, 10), "0123456789");
        Release(*v, ino, fi);
    }
}

// A write lands at its offset; on a storage that reports no changes the
// folder learns of the written path at once, before the file is closed.
TEST_F(FuseFileRequestTest, WithNotificationsOffAWriteReportsItsPathAtOnce) {
    std::ofstream(Disk("new.txt")) << "0123456789";
    std::shared_ptr<FUSEVolume> v = MountFolder({}, true);
    const uint64_t ino = Lookup(*v, "new.txt");
    ASSERT_GE(ino, 2u);
    fuse_file_info fi = Open(*v, ino, O_WRONLY);
    ASSERT_NE(fi.fh, 0u);
    const std::string data = "abc";
    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.write(r, ino, data.data(), data.size(), 4, &fi); }),
              std::vector<std::string>{"reply_write:3"});
    EXPECT_EQ(Content(Disk("new.txt")), "0123abc789");
    EXPECT_TRUE(HandleOf(fi)->IsWritten());
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
            bool found = false;
            OnCore([&] { found = fc_->GetTree()->Root().GetChildren().Find("new.txt") != nullptr; });
            return found;
        },
        std::chrono::seconds(30)));
    Release(*v, ino, fi);
}

// The writer hears back only once the core has the path: while the core is
// busy, the bytes are on disk and the write still unanswered.
TEST_F(FuseFileRequestTest, WithNotificationsOffTheWriteIsAnsweredAfterItsPathIsReported) {
    std::ofstream(Disk("late.txt")) << "0123456789";
    std::shared_ptr<FUSEVolume> v = MountFolder({}, true);
    const uint64_t ino = Lookup(*v, "late.txt");
    ASSERT_GE(ino, 2u);
    fuse_file_info fi = Open(*v, ino, O_WRONLY);
    ASSERT_NE(fi.fh, 0u);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Held once the core thread runs it: posted only, the loop could still
    // take the write's completion before it.
    auto started = std::make_shared<std::promise<void>>();
    std::future<void> holding = started->get_future();
    std::future<void> busy = SyncMessageThread::Get().RunAsync<void>(std::function<void()>([released, started] {
        started->set_value();
        released.wait();
    }));
    ASSERT_EQ(holding.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const std::string data = "xyz";
    const fuse_req_t req = Send([&](fuse_req_t r) { ops_.write(r, ino, data.data(), data.size(), 2, &fi); });
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Content(Disk("late.txt")) == "01xyz56789"; },
                                       std::chrono::seconds(30)));
    EXPECT_TRUE(driver_.AnswersTo(req).empty());
    release.set_value();
    busy.get();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return v->HasNoActiveRequests(); }, std::chrono::seconds(30)));
    EXPECT_EQ(driver_.AnswersTo(req), std::vector<std::string>{"reply_write:3"});
    EXPECT_TRUE(HandleOf(fi)->IsWritten());
    Release(*v, ino, fi);
}

// statfs gives the storage folder's record unchanged; a failing one closes
// the volume and unmounts it.
TEST_F(FuseFileRequestTest, StatfsIsTheStorageFoldersAndAFailingOneUnmounts) {
    std::shared_ptr<FUSEVolume> v = MountFolder();
    fuse_req_t req = nullptr;
    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.statfs(r, 1); }, &req), std::vector<std::string>{"reply_statfs"});
    struct statvfs expected = {};
    ASSERT_EQ(::statvfs(storage_.path().c_str(), &expected), 0);
    struct statvfs got = {};
    {
        std::lock_guard<std::mutex> lock(g_keptMutex);
        got = g_statfs[req];
    }
    EXPECT_EQ(got.f_bsize, expected.f_bsize);
    EXPECT_EQ(got.f_frsize, expected.f_frsize);
    EXPECT_EQ(got.f_blocks, expected.f_blocks);
    EXPECT_EQ(got.f_files, expected.f_files);
    EXPECT_EQ(got.f_fsid, expected.f_fsid);
    EXPECT_EQ(got.f_namemax, expected.f_namemax);
    EXPECT_EQ(got.f_flag, expected.f_flag);
    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.statfs(r, 999); }), std::vector<std::string>{kErr + "2"});

    unmounts_ = 0;
    FUSEVolume::SetSystemCallsForTesting(&kCountingCalls);
    g_statvfsError = EIO;
    FuseStatfsRequest::SetStatvfsForTesting(&FailingStatvfs);
    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.statfs(r, 1); }), std::vector<std::string>{kErr + std::to_string(EIO)});
    EXPECT_TRUE(v->IsClosedForRequests());
    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.statfs(r, 1); }), std::vector<std::string>{kErr + std::to_string(EPIPE)});
    ASSERT_TRUE(testsupport::WaitUntil([&] { return v->GetState() == FUSEVolume::STOPPED; }, std::chrono::seconds(30)));
    EXPECT_EQ(unmounts_.load(), 1);
}

// Without versions of files, a tracked file once opened stays selected.
TEST_F(FuseFileRequestTest, WithoutFileVersionsAnOpenedFileBecomesAlwaysSelected) {
    for (const bool versions : {false, true}) {
        SCOPED_TRACE(versions ? "file versions on" : "file versions off");
        std::shared_ptr<FUSEVolume> v =
            MountFolder([&](TransferSettings& s) { s.Set<bool>(tsid::tss_file_version, versions); });
        const std::string name = versions ? "with.bin" : "without.bin";
        SyncFileEntry* e = TreeFile(name, 5, false);
        const uint64_t ino = Lookup(*v, name);
        ASSERT_GE(ino, 2u);
        fuse_file_info fi = Open(*v, ino, O_RDONLY);
        ASSERT_NE(fi.fh, 0u);
        bool always = false;
        OnCore([&] { always = e->IsAlwaysSelectedForDownload(false); });
        EXPECT_EQ(always, !versions);
        Release(*v, ino, fi);
        driver_.EndLoop();
        ASSERT_TRUE(testsupport::WaitUntil([&] { return v->GetState() == FUSEVolume::STOPPED; },
                                           std::chrono::seconds(30)));
    }
}

// Descriptors of this process open on path.
int DescriptorsOn(const std::string& path) {
    int count = 0;
    for (const std::filesystem::directory_entry& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(fd.path(), error) == path) ++count;
    }
    return count;
}

// A session that ends sends no more releases: the files the driver still
// held open are released with it (records freed, descriptors closed), while
// a file it released before is not released twice.
TEST_F(FuseFileRequestTest, FilesTheEndedSessionLeftOpenAreReleased) {
    std::ofstream(Disk("kept.txt")) << "abc";
    std::ofstream(Disk("closed.txt")) << "def";
    std::shared_ptr<FUSEVolume> v = MountFolder();
    const uint64_t kept = Lookup(*v, "kept.txt");
    const uint64_t closed = Lookup(*v, "closed.txt");
    ASSERT_GE(kept, 2u);
    ASSERT_GE(closed, 2u);
    fuse_file_info keptFi = Open(*v, kept, O_RDONLY);
    fuse_file_info closedFi = Open(*v, closed, O_RDONLY);
    ASSERT_NE(keptFi.fh, 0u);
    ASSERT_NE(closedFi.fh, 0u);
    for (auto [ino, fi] : {std::pair{kept, &keptFi}, std::pair{closed, &closedFi}})
        EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.read(r, ino, 3, 0, fi); }), std::vector<std::string>{"reply_buf:3"});
    EXPECT_EQ(DescriptorsOn(Disk("kept.txt")), 1);
    Release(*v, closed, closedFi);

    driver_.EndLoop();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return v->GetState() == FUSEVolume::STOPPED; }, std::chrono::seconds(30)));
    // The release was posted to the core thread before the state changed.
    OnCore([] {});
    EXPECT_TRUE(v->HasNoOpenHandles());
    EXPECT_TRUE(testsupport::WaitUntil([&] { return DescriptorsOn(Disk("kept.txt")) == 0; }, std::chrono::seconds(30)));
    EXPECT_EQ(DescriptorsOn(Disk("closed.txt")), 0);
}

}  // namespace fuse_file_request_test
