// The lock requests through the operation table, with the recording
// driver, the real core thread and a real disk pool of two workers on a
// real storage folder: locks are the system's own, taken on the storage
// folder's file through each open file's descriptor.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/NullErrorHandler.h"
#include "core/RunningCoreFixture.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/FSBridge.h"
#include "fs/FileEntryExtra.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "volume/FUSEVolume.h"
#include "volume/FuseDriver.h"
#include "volume/FuseLockRequests.h"
#include "volume/FuseTestDriver.h"
#include "volume/FuseMountedFolder.h"
#include "volume/FuseTestFolder.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "core/transfer/BaseTransfer.h"
#include "util/posix/ChildProcess.h"

namespace fuse_lock_request_test {

using fusetest::FuseTestDriver;

// What the driver received beyond the recorded event, per request: the
// lock answered, and the interrupt function the request left (the kernel's
// interrupt of a request calls it).
std::mutex g_keptMutex;
std::map<fuse_req_t, struct flock> g_locks;
std::map<fuse_req_t, std::pair<fuse_interrupt_func_t, void*>> g_interrupts;

int KeepLock(fuse_req_t req, const struct flock* lock) {
    {
        std::lock_guard<std::mutex> hold(g_keptMutex);
        g_locks[req] = *lock;
    }
    return FuseTestDriver::NoteFor(req, "reply_lock:" + std::to_string(lock->l_type));
}

void KeepInterrupt(fuse_req_t req, fuse_interrupt_func_t func, void* data) {
    std::lock_guard<std::mutex> hold(g_keptMutex);
    g_interrupts[req] = {func, data};
}

class FuseLockRequestTest : public fusetest::MountedFolderTest {
protected:
    FuseLockRequestTest() : MountedFolderTest("qfuselock") {}
    void Customize(FuseDriverTable& table) override {
        table.reply_lock = &KeepLock;
        table.req_interrupt_func = &KeepInterrupt;
    }
    void Forget(fuse_req_t req) override {
        std::lock_guard<std::mutex> hold(g_keptMutex);
        g_interrupts.erase(req);
    }

    // The kernel's interrupt of req; false when the request left no
    // interrupt function.
    static bool Interrupt(fuse_req_t req) {
        std::pair<fuse_interrupt_func_t, void*> found{nullptr, nullptr};
        {
            std::lock_guard<std::mutex> hold(g_keptMutex);
            const auto it = g_interrupts.find(req);
            if (it != g_interrupts.end()) found = it->second;
        }
        if (found.first == nullptr) return false;
        found.first(req, found.second);
        return true;
    }
    static struct flock LockOf(fuse_req_t req) {
        std::lock_guard<std::mutex> hold(g_keptMutex);
        return g_locks[req];
    }
    static struct flock Range(short type, off_t start, off_t length) {
        struct flock lock = {};
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        lock.l_start = start;
        lock.l_len = length;
        lock.l_pid = 4242;
        return lock;
    }
    // Waits (bounded) for req's first answer.
    std::vector<std::string> Answered(fuse_req_t req) {
        EXPECT_TRUE(testsupport::WaitUntil([&] { return !driver_.AnswersTo(req).empty(); }, std::chrono::seconds(30)));
        return driver_.AnswersTo(req);
    }
    std::vector<std::string> SetLock(uint64_t ino, fuse_file_info& fi, struct flock lock) {
        return Answered(Send([&](fuse_req_t r) { ops_.setlk(r, ino, &fi, &lock, 0); }));
    }
    // An open file of a local file, its descriptor opened by a first lock
    // query.
    fuse_file_info OpenLocal(FUSEVolume& v, uint64_t ino) {
        fuse_file_info fi = Open(v, ino, O_RDWR);
        EXPECT_NE(fi.fh, 0u);
        return fi;
    }
};

const std::string kErr = "reply_err:";
const std::vector<std::string> kOk = {"reply_err:0"};
const std::vector<std::string> kBusy = {kErr + std::to_string(EAGAIN)};

// A free range is answered F_UNLCK; a lock through one open file refuses
// the other's attempt, which a query through it names, for record locks and
// flock locks alike, and a local program's lock on the storage file counts.
TEST_F(FuseLockRequestTest, LocksOfOneOpenFileConflictWithTheOtherOpenFile) {
    std::ofstream(Disk("local.txt")) << "0123456789";
    std::shared_ptr<FUSEVolume> v = MountFolder();
    const uint64_t ino = Lookup(*v, "local.txt");
    ASSERT_GE(ino, 2u);
    fuse_file_info a = OpenLocal(*v, ino);
    fuse_file_info b = OpenLocal(*v, ino);

    struct flock range = Range(F_WRLCK, 2, 4);
    fuse_req_t free = nullptr;
    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.getlk(r, ino, &a, &range); }, &free),
              std::vector<std::string>{"reply_lock:" + std::to_string(F_UNLCK)});
    EXPECT_EQ(LockOf(free).l_type, F_UNLCK);

    EXPECT_EQ(SetLock(ino, a, Range(F_WRLCK, 2, 4)), kOk);
    // Its own lock never refuses the open file that holds it.
    EXPECT_EQ(SetLock(ino, a, Range(F_RDLCK, 0, 8)), kOk);
    EXPECT_EQ(SetLock(ino, b, Range(F_WRLCK, 6, 1)), kBusy);
    EXPECT_EQ(SetLock(ino, b, Range(F_RDLCK, 8, 2)), kOk);
    struct flock query = Range(F_WRLCK, 0, 0);
    fuse_req_t held = nullptr;
    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.getlk(r, ino, &b, &query); }, &held),
              std::vector<std::string>{"reply_lock:" + std::to_string(F_RDLCK)});
    EXPECT_EQ(LockOf(held).l_start, 0);
    EXPECT_EQ(LockOf(held).l_len, 8);

    // A local program's lock on the storage folder's file.
    const int local = ::open(Disk("local.txt").c_str(), O_RDWR);
    ASSERT_NE(local, -1);
    struct flock theirs = Range(F_WRLCK, 20, 5);
    theirs.l_pid = 0;
    ASSERT_EQ(::fcntl(local, F_OFD_SETLK, &theirs), 0);
    EXPECT_EQ(SetLock(ino, a, Range(F_WRLCK, 22, 1)), kBusy);

    struct Row {
        const char* what;
        fuse_file_info* fi;
        int op;
        std::vector<std::string> answer;
    };
    const std::vector<Row> rows = {
        {"exclusive through a", &a, LOCK_EX | LOCK_NB, kOk},
        {"exclusive through b", &b, LOCK_EX | LOCK_NB, {kErr + std::to_string(EWOULDBLOCK)}},
        {"shared through b", &b, LOCK_SH | LOCK_NB, {kErr + std::to_string(EWOULDBLOCK)}},
        {"the local program", nullptr, LOCK_EX | LOCK_NB, {}},
        {"unlock through a", &a, LOCK_UN, kOk},
        {"shared through b after it", &b, LOCK_SH | LOCK_NB, kOk},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.fi == nullptr) {
            EXPECT_EQ(::flock(local, row.op), -1);
            EXPECT_EQ(errno, EWOULDBLOCK);
            continue;
        }
        EXPECT_EQ(Answered(Send([&](fuse_req_t r) { ops_.flock(r, ino, row.fi, row.op); })), row.answer);
    }
    ::close(local);
    Release(*v, ino, a);
    Release(*v, ino, b);
}

// Waiters hold no disk worker: 64 of them on two workers wait while other
// requests run, and are granted one at a time as each lock is released.
TEST_F(FuseLockRequestTest, WaitersAreGrantedInTurnWhileOtherRequestsRun) {
    std::ofstream(Disk("local.txt")) << "0123456789";
    std::shared_ptr<FUSEVolume> v = MountFolder();
    const uint64_t ino = Lookup(*v, "local.txt");
    ASSERT_GE(ino, 2u);
    fuse_file_info holder = OpenLocal(*v, ino);
    EXPECT_EQ(SetLock(ino, holder, Range(F_WRLCK, 0, 0)), kOk);

    constexpr size_t kWaiters = 64;
    std::vector<fuse_file_info> files;
    for (size_t i = 0; i < kWaiters; ++i) files.push_back(OpenLocal(*v, ino));
    fuse_file_info reader = Open(*v, ino, O_RDONLY);
    ASSERT_NE(reader.fh, 0u);
    std::vector<fuse_req_t> waiters;
    struct flock whole = Range(F_WRLCK, 0, 0);
    for (size_t i = 0; i < kWaiters; ++i)
        waiters.push_back(Send([&](fuse_req_t r) { ops_.setlk(r, ino, &files[i], &whole, 1); }));

    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("read " + std::to_string(round));
        EXPECT_EQ(Answered(Send([&](fuse_req_t r) { ops_.read(r, ino, 4, 0, &reader); })),
                  std::vector<std::string>{"reply_buf:4"});
    }
    for (fuse_req_t w : waiters) EXPECT_TRUE(driver_.AnswersTo(w).empty());

    EXPECT_EQ(SetLock(ino, holder, Range(F_UNLCK, 0, 0)), kOk);
    std::vector<bool> granted(kWaiters, false);
    for (size_t turn = 0; turn < kWaiters; ++turn) {
        SCOPED_TRACE("turn " + std::to_string(turn));
        size_t now = kWaiters;
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] {
                for (size_t i = 0; i < kWaiters; ++i)
                    if (!granted[i] && !driver_.AnswersTo(waiters[i]).empty()) now = i;
                return now != kWaiters;
            },
            std::chrono::seconds(30)));
        EXPECT_EQ(driver_.AnswersTo(waiters[now]), kOk);
        granted[now] = true;
        // Only the one holding the lock was granted.
        size_t answered = 0;
        for (fuse_req_t w : waiters) answered += driver_.AnswersTo(w).empty() ? 0 : 1;
        EXPECT_EQ(answered, turn + 1);
        EXPECT_EQ(SetLock(ino, files[now], Range(F_UNLCK, 0, 0)), kOk);
    }
    ASSERT_TRUE(testsupport::WaitUntil([&] { return v->HasNoActiveRequests(); }, std::chrono::seconds(30)));
    for (fuse_file_info& fi : files) Release(*v, ino, fi);
    Release(*v, ino, reader);
    Release(*v, ino, holder);
}

// A killed waiter's wait ends with EINTR, and it holds nothing after it:
// the lock goes to the next one once released.
TEST_F(FuseLockRequestTest, AnInterruptedWaiterEndsWithEintrAndTakesNoLock) {
    std::ofstream(Disk("local.txt")) << "0123456789";
    std::shared_ptr<FUSEVolume> v = MountFolder();
    const uint64_t ino = Lookup(*v, "local.txt");
    ASSERT_GE(ino, 2u);
    fuse_file_info holder = OpenLocal(*v, ino);
    fuse_file_info killed = OpenLocal(*v, ino);
    fuse_file_info next = OpenLocal(*v, ino);
    EXPECT_EQ(SetLock(ino, holder, Range(F_WRLCK, 0, 0)), kOk);
    EXPECT_EQ(Answered(Send([&](fuse_req_t r) { ops_.flock(r, ino, &holder, LOCK_EX); })), kOk);

    struct flock whole = Range(F_WRLCK, 0, 0);
    fuse_req_t setWait = Send([&](fuse_req_t r) { ops_.setlk(r, ino, &killed, &whole, 1); });
    fuse_req_t flockWait = Send([&](fuse_req_t r) { ops_.flock(r, ino, &killed, LOCK_EX); });
    fuse_req_t nextWait = Send([&](fuse_req_t r) { ops_.setlk(r, ino, &next, &whole, 1); });
    // A few attempts go by unanswered.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * FuseWaitingLockRequest::kRetryMillis));
    EXPECT_TRUE(driver_.AnswersTo(setWait).empty());
    EXPECT_TRUE(driver_.AnswersTo(flockWait).empty());
    ASSERT_TRUE(Interrupt(setWait));
    ASSERT_TRUE(Interrupt(flockWait));
    const std::vector<std::string> eintr = {kErr + std::to_string(EINTR)};
    EXPECT_EQ(Answered(setWait), eintr);
    EXPECT_EQ(Answered(flockWait), eintr);

    EXPECT_EQ(SetLock(ino, holder, Range(F_UNLCK, 0, 0)), kOk);
    EXPECT_EQ(Answered(nextWait), kOk);
    EXPECT_EQ(Answered(Send([&](fuse_req_t r) { ops_.flock(r, ino, &holder, LOCK_UN); })), kOk);
    const fuse_req_t atOnce = Send([&](fuse_req_t r) { ops_.flock(r, ino, &next, LOCK_EX | LOCK_NB); });
    EXPECT_EQ(Answered(atOnce), kOk);
    // A lock answered at once leaves no interrupt to take.
    EXPECT_FALSE(Interrupt(atOnce));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return v->HasNoActiveRequests(); }, std::chrono::seconds(30)));
    Release(*v, ino, holder);
    Release(*v, ino, killed);
    Release(*v, ino, next);
}

// The driver's release of the open file closes its descriptor, and its
// locks go with it.
TEST_F(FuseLockRequestTest, ClosingTheOpenFileReleasesItsLocks) {
    std::ofstream(Disk("local.txt")) << "0123456789";
    std::shared_ptr<FUSEVolume> v = MountFolder();
    const uint64_t ino = Lookup(*v, "local.txt");
    ASSERT_GE(ino, 2u);
    fuse_file_info a = OpenLocal(*v, ino);
    fuse_file_info b = OpenLocal(*v, ino);
    EXPECT_EQ(SetLock(ino, a, Range(F_WRLCK, 0, 0)), kOk);
    EXPECT_EQ(Answered(Send([&](fuse_req_t r) { ops_.flock(r, ino, &a, LOCK_EX | LOCK_NB); })), kOk);
    EXPECT_EQ(SetLock(ino, b, Range(F_WRLCK, 0, 0)), kBusy);
    Release(*v, ino, a);
    // The descriptor may be closed a little after the answer.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return SetLock(ino, b, Range(F_WRLCK, 0, 0)) == kOk; },
                                       std::chrono::seconds(30)));
    EXPECT_EQ(Answered(Send([&](fuse_req_t r) { ops_.flock(r, ino, &b, LOCK_EX | LOCK_NB); })), kOk);
    Release(*v, ino, b);
}

// The log lines name each lock's type; one the system does not know is
// "UNKNOWN" and is refused EINVAL.
TEST_F(FuseLockRequestTest, LockDescriptionsAreLoggedByTypeName) {
    std::ofstream(Disk("local.txt")) << "0123456789";
    std::shared_ptr<FUSEVolume> v = MountFolder();
    const uint64_t ino = Lookup(*v, "local.txt");
    ASSERT_GE(ino, 2u);
    fuse_file_info fi = OpenLocal(*v, ino);
    struct Row {
        short type;
        int sleep;
        std::string text;
        std::vector<std::string> answer;
    };
    const std::vector<Row> rows = {
        {7, 0, "flock = {t:7 UNKNOWN wh:0 s:0 l:0 pid:0}, sleep = 0", {kErr + std::to_string(EINVAL)}},
        {7, 1, "flock = {t:7 UNKNOWN wh:0 s:0 l:0 pid:0}, sleep = 1", {kErr + std::to_string(EINVAL)}},
        {F_WRLCK, 0, "flock = {t:1 F_WRLCK wh:0 s:0 l:0 pid:0}, sleep = 0", kOk},
        {F_RDLCK, 0, "flock = {t:0 F_RDLCK wh:0 s:0 l:0 pid:0}, sleep = 0", kOk},
        {F_UNLCK, 1, "flock = {t:2 F_UNLCK wh:0 s:0 l:0 pid:0}, sleep = 1", kOk},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        LineCapture lines(LOG_FILES);
        struct flock lock = Range(row.type, 0, 0);
        lock.l_pid = 0;
        EXPECT_EQ(Answered(Send([&](fuse_req_t r) { ops_.setlk(r, ino, &fi, &lock, row.sleep); })), row.answer);
        ASSERT_TRUE(testsupport::WaitUntil([&] { return v->HasNoActiveRequests(); }, std::chrono::seconds(30)));
        bool found = false;
        const std::vector<std::string> taken = lines.Take();
        for (const std::string& line : taken)
            found = found || (line.find("[setlk]") != std::string::npos && line.find(row.text) != std::string::npos);
        EXPECT_TRUE(found) << testing::PrintToString(taken);
    }
    LineCapture lines(LOG_FILES);
    struct flock unknown = Range(7, 0, 0);
    unknown.l_pid = 0;
    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops_.getlk(r, ino, &fi, &unknown); }),
              std::vector<std::string>{kErr + std::to_string(EINVAL)});
    bool found = false;
    for (const std::string& line : lines.Take())
        found = found || (line.find("[getlk]") != std::string::npos &&
                          line.find("flock = {t:7 UNKNOWN wh:0 s:0 l:0 pid:0}") != std::string::npos);
    EXPECT_TRUE(found);
    Release(*v, ino, fi);
}

// A lock on a file not yet on this machine waits for its download and is
// then taken on the downloaded file.
TEST_F(FuseLockRequestTest, ALockOnAPlaceholderWaitsForTheDownload) {
    std::shared_ptr<FUSEVolume> v = MountFolder();
    SyncFileEntry* remote = TreeFile("remote.txt", 5, false);
    const uint64_t ino = Lookup(*v, "remote.txt");
    ASSERT_GE(ino, 2u);
    fuse_file_info a = Open(*v, ino, O_RDWR);
    fuse_file_info b = Open(*v, ino, O_RDWR);
    ASSERT_NE(a.fh, 0u);
    ASSERT_NE(b.fh, 0u);
    struct flock whole = Range(F_WRLCK, 0, 0);
    fuse_req_t set = Send([&](fuse_req_t r) { ops_.setlk(r, ino, &a, &whole, 0); });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !Pending(*v).empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(Pending(*v)[0].operation, "setlk");
    EXPECT_TRUE(driver_.AnswersTo(set).empty());
    Arrive(*v, remote, "hello");
    EXPECT_EQ(Answered(set), kOk);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return v->HasNoActiveRequests(); }, std::chrono::seconds(30)));
    EXPECT_EQ(SetLock(ino, b, Range(F_RDLCK, 1, 1)), kBusy);
    Release(*v, ino, a);
    Release(*v, ino, b);
}

// Init asks for the kernel's lock requests when it offers them.
TEST_F(FuseLockRequestTest, InitAsksForLockRequestsWhenOffered) {
    MountFolder();
    struct Row {
        unsigned capable;
        unsigned wanted;
    };
    const unsigned both = FUSE_CAP_POSIX_LOCKS | FUSE_CAP_FLOCK_LOCKS;
    const std::vector<Row> rows = {
        {both, both},
        {FUSE_CAP_POSIX_LOCKS, FUSE_CAP_POSIX_LOCKS},
        {FUSE_CAP_FLOCK_LOCKS, FUSE_CAP_FLOCK_LOCKS},
        {0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.capable);
        fuse_conn_info conn = {};
        conn.capable = row.capable;
        ops_.init(nullptr, &conn);
        EXPECT_EQ(conn.want & both, row.wanted);
    }
}
}  // namespace fuse_lock_request_test
